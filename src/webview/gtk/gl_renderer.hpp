#pragma once
// The name of the GL renderer web pages would get (GL_RENDERER), found with a
// throw-away context. Linux only.
#include <string>

namespace ov::webview {

// Empty when no GL context could be made. Loads the GL driver into this
// process and takes some tens of milliseconds: call it off the main thread.
std::string gl_renderer_name();

}  // namespace ov::webview
