/*
 * Decides from the environment and the GL renderer's name whether pages paint on the GPU or the
 * CPU, and puts the engine's state into words for people. choose_painting asks painting_asked_for
 * first and looks at the renderer's name only when that gives no answer. The functions keep no
 * state and read variables from the map they are given.
 */
#include "webview/engine_info.hpp"

#include <algorithm>
#include <cctype>

namespace ov::webview {
namespace {

// Only the exact value "1" counts; a missing variable, an empty one or "true" is treated as not
// set.
bool variable_set(const std::map<std::string, std::string>& environment, const char* name) {
  const auto it = environment.find(name);
  return it != environment.end() && it->second == "1";
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower has undefined behaviour for negative values
  // other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

bool software_renderer(std::string_view gl_renderer) {
  // Mesa's llvmpipe and softpipe (and its old "Software Rasterizer"), Google's
  // SwiftShader, and the rasteriser Windows offers without a driver.
  static constexpr std::string_view kSoftware[] = {"llvmpipe", "softpipe", "software rasterizer", "swiftshader",
                                                   "microsoft basic render driver"};
  const std::string name = lower(gl_renderer);
  // Looks for each word anywhere in the lowered name, so "llvmpipe (LLVM)" matches too. New
  // entries in the list must be in lower case.
  return std::any_of(std::begin(kSoftware), std::end(kSoftware),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

std::optional<Painting> painting_asked_for(const std::map<std::string, std::string>& environment) {
  // Tested first, so CPU painting wins when both variables are 1.
  if (variable_set(environment, kSoftwarePaintingVariable))
    return Painting{false, std::string(kSoftwarePaintingVariable) + "=1"};
  if (variable_set(environment, kGpuPaintingVariable)) return Painting{true, std::string(kGpuPaintingVariable) + "=1"};
  return std::nullopt;
}

Painting choose_painting(std::string_view gl_renderer, const std::map<std::string, std::string>& environment) {
  if (auto asked = painting_asked_for(environment)) return *asked;
  // An empty name would choose the GPU further down as well, but with an empty reason, which
  // engine_line leaves out.
  if (gl_renderer.empty()) return {true, "GL renderer unknown"};
  if (software_renderer(gl_renderer)) return {false, "software GL: " + std::string(gl_renderer)};
  return {true, std::string(gl_renderer)};
}

std::string engine_line(const EngineInfo& info) {
  std::string line = info.name;
  if (!info.version.empty()) line += " " + info.version;
  line += info.gpu ? " · GPU" : " · CPU";
  if (!info.painting_reason.empty()) line += " (" + info.painting_reason + ")";
  if (info.sandboxed) {
    line += " · sandbox on";
  } else {
    line += " · sandbox off";
    if (!info.sandbox_problem.empty()) line += " (" + info.sandbox_problem + ")";
  }
  return line;
}

std::optional<std::string> sandbox_warning(const EngineInfo& info) {
  if (info.sandboxed) return std::nullopt;
  // The colon is added together with the problem text, so an unknown problem leaves no stray
  // colon.
  return "warning: web pages run without the web engine's sandbox" +
         (info.sandbox_problem.empty() ? std::string() : ": " + info.sandbox_problem) +
         ". A fault in the engine reached from a page would run with all of this user's rights; "
         "until the sandbox works, the game window loads nothing but the service's own origin: no page, picture, "
         "media, script, style, font, request or socket from anywhere else (data: and blob: addresses, which reach "
         "no one, stay allowed).";
}

}  // namespace ov::webview
