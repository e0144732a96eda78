#pragma once
// What the GTK 3 + WebKitGTK backend adds to the application (webview/app.hpp,
// whose make_app() is this backend's on Linux).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.hpp"

namespace ov::webview {

// The engine features the program turns off so that hidden pages keep their
// timers and animations running, and those of them the installed engine does
// not know (which would silently leave throttling on).
const std::vector<std::string>& background_throttling_features();
std::vector<std::string> missing_engine_features(const std::vector<std::string>& names);

}  // namespace ov::webview
