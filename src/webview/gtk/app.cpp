#include "webview/gtk/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "url.hpp"
#include "webview/gtk/gl_renderer.hpp"
#include "webview/gtk/app_impl.hpp"

namespace ov::webview {
namespace {

constexpr const char* kMessageHandler = "ostrevin";
constexpr const char* kFirstFrameHandler = "ostrevinFirstFrame";

// Two animation frames after the document starts: the first frame with the
// page's content has been handed to the compositor by then.
constexpr const char* kFirstFrameScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.ostrevinFirstFrame.postMessage('')));";

// Pages hand dropped items to their own DOM handlers only: accepting every
// drag in the capture phase keeps the engine from loading a dropped link or
// file in place of the page. The page still sees dragover and drop as usual.
constexpr const char* kDropScript =
    "(() => { const accept = (e) => e.preventDefault();"
    " for (const type of ['dragenter', 'dragover', 'drop']) addEventListener(type, accept, true); })();";

void disable_background_throttling(WebKitSettings* settings) {
  const auto& names = background_throttling_features();
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (const auto& name : names)
      if (id == name) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
  for (const auto& name : missing_engine_features(names))
    std::fprintf(stderr, "web engine has no feature %s: hidden pages may be throttled\n", name.c_str());
}

std::map<std::string, std::string> painting_environment() {
  std::map<std::string, std::string> environment;
  for (const char* name : {kSoftwarePaintingVariable, kGpuPaintingVariable})
    if (const char* value = std::getenv(name)) environment[name] = value;
  return environment;
}

// The lookup runs on a detached thread so that a program that hands over to
// a running instance, or ends early, never waits for the GL driver to load.
std::shared_ptr<RendererProbe> start_renderer_probe() {
  auto probe = std::make_shared<RendererProbe>();
  std::thread([probe] {
    std::optional<std::string> name = gl_renderer_name();
    const std::lock_guard<std::mutex> lock(probe->mutex);
    probe->name = std::move(name);
    probe->done = true;
    probe->done_signal.notify_all();
  }).detach();
  return probe;
}

// What every window's view shares: no pop-ups without the user, and pages
// that keep running while their window is hidden or behind the other one.
GObjectRef<WebKitSettings> page_settings(WebKitHardwareAccelerationPolicy policy, bool webgl) {
  auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(settings.get(), policy);
  webkit_settings_set_enable_webgl(settings.get(), webgl);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  disable_background_throttling(settings.get());
  return settings;
}

void add_script(WebKitUserContentManager* content, const char* source, WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script =
      webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The web engine has no per-authority trust setting, only per-certificate
// exceptions. So a development build fetches the service's certificate,
// checks it against the extra authority and the host name, and allows exactly
// that certificate for that host. Nothing is allowed when any check fails.
struct TrustTarget {
  std::string host;
  int port = 443;
};

// The service's host and port, read by the parser the updater's check of the
// same authority uses (url::origin_of), so that both trust the same host.
std::optional<TrustTarget> trust_target(const std::string& origin) {
  const auto parsed = url::origin_of(origin);
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  return TrustTarget{parsed->host, parsed->port.value_or(443)};
}

GTlsDatabase* open_authority(const std::string& ca_file) {
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), &error);
  if (!database) {
    std::fprintf(stderr, "extra certificate authority %s unusable: %s\n", ca_file.c_str(), error->message);
    g_error_free(error);
  }
  return database;
}

