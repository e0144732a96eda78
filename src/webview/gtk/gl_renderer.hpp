#pragma once
// The name of the GL renderer web pages would get (GL_RENDERER), found with a
// throw-away context. Linux only.
#include <optional>
#include <string>

namespace ov::webview {

// Nothing when no GL context could be made or it names no renderer. Loads
// the GL driver into this process and takes some tens of milliseconds: call
// it off the main thread.
std::optional<std::string> gl_renderer_name();

}  // namespace ov::webview
