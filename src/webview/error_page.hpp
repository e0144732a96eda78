#pragma once
// The document a window shows when its page cannot be loaded, the same with
// every engine.
#include <string>
#include <string_view>

namespace ov::webview {

// Shown instead of the engine's own error page, whose document would carry the
// failed address as its own. This one is a blank document with no powers; the
// address appears as text only.
// With `retry`, a web address gets a link back to it: a plain navigation
// that the window's page rules judge like any other.
std::string error_page(std::string_view address, bool retry = false);

}  // namespace ov::webview