// Returns true when the service could not be reached at all, so the check is
// worth repeating: a launcher started before its service must still reach it
// once the service is up. Runs once at start, before any window exists.
bool trust_service_certificate(WebKitWebContext* context, const std::string& ca_file, const std::string& origin) {
  const auto target = trust_target(origin);
  if (!target) return false;
  GTlsDatabase* database = open_authority(ca_file);
  if (!database) return false;
  GError* error = nullptr;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 3);
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, target->host.c_str(), target->port, nullptr, &error);
  GIOStream* tls = nullptr;
  if (connection) {
    GSocketConnectable* identity = g_network_address_new(target->host.c_str(), target->port);
    tls = g_tls_client_connection_new(G_IO_STREAM(connection), identity, &error);
    g_object_unref(identity);
  }
  if (tls) {
    g_tls_connection_set_database(G_TLS_CONNECTION(tls), database);
    if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error)) {
      if (GTlsCertificate* certificate = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls)))
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, target->host.c_str());
      g_io_stream_close(tls, nullptr, nullptr);
    }
    g_object_unref(tls);
  }
  const bool unreachable = !connection;
  if (error) {
    if (connection)
      std::fprintf(stderr, "service certificate not trusted (%s): %s\n", origin.c_str(), error->message);
    g_error_free(error);
  }
  if (connection) g_object_unref(connection);
  g_object_unref(client);
  g_object_unref(database);
  return unreachable;
}

// The same check while the program runs, without ever waiting on the UI
// thread: connect and handshake are asynchronous, and `done` hears whether
// the service was unreachable, unless the attempt was cancelled first.
struct TrustAttempt {
  GObjectRef<WebKitWebContext> context;
  GObjectRef<GCancellable> cancel;
  GObjectRef<GTlsDatabase> database;
  GObjectRef<GSocketClient> client;
  GObjectRef<GSocketConnection> connection;
  GObjectRef<GIOStream> tls;
  TrustTarget target;
  std::string origin;
  std::function<void(bool unreachable)> done;

  void finish(bool unreachable, GError* error) {
    const bool cancelled = g_cancellable_is_cancelled(cancel.get());
    if (error) {
      if (!cancelled && !unreachable)
        std::fprintf(stderr, "service certificate not trusted (%s): %s\n", origin.c_str(), error->message);
      g_error_free(error);
    }
    if (!cancelled && done) done(unreachable);
    delete this;
  }

  static void connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<TrustAttempt*>(data);
    GError* error = nullptr;
    GSocketConnection* connection = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    if (!connection) return self->finish(true, error);
    self->connection = GObjectRef<GSocketConnection>::adopt(connection);
    GSocketConnectable* identity = g_network_address_new(self->target.host.c_str(), self->target.port);
    GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(connection), identity, &error);
    g_object_unref(identity);
    if (!tls) return self->finish(false, error);
    self->tls = GObjectRef<GIOStream>::adopt(tls);
    g_tls_connection_set_database(G_TLS_CONNECTION(tls), self->database.get());
    g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, self->cancel.get(), shaken, self);
  }

  static void shaken(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<TrustAttempt*>(data);
    GError* error = nullptr;
    if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, &error))
      return self->finish(false, error);
    if (!g_cancellable_is_cancelled(self->cancel.get()))
      if (GTlsCertificate* certificate = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(source)))
        webkit_web_context_allow_tls_certificate_for_host(self->context.get(), certificate, self->target.host.c_str());
    g_io_stream_close_async(self->tls.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
    self->finish(false, nullptr);
  }
};

void start_trust_attempt(WebKitWebContext* context, GCancellable* cancel, const std::string& ca_file,
                         const std::string& origin, std::function<void(bool)> done) {
  const auto target = trust_target(origin);
  GTlsDatabase* database = target ? open_authority(ca_file) : nullptr;
  if (!database) return done(false);
  auto* attempt = new TrustAttempt;
  attempt->context = GObjectRef<WebKitWebContext>::retain(context);
  attempt->cancel = GObjectRef<GCancellable>::retain(cancel);
  attempt->database = GObjectRef<GTlsDatabase>::adopt(database);
  attempt->client = GObjectRef<GSocketClient>::adopt(g_socket_client_new());
  g_socket_client_set_timeout(attempt->client.get(), 3);
  attempt->target = *target;
  attempt->origin = origin;
  attempt->done = std::move(done);
  g_socket_client_connect_to_host_async(attempt->client.get(), target->host.c_str(), target->port, cancel,
                                        TrustAttempt::connected, attempt);
}

