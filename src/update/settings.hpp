#pragma once
// The updater's settings as the configuration record carries them.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace ov::update {

enum class WindowsInstallMode { BasicUi, Quiet, Passive };

struct WindowsUpdaterSettings {
  WindowsInstallMode install_mode = WindowsInstallMode::Passive;
  std::vector<std::string> installer_args;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  WindowsUpdaterSettings windows;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and validates the updater section ("endpoints", "pubkey", "windows",
// the "dangerous…" switches, "requireSignedVersion", "allowDowngrades").
// Throws SettingsError; an endpoint that is not https (while insecure
// transport is not allowed) is refused with the message users of the updater
// know: "The configured updater endpoint must use a secure protocol like `https`."
UpdaterSettings parse_updater_settings(const nlohmann::json& section);

}  // namespace ov::update
