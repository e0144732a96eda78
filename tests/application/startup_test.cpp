// The whole start-up path: it needs the engine backend and the system's
// effects, so it is not part of the engine-neutral tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "application/config.hpp"
#include "application/entry.hpp"

namespace {

ov::BuildSettings settings_with(std::string origin) {
  auto settings = ov::compiled_build_settings();
  settings.service_origin = std::move(origin);
  return settings;
}

// A broken build setting ends the program at start-up with status 101, before
// any window or display is needed.
TEST(ConfigDeathTest, NonHttpsEndpointEndsStartUpWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ov::run_launcher_with(settings_with("http://localhost:8443"))),
              testing::ExitedWithCode(101),
              "creating the application context panicked: The configured updater endpoint must use a secure "
              "protocol like `https`.");
}

}  // namespace
