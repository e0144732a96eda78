#pragma once
// What the running web engine reports about itself, for the settings screen
// and the start-up warning. Engine-neutral: each backend fills it in.
#include <string>

namespace ov::webview {

struct EngineInfo {
  std::string name;     // e.g. "WebKitGTK"
  std::string version;  // e.g. "2.50.6"
  bool gpu = false;     // web pages paint through the GPU (else on the CPU)
  bool sandboxed = false;
  // Why the web processes run without their sandbox; empty when they have it.
  std::string sandbox_problem;
};

// One line for people: "WebKitGTK 2.50.6 · GPU · sandbox on", or with
// "sandbox off (<reason>)".
std::string engine_line(const EngineInfo& info);

// What start-up writes to the standard error stream when the web processes
// run without their sandbox; empty when they have it.
std::string sandbox_warning(const EngineInfo& info);

}  // namespace ov::webview