// The engine starts its sandboxed web processes through these two programs,
// at the paths it was built with.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// Whether the engine's sandbox can start here, and why not. Enabling it
// where it cannot start would end the program at the first web process, so
// the same kind of sandbox is tried once first: the kernel may not offer user
// namespaces, or may forbid them to this user.
OpResult try_sandbox() {
  if (!g_file_test(kBubblewrap, G_FILE_TEST_IS_EXECUTABLE))
    return OpResult::failure(std::string("bubblewrap is not installed (") + kBubblewrap + ")");
  if (!g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE))
    return OpResult::failure(std::string("xdg-dbus-proxy is not installed (") + kDbusProxy + ")");
  const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent",
                        "--new-session", "/bin/true", nullptr};
  char* errors = nullptr;
  int status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, &errors, &status, &error)) {
    std::string text = std::string("cannot run bubblewrap: ") + error->message;
    g_error_free(error);
    return OpResult::failure(std::move(text));
  }
  OpResult tried;
  if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string_view said = errors ? errors : "";
    said = said.substr(0, said.find('\n'));
    if (said.starts_with("bwrap: ")) said.remove_prefix(7);
    if (said.size() > 200) said = said.substr(0, 200);
    tried = OpResult::failure(said.empty() ? "bubblewrap cannot create its namespaces"
                                           : "bubblewrap: " + std::string(said));
  }
  g_free(errors);
  return tried;
}

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

// Says which displays were tried, so that a start from a plain console or a
// session without its variables is told apart from a display that is gone.
std::string display_failure() {
  std::string tried;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = g_getenv(name);
    if (!value || !*value) continue;
    tried += (tried.empty() ? "" : ", ") + std::string(name) + "=" + value;
  }
  if (tried.empty()) return "cannot open the display: neither WAYLAND_DISPLAY nor DISPLAY is set";
  return "cannot open the display (" + tried + ")";
}

}  // namespace

const std::vector<std::string>& background_throttling_features() {
  static const std::vector<std::string> names = {
      "HiddenPageDOMTimerThrottling",
      "HiddenPageDOMTimerThrottlingAutoIncreases",
      "HiddenPageCSSAnimationSuspension",
      "DOMTimersThrottling",
  };
  return names;
}

std::vector<std::string> missing_engine_features(const std::vector<std::string>& names) {
  std::vector<std::string> missing = names;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    const std::string_view id = webkit_feature_get_identifier(webkit_feature_list_get(features, i));
    std::erase_if(missing, [&](const std::string& name) { return name == id; });
  }
  webkit_feature_list_unref(features);
  return missing;
}

Result<std::unique_ptr<App>> make_app(AppOptions options) {
  // The program name becomes the X11 window class and the Wayland app id:
  // the same name as the desktop entry, so the desktop shows the right icon.
  if (!options.identifier.empty()) g_set_prgname(options.identifier.c_str());
  // Web pages paint on the CPU when the only GL is a software renderer. The
  // renderer is looked up while GTK and the engine start; nothing waits for it
  // before the engine line is asked for or the first web page's window opens.
  std::shared_ptr<RendererProbe> renderer;
  if (!painting_asked_for(painting_environment())) renderer = start_renderer_probe();
  if (!gtk_init_check(nullptr, nullptr)) return Result<std::unique_ptr<App>>::failure(display_failure());
  if (!options.identifier.empty()) gdk_set_program_class(options.identifier.c_str());
  return std::make_unique<GtkAppImpl>(std::move(options), std::move(renderer));
}

std::string GtkAppImpl::page_message_poster() const {
  return std::string("(function () { var handlers = window.webkit && window.webkit.messageHandlers;"
                     " var handler = handlers && handlers['") + kMessageHandler + "'];"
         " return handler ? handler.postMessage.bind(handler) : null; })()";
}

