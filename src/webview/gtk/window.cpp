#include "webview/gtk/window.hpp"

#include <gdk/gdkwayland.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "webview/error_page.hpp"
#include "webview/gtk/app_impl.hpp"
#include "webview/script_dialog.hpp"

namespace ov::webview {
namespace {

int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

OpResult gone() { return OpResult::failure("the window has been destroyed"); }

bool load_was_stopped(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  char* disposition = nullptr;
  const bool found = soup_message_headers_get_content_disposition(headers, &disposition, nullptr);
  const bool attachment = found && disposition && g_ascii_strcasecmp(disposition, "inline") != 0;
  g_free(disposition);
  return attachment;
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::PointerLock;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return PermissionKind::UserMedia;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::DeviceInfo;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::MediaKeySystem;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return PermissionKind::WebsiteDataAccess;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::Clipboard;
  if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request)) return PermissionKind::MediaPlugins;
  return PermissionKind::Other;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkAppImpl& app, const WindowOptions& options, WebKitWebView* web_view)
    : app_(app), label_(options.label), rules_(options.rules) {
  window_ = GObjectRef<GtkWindow>::retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  web_view_ = GObjectRef<WebKitWebView>::retain(web_view);
  GtkWindow* window = window_.get();

  gtk_window_set_title(window, options.title.c_str());
  requested_width_ = options.width > 0 ? to_pixels(options.width) : 800;
  requested_height_ = options.height > 0 ? to_pixels(options.height) : 600;
  gtk_window_set_default_size(window, requested_width_, requested_height_);
  if (options.min_width > 0 || options.min_height > 0) {
    // The window manager keeps user drags above this; GTK clamps its own
    // configure requests to it as well.
    GdkGeometry geometry{};
    geometry.min_width = to_pixels(options.min_width);
    geometry.min_height = to_pixels(options.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_deletable(window, options.closable);
  gtk_window_set_accept_focus(window, true);
  gtk_window_set_focus_on_map(window, options.focus);
  if (options.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (options.maximized) gtk_window_maximize(window);
  if (options.fullscreen) gtk_window_fullscreen(window);
  scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(window));

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  gtk_widget_show(GTK_WIDGET(web_view));
  // A built-in window is no drop target: the engine would load a dropped link
  // or file in place of the launcher page.
  if (rules_.source == PageSource::Builtin) gtk_drag_dest_unset(GTK_WIDGET(web_view));

  connections_.emplace_back(window, "delete-event", G_CALLBACK(on_delete), this);
  connections_.emplace_back(window, "destroy", G_CALLBACK(on_destroy), this);
  connections_.emplace_back(window, "configure-event", G_CALLBACK(on_configure), this);
  connections_.emplace_back(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
  connections_.emplace_back(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  connections_.emplace_back(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  connections_.emplace_back(window, "window-state-event", G_CALLBACK(on_window_state), this);
  connections_.emplace_back(web_view, "create", G_CALLBACK(on_create), this);
  connections_.emplace_back(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  connections_.emplace_back(web_view, "load-failed", G_CALLBACK(on_load_failed), this);
  connections_.emplace_back(web_view, "load-changed", G_CALLBACK(on_load_changed), this);
  connections_.emplace_back(web_view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  connections_.emplace_back(web_view, "close", G_CALLBACK(on_web_view_close), this);
  connections_.emplace_back(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  connections_.emplace_back(web_view, "permission-request", G_CALLBACK(on_permission_request), this);
  connections_.emplace_back(web_view, "query-permission-state", G_CALLBACK(on_query_permission_state), this);
  connections_.emplace_back(web_view, "authenticate", G_CALLBACK(on_authenticate), this);
  connections_.emplace_back(web_view, "script-dialog", G_CALLBACK(on_script_dialog), this);

  if (options.visible) {
    gtk_widget_show(GTK_WIDGET(window));
    if (options.focus) gtk_window_present(window);
  } else {
    gtk_widget_realize(GTK_WIDGET(window));
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  if (scale_report_) g_source_remove(scale_report_);
  connections_.clear();
  if (!destroyed_ && window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

OpResult GtkWindowImpl::load_url(const std::string& uri) {
  if (destroyed_) return gone();
  if (loads_held_) {
    held_uri_ = uri;
    return {};
  }
  webkit_web_view_load_uri(web_view_.get(), uri.c_str());
  return {};
}

void GtkWindowImpl::release_loads(bool confined) {
  if (!loads_held_ || destroyed_) return;
  loads_held_ = false;
  const std::string uri = std::exchange(held_uri_, {});
  if (confined) {
    if (!uri.empty()) webkit_web_view_load_uri(web_view_.get(), uri.c_str());
    return;
  }
  committed_uri_.clear();
  webkit_web_view_load_html(web_view_.get(), error_page(loggable_address(uri)).c_str(), "about:blank");
}

void GtkWindowImpl::refuse(const char* what, std::string_view uri) const {
  std::fprintf(stderr, "window `%s`: %s %s refused\n", label_.c_str(), what, loggable_address(uri).c_str());
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: return self->decide_navigation(decision);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: return self->decide_new_window(decision);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: return self->decide_response(decision);
    default: return FALSE;
  }
}

bool GtkWindowImpl::decide_navigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  NavigationCause cause;
  cause.redirect = webkit_navigation_action_is_redirect(action);
  cause.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  cause.user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (navigation_verdict(rules_, address, app_.builtin_origin_text(), cause)) {
    case Verdict::Allow:
      return false;  // the engine goes on as usual
    case Verdict::HandOver:
      webkit_policy_decision_ignore(decision);
      app_.hand_over(address);
      return true;
    case Verdict::Refuse:
      webkit_policy_decision_ignore(decision);
      refuse("navigation to", address);
      return true;
  }
  return false;
}

bool GtkWindowImpl::decide_new_window(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  webkit_policy_decision_ignore(decision);
  if (new_window_verdict(address) == Verdict::HandOver) app_.hand_over(address);
  else refuse("new window for", address);
  return true;
}

bool GtkWindowImpl::decide_response(WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const char* uri = webkit_uri_response_get_uri(response);
  const std::string address = uri ? uri : "";
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
      !main_document_allowed(rules_, address, app_.builtin_origin_text())) {
    webkit_policy_decision_ignore(decision);
    refuse("document", address);
    return true;
  }
  // What the engine cannot show it would download: never without the user.
  if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response)) {
    webkit_policy_decision_ignore(decision);
    refuse("download from", address);
    return true;
  }
  return false;
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView* web_view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Stopped loads (a refusal above, a newer navigation) leave the page as it is.
  if (load_was_stopped(error)) return TRUE;
  const std::string address = loggable_address(failing_uri ? failing_uri : "");
  std::fprintf(stderr, "window `%s`: %s could not be loaded (%s %d)\n", self->label_.c_str(), address.c_str(),
               g_quark_to_string(error->domain), error->code);
  // Until the error page has committed, nothing in this window is trusted.
  self->committed_uri_.clear();
  webkit_web_view_load_html(web_view, error_page(address).c_str(), "about:blank");
  return TRUE;
}

void GtkWindowImpl::emit(const WindowEvent& event) {
  if (!handler_) return;
  // The handler may replace itself while it runs.
  auto handler = handler_;
  handler(event);
}

void GtkWindowImpl::set_event_handler(std::function<void(const WindowEvent&)> handler) {
  handler_ = std::move(handler);
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->emit({WindowEventKind::CloseRequested});
  return FALSE;  // let GTK destroy the window
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->destroyed_) return;
  self->destroyed_ = true;
  self->emit({WindowEventKind::Destroyed});
  self->app_.window_destroyed(*self);
}

gboolean GtkWindowImpl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (gtk_widget_get_mapped(widget)) self->placed_ = true;
  if (event->x != self->x_ || event->y != self->y_) {
    self->x_ = event->x;
    self->y_ = event->y;
    self->emit({WindowEventKind::Moved});
  }
  self->requested_width_ = event->width;
  self->requested_height_ = event->height;
  // A scale change arrives as a configure event first and as the scale-factor
  // notification after it; either may be the first to show the new factor.
  const int scale = gtk_widget_get_scale_factor(widget);
  if (event->width != self->width_ || event->height != self->height_) {
    self->width_ = event->width;
    self->height_ = event->height;
    self->emit({WindowEventKind::Resized, event->width * scale, event->height * scale, static_cast<double>(scale)});
  }
  self->schedule_scale_report();
  return FALSE;
}

void GtkWindowImpl::on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->schedule_scale_report();
}

void GtkWindowImpl::schedule_scale_report() {
  if (scale_report_ || destroyed_ || gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())) == scale_) return;
  // Reported once GTK has handed the new factor down to the web view, so that
  // a handler's script already runs at the new device pixel ratio.
  scale_report_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWindowImpl*>(data);
        self->scale_report_ = 0;
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_.get()));
        if (scale != self->scale_ && !self->destroyed_) {
          self->scale_ = scale;
          self->emit({WindowEventKind::ScaleFactorChanged, self->width_ * scale, self->height_ * scale,
                      static_cast<double>(scale)});
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->emit({WindowEventKind::Focused});
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->emit({WindowEventKind::Unfocused});
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  self->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  return FALSE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Pages never open windows of their own; links meant for a new window are
  // handed to the default browser by the page scripts instead.
  return nullptr;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->provisional_ = true;
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->provisional_ = false;
      self->committed_uri_ = webkit_web_view_get_uri(web_view) ? webkit_web_view_get_uri(web_view) : "";
      break;
    case WEBKIT_LOAD_FINISHED:
      self->provisional_ = false;
      break;
    default:
      break;
  }
}

