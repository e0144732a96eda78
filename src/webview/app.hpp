#pragma once
// The application: the window registry (looked up by label), the page-to-host
// message channel and the UI thread's task queue. One instance per process.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/engine_info.hpp"
#include "names.hpp"
#include "webview/window.hpp"

namespace ov::webview {

struct WindowOptions {
  std::string label;
  std::string url;        // absolute address, or a path inside the built-in files
  bool external = false;  // true: url is a remote address, not a built-in file
  std::string title;
  double width = 0, height = 0;          // logical pixels; 0 = platform default
  double min_width = 0, min_height = 0;  // 0 = none
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool zoom_hotkeys = false;
  // Enforced by the engine layer for every page of the window: what it may
  // show, where it may go, and whether it may call the host.
  PageRules rules;
};

enum class ScriptScope {
  AllWindows,
  BuiltinWindows,  // only windows whose rules show the built-in files
  CallingWindows,  // only windows whose pages may reach the host
  GuestWindows,    // only windows whose pages may not (they get no message handler)
};

// Whether a script of `scope` runs in a window with `rules`.
inline bool script_applies(ScriptScope scope, const PageRules& rules) {
  switch (scope) {
    case ScriptScope::AllWindows: return true;
    case ScriptScope::BuiltinWindows: return rules.source == PageSource::Builtin;
    case ScriptScope::CallingWindows: return rules.host_calls;
    case ScriptScope::GuestWindows: return !rules.host_calls;
  }
  return false;
}

// A message posted by a page through the injected bridge script.
struct PageMessage {
  Window& window;  // the calling window (its label identifies it)
  std::string_view body;
};

class App {
 public:
  virtual ~App() = default;

  // UI thread only.
  virtual Window* window(std::string_view label) = 0;
  // Creates a window (the value, never null when ok), or says why not.
  virtual Result<Window*> create_window(const WindowOptions& options) = 0;

  // Scripts run in every page of every window before the page's own scripts.
  // Must be called before the first window is created.
  virtual void add_init_script(std::string source, ScriptScope scope = ScriptScope::AllWindows) = 0;
  // Receives the messages that a page of the built-in files posts with the
  // function page_message_poster() gives. Guest windows have no such channel,
  // and a message from any other page is dropped before its body is read.
  // UI thread.
  virtual void set_message_handler(std::function<void(const PageMessage&)> handler) = 0;
  // A script expression, evaluated once in each page before its own scripts,
  // that gives the function(text) posting one message to the host through
  // this engine's channel, or null when the page has no such channel.
  virtual std::string page_message_poster() const = 0;

  // Web addresses that pages may not open themselves (a launcher link leaving
  // the built-in files, a game's new-window request) are handed to this
  // (the desktop's default browser). UI thread.
  virtual void set_external_opener(std::function<void(const std::string& uri)> opener) = 0;
  // Runs when the program is started again while this instance runs: the
  // second start has ended and this one should come forward. UI thread.
  virtual void set_activate_handler(std::function<void()> handler) = 0;
  // True when another instance already owns the program's identifier; it has
  // been asked to come forward, and this one should end without a window.
  virtual bool handed_over() const { return false; }

  // The engine as it runs: its version, how it paints, whether its web
  // processes have their sandbox.
  virtual EngineInfo engine_info() const { return {}; }

  // Any thread: runs `task` on the UI thread; tasks run in the order posted.
  virtual void post(std::function<void()> task) = 0;

  // Runs the event loop until the last window has been destroyed.
  virtual int run() = 0;
  virtual void quit(int status) = 0;
};

// The answer to a request for a built-in file.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct AppOptions {
  // Names the per-user data and cache directories of the web storage, and is
  // the program's application id: its program name and window class (so the
  // desktop entry of the same name, the taskbar icon and the Wayland app id
  // all agree) and, with single_instance, its name on the session bus.
  std::string identifier;
  // Only one instance per identifier and user session: a second start hands
  // over to the first (which comes forward) and ends.
  bool single_instance = false;
  std::string application_name;
  std::string version;
  // Serves every request under builtin_origin(builtin_scheme).
  std::string builtin_scheme = std::string(kBuiltinScheme);
  std::function<SchemeResponse(std::string_view uri)> serve_builtin;
  // Lets a WebDriver session drive every web view (test builds only).
  bool automation = false;
  // Development builds only: a PEM file of an extra certificate authority and
  // the https origin whose server certificate may chain to it. Release builds
  // leave both empty and trust only the system's authorities.
  std::string extra_ca_file;
  std::string extra_ca_origin;
  // Tells the caller, once, when the first web view has painted its first
  // frame after a load; used by the start-up benchmark.
  std::function<void(Window&)> on_first_frame;
};

// The built-in file origin, e.g. "ostrevin://localhost" ("http://ostrevin.localhost"
// on Windows, see kBuiltinOrigin).
inline std::string builtin_origin(std::string_view scheme) {
#ifdef _WIN32
  return "http://" + std::string(scheme) + "." + std::string(kBuiltinHost);
#else
  return std::string(scheme) + "://" + std::string(kBuiltinHost);
#endif
}

// This system's engine backend (one per build): opens the display and
// prepares the shared web context. Fails, saying why, when the engine cannot
// start (no display, no engine installed). With single_instance, check
// App::handed_over() before creating any window.
Result<std::unique_ptr<App>> make_app(AppOptions options);

}  // namespace ov::webview
