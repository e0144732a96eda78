// The WebKitGTK backend's engine features the program relies on.
#include <gtest/gtest.h>

#include "webview/gtk/app.hpp"

using namespace ov::webview;

TEST(EngineFeatures, EveryFeatureTurnedOffExistsInTheInstalledEngine) {
  // An engine upgrade that renames one would silently bring throttling back.
  EXPECT_EQ(missing_engine_features(background_throttling_features()), std::vector<std::string>{});
  EXPECT_EQ(missing_engine_features({"NoSuchFeatureAnywhere"}), std::vector<std::string>{"NoSuchFeatureAnywhere"});
}
