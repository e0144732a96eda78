/*
 * Drives the host application from inside the test process. A test registers pages on the site
 * server, starts script in the launcher page, then pumps the event loop until an answer arrives.
 * Answers come back by two routes: the launcher calls the host command test_report, while the
 * site's pages post JSON to /report. The site's handler is dispatched by GLib's main context, so
 * it answers only while that loop is being pumped. The desktop and its home directory are made
 * once per suite; the site server, application and services are made anew for each test.
 */
#pragma once
// A real application on a private X server: the GTK web-view layer, the host's
// services and a loopback HTTP server standing in for the service's site.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/desktop.hpp"
#include "builtin_files.hpp"
#include "application/services.hpp"
#include "webview/app.hpp"

namespace bridgetest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Serves the stand-in of the service's site on 127.0.0.1 and records what
// its pages report with POST /report.
class SiteServer {
 public:
  SiteServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &SiteServer::handle, this, nullptr);
    // GLib requires an error pointer to be null before the call that may fill it.
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
      throw std::runtime_error(error->message);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    // The list and the URIs in it both belong to the caller, so each element is unreferenced along
    // with its node.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Disconnecting first closes the listener and its connections, so handle() is not called again
  // with a pointer to this object once its members are gone.
  ~SiteServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Registering a path twice replaces its page. A redirect or attachment on the same path wins
  // over the page, because handle() looks those up first.
  void page(const std::string& path, std::string html) { pages_[path] = std::move(html); }
  // Answers `path` with a redirect to `location`.
  void redirect(const std::string& path, std::string location) { redirects_[path] = std::move(location); }
  // Answers `path` with a file the browser is told to save.
  void attachment(const std::string& path, std::string name) { attachments_[path] = std::move(name); }
  // Compares whole paths without the query: a visit to /game/dialogs?token=secret is found as
  // /game/dialogs.
  bool was_requested(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(requested_.begin(), requested_.end(), path) != requested_.end();
  }
  std::vector<Json> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  // Picks the answer in a fixed order: /report, redirects, attachments, pages, and finally a
  // default page with status 200. An unregistered path therefore never yields a 404. The lock is
  // held for the whole call.
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<SiteServer*>(data);
    std::lock_guard lock(self->mutex_);
    // Recorded before any branch is taken, so redirects, downloads and /report itself also appear
    // in requested().
    self->requested_.push_back(path);
    if (std::string_view(path) == "/report") {
      SoupMessageBody* body = soup_server_message_get_request_body(message);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const char* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      // With exceptions turned off, a malformed body is stored as a discarded JSON value. A throw
      // here would have to unwind through libsoup's C code.
      self->reports_.push_back(Json::parse(std::string(data_ptr, size), nullptr, false));
      g_bytes_unref(bytes);
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    if (auto r = self->redirects_.find(path); r != self->redirects_.end()) {
      soup_server_message_set_redirect(message, 302, r->second.c_str());
      return;
    }
    if (auto a = self->attachments_.find(path); a != self->attachments_.end()) {
      const std::string disposition = "attachment; filename=\"" + a->second + "\"";
      soup_message_headers_append(soup_server_message_get_response_headers(message), "Content-Disposition",
                                  disposition.c_str());
      static const char kBody[] = "saved without asking";
      soup_server_message_set_status(message, 200, nullptr);
      // The body outlives the request, so libsoup may refer to it in place. The -1 leaves out the
      // terminating NUL: 21 bytes of array, 20 bytes sent.
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, kBody, sizeof kBody - 1);
      return;
    }
    auto it = self->pages_.find(path);
    const std::string html = it != self->pages_.end() ? it->second : "<!doctype html><title>site</title>site";
    soup_server_message_set_status(message, 200, nullptr);
    // The html string dies when this function returns, before the response is written out, so
    // libsoup has to take a copy.
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, html.data(), html.size());
  }

  SoupServer* server_;
  int port_ = 0;
  std::map<std::string, std::string> pages_, redirects_, attachments_;
  std::mutex mutex_;
  std::vector<Json> reports_;
  std::vector<std::string> requested_;
};

// The launcher stand-in page: helpers to call commands and report results to
// the test through the host command "test_report".
inline const char* kLauncherPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>launcher</title><script>
async function call(cmd, args) {
  try { return { ok: await hostBridge.invoke(cmd, args) }; } catch (e) { return { err: e }; }
}
function report(name, value) { return hostBridge.invoke('test_report', { name: name, value: value }); }
addEventListener('load', async () => {
  const onClosed = hostBridge.transformCallback((e) => report('game-closed', e));
  await hostBridge.invoke('plugin:event|listen', { event: 'game-closed', target: { kind: 'Any' }, handler: onClosed });
  report('ready', location.href);
});
</script></head>
<body><a id="ext" href="https://example.test/from-launcher?x=1" target="_blank">help</a></body></html>)HTML";

