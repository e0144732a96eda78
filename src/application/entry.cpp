#include "application/entry.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "build_settings.hpp"
#include "builtin_files.hpp"
#include "builtin_serving.hpp"
#include "system/process.hpp"
#include "bridge/transport.hpp"
#include "application/engine_arguments.hpp"
#include "application/engine_environment.hpp"
#include "application/launcher_window.hpp"
#include "application/services.hpp"
#include "update/platform.hpp"
#include "webview/app.hpp"

namespace ov {
namespace {

int fatal(const std::string& message) {
  std::cerr << message << std::endl;
  return kFatalStatus;
}

// The settings screen's engine line, as the running engine reports it.
std::string engine_script(const webview::EngineInfo& info) {
  return "Object.defineProperty(window, 'hostEngine', {value: " +
         bridge::to_script_json(webview::engine_line(info)) +
         ", writable: false, configurable: false, enumerable: false});";
}

bool bench_first_frame() {
  const char* flag = std::getenv("OSTREVIN_BENCH_FIRST_FRAME");
  return flag && std::strcmp(flag, "1") == 0;
}

}  // namespace

int run_launcher() { return run_launcher_with(compiled_build_settings()); }

int run_launcher_with(const BuildSettings& settings) {
  // Before any thread starts: where a version that just installed this one
  // waits to hear that it started.
  const int update_started_report = update::take_update_started_report();
  // Before anything else: the engine reads its switches when it first starts.
  if (const auto applied = apply_web_engine_arguments(); !applied.ok) return fatal(applied.error);
  for (std::string_view name : remove_engine_variables(build::kAutomation))
    std::cerr << "ignoring " << name << ": not honoured by this build" << std::endl;

  ConfigOutcome outcome = build_config_on_thread([&] { return build_config(settings); });
  if (outcome.kind == ConfigOutcome::Kind::NoThread) return fatal("unable to create thread with 8MiB stack");
  if (outcome.kind == ConfigOutcome::Kind::Failed) {
    std::cerr << "creating the application context panicked: " << outcome.error << std::endl;
    return kConfigFailureStatus;
  }
  const Config config = std::move(*outcome.config);

  webview::AppOptions options;
  options.identifier = config.identifier;
  options.application_name = config.product_name;
  options.version = config.version;
  options.builtin_scheme = std::string(kBuiltinScheme);
  options.serve_builtin = [origin = webview::builtin_origin(kBuiltinScheme)](std::string_view uri) {
    return serve_builtin(builtin_files(), uri, origin);
  };
  options.automation = config.automation;
  // WebDriver starts one program per session, several at once in tests.
  options.single_instance = !config.automation;
  options.extra_ca_file = std::string(build::kExtraCaFile);
  options.extra_ca_origin = config.service_origin;
  if (bench_first_frame()) {
    options.on_first_frame = [](webview::Window&) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("first-frame %.6f\n", now.tv_sec + now.tv_nsec / 1e9);
      std::fflush(stdout);
    };
  }

  auto made = webview::make_app(std::move(options));
  if (!made.ok) return fatal(std::string(kFatalStartMessage) + ": " + made.error);
  const std::unique_ptr<webview::App> app = std::move(made.value);
  if (app->handed_over()) return 0;  // the running instance has come forward
  app->set_activate_handler([&app = *app] {
    // Started again: the window the user last had in front comes forward.
    webview::Window* window = app.window(kGameLabel);
    if (!window) window = app.window(kLauncherLabel);
    if (!window) return;
    window->show();
    window->unminimize();
    window->focus();
  });

  app->add_init_script(engine_script(app->engine_info()), webview::ScriptScope::BuiltinWindows);
  const std::unique_ptr<HostServices> services = register_host_services(*app, config);

  for (const auto& window : config.windows) {
    if (!window.create) continue;
    if (const auto created = app->create_window(window.options); !created.ok)
      return fatal("Failed to setup app: " + created.error);
  }
  setup_launcher_window(*app);
  update::report_started_after_update(update_started_report);
  const int status = app->run();
  if (host::restart_requested()) {
    // Everything of this run is left behind as it is; the new start takes over.
    try {
      host::restart_in_place();
    } catch (const host::RestartError& e) {
      std::cerr << "cannot restart " << kProgramName << ": " << e.what() << std::endl;
    }
    return kFatalStatus;
  }
  return status;
}

}  // namespace ov
