#include "webview/engine_info.hpp"

namespace ov::webview {

std::string engine_line(const EngineInfo& info) {
  std::string line = info.name;
  if (!info.version.empty()) line += " " + info.version;
  line += info.gpu ? " · GPU" : " · CPU";
  if (info.sandboxed) {
    line += " · sandbox on";
  } else {
    line += " · sandbox off";
    if (!info.sandbox_problem.empty()) line += " (" + info.sandbox_problem + ")";
  }
  return line;
}

std::string sandbox_warning(const EngineInfo& info) {
  if (info.sandboxed) return {};
  return "warning: web pages run without the web engine's sandbox" +
         (info.sandbox_problem.empty() ? std::string() : ": " + info.sandbox_problem) +
         ". A fault in the engine reached from a page would run with all of this user's rights; "
         "until the sandbox works, the game window loads nothing but the service's own origin: no page, picture, "
         "media, script, style, font, request or socket from anywhere else (data: and blob: addresses, which reach "
         "no one, stay allowed).";
}

}  // namespace ov::webview
