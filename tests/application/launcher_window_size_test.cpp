/*
 * Checks the launcher's size for a display given in physical pixels and a scale, with the results
 * in logical units.
 */
#include "application/launcher_window.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LauncherWindowSize, FollowsTheDisplay) {
  struct Case {
    int width, height;
    double scale;
    double expected_width, expected_height;
  };
  // Between the bounds the size is 92% of the logical width and 88% of the height: 1280 / 1.25 =
  // 1024 gives 942.08, while 576 gives 506.88, raised to 520.
  const Case cases[] = {
      {1920, 1080, 1.0, 1100, 720},
      {1366, 768, 1.0, 1100, 675.84},
      {1280, 720, 1.25, 942.08, 520},  // logical 1024 x 576
      {640, 480, 1.0, 640, 520},       // larger than the display: the lower bound wins
      {1280, 1024, 0.75, 1100, 720},   // scale below 1 counts as 1
      {3840, 2160, 2.0, 1100, 720},
      {1000, 700, 1.0, 920, 616},
      {600, 400, 1.0, 640, 520},
  };
  for (const auto& c : cases) {
    const auto size = ov::launcher_window_size({c.width, c.height, c.scale});
    EXPECT_NEAR(size.width, c.expected_width, 1e-9) << c.width << "x" << c.height << "@" << c.scale;
    EXPECT_NEAR(size.height, c.expected_height, 1e-9) << c.width << "x" << c.height << "@" << c.scale;
  }
}

}  // namespace
