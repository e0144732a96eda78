#pragma once
// The program's fixed names that several layers must agree on.
#include <string_view>

namespace ov {

// Window labels: the launcher window and the game window.
inline constexpr std::string_view kLauncherLabel = "main";
inline constexpr std::string_view kGameLabel = "game";

// The built-in launcher files are served under kBuiltinOrigin
// (webview::builtin_origin). WebKitGTK serves a scheme of the program's own;
// WebView2 intercepts plain http requests instead, so there the scheme's
// name becomes a host under "localhost", which never leaves the machine.
inline constexpr std::string_view kBuiltinScheme = "ostrevin";
inline constexpr std::string_view kBuiltinHost = "localhost";
#ifdef _WIN32
inline constexpr std::string_view kBuiltinOrigin = "http://ostrevin.localhost";
#else
inline constexpr std::string_view kBuiltinOrigin = "ostrevin://localhost";
#endif

}  // namespace ov
