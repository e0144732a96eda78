/*
 * Works out what the web engine's switch variable should hold, without touching the environment
 * itself. The platform's apply step turns the raw variable into an EngineVariable, passes it to
 * web_engine_arguments_for, and writes back whatever text that returns.
 */
#include "application/engine_arguments.hpp"

#include "utf8.hpp"

namespace ov {

const std::string_view WEB_ENGINE_ARGUMENTS =
    "--enable-gpu --ignore-gpu-blocklist --enable-webgl --enable-webgl2 --enable-accelerated-2d-canvas "
    "--enable-gpu-rasterization --force-gpu-rasterization --enable-gpu-compositing --enable-zero-copy "
    "--disable-software-rasterizer --disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows --disable-ipc-flooding-protection --disable-hang-monitor "
    "--disable-breakpad --disable-component-update --disable-domain-reliability --disable-sync "
    "--disable-features=TranslateUI,InterestFeedContentSuggestions,CalculateNativeWinOcclusion,MediaRouter "
    "--enable-features=CanvasOopRasterization --autoplay-policy=no-user-gesture-required --no-first-run "
    "--disable-background-networking";

std::optional<std::string> web_engine_arguments_for(const EngineVariable& old) {
  // Covers both unset and undecodable: a value that is not Unicode carries no text here, so the
  // built-in list replaces it whole.
  if (old.state != EngineVariable::State::Text) return std::string(WEB_ENGINE_ARGUMENTS);
  // A plain substring test: an instance started by this one inherits the
  // variable and must not append the list a second time.
  if (old.value.find(kWebEngineMarkerSwitch) != std::string::npos) return std::nullopt;
  if (old.value.empty()) return std::string(WEB_ENGINE_ARGUMENTS);
  // Switches already in the variable stay in front: "--foo" becomes "--foo --enable-gpu ...".
  return old.value + " " + std::string(WEB_ENGINE_ARGUMENTS);
}

EngineVariable read_engine_variable(const char* raw) {
  if (!raw) return {};
  if (!is_valid_utf8(raw)) return {EngineVariable::State::NotUnicode, {}};
  return {EngineVariable::State::Text, raw};
}

}  // namespace ov
