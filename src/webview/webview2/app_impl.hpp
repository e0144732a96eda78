/*
 * Declares the object that ties the engine, the windows and the message loop together. The
 * application side uses the overrides of App, while each window reads options, scripts and
 * environment through the accessors and reports messages, its own end and engine failures back.
 * Apart from the task queue, which has a mutex, the state has no lock and belongs to the UI
 * thread.
 */
#pragma once
// The WebView2 application object. Internal to the WebView2 backend.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webview/app.hpp"
#include "webview/webview2/app.hpp"
#include "webview/webview2/com.hpp"
#include "webview/webview2/window.hpp"

namespace ov::webview {

// Private messages of the program's hidden window.
inline constexpr UINT kRunTasksMessage = WM_APP + 1;
// WM_COPYDATA's tag for a second start's arguments.
inline constexpr ULONG_PTR kSecondStartTag = 0x4F535452;  // "OSTR"

class WebView2App final : public App {
 public:
  // Only stores the options and works out the built-in origin; start has to succeed before windows
  // can be created.
  explicit WebView2App(AppOptions options);
  ~WebView2App() override;

  // The steps of make_app, each failing with its reason.
  OpResult start();

  Window* window(std::string_view label) override;
  Result<Window*> create_window(const WindowOptions& options) override;
  void add_init_script(std::string source, ScriptScope scope) override;
  void set_message_handler(std::function<void(const PageMessage&)> handler) override;
  std::string page_message_poster() const override;
  void set_external_opener(std::function<void(const std::string&)> opener) override;
  void set_activate_handler(std::function<void()> handler) override;
  bool handed_over() const override { return handed_over_; }
  EngineInfo engine_info() const override { return engine_; }
  void post(std::function<void()> task) override;
  int run() override;
  void quit(int status) override;

  // For the windows.
  const AppOptions& options() const { return options_; }
  const std::string& builtin_origin_text() const { return builtin_origin_; }
  const std::vector<std::pair<std::string, ScriptScope>>& init_scripts() const { return init_scripts_; }
  // Null before start and while a failed engine is being replaced. The pointer is lent, not owned
  // by the caller.
  ICoreWebView2Environment* environment() const { return environment_.get(); }
  // A window passes this number back to browser_process_failed, which ignores reports about an
  // engine already replaced.
  int engine_generation() const { return generation_; }
  void hand_over(const std::string& uri);
  void deliver_message(WebView2Window& window, const std::string& body);
  void window_destroyed(WebView2Window& window);
  // The engine's browser process of `generation` has gone: a new one is
  // started and every window gets a new web view.
  void browser_process_failed(int generation);

 private:
  static LRESULT CALLBACK host_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  bool claim_identifier();
  void run_tasks();
  using EnvironmentDone = std::function<void(HRESULT, com::Ptr<ICoreWebView2Environment>)>;
  HRESULT create_environment(EnvironmentDone done);

  AppOptions options_;
  std::string builtin_origin_;
  bool com_ready_ = false;
  HANDLE instance_mutex_ = nullptr;
  HWND host_window_ = nullptr;
  bool handed_over_ = false;
  EngineInfo engine_;
  com::Ptr<ICoreWebView2Environment> environment_;
  int generation_ = 0;
  CrashReloads browser_restarts_;
  bool restarting_ = false;

  std::vector<std::pair<std::string, ScriptScope>> init_scripts_;
  std::function<void(const PageMessage&)> message_handler_;
  std::function<void(const std::string&)> external_opener_;
  std::function<void()> activate_handler_;
  // std::less<> lets window() search with a string_view without building a string.
  std::map<std::string, std::unique_ptr<WebView2Window>, std::less<>> windows_;
  // Destroyed windows wait here until a posted task frees them, because their window procedure is
  // still on the stack.
  std::vector<std::unique_ptr<WebView2Window>> closing_;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  // Once true, post drops new tasks silently. Guarded by tasks_mutex_, like the queue.
  bool tasks_closed_ = false;

  // True only inside run; quit and window_destroyed post WM_QUIT only then.
  bool running_ = false;
  int status_ = 0;
};

}  // namespace ov::webview
