#pragma once
// A top-level Win32 window holding one WebView2 controller. Internal to the
// WebView2 backend; the rest of the program sees webview::Window.
#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "names.hpp"
#include "webview/app.hpp"
#include "webview/webview2/com.hpp"
#include "webview/window.hpp"

namespace ov::webview {

class WebView2App;
class ScriptDialogWindow;

// The window class of every top-level window.
inline constexpr const wchar_t* kWindowClass = L"" OV_PRODUCT_NAME "Window";

class WebView2Window final : public Window {
 public:
  WebView2Window(WebView2App& app, const WindowOptions& options);
  ~WebView2Window() override;

  // Creates the native window; fails with the system's reason when it refuses.
  OpResult create();
  // Creates a web view in the window with the app's current environment,
  // then loads `uri` once the init scripts are in place. Called again with a
  // new environment after the engine's browser process has gone.
  void attach(const std::string& uri);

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
  std::string committed_url() const override { return committed_uri_; }
  const PageRules& page_rules() const override { return rules_; }

  void set_event_handler(std::function<void(const WindowEvent&)> handler) override;

  HWND hwnd() const { return hwnd_; }
  bool destroyed() const { return destroyed_; }
  // The address to load into a new web view: what the page showed last.
  std::string address_to_restore() const;
  // A script for every new document from now on (the app's add_init_script).
  void add_script(const std::string& source);
  ICoreWebView2* web_view() const { return web_view_.get(); }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void emit(const WindowEvent& event);
  void controller_created(HRESULT result, ICoreWebView2Controller* controller, int generation,
                          const std::string& uri);
  void configure_settings();
  void subscribe();
  void script_added();
  void ready();
  void release_web_view();
  void update_bounds();
  void update_visibility();
  UINT dpi() const;
  DWORD framed_style() const;
  void apply_style();
  void cover_monitor();
  void cover_monitor_again();
  void leave_cover();
  void refuse(const char* what, std::string_view uri) const;
  void show_error_page(const std::string& address, bool retry);

  // Event handlers.
  HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
  HRESULT on_source_changed(ICoreWebView2SourceChangedEventArgs* args);
  HRESULT on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT on_download(ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT on_basic_authentication(ICoreWebView2BasicAuthenticationRequestedEventArgs* args);
  HRESULT on_permission(ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args);
  HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT on_full_screen_changed();
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_window_close_requested();

  WebView2App& app_;
  WindowOptions options_;
  std::string label_;
  PageRules rules_;
  HWND hwnd_ = nullptr;
  HBRUSH background_ = nullptr;
  HICON icon_big_ = nullptr, icon_small_ = nullptr;
  std::function<void(const WindowEvent&)> handler_;
  bool destroyed_ = false;

  // Shared with the engine's handlers; false once their web view is let go.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  com::Ptr<ICoreWebView2Controller> controller_;
  com::Ptr<ICoreWebView2> web_view_;
  int generation_ = -1;  // the engine generation the web view belongs to
  int scripts_pending_ = 0;
  bool ready_ = false;
  std::string pending_uri_;
  std::vector<std::string> pending_scripts_;

  // The address of the navigation under way, by its id, and of the document
  // that runs (empty while no trusted document is shown).
  std::map<UINT64, std::string> navigations_;
  std::string last_address_;
  std::string committed_uri_;
  bool error_page_ = false;
  // Our error page's navigation: the next one to start, then its id.
  bool error_navigation_pending_ = false;
  UINT64 error_navigation_ = ~UINT64{0};
  CrashReloads crash_reloads_;

  bool decorations_ = true;
  bool fullscreen_ = false;       // the mode the program chose
  bool page_fullscreen_ = false;  // the page's own element full screen
  bool covering_ = false;         // the window covers its monitor now
  WINDOWPLACEMENT saved_placement_{};
  bool maximize_on_show_ = false;
  bool focus_on_show_ = true;
  std::vector<std::unique_ptr<ScriptDialogWindow>> dialogs_;
};

}  // namespace ov::webview
