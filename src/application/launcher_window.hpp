#pragma once
// The launcher window's first size and position, relative to its display.
#include "webview/app.hpp"

namespace ov {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

inline constexpr double kLauncherWidthFraction = 0.92;
inline constexpr double kLauncherHeightFraction = 0.88;
inline constexpr LogicalSize kLauncherMinSize{640, 520};
inline constexpr LogicalSize kLauncherMaxSize{1100, 720};

// The display's logical size times the fractions, raised to the lower bound,
// then lowered to the upper bound; no rounding. Scale factors below 1 count as 1.
LogicalSize launcher_window_size(const webview::Monitor& display);

// Start-up hook: icon, display-relative size, then centring. Every failure is
// ignored; the window keeps what it was created with.
void setup_launcher_window(webview::App& app);

}  // namespace ov
