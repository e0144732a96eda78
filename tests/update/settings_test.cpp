/*
 * Feeds small JSON sections to parse_updater_settings and compares the resulting settings, or the
 * exact text of the SettingsError, with what is expected. One accepted section shows which values
 * must come through, and a table of endpoint lists covers the scheme rule and the setting that
 * lifts it.
 */
#include "update/settings.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using ov::update::parse_updater_settings;
using ov::update::SettingsError;

TEST(UpdaterSettings, ReadsTheConfiguredSection) {
  const auto settings = parse_updater_settings(json::parse(R"({
    "endpoints": ["https://localhost:8443/desktop/latest.json"],
    "pubkey": "abc",
    "windows": {"installMode": "quiet", "installerArgs": ["/D=x"]}
  })"));
  EXPECT_EQ(settings.endpoints.size(), 1u);
  EXPECT_EQ(settings.pubkey, "abc");
  EXPECT_EQ(settings.windows.install_mode, ov::update::WindowsInstallMode::Quiet);
  EXPECT_EQ(settings.windows.installer_args, std::vector<std::string>{"/D=x"});
  // The section above does not mention this setting, so the line pins its default: versions need
  // not be signed.
  EXPECT_FALSE(settings.require_signed_version);
}

TEST(UpdaterSettings, RefusesEndpointsThatAreNotHttps) {
  struct Case {
    const char* section;
    const char* message;  // empty: accepted
  } cases[] = {
      {R"({"endpoints": ["http://example.test/latest.json"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints": ["HTTPS://example.test/latest.json"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints": ["http://example.test/latest.json"], "dangerousInsecureTransportProtocol": true})", ""},
      {R"({"endpoints": ["not a url"]})", "invalid updater endpoint URL: not a url"},
      {R"({"endpoints": "https://example.test"})", "updater setting \"endpoints\" must be a list of URLs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(parse_updater_settings(json::parse(c.section)));
      continue;
    }
    try {
      parse_updater_settings(json::parse(c.section));
      // Reached only when the parser returns normally. It records the failure without throwing, so
      // the handler below is not entered.
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}