void GtkWindowImpl::on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // While a load is provisional the address names the page being fetched, not
  // the one that runs; only same-document changes are taken over here.
  if (self->provisional_) return;
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
  self->committed_uri_ = uri ? uri : "";
}

void GtkWindowImpl::on_web_view_close(WebKitWebView*, gpointer data) {
  // window.close() in the page, or a WebDriver session closing its window:
  // the same path as the close button.
  static_cast<GtkWindowImpl*>(data)->request_close();
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A crashed page would leave an empty window behind; load it again, but do
  // not loop on a page that crashes every time.
  if (self->crash_reloads_.allow(CrashReloads::Clock::now())) {
    webkit_web_view_reload(web_view);
  } else {
    std::fprintf(stderr, "window `%s`: the page keeps crashing; not reloaded\n", self->label_.c_str());
  }
}

gboolean GtkWindowImpl::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Answered here, at once: the engine would otherwise decide, or ask the
  // player in a window that shows no address.
  const PermissionKind kind = permission_kind(request);
  if (permission_granted(self->rules_, kind)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
    std::fprintf(stderr, "window `%s`: %s for %s refused\n", self->label_.c_str(), permission_name(kind),
                 loggable_address(self->committed_uri_).c_str());
  }
  return TRUE;
}

gboolean GtkWindowImpl::on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query,
                                                  gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // A page asking beforehand hears the answer its request would get, never
  // "prompt": no window asks the player.
  const char* name = webkit_permission_state_query_get_name(query);
  const auto kind = permission_kind_named(name ? name : "");
  if (!kind) return FALSE;
  webkit_permission_state_query_finish(
      query, permission_granted(self->rules_, *kind) ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

gboolean GtkWindowImpl::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // No window asks the player for a password on a site's behalf: the realm's
  // text is the site's own, and players are used to typing a password here
  // for updates.
  const char* host = webkit_authentication_request_get_host(request);
  std::fprintf(stderr, "window `%s`: HTTP authentication for %s refused\n", self->label_.c_str(),
               host ? host : "(unknown host)");
  // Going on without credentials (rather than cancelling, which would stop
  // the load) shows the server's own page for the refusal.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

namespace {

// A page's alert, confirm, prompt or leave-page question, drawn by the program
// so that it names the page's origin and nothing the page chose (the engine's
// own shows the whole address, which a long one pushes out of sight).
struct ScriptDialog {
  WebKitScriptDialog* dialog;  // referenced until answered
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  bool answered = false;

  void answer(bool accepted) {
    if (answered) return;
    answered = true;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // A cancelled prompt answers null: no text set.
        if (accepted && entry) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
        break;
      default:
        break;
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }

  static void on_response(GtkDialog* widget, int response, gpointer data) {
    auto* self = static_cast<ScriptDialog*>(data);
    self->answer(response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(widget));
  }

  // Also when the game window goes with the dialog still open.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<ScriptDialog*>(data);
    self->answer(false);
    delete self;
  }
};

}  // namespace

