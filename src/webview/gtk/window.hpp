#pragma once
// The GTK implementation of a window: a GtkWindow holding one WebKitWebView.
// Internal to the GTK backend; the rest of the program sees webview::Window.
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>
#include <string>

#include "webview/app.hpp"
#include "webview/gtk/gobject.hpp"
#include "webview/window.hpp"

namespace ov::webview {

class GtkAppImpl;

class GtkWindowImpl final : public Window {
 public:
  // `web_view` is a new, not yet shown web view that this window takes over.
  GtkWindowImpl(GtkAppImpl& app, const WindowOptions& options, WebKitWebView* web_view);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }

  OpResult set_icon_png(std::span<const std::uint8_t> png) override;
  OpResult set_title(const std::string& title) override;
  OpResult set_decorations(bool on) override;
  OpResult set_fullscreen(bool on) override;
  OpResult maximize() override;
  OpResult unmaximize() override;
  OpResult unminimize() override;
  OpResult show() override;
  OpResult hide() override;
  OpResult focus() override;
  OpResult set_logical_size(double width, double height) override;
  OpResult center() override;
  OpResult request_close() override;

  std::optional<bool> is_minimized() const override;
  std::optional<bool> is_fullscreen() const override;
  std::optional<bool> is_maximized() const override;
  std::optional<bool> is_visible() const override;
  std::optional<Monitor> current_monitor() const override;

  OpResult evaluate_script(const std::string& script) override;
  OpResult load_url(const std::string& uri) override;
  std::string committed_url() const override;
  const PageRules& page_rules() const override { return rules_; }

  void set_event_handler(std::function<void(const WindowEvent&)> handler) override;

  GtkAppImpl& app() const { return app_; }
  GtkWindow* gtk_window() const { return window_.get(); }
  WebKitWebView* web_view() const { return web_view_.get(); }
  // Set once the window's GtkWindow has been destroyed.
  bool destroyed() const { return destroyed_; }
  // Until released, an address to load is kept instead of loaded (the last
  // one counts): a confined window loads nothing before its content filter
  // is in place. Released without it, the window shows its error page.
  void hold_loads() { loads_held_ = true; }
  void release_loads(bool confined);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static void on_web_view_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer self);
  static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  void emit(const WindowEvent& event);
  // Reports a scale factor the handler has not been told yet, soon.
  void schedule_scale_report();
  void refuse(const char* what, std::string_view uri) const;
  bool decide_navigation(WebKitPolicyDecision* decision);
  bool decide_new_window(WebKitPolicyDecision* decision);
  bool decide_response(WebKitPolicyDecision* decision);
  GdkMonitor* monitor() const;

  GtkAppImpl& app_;
  std::string label_;
  PageRules rules_;
  GObjectRef<GtkWindow> window_;
  GObjectRef<WebKitWebView> web_view_;
  std::function<void(const WindowEvent&)> handler_;
  std::vector<SignalConnection> connections_;
  bool destroyed_ = false;
  bool provisional_ = false;
  bool loads_held_ = false;
  std::string held_uri_;
  CrashReloads crash_reloads_;
  std::string committed_uri_;
  bool fullscreen_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  // Logical size last reported by the window system, and the one asked for
  // since, so that centring right after a resize uses the new size.
  int width_ = 0, height_ = 0;
  int requested_width_ = 0, requested_height_ = 0;
  int x_ = 0, y_ = 0;
  // Whether the window system has shown the window somewhere yet.
  bool placed_ = false;
  // The scale factor last reported to the handler, and the pending report.
  int scale_ = 1;
  guint scale_report_ = 0;
};

}  // namespace ov::webview
