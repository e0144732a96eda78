/*
 * Holds the game window's decisions as functions that touch no window: which address it may open,
 * which operations a display mode takes, and whether a resize calls for applying that mode again.
 */
#include "game/rules.hpp"

#include "url.hpp"

#include <algorithm>
#include <cstdint>

namespace ov::game {

std::string loopback_http_origin(std::string_view service_origin) {
  if (url::scheme(service_origin) != "http") return {};
  std::string_view host = service_origin.substr(std::string_view("http://").size());
  if (host.starts_with("[")) {
    // "[::1]:8080" is cut to "[::1]". Without a closing bracket npos + 1 wraps to 0, leaving an
    // empty host that is not loopback.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
  return loopback ? std::string(service_origin) : std::string();
}

std::string game_window_address(std::string_view bridge_url, std::string_view service_origin) {
  const std::string address = url::cleaned(bridge_url);
  if (url::parses_as_absolute(address)) {
    const std::string scheme = url::scheme(address);
    if (scheme == "https") return address;
    const std::string http_origin = loopback_http_origin(service_origin);
    if (scheme == "http" && url::in_origin(address, http_origin)) return address;
  }
  // An address that does not parse or is not accepted above is replaced by the service's root
  // page, not reported as an error.
  return std::string(service_origin) + "/";
}

std::vector<ModeOp> mode_operations(Mode mode) {
  if (mode == Mode::Performance)
    return {ModeOp::DecorationsOff, ModeOp::FullscreenOn, ModeOp::Focus};
  return {ModeOp::DecorationsOn, ModeOp::Unmaximize, ModeOp::FullscreenOff, ModeOp::Maximize,
          ModeOp::Focus};
}

// An unknown window state counts as not being in the mode, so it leads to reapplying: always in
// Performance, and in Normal only when a side is below its minimum.
bool resize_calls_for_mode(Mode mode, int width, int height, std::optional<bool> fullscreen,
                           std::optional<bool> maximized) {
  if (mode == Mode::Performance) return !fullscreen.value_or(false);
  const bool too_small = width < kMinKeptWidth || height < kMinKeptHeight;
  return too_small && !maximized.value_or(false);
}

}  // namespace ov::game
