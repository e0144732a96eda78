#pragma once
// The configuration record: fixed at build time, built once at start-up and
// read-only afterwards.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "names.hpp"
#include "update/settings.hpp"
#include "webview/app.hpp"

namespace ov {

inline constexpr std::string_view kProductName = "Ostrevin";

// The values the build was configured with.
struct BuildSettings {
  std::string service_origin;
  std::string updater_pubkey;
  std::string identifier;
  bool automation = false;
};
BuildSettings compiled_build_settings();

struct WindowConfig {
  webview::WindowOptions options;
  bool create = true;
  bool incognito = false;  // web storage is kept between runs
  bool drag_drop = true;
  bool shadow = true;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none
  bool freeze_prototype = false;
  bool global_bridge_objects = true;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string service_origin;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  // The updater's section as the record carries it, and its validated reading.
  nlohmann::json updater_section;
  update::UpdaterSettings updater;
  std::vector<std::string> icon_files;
  bool automation = false;
};

// The launcher window's entry of the window list.
WindowConfig launcher_window_config();

// Builds the record; throws (update::SettingsError, std::exception) on a
// value that does not hold, e.g. an updater endpoint that is not https.
Config build_config(const BuildSettings& settings);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
struct ConfigOutcome {
  enum class Kind { Built, Failed, NoThread };
  Kind kind = Kind::Failed;
  std::optional<Config> config;
  std::string error;
};
inline constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;
ConfigOutcome build_config_on_thread(const std::function<Config()>& build);

}  // namespace ov
