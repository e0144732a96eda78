#pragma once
// A top-level window holding one web view. Every member must be called on the
// UI thread (the engine backend's event loop); code on other threads goes through App::post.
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "webview/page_rules.hpp"

namespace ov::webview {

struct Monitor {
  int physical_width = 0;   // pixels
  int physical_height = 0;  // pixels
  double scale_factor = 1.0;
};

enum class WindowEventKind {
  Resized,             // width/height: new inner size, physical pixels
  ScaleFactorChanged,  // scale_factor: the new factor
  Moved,
  CloseRequested,
  Focused,
  Unfocused,
  Destroyed,
};

struct WindowEvent {
  WindowEventKind kind;
  int width = 0;
  int height = 0;
  double scale_factor = 1.0;
};

// What every operation of this layer that can fail answers: `ok`, or not
// with `error`, the engine's or the system's text for people. The backends
// run inside the engine's C callbacks and COM handlers, where an exception
// must never pass, and each caller decides what a failure means to it (a
// command rejects the page's call, start-up ends the program, an event
// handler logs and goes on), so failures are values here, never exceptions.
// Result<T> also carries what the operation made (`value`, set when ok);
// OpResult is the one that makes nothing.
template <class T>
struct Result {
  // What was made. A bare nullptr is refused: a failure says why (failure()).
  template <class U>
    requires(std::convertible_to<U, T> && !std::is_null_pointer_v<std::remove_cvref_t<U>>)
  Result(U&& made) : ok(true), value(std::forward<U>(made)) {}
  static Result failure(std::string text) {
    Result result;
    result.error = std::move(text);
    return result;
  }

  bool ok = false;
  std::string error;
  T value{};

 private:
  Result() = default;
};

template <>
struct Result<void> {
  bool ok = true;
  std::string error;
  static Result failure(std::string text) { return {false, std::move(text)}; }
};
using OpResult = Result<void>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual OpResult set_icon_png(std::span<const std::uint8_t> png) = 0;
  virtual OpResult set_title(const std::string& title) = 0;
  virtual OpResult set_decorations(bool on) = 0;
  virtual OpResult set_fullscreen(bool on) = 0;
  virtual OpResult maximize() = 0;
  virtual OpResult unmaximize() = 0;
  virtual OpResult unminimize() = 0;
  virtual OpResult show() = 0;
  virtual OpResult hide() = 0;
  virtual OpResult focus() = 0;
  virtual OpResult set_logical_size(double width, double height) = 0;
  virtual OpResult center() = 0;
  // Asks the window to close as its close button does; it is destroyed after.
  virtual OpResult request_close() = 0;

  virtual std::optional<bool> is_minimized() const = 0;
  virtual std::optional<bool> is_fullscreen() const = 0;
  virtual std::optional<bool> is_maximized() const = 0;
  virtual std::optional<bool> is_visible() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;

  // Runs a script in the web view's main frame; the result is not awaited.
  virtual OpResult evaluate_script(const std::string& script) = 0;
  // Loads `uri` as the engine's own navigation; the page shown before cannot
  // see or stop it. The window's page rules still apply.
  virtual OpResult load_url(const std::string& uri) = 0;
  // The address of the document the web view has committed, as the engine
  // reports it; empty while no trusted document is shown (after a failed load).
  virtual std::string committed_url() const = 0;
  // What this window may show and whether its pages may reach the host.
  virtual const PageRules& page_rules() const = 0;

  // One handler per window; installing another replaces it.
  virtual void set_event_handler(std::function<void(const WindowEvent&)> handler) = 0;
};

}  // namespace ov::webview
