/*
 * Connects the commands pages may call to the services that carry them out. register_host_services
 * fills the options from the configuration, and the HostServices constructor installs the bridge
 * and adds one handler per command. Handlers run later on the bridge's workers and hold their
 * services through shared pointers, while the app is held by reference and must outlive the
 * bridge. Quitting is posted back to the app instead of being called from a worker.
 */
#include "application/services.hpp"

#include "bridge/args.hpp"
#include "builtin_files.hpp"
#include "game/game_window.hpp"
#include "system/process.hpp"
#include "system/token_store.hpp"

namespace ov {

HostServices::HostServices(webview::App& app, HostServiceOptions options)
    : bridge_(std::make_unique<bridge::Bridge>(app)),
      game_(std::make_shared<game::GameWindow>(app, *bridge_, options.service_origin, options.icon)),
      tokens_(std::make_shared<host::TokenStore>(options.token_schema)) {
  using bridge::Args;
  using bridge::CallContext;
  using bridge::Json;
  bridge::Bridge& b = *bridge_;
  b.install();
  // Web addresses pages may not open in place go to the same default handler
  // as the URL opener's.
  app.set_external_opener([launch = options.open_uri](const std::string& uri) {
    // An address outside the opener's scope is dropped silently.
    if (host::opener_scope_allows(uri)) launch(uri);
  });

  // URL opener (its link script is part of the page scripts installed above).
  b.add_command("plugin:opener|open_url", [launch = options.open_uri](const Json& args, CallContext&) {
    return host::open_url(args, launch);
  });

  // Updater: transfers and hand-offs can take long, so they get workers of their own.
  if (auto updater = options.updater) {
    using bridge::Lane;
    b.add_command("plugin:updater|check", [updater](const Json& args, CallContext& ctx) {
      return updater->check(args, ctx);
    }, Lane::Long);
    b.add_command("plugin:updater|download", [updater](const Json& args, CallContext& ctx) {
      return updater->download(args, ctx);
    }, Lane::Long);
    b.add_command("plugin:updater|install", [updater](const Json& args, CallContext& ctx) {
      return updater->install(args, ctx);
    }, Lane::Long);
    b.add_command("plugin:updater|download_and_install", [updater](const Json& args, CallContext& ctx) {
      return updater->download_and_install(args, ctx);
    }, Lane::Long);
  }

  // Process.
  b.add_command("plugin:process|restart", [&app, &b](const Json&, CallContext&) -> Json {
    // The flag is set before the quit is queued: run_launcher_with looks at restart_requested once
    // the event loop has returned, and would otherwise end as a normal exit.
    host::request_restart();
    b.post([&app] { app.quit(0); });
    return nullptr;
  });
  b.add_command("plugin:process|exit", [&app, &b](const Json& json, CallContext&) -> Json {
    const Json* code = Args("exit", json).find("code");
    // Status 0 stands for a missing or null code; a string or a fraction such as 1.5 is refused
    // and the program keeps running.
    int status = 0;
    if (code && !code->is_null()) {
      if (!code->is_number_integer() || code->get<std::int64_t>() < INT32_MIN ||
          code->get<std::int64_t>() > INT32_MAX)
        Args("exit", json).fail_type("code", *code, "i32");
      status = static_cast<int>(code->get<std::int64_t>());
    }
    b.post([&app, status] { app.quit(status); });
    return nullptr;
  });

  // The host's own commands.
  b.add_command("open_game_window", [game = game_](const Json& args, CallContext&) { return game->open(args); });
  b.add_command("close_game_window", [game = game_](const Json&, CallContext&) { return game->close(); });
  b.add_command("load_session_token", [tokens = tokens_](const Json&, CallContext&) -> Json {
    auto token = tokens->load();
    // With nothing stored the page gets null, not an error.
    return token ? Json(*token) : Json(nullptr);
  });
  b.add_command("save_session_token", [tokens = tokens_](const Json& args, CallContext&) -> Json {
    // A missing or non-string token throws here, before save is called, so the stored one stays.
    tokens->save(Args("save_session_token", args).string("token"));
    return nullptr;
  });
  b.add_command("clear_session_token", [tokens = tokens_](const Json&, CallContext&) -> Json {
    tokens->clear();
    return nullptr;
  });
}

// Members go in reverse order of declaration, which would release tokens_ and game_ before
// bridge_; the explicit reset stops the bridge's worker pools first.
HostServices::~HostServices() {
  // Workers first: nothing may run a command once its services are gone.
  bridge_.reset();
}

std::unique_ptr<HostServices> register_host_services(webview::App& app, const Config& config) {
  HostServiceOptions options;
  options.service_origin = config.service_origin;
  options.token_schema = config.identifier;
  options.icon = launcher_icon_png();
  options.updater = std::make_shared<update::UpdaterService>(
      config.updater, update::AppIdentity{config.product_name, config.version, host::program_arguments()});
  return std::make_unique<HostServices>(app, std::move(options));
}

}  // namespace ov