void GtkAppImpl::claim_identifier() {
  if (!g_application_id_is_valid(options_.identifier.c_str())) {
    std::fprintf(stderr, "application id %s is not valid: more than one instance may run\n",
                 options_.identifier.c_str());
    return;
  }
  application_ = GObjectRef<GtkApplication>::adopt(
      gtk_application_new(options_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GApplication* application = G_APPLICATION(application_.get());
  connections_.emplace_back(application, "activate", G_CALLBACK(on_activate), this);
  GError* error = nullptr;
  // Without a session bus the program runs on its own, as it always could.
  if (!g_application_register(application, nullptr, &error)) {
    std::fprintf(stderr, "cannot register on the session bus: %s\n", error->message);
    g_error_free(error);
    application_ = {};
    return;
  }
  if (g_application_get_is_remote(application)) {
    g_application_activate(application);  // the first instance comes forward
    handed_over_ = true;
  }
}

void GtkAppImpl::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  if (self->activate_handler_) {
    auto handler = self->activate_handler_;
    handler();
  }
}

GtkAppImpl::GtkAppImpl(AppOptions options, std::shared_ptr<RendererProbe> renderer)
    : options_(std::move(options)), renderer_(std::move(renderer)) {
  builtin_origin_ = builtin_origin(options_.builtin_scheme);
  if (options_.single_instance) {
    claim_identifier();
    if (handed_over_) return;
  }
  // Web storage must survive restarts: a persistent data manager in the
  // user's data directory, never an ephemeral one.
  char* data_dir = g_build_filename(g_get_user_data_dir(), options_.identifier.c_str(), nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), options_.identifier.c_str(), nullptr);
  data_manager_ = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
  g_free(data_dir);
  g_free(cache_dir);
  context_ = GObjectRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  WebKitWebContext* context = context_.get();

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.builtin_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.builtin_scheme.c_str());
  // Only pages of the built-in scheme itself may load, frame, fetch or
  // navigate to it: a remote page can never bring the launcher page up.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, options_.builtin_scheme.c_str());
  webkit_web_context_register_uri_scheme(context, options_.builtin_scheme.c_str(), on_scheme_request, this,
                                         nullptr);

  if (!options_.extra_ca_file.empty() && !options_.extra_ca_origin.empty() &&
      trust_service_certificate(context, options_.extra_ca_file, options_.extra_ca_origin))
    trust_retry_ = g_timeout_add_seconds(2, retry_trust, this);

  engine_.name = "WebKitGTK";
  engine_.version = std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                    "." + std::to_string(webkit_get_micro_version());
  // Every web process of every window, before the first one starts. Nothing
  // is added to what the sandbox lets them see: the network process, outside
  // it, keeps the cookies and web storage.
  const OpResult sandbox = try_sandbox();
  engine_.sandbox_problem = sandbox.error;
  if (sandbox.ok) webkit_web_context_set_sandbox_enabled(context, TRUE);
  engine_.sandboxed = webkit_web_context_get_sandbox_enabled(context);
  if (const auto warning = sandbox_warning(engine_)) std::fprintf(stderr, "%s\n", warning->c_str());

  webkit_web_context_set_automation_allowed(context, options_.automation);
  if (options_.automation)
    connections_.emplace_back(context, "automation-started", G_CALLBACK(on_automation_started), this);

  // The painting path is settled later (settle_painting), once the renderer
  // is known.
  settings_ = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, true);
  if (!renderer_) settle_painting();
  webkit_settings_set_media_playback_requires_user_gesture(settings_.get(), FALSE);
  // Built-in pages are flat documents that GL does not make faster, and the
  // GL stack (a driver, with software GL a whole compiler) would cost their
  // web process about a hundred MiB for as long as it lives, while the game
  // runs too: they always paint on the CPU. Web pages keep GL.
  builtin_settings_ = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, false);

  // Cookies live beside the web storage, so the game's site keeps its
  // sign-in between runs like its local storage.
  char* cookies = g_build_filename(webkit_website_data_manager_get_base_data_directory(data_manager_.get()),
                                   "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager_.get()),
                                               cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);

  connections_.emplace_back(context, "download-started", G_CALLBACK(on_download_started), this);
}

