#pragma once
// What the running web engine reports about itself, for the settings screen
// and the start-up warning. Engine-neutral: each backend fills it in.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov::webview {

// Set to 1, web pages paint on the CPU whatever GL the machine has.
inline constexpr const char* kSoftwarePaintingVariable = "OSTREVIN_SOFTWARE_PAINTING";
// Set to 1, web pages paint through GL even when the only GL is a software
// renderer (for comparing the two paths on such a machine).
inline constexpr const char* kGpuPaintingVariable = "OSTREVIN_GPU_PAINTING";

struct Painting {
  bool gpu = true;
  std::string reason;  // for people: why this path, e.g. "software GL: llvmpipe"
};

// The painting path for web pages, from the GL renderer's name as the driver
// reports it (GL_RENDERER; empty when no GL context could be made) and the
// environment's variables by name. A software renderer rasterises on the CPU
// anyway and then hands the whole window over every frame, so CPU painting is
// faster there; a real GPU keeps the GPU path. CPU painting asked for wins
// over GPU painting asked for: it is the one that works everywhere.
Painting choose_painting(std::string_view gl_renderer, const std::map<std::string, std::string>& environment);

// The path the environment's variables ask for, if they ask for one; then the
// renderer need not be looked up at all.
std::optional<Painting> painting_asked_for(const std::map<std::string, std::string>& environment);

// Whether a GL renderer name is one that rasterises on the CPU.
bool software_renderer(std::string_view gl_renderer);

struct EngineInfo {
  std::string name;     // e.g. "WebKitGTK"
  std::string version;  // e.g. "2.50.6"
  bool gpu = false;     // web pages paint through the GPU (else on the CPU)
  std::string painting_reason;  // why that path; empty when not known
  bool sandboxed = false;
  // Why the web processes run without their sandbox; empty when they have it.
  std::string sandbox_problem;
};

// One line for people: "WebKitGTK 2.50.6 · GPU · sandbox on", with the
// painting path's reason in brackets after GPU or CPU when there is one, and
// "sandbox off (<reason>)" when the sandbox could not start.
std::string engine_line(const EngineInfo& info);

// What start-up writes to the standard error stream when the web processes
// run without their sandbox; nothing when they have it.
std::optional<std::string> sandbox_warning(const EngineInfo& info);

}  // namespace ov::webview
