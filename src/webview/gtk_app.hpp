#pragma once
// The GTK 3 + WebKitGTK implementation of the application.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/app.hpp"

namespace ov::webview {

// The answer to a request for a built-in file.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct GtkAppOptions {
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
  // Serves every request under <builtin_scheme>://localhost/.
  std::string builtin_scheme = "ostrevin";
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

// The built-in file origin, e.g. "ostrevin://localhost".
std::string builtin_origin(std::string_view scheme);

// Opens the display and prepares the shared web context. Returns null and sets
// *error when GTK cannot start (no display). With single_instance, check
// App::handed_over() before creating any window.
std::unique_ptr<App> make_gtk_app(GtkAppOptions options, std::string* error);

// The engine features the program turns off so that hidden pages keep their
// timers and animations running, and those of them the installed engine does
// not know (which would silently leave throttling on).
const std::vector<std::string>& background_throttling_features();
std::vector<std::string> missing_engine_features(const std::vector<std::string>& names);

// Set to 1, the engine paints on the CPU instead of through GL: for machines
// whose GPU driver cannot give the engine a GL context.
inline constexpr const char* kSoftwarePaintingVariable = "OSTREVIN_SOFTWARE_PAINTING";

}  // namespace ov::webview
