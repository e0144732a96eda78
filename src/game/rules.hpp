#pragma once
// The game window's rules over plain values: its address, the display modes
// and when a window event calls for re-applying one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "names.hpp"

namespace ov::game {

using ov::kGameLabel;
using ov::kLauncherLabel;
inline constexpr std::string_view kGameTitle = kProductName;
inline constexpr std::string_view kGameClosedEvent = "game-closed";
inline constexpr int kMinKeptWidth = 960;   // physical pixels
inline constexpr int kMinKeptHeight = 540;  // physical pixels
inline constexpr std::string_view kResizeScript =
    "(function(){try{window.dispatchEvent(new Event('resize'));}catch(e){}})();";

// The service origin when it is a plain-http origin on this machine (a
// development service on loopback), else nothing: the only http origin the
// game window may show.
std::string loopback_http_origin(std::string_view service_origin);

// The address the game window opens, new or reused: `bridge_url` (cleaned as
// browsers do, url::cleaned) when it parses as an https address, or as an address in the
// loopback http service origin; else the service origin followed by "/". The
// window never shows built-in, file, data, script or other documents.
std::string game_window_address(std::string_view bridge_url, std::string_view service_origin);

enum class Mode { Performance, Normal };

enum class ModeOp { DecorationsOff, DecorationsOn, FullscreenOn, FullscreenOff, Maximize, Unmaximize, Focus };

// The operations that put a window into `mode`, in the order they are issued.
std::vector<ModeOp> mode_operations(Mode mode);

// Whether a resize of a (not minimised) game window calls for re-applying the
// mode: only when the window is out of its mode. Performance mode: not in full
// screen. Normal mode: below the kept minimum and not maximised. A window in
// its mode on a display smaller than the minimum is left as it is, so the
// window system's answers cannot make it resize without end. The queries are
// nothing when they failed, which counts as out of the mode.
bool resize_calls_for_mode(Mode mode, int width, int height, std::optional<bool> fullscreen,
                           std::optional<bool> maximized);

}  // namespace ov::game