// Base for tests that need the whole application. Site pages can be registered in the test body,
// since SetUp loads nothing but the launcher. By the time the body starts, the launcher has
// subscribed to game-closed and reported ready, so a later close of the game window cannot be
// missed.
class HostFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new ovtest::InProcessDesktop("ov-bridge-");
    home_ = desktop_->home();
    // Needs home_, which the line before has just set.
    install_url_recorder();
  }
  static void TearDownTestSuite() { delete desktop_; }

  // The desktop's default handler for web and mail addresses becomes a
  // script that writes down what it was asked to open.
  static void install_url_recorder() {
    std::filesystem::create_directories(home_ / "data/applications");
    std::filesystem::create_directories(home_ / "config");
    const auto script = home_ / "record-url.sh";
    // The address is passed as an argument to printf's %s rather than as its format, so percent
    // escapes in a URL are written down unchanged. Each opening appends one line. The temporary
    // stream closes at the end of the statement, so the script is complete before its mode
    // changes.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n";
    // The file is created without an execute bit, and the desktop entry's Exec line runs it
    // directly.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(home_ / "data/applications/ov-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    // Handlers are named by the file name of their desktop entry, so this must match the file
    // written above.
    std::ofstream(home_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=ov-test-recorder.desktop\n"
           "x-scheme-handler/https=ov-test-recorder.desktop\nx-scheme-handler/mailto=ov-test-recorder.desktop\n";
  }
  static std::filesystem::path opened_file() { return home_ / "opened.txt"; }
  // Gives an empty string while nothing has been opened, since a file that does not exist reads as
  // no characters.
  static std::string opened_urls() {
    std::ifstream in(opened_file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Builds application, services and main window in that order. An ASSERT that fails here makes
  // gtest skip the test body but still run TearDown, which copes with members that were never
  // filled.
  void SetUp() override {
    ov::webview::AppOptions options;
    options.identifier = "com.ostrevin.test";
    options.application_name = "Ostrevin";
    options.version = "0.1.10";
    // Ignores the path asked for: every built-in address gets the launcher page, and the counter
    // shows how often that happened.
    options.serve_builtin = [this](std::string_view) {
      ++builtin_requests_;
      ov::webview::SchemeResponse response;
      response.content_type = "text/html";
      response.body = kLauncherPage;
      return response;
    };
    auto made = ov::webview::make_app(std::move(options));
    ASSERT_TRUE(made.ok) << made.error;
    app_ = std::move(made.value);

    ov::HostServiceOptions services;
    services.service_origin = site_.origin();
    // The test's name becomes part of the schema, for example
    // com.ostrevin.test.StalledDownloadsLeaveTheTokenStoreAnswering, so tests sharing one desktop
    // do not share a schema.
    services.token_schema = "com.ostrevin.test." + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    services.icon = ov::launcher_icon_png();
    services.updater = updater_;
    services_ = std::make_unique<ov::HostServices>(*app_, services);
    // Has to be registered before the window is created, because the launcher page calls it as
    // soon as it has loaded. A report without a name is filed under the empty string, and one
    // without a value as null.
    services_->bridge().add_command("test_report", [this](const Json& args, ov::bridge::CallContext&) -> Json {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(args.value("name", ""), args.value("value", Json()));
      return nullptr;
    });

    ov::webview::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Ostrevin";
    main.width = 1100;
    main.height = 720;
    const auto created = app_->create_window(main);
    ASSERT_TRUE(created.ok) << created.error;
    ASSERT_TRUE(wait_for_report("ready")) << "the launcher page did not load";
  }

  // The services were built on a reference to the application, so they go first.
  void TearDown() override {
    services_.reset();
    app_.reset();
  }

  // Runs the event loop until `done` holds or `limit` has passed.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The condition is tested before the clock, so one that already holds succeeds without running
    // the loop, and one met by the last iteration still counts. The iteration does not block; a
    // pause of 5 ms when nothing was dispatched avoids a busy loop. A single long dispatch can
    // overrun the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void pump_for(std::chrono::milliseconds time) {
    // The condition never holds, so the loop runs for the full time and the false result carries
    // no meaning.
    pump_until([] { return false; }, time);
  }

  // Returns copies in order of arrival.
  std::vector<Json> reports(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> values;
    for (const auto& [n, v] : reports_)
      if (n == name) values.push_back(v);
    return values;
  }
  // Counts all reports of that name since the test began, not new ones: waiting for a second one
  // needs a count of 2.
  bool wait_for_report(const std::string& name, std::size_t count = 1) {
    return pump_until([&] { return reports(name).size() >= count; });
  }

  // Runs `body` (statements of an async function) in the launcher page.
  void run_in_launcher(const std::string& body) {
    // The promise is not handed back, so results have to come through report(). The closing brace
    // follows the body directly, so a body that ends in a line comment would swallow it.
    app_->window("main")->evaluate_script("(async () => {" + body + "})();");
  }

  static ovtest::InProcessDesktop* desktop_;
  static std::filesystem::path home_;
  SiteServer site_;
  // Set by a test's fixture before SetUp to serve the updater's operations.
  std::shared_ptr<ov::update::UpdaterService> updater_;
  std::unique_ptr<ov::webview::App> app_;
  std::unique_ptr<ov::HostServices> services_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> reports_;
  // Requests for built-in files: the launcher's own load, then nothing more
  // unless some page reaches the built-in scheme.
  std::atomic<int> builtin_requests_ = 0;
};

// One pointer serves every suite derived from the fixture; each suite's set-up replaces it after
// the previous suite's tear-down deleted the desktop.
inline ovtest::InProcessDesktop* HostFixture::desktop_ = nullptr;
inline std::filesystem::path HostFixture::home_;

}  // namespace bridgetest