gboolean GtkWindowImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  ScriptDialogKind kind = ScriptDialogKind::Alert;
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = ScriptDialogKind::Confirm; break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = ScriptDialogKind::Prompt; break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: kind = ScriptDialogKind::BeforeUnload; break;
    default: break;
  }
  const char* message = webkit_script_dialog_get_message(dialog);
  const ScriptDialogText text = script_dialog_text(self->rules_, kind, self->committed_uri_, message ? message : "");
  if (!text.shown) {
    // Handled without a text: the engine answers it as cancelled, at once.
    std::fprintf(stderr, "window `%s`: prompt from a page in %s refused\n", self->label_.c_str(),
                 loggable_address(self->committed_uri_).c_str());
    return TRUE;
  }

  auto* state = new ScriptDialog{webkit_script_dialog_ref(dialog)};
  // Not modal: a modal grab would swallow the game window's close button, and
  // a page asking again and again would keep the player from closing it. The
  // page waits for the answer all the same.
  GtkWidget* window = gtk_message_dialog_new(
      self->window_.get(), GTK_DIALOG_DESTROY_WITH_PARENT,
      kind == ScriptDialogKind::Alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      text.heading.c_str());
  state->window = window;
  gtk_window_set_title(GTK_WINDOW(window), text.heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s", text.message.c_str());
  if (!text.cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(window), text.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(window), text.accept.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
  if (text.text_field) {
    state->entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(state->entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(state->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window))), state->entry);
    gtk_widget_show(state->entry);
  }
  g_signal_connect(window, "response", G_CALLBACK(ScriptDialog::on_response), state);
  g_signal_connect(window, "destroy", G_CALLBACK(ScriptDialog::on_destroy), state);
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
  return TRUE;
}

