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

// The values the build was configured with.
struct BuildSettings {
  std::string service_origin;
  std::string updater_pubkey;
  std::string identifier;
  bool automation = false;
};
BuildSettings compiled_build_settings();

// Fields marked "unread" are in the record because the application
// configuration's table names them; what they describe is fixed elsewhere in
// the program, so nothing reads them.
struct WindowConfig {
  webview::WindowOptions options;
  bool create = true;
  bool incognito = false;  // unread: the engine layer always keeps web storage between runs (webview/gtk/app.cpp)
  bool drag_drop = true;   // unread: the engine layer handles drops, the same way in every window
  bool shadow = true;      // unread: windows get whatever shadow the window system draws
};

struct SecurityConfig {
  // Unread: the record's "none"; the built-in files carry builtin_content_policy() all the same.
  std::optional<std::string> content_security_policy;
  bool freeze_prototype = false;      // unread: no freezing script exists to switch on
  bool global_bridge_objects = true;  // unread: the bridge (bridge.cpp) decides which page gets which script
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;  // unread: every build shows its built-in files; none loads a development server
  std::string service_origin;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  // The updater's section as the record carries it (unread after
  // build_config reads it), and its validated reading.
  nlohmann::json updater_section;
  update::UpdaterSettings updater;
  std::vector<std::string> icon_files;  // unread: the packages take their icons from cmake/ and packaging/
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
