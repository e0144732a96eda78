/*
 * Sizes the launcher window from the monitor it is on; setup_launcher_window needs the window
 * created already and returns quietly without one.
 */
#include "application/launcher_window.hpp"

#include <algorithm>

#include "builtin_files.hpp"
#include "application/config.hpp"

namespace ov {

LogicalSize launcher_window_size(const webview::Monitor& display) {
  const double scale = std::max(display.scale_factor, 1.0);
  const double width = display.physical_width / scale * kLauncherWidthFraction;
  const double height = display.physical_height / scale * kLauncherHeightFraction;
  // A 1920x1080 display at scale 2 is 960x540 logical: 883.2 wide fits, while 475.2 high is raised
  // to 520.
  return {std::min(std::max(width, kLauncherMinSize.width), kLauncherMaxSize.width),
          std::min(std::max(height, kLauncherMinSize.height), kLauncherMaxSize.height)};
}

void setup_launcher_window(webview::App& app) {
  webview::Window* window = app.window(kLauncherLabel);
  if (!window) return;
  if (auto icon = launcher_icon_png(); !icon.empty()) window->set_icon_png(icon);
  const auto display = window->current_monitor();
  if (!display || display->physical_width <= 0 || display->physical_height <= 0) return;
  const LogicalSize size = launcher_window_size(*display);
  window->set_logical_size(size.width, size.height);
  // Centring comes after the resize, since the centred position depends on the size.
  window->center();
}

}  // namespace ov