std::string GtkWindowImpl::committed_url() const { return committed_uri_; }

OpResult GtkWindowImpl::set_icon_png(std::span<const std::uint8_t> png) {
  if (destroyed_) return gone();
  GObjectRef<GdkPixbufLoader> loader = GObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GError* error = nullptr;
  if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string text = error ? error->message : "cannot decode the icon";
    if (error) g_error_free(error);
    if (loader) gdk_pixbuf_loader_close(loader.get(), nullptr);
    return OpResult::failure(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return OpResult::failure("cannot decode the icon");
  gtk_window_set_icon(window_.get(), pixbuf);
  return {};
}

OpResult GtkWindowImpl::set_title(const std::string& title) {
  if (destroyed_) return gone();
  gtk_window_set_title(window_.get(), title.c_str());
  return {};
}

OpResult GtkWindowImpl::set_decorations(bool on) {
  if (destroyed_) return gone();
  gtk_window_set_decorated(window_.get(), on);
  return {};
}

OpResult GtkWindowImpl::set_fullscreen(bool on) {
  if (destroyed_) return gone();
  if (on)
    gtk_window_fullscreen(window_.get());
  else
    gtk_window_unfullscreen(window_.get());
  fullscreen_ = on;
  return {};
}

OpResult GtkWindowImpl::maximize() {
  if (destroyed_) return gone();
  gtk_window_maximize(window_.get());
  maximized_ = true;  // until the window system says otherwise
  return {};
}

OpResult GtkWindowImpl::unmaximize() {
  if (destroyed_) return gone();
  gtk_window_unmaximize(window_.get());
  maximized_ = false;
  return {};
}

OpResult GtkWindowImpl::unminimize() {
  if (destroyed_) return gone();
  gtk_window_deiconify(window_.get());
  minimized_ = false;
  return {};
}

OpResult GtkWindowImpl::show() {
  if (destroyed_) return gone();
  gtk_widget_show(GTK_WIDGET(window_.get()));
  return {};
}

OpResult GtkWindowImpl::hide() {
  if (destroyed_) return gone();
  gtk_widget_hide(GTK_WIDGET(window_.get()));
  return {};
}

OpResult GtkWindowImpl::focus() {
  if (destroyed_) return gone();
  gtk_window_present(window_.get());
  return {};
}

OpResult GtkWindowImpl::set_logical_size(double width, double height) {
  if (destroyed_) return gone();
  if (!(width > 0 && height > 0) || !std::isfinite(width) || !std::isfinite(height))
    return OpResult::failure("invalid window size");
  requested_width_ = std::max(1, to_pixels(width));
  requested_height_ = std::max(1, to_pixels(height));
  gtk_window_resize(window_.get(), requested_width_, requested_height_);
  return {};
}

OpResult GtkWindowImpl::center() {
  if (destroyed_) return gone();
  // A Wayland client cannot place its windows: the compositor puts a new one
  // where it sees fit (usually centred, or on the output with the pointer).
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_.get())))) return {};
  GdkMonitor* mon = monitor();
  if (!mon) return OpResult::failure("no display");
  GdkRectangle area;
  gdk_monitor_get_geometry(mon, &area);
  const int x = area.x + (area.width - requested_width_) / 2;
  const int y = area.y + (area.height - requested_height_) / 2;
  gtk_window_move(window_.get(), x, y);
  return {};
}