void GtkAppImpl::settle_painting() const {
  if (painting_settled_ || !settings_) return;
  std::string renderer;
  if (renderer_) {
    std::unique_lock<std::mutex> lock(renderer_->mutex);
    renderer_->done_signal.wait(lock, [&] { return renderer_->done; });
    renderer = renderer_->name.value_or("");
  }
  renderer_.reset();
  const Painting painting = choose_painting(renderer, painting_environment());
  engine_.gpu = painting.gpu;
  engine_.painting_reason = painting.reason;
  webkit_settings_set_hardware_acceleration_policy(
      settings_.get(), painting.gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  painting_settled_ = true;
}

EngineInfo GtkAppImpl::engine_info() const {
  settle_painting();
  return engine_;
}

void GtkAppImpl::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Nothing a page starts is written into the user's folders.
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::fprintf(stderr, "download from %s refused\n", loggable_address(uri ? uri : "").c_str());
  webkit_download_cancel(download);
}

void GtkAppImpl::set_external_opener(std::function<void(const std::string&)> opener) {
  external_opener_ = std::move(opener);
}

void GtkAppImpl::set_activate_handler(std::function<void()> handler) { activate_handler_ = std::move(handler); }

void GtkAppImpl::hand_over(const std::string& uri) {
  if (!external_opener_) return;
  try {
    auto opener = external_opener_;
    opener(uri);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open %s: %s\n", loggable_address(uri).c_str(), e.what());
  }
}

gboolean GtkAppImpl::retry_trust(gpointer self) {
  auto* app = static_cast<GtkAppImpl*>(self);
  app->trust_retry_ = 0;
  start_trust_attempt(app->context_.get(), app->trust_cancel_.get(), app->options_.extra_ca_file,
                      app->options_.extra_ca_origin, [app](bool unreachable) {
                        if (unreachable) app->trust_retry_ = g_timeout_add_seconds(2, retry_trust, app);
                      });
  return G_SOURCE_REMOVE;
}

GtkAppImpl::~GtkAppImpl() {
  if (trust_retry_) g_source_remove(trust_retry_);
  g_cancellable_cancel(trust_cancel_.get());
  g_cancellable_cancel(filter_cancel_.get());
  // The bus name is released with the process's connection; finalising a
  // registered application outside g_application_run() would only warn.
  if (application_) g_object_ref(application_.get());
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->closed = true;
    tasks_->tasks.clear();
  }
  connections_.clear();
  for (auto& [label, entry] : windows_) entry->connections.clear();
  windows_.clear();
  closing_.clear();
}

Window* GtkAppImpl::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->window.get();
}

