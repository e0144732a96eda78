#pragma once
// The game window (label "game"): opened and pointed at the service's
// desktop-bridge address on the page's request, kept in its display mode while
// it lives, and followed by the launcher window coming back and "game-closed"
// when it is gone.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bridge/bridge.hpp"
#include "game/rules.hpp"
#include "webview/app.hpp"

namespace ov::game {

class GameWindow {
 public:
  // `icon` is a PNG image that outlives this object (may be empty).
  GameWindow(webview::App& app, bridge::Bridge& bridge, std::string service_origin,
             std::span<const std::uint8_t> icon);
  ~GameWindow();

  // The commands. They run on a worker thread, hand every window operation to
  // the UI thread in order, and answer once those have run.
  bridge::Json open(const bridge::Json& args);
  bridge::Json close();

  // UI thread: puts `window` into `mode`; failures are dropped.
  static void apply_mode(webview::Window& window, Mode mode);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ov::game
