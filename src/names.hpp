#pragma once
// The program's fixed names that several layers must agree on.
#include <string_view>

// The product's name as people read it: window titles, the Windows message
// boxes and window classes, the stored session's label, the updater's folder
// names. A macro too, so that wide literals (L"" OV_PRODUCT_NAME) and longer
// texts are made from it at compile time.
#define OV_PRODUCT_NAME "Ostrevin"
// The program as its own messages name it.
#define OV_PROGRAM_NAME OV_PRODUCT_NAME " desktop"

namespace ov {

inline constexpr std::string_view kProductName = OV_PRODUCT_NAME;
inline constexpr std::string_view kProgramName = OV_PROGRAM_NAME;
#ifdef _WIN32
inline constexpr const wchar_t* kProductNameWide = L"" OV_PRODUCT_NAME;
#endif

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
