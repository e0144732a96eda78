/*
 * Checks how the build's settings become the program's configuration, both by a direct call to
 * build_config and through build_config_on_thread. A direct call throws on a setting it refuses,
 * while the threaded form hands back an outcome with a kind, a config and an error text. The
 * expected values are literals where the record is fixed, and are taken from the config itself
 * where they depend on the service origin.
 */
#include "application/config.hpp"
#include "build_settings.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#ifdef _WIN32
#include <windows.h>
#endif


namespace {

// Replaces the origin alone, so a refusal in a test can come from nothing else in the record.
ov::BuildSettings settings_with(std::string origin) {
  auto settings = ov::compiled_build_settings();
  settings.service_origin = std::move(origin);
  return settings;
}

TEST(Config, CarriesTheCompiledInRecord) {
  const auto config = ov::build_config(ov::compiled_build_settings());
  EXPECT_EQ(config.product_name, "Ostrevin");
  EXPECT_EQ(config.version, ov::build::kVersion);
  EXPECT_EQ(config.identifier.size(), 20u);
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.incognito);
  EXPECT_EQ(w.options.label, "main");
  EXPECT_EQ(w.options.url, "index.html");
  EXPECT_FALSE(w.options.external);
  EXPECT_EQ(w.options.title, "Ostrevin");
  EXPECT_EQ(w.options.width, 1100);
  EXPECT_EQ(w.options.height, 720);
  EXPECT_EQ(w.options.min_width, 640);
  EXPECT_EQ(w.options.min_height, 520);
  EXPECT_TRUE(w.options.center);
  EXPECT_TRUE(w.options.resizable && w.options.decorations && w.options.visible);
  EXPECT_FALSE(w.options.zoom_hotkeys);
  EXPECT_FALSE(config.security.content_security_policy);

  const auto& updater = config.updater_section;
  // Built from the config's own origin, so this checks the derivation and not one particular host.
  EXPECT_EQ(updater["endpoints"], nlohmann::json::array({config.service_origin + "/desktop/latest.json"}));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"], nlohmann::json({{"installMode", "passive"}}));
  // Together with the three keys checked above, this fails as soon as the section gains another
  // one.
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(config.updater.endpoints, updater["endpoints"].get<std::vector<std::string>>());
}

TEST(Config, RefusesAnEndpointThatIsNotHttps) {
  try {
    ov::build_config(settings_with("http://localhost:8443"));
    // Reached only when nothing was thrown; an exception of another type passes the handler and
    // fails the test too.
    FAIL() << "accepted an http endpoint";
  } catch (const ov::update::SettingsError& e) {
    EXPECT_STREQ(e.what(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
}

TEST(Config, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const auto outcome = ov::build_config_on_thread([&] {
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    // The limits span the reserved stack, not just the pages committed so far, so the difference
    // is the full size in bytes.
    GetCurrentThreadStackLimits(&low, &high);
    stack = high - low;
#else
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
#endif
    // The callback writes to this test's locals by reference, so it must have finished before
    // build_config_on_thread returns.
    other_thread = !pthread_equal(caller, pthread_self());
    return ov::build_config(ov::compiled_build_settings());
  });
  EXPECT_EQ(outcome.kind, ov::ConfigOutcome::Kind::Built);
  EXPECT_TRUE(outcome.config);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024u * 1024u);
}

TEST(Config, AFailureOnTheThreadIsReportedNotThrown) {
  // The return type has to be spelled out: a body that only throws would be deduced as void.
  const auto outcome = ov::build_config_on_thread([]() -> ov::Config { throw std::runtime_error("bad value"); });
  EXPECT_EQ(outcome.kind, ov::ConfigOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "bad value");
}

}  // namespace
