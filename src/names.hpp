#pragma once
// The program's fixed names that several layers must agree on.
#include <string_view>

namespace ov {

// Window labels: the launcher window and the game window.
inline constexpr std::string_view kLauncherLabel = "main";
inline constexpr std::string_view kGameLabel = "game";

// The built-in launcher files are served under kBuiltinScheme://kBuiltinHost
// (webview::builtin_origin).
inline constexpr std::string_view kBuiltinScheme = "ostrevin";
inline constexpr std::string_view kBuiltinHost = "localhost";

}  // namespace ov
