#pragma once
// The URL opener: opens addresses of a few schemes with the desktop's default
// handler for them (the default browser for web addresses).
#include <functional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace ov::host {

// Opens `uri`; throws bridge::CommandError with the desktop's text on failure.
using UriLauncher = std::function<void(const std::string& uri)>;

// The desktop's default handler for the address's scheme. Each system has
// its own implementation (system/opener_<system>.cpp).
void launch_with_default_handler(const std::string& uri);

// The addresses the opener may open: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

// "plugin:opener|open_url" with {"url", "with"?}. A named program is never
// started: only the default handler is, so such calls are refused.
bridge::Json open_url(const bridge::Json& args, const UriLauncher& launch);

}  // namespace ov::host
