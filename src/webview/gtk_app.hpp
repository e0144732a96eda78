#pragma once
// The GTK 3 + WebKitGTK implementation of the application.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.hpp"

namespace ov::webview {

// The options are the engine-neutral ones (webview/app.hpp).
using GtkAppOptions = AppOptions;

// make_app() on Linux. Returns null and sets *error when GTK cannot start
// (no display).
std::unique_ptr<App> make_gtk_app(GtkAppOptions options, std::string* error);

// The engine features the program turns off so that hidden pages keep their
// timers and animations running, and those of them the installed engine does
// not know (which would silently leave throttling on).
const std::vector<std::string>& background_throttling_features();
std::vector<std::string> missing_engine_features(const std::vector<std::string>& names);

}  // namespace ov::webview