void GtkAppImpl::add_init_script(std::string source, ScriptScope scope) {
  // Windows that already exist get it too, from their next document on.
  for (auto& [label, entry] : windows_)
    if (script_applies(scope, entry->window->page_rules()))
      add_script(entry->content.get(), source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  init_scripts_.emplace_back(std::move(source), scope);
}

void GtkAppImpl::set_message_handler(std::function<void(const PageMessage&)> handler) {
  message_handler_ = std::move(handler);
}

WebKitWebView* GtkAppImpl::new_web_view(Entry& entry, const WindowOptions& options) {
  entry.content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = entry.content.get();
  for (const auto& [source, scope] : init_scripts_)
    if (script_applies(scope, options.rules))
      add_script(content, source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  // Built-in windows take no drops at all (the window refuses them); web pages
  // get them as DOM events only.
  if (options.rules.source == PageSource::Web) add_script(content, kDropScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  // A guest window's pages find nothing to post to: whatever they send never
  // crosses to this process, so it costs the host nothing.
  if (options.rules.host_calls) {
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
    entry.connections.emplace_back(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                                   G_CALLBACK(on_script_message), &entry);
  }
  if (options_.on_first_frame && !first_frame_seen_) {
    add_script(content, kFirstFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    webkit_user_content_manager_register_script_message_handler(content, kFirstFrameHandler);
    entry.connections.emplace_back(content,
                                   (std::string("script-message-received::") + kFirstFrameHandler).c_str(),
                                   G_CALLBACK(on_first_frame), &entry);
  }
  const bool builtin = options.rules.source == PageSource::Builtin;
  if (!builtin) settle_painting();
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                                   //
                                      "web-context", context_.get(),                         //
                                      "user-content-manager", content,                       //
                                      "settings", builtin ? builtin_settings_.get() : settings_.get(),  //
                                      "is-controlled-by-automation", options_.automation,    //
                                      nullptr));
}

Result<GtkAppImpl::Entry*> GtkAppImpl::create_entry(const WindowOptions& options) {
  if (options.label.empty()) return Result<Entry*>::failure("a window needs a label");
  if (windows_.count(options.label))
    return Result<Entry*>::failure("a window with label `" + options.label + "` already exists");
  auto entry = std::make_unique<Entry>();
  WebKitWebView* web_view = new_web_view(*entry, options);
  entry->window = std::make_unique<GtkWindowImpl>(*this, options, web_view);
  if (application_) gtk_window_set_application(entry->window->gtk_window(), application_.get());
  Entry* raw = entry.get();
  windows_.emplace(options.label, std::move(entry));

  std::string uri = options.url;
  if (!options.external) {
    std::string_view path = options.url;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    uri = builtin_origin_ + "/" + std::string(path);
  }
  if (!options.rules.confined_origin.empty()) confine(*raw, options.rules.confined_origin);
  if (!uri.empty()) raw->window->load_url(uri);
  return raw;
}

namespace {

// A content filter being compiled for a window that waits for it.
struct PendingFilter {
  GtkAppImpl* app;
  std::string label;
  const GtkWindowImpl* window;
  GObjectRef<GCancellable> cancel;
};

}  // namespace

void GtkAppImpl::confine(Entry& entry, const std::string& origin) {
  // Without the sandbox, what a page loads runs in a web process with all of
  // the player's rights: nothing but the service's own origin may load
  // there, whatever kind of request it is. The engine compiles the rules on
  // a thread of its own, so the window's first address waits for them.
  entry.window->hold_loads();
  if (!filter_store_) {
    char* path = g_build_filename(webkit_website_data_manager_get_base_cache_directory(data_manager_.get()),
                                  "content-filters", nullptr);
    filter_store_ = GObjectRef<WebKitUserContentFilterStore>::adopt(webkit_user_content_filter_store_new(path));
    g_free(path);
  }
  const std::string rules = confinement_filter_rules(origin);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  auto* pending = new PendingFilter{this, entry.window->label(), entry.window.get(),
                                    GObjectRef<GCancellable>::retain(filter_cancel_.get())};
  webkit_user_content_filter_store_save(filter_store_.get(), "confined-window", source, filter_cancel_.get(),
                                        on_filter_saved, pending);
  g_bytes_unref(source);
}

void GtkAppImpl::on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingFilter> pending(static_cast<PendingFilter*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  // The application is gone (its destructor cancels): touch nothing of it.
  if (g_cancellable_is_cancelled(pending->cancel.get())) {
    if (filter) webkit_user_content_filter_unref(filter);
    if (error) g_error_free(error);
    return;
  }
  GtkAppImpl& self = *pending->app;
  auto it = self.windows_.find(pending->label);
  if (it != self.windows_.end() && it->second->window.get() == pending->window) {
    if (filter) {
      webkit_user_content_manager_add_filter(it->second->content.get(), filter);
    } else {
      std::fprintf(stderr, "window `%s`: its content filter could not be made (%s); it loads nothing\n",
                   pending->label.c_str(), error ? error->message : "unknown error");
    }
    it->second->window->release_loads(filter != nullptr);
  }
  if (filter) webkit_user_content_filter_unref(filter);
  if (error) g_error_free(error);
}

Result<Window*> GtkAppImpl::create_window(const WindowOptions& options) {
  auto entry = create_entry(options);
  if (!entry.ok) return Result<Window*>::failure(std::move(entry.error));
  return entry.value->window.get();
}

void GtkAppImpl::window_destroyed(GtkWindowImpl& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second->window.get() != &window) return;
  // The window's own signal handler is still running: free it later.
  it->second->connections.clear();
  closing_.push_back(std::move(it->second));
  windows_.erase(it);
  post([this] { closing_.clear(); });
  if (windows_.empty() && running_) gtk_main_quit();
}

void GtkAppImpl::post(std::function<void()> task) {
  std::shared_ptr<TaskQueue> queue = tasks_;
  std::lock_guard lock(queue->mutex);
  if (queue->closed) return;
  queue->tasks.push_back(std::move(task));
  if (queue->scheduled) return;
  queue->scheduled = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT, drain_tasks, new std::shared_ptr<TaskQueue>(queue),
      [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
}

gboolean GtkAppImpl::drain_tasks(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<TaskQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex);
    batch.swap(queue->tasks);
    queue->scheduled = false;
  }
  for (auto& task : batch) {
    {
      std::lock_guard lock(queue->mutex);
      if (queue->closed) break;
    }
    task();
  }
  return G_SOURCE_REMOVE;
}

