#pragma once
// Registers the host's platform services (URL opener, updater, process) and
// its command dispatcher with the application, in that order. Runs on the UI
// thread before any window exists; the returned object must outlive the
// event loop.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bridge/bridge.hpp"
#include "system/opener.hpp"
#include "application/config.hpp"
#include "update/updater_service.hpp"
#include "webview/app.hpp"

namespace ov {

namespace game { class GameWindow; }
namespace host { class TokenStore; }

struct HostServiceOptions {
  std::string service_origin;           // the game window's fall-back address
  std::string token_schema;             // names the token entry: the identifier
  std::span<const std::uint8_t> icon;   // the game window's icon (PNG)
  host::UriLauncher open_uri = host::launch_with_default_handler;
  // The updater; none answers its operations as not found.
  std::shared_ptr<update::UpdaterService> updater;
};

class HostServices {
 public:
  HostServices(webview::App& app, HostServiceOptions options);
  ~HostServices();
  bridge::Bridge& bridge() { return *bridge_; }

 private:
  std::unique_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<game::GameWindow> game_;
  std::shared_ptr<host::TokenStore> tokens_;
};

std::unique_ptr<HostServices> register_host_services(webview::App& app, const Config& config);

}  // namespace ov