OpResult GtkWindowImpl::request_close() {
  if (destroyed_) return gone();
  gtk_window_close(window_.get());
  return {};
}

std::optional<bool> GtkWindowImpl::is_minimized() const {
  if (destroyed_) return std::nullopt;
  return minimized_;
}

std::optional<bool> GtkWindowImpl::is_fullscreen() const {
  if (destroyed_) return std::nullopt;
  return fullscreen_;
}

std::optional<bool> GtkWindowImpl::is_maximized() const {
  if (destroyed_) return std::nullopt;
  return maximized_;
}

std::optional<bool> GtkWindowImpl::is_visible() const {
  if (destroyed_) return std::nullopt;
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_.get())));
}

GdkMonitor* GtkWindowImpl::monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
  if (!display) return nullptr;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  GdkMonitor* mon = nullptr;
  if (placed_ || GDK_IS_WAYLAND_DISPLAY(display)) {
    // On Wayland the output the surface has entered, once it has entered one.
    mon = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  } else {
    // Not placed by the window manager yet: its position still reads (0, 0).
    // GTK puts a new window on the monitor under the pointer.
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) {
      gdk_device_get_position(pointer, nullptr, &x, &y);
      mon = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  return mon;
}

std::optional<Monitor> GtkWindowImpl::current_monitor() const {
  if (destroyed_) return std::nullopt;
  GdkMonitor* mon = monitor();
  if (!mon) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(mon, &area);
  const int scale = gdk_monitor_get_scale_factor(mon);
  return Monitor{area.width * scale, area.height * scale, static_cast<double>(scale)};
}

OpResult GtkWindowImpl::evaluate_script(const std::string& script) {
  if (destroyed_) return gone();
  webkit_web_view_evaluate_javascript(web_view_.get(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace ov::webview
