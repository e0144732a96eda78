/*
 * Turns the updater's JSON section into checked settings, and refuses a value of the wrong type
 * with SettingsError instead of falling back to a default. Absent and null entries count as not
 * set, and keys that are not looked up pass without an error. The switches are read first because
 * the endpoint check depends on one of them; the settings are returned only once every check has
 * passed.
 */
#include "update/settings.hpp"
#include <cctype>

namespace ov::update {
namespace {

bool flag(const nlohmann::json& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return false;
  // Nothing is converted: the text "true" or the number 1 is refused as well.
  if (!it->is_boolean()) throw SettingsError(std::string("updater setting \"") + key + "\" must be a boolean");
  return it->get<bool>();
}

// Answers an empty text when there is no usable scheme, which the caller treats as an invalid URL.
std::string scheme_of(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = url.substr(0, colon);
  for (char c : scheme) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
    // behaviour is undefined.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  }
  return scheme;
}

}  // namespace

UpdaterSettings parse_updater_settings(const nlohmann::json& section) {
  if (!section.is_object()) throw SettingsError("updater settings must be an object");
  UpdaterSettings settings;
  settings.dangerous_insecure_transport_protocol = flag(section, "dangerousInsecureTransportProtocol");
  settings.dangerous_accept_invalid_certs = flag(section, "dangerousAcceptInvalidCerts");
  settings.dangerous_accept_invalid_hostnames = flag(section, "dangerousAcceptInvalidHostnames");
  settings.require_signed_version = flag(section, "requireSignedVersion");
  settings.allow_downgrades = flag(section, "allowDowngrades");

  if (auto it = section.find("endpoints"); it != section.end() && !it->is_null()) {
    if (!it->is_array()) throw SettingsError("updater setting \"endpoints\" must be a list of URLs");
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string()) throw SettingsError("updater setting \"endpoints\" must be a list of URLs");
      const std::string url = endpoint.get<std::string>();
      const std::string scheme = scheme_of(url);
      if (scheme.empty() || url.find("//") != scheme.size() + 1)
        throw SettingsError("invalid updater endpoint URL: " + url);
      if (scheme != "https" && !settings.dangerous_insecure_transport_protocol)
        throw SettingsError("The configured updater endpoint must use a secure protocol like `https`.");
      settings.endpoints.push_back(url);
    }
  }

  if (auto it = section.find("pubkey"); it != section.end() && !it->is_null()) {
    if (!it->is_string()) throw SettingsError("updater setting \"pubkey\" must be a text");
    settings.pubkey = it->get<std::string>();
  }

  if (auto it = section.find("windows"); it != section.end() && !it->is_null()) {
    if (!it->is_object()) throw SettingsError("updater setting \"windows\" must be an object");
    if (auto mode = it->find("installMode"); mode != it->end() && !mode->is_null()) {
      // A value that is not a text becomes an empty one, matches no mode and so ends in the same
      // error as an unknown name.
      const std::string value = mode->is_string() ? mode->get<std::string>() : std::string();
      if (value == "basicUi") settings.windows.install_mode = WindowsInstallMode::BasicUi;
      else if (value == "quiet") settings.windows.install_mode = WindowsInstallMode::Quiet;
      else if (value == "passive") settings.windows.install_mode = WindowsInstallMode::Passive;
      else throw SettingsError("updater setting \"windows.installMode\" must be basicUi, quiet or passive");
    }
    if (auto args = it->find("installerArgs"); args != it->end() && !args->is_null()) {
      if (!args->is_array()) throw SettingsError("updater setting \"windows.installerArgs\" must be a list of texts");
      for (const auto& arg : *args) {
        if (!arg.is_string()) throw SettingsError("updater setting \"windows.installerArgs\" must be a list of texts");
        settings.windows.installer_args.push_back(arg.get<std::string>());
      }
    }
  }
  return settings;
}

}  // namespace ov::update