int GtkAppImpl::run() {
  if (windows_.empty()) return status_;
  running_ = true;
  gtk_main();
  running_ = false;
  return status_;
}

void GtkAppImpl::quit(int status) {
  status_ = status;
  if (running_) gtk_main_quit();
}

void GtkAppImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  SchemeResponse answer;
  if (self->options_.serve_builtin) {
    answer = self->options_.serve_builtin(webkit_uri_scheme_request_get_uri(request));
  } else {
    answer.status = 404;
    answer.content_type = "text/plain";
  }
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GObjectRef<GInputStream> stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  GObjectRef<WebKitURISchemeResponse> response =
      GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  if (!answer.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkAppImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  GtkAppImpl& self = entry->window->app();
  if (!self.message_handler_ || entry->window->destroyed()) return;
  // Who sent it is the engine's record of the document, read before the body
  // is: anything but a built-in page is dropped unread.
  const GtkWindowImpl& window = *entry->window;
  if (!window.page_rules().host_calls || !in_origin(window.committed_url(), self.builtin_origin_)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string body = text ? text : "";
  g_free(text);
  auto handler = self.message_handler_;
  handler(PageMessage{*entry->window, body});
}

void GtkAppImpl::on_first_frame(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  GtkAppImpl& self = entry->window->app();
  if (self.first_frame_seen_ || !self.options_.on_first_frame) return;
  self.first_frame_seen_ = true;
  self.options_.on_first_frame(*entry->window);
}

void GtkAppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->options_.application_name.c_str());
  int major = 0, minor = 0, micro = 0;
  std::sscanf(self->options_.version.c_str(), "%d.%d.%d", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  self->connections_.emplace_back(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* GtkAppImpl::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  // The session's first browsing context is the launcher window itself.
  for (auto& [label, entry] : self->windows_) {
    if (!entry->handed_to_automation) {
      entry->handed_to_automation = true;
      return entry->window->web_view();
    }
  }
  WindowOptions options;
  options.label = "automation-" + std::to_string(++self->automation_windows_);
  options.url = "about:blank";
  options.external = true;
  options.rules.source = PageSource::Web;
  options.rules.host_calls = false;
  options.title = self->options_.application_name;
  auto entry = self->create_entry(options);
  if (!entry.ok) return nullptr;
  entry.value->handed_to_automation = true;
  return entry.value->window->web_view();
}

}  // namespace ov::webview
