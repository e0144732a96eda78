#pragma once
#include "application/config.hpp"
#include "names.hpp"

namespace ov {

inline constexpr int kConfigFailureStatus = 101;
inline constexpr int kFatalStatus = 1;
inline constexpr std::string_view kFatalStartMessage = "error while running " OV_PROGRAM_NAME;

// Process entry: prepares the web engine, builds the configuration and runs the
// event loop until the last window has closed. Returns the process exit status.
int run_launcher();
// The same with explicit build settings.
int run_launcher_with(const BuildSettings& settings);

}  // namespace ov
