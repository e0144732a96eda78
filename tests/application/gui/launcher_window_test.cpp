// The real program under a private X server per display size.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>
#include <cstdio>

#include "build_settings.hpp"
#include "../../support/x_window.hpp"

namespace {

using namespace std::chrono_literals;
using ovtest::Geometry;

const std::string kBinary = std::string(OSTREVIN_BINARY_DIR) + "/ostrevin";

// A session bus of its own for each test: the program is single-instance on
// the session bus, and tests run side by side.
struct SessionBus {
  SessionBus()
      : dir(ovtest::temp_dir("ov-bus-")),
        address("unix:path=" + (dir / "bus").string()),
        // A runtime folder of its own: the keyring this bus starts for the
        // program would otherwise find the one of the session the test runs
        // in, leave this bus without a secret service, and the program's
        // token lookup would wait out D-Bus's 25 s before the page shows.
        daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
               ovtest::environment_with({{"XDG_RUNTIME_DIR", dir.string()}})) {
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "bus"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~SessionBus() {
    daemon.stop();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::string address;
  ovtest::Process daemon;
};

struct Launch {
  explicit Launch(const ovtest::Xvfb& x, const SessionBus& bus, std::filesystem::path shared_home = {},
                  std::map<std::string, std::string> extra_env = {})
      : home(shared_home.empty() ? ovtest::temp_dir("ov-home-") : shared_home),
        owns_home(shared_home.empty()),
        process({kBinary}, ovtest::environment_with(with(std::move(extra_env),
                                                         {{"DISPLAY", x.display()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", bus.address},
                                                          {"XDG_DATA_HOME", (home / "data").string()},
                                                          {"XDG_CACHE_HOME", (home / "cache").string()},
                                                          {"XDG_CONFIG_HOME", (home / "config").string()},
                                                          {"NO_AT_BRIDGE", "1"}}))) {}
  static std::map<std::string, std::string> with(std::map<std::string, std::string> extra,
                                                 const std::map<std::string, std::string>& base) {
    extra.insert(base.begin(), base.end());
    return extra;
  }
  ~Launch() {
    process.stop();
    if (owns_home) std::filesystem::remove_all(home);
  }
  std::filesystem::path home;
  bool owns_home;
  ovtest::Process process;
};

// Waits until the window has taken the expected size (the start-up hook
// resizes it right after creation).
Geometry settled_geometry(const std::string& display, const std::string& window, int width, int height) {
  Geometry g;
  for (int i = 0; i < 100; ++i) {
    if (auto now = ovtest::geometry_of(display, window)) {
      g = *now;
      if (g.width == width && g.height == height) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return g;
}

TEST(LauncherWindow, SizeAndPositionFollowTheDisplay) {
  struct Case {
    int screen_width, screen_height;
    int width, height;
    bool centred;
  };
  const Case cases[] = {
      {1920, 1080, 1100, 720, true},
      {1366, 768, 1100, 676, true},  // 675.84 rounded
      {640, 480, 640, 520, false},   // larger than the display
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height));
    ovtest::Xvfb x(c.screen_width, c.screen_height);
    SessionBus bus;
    Launch launch(x, bus);
    const auto window = ovtest::find_window(x.display(), "Ostrevin", 30s);
    ASSERT_TRUE(window) << "no window titled Ostrevin";
    const Geometry g = settled_geometry(x.display(), *window, c.width, c.height);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    if (c.centred) {
      EXPECT_EQ(g.x, (c.screen_width - c.width) / 2);
      EXPECT_EQ(g.y, (c.screen_height - c.height) / 2);
    }
    // The window manager is told the minimum size, so drags stop there.
    const std::string hints =
        ovtest::capture("DISPLAY=" + x.display() + " xprop -id " + *window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 640 by 520"), std::string::npos) << hints;
    EXPECT_FALSE(launch.process.wait_for(0ms)) << "the program ended";
  }
}

TEST(LauncherWindow, CarriesTheBuiltInIcon) {
  ovtest::Xvfb x(1920, 1080);
  SessionBus bus;
  Launch launch(x, bus);
  const auto window = ovtest::find_window(x.display(), "Ostrevin", 30s);
  ASSERT_TRUE(window);
  // Without a window manager GTK hands the icon over as a pixmap.
  std::string hints;
  for (int i = 0; i < 50 && hints.find("icon:") == std::string::npos; ++i) {
    hints = ovtest::capture("DISPLAY=" + x.display() + " xprop -id " + *window + " WM_HINTS");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(hints.find("bitmap id # to use for icon"), std::string::npos) << hints;
}

TEST(LauncherWindow, ProgramEndsWhenTheLauncherWindowCloses) {
  ovtest::Xvfb x(1920, 1080);
  SessionBus bus;
  Launch launch(x, bus);
  const auto window = ovtest::find_window(x.display(), "Ostrevin", 30s);
  ASSERT_TRUE(window);
  // As the close button does: the window manager's delete request.
  ASSERT_TRUE(ovtest::send_delete_request(x.display(), *window));
  const auto status = launch.process.wait_for(20s);
  ASSERT_TRUE(status) << "still running after its only window closed";
  EXPECT_EQ(*status, 0);
}

TEST(LauncherWindow, SecondStartHandsOverToTheFirstAndEnds) {
  ovtest::Xvfb x(1920, 1080);
  SessionBus bus;
  Launch first(x, bus);
  const auto window = ovtest::find_window(x.display(), "Ostrevin", 30s);
  ASSERT_TRUE(window);
  // The window class is the application id, the desktop entry's name.
  const std::string identifier(ov::build::kIdentifier);
  const std::string wm_class = ovtest::capture("DISPLAY=" + x.display() + " xprop -id " + *window + " WM_CLASS");
  EXPECT_NE(wm_class.find("\"" + identifier + "\", \"" + identifier + "\""), std::string::npos) << wm_class;

  const auto started = std::chrono::steady_clock::now();
  Launch second(x, bus, first.home);
  const auto status = second.process.wait_for(30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_EQ(*status, 0);
  std::printf("second start ended after %.2f s\n", seconds);
  EXPECT_FALSE(first.process.wait_for(0ms)) << "the first instance ended";
  const std::string windows =
      ovtest::capture("DISPLAY=" + x.display() + " xdotool search --onlyvisible --name '^Ostrevin$'");
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
}

// The engine paints on the CPU when it gets no GL, or when told to: either
// way the launcher page shows.
TEST(LauncherWindow, PaintsWithoutGl) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"X server without GLX", {"-extension", "GLX"}, {}},
      {"CPU painting asked for", {}, {{"OSTREVIN_SOFTWARE_PAINTING", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ovtest::Xvfb x(1920, 1080, c.server);
    SessionBus bus;
    Launch launch(x, bus, {}, c.env);
    const auto window = ovtest::find_window(x.display(), "Ostrevin", 30s);
    ASSERT_TRUE(window);
    // A page that painted is anything but one flat colour.
    std::string deviation;
    for (int i = 0; i < 150; ++i) {
      deviation = ovtest::capture("DISPLAY=" + x.display() + " import -window " + *window +
                                  " -format '%[fx:standard_deviation]' info: 2>/dev/null");
      if (!deviation.empty() && std::stod(deviation) > 0.05) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(deviation.empty());
    EXPECT_GT(std::stod(deviation), 0.05) << "the window stayed blank";
    EXPECT_FALSE(launch.process.wait_for(0ms)) << "the program ended";
  }
}

}  // namespace

namespace {

TEST(LauncherStartUp, WithoutADisplayItEndsWithTheFatalMessage) {
  struct Case {
    const char* environment;
    const char* says;
  };
  const Case cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY", "neither WAYLAND_DISPLAY nor DISPLAY is set"},
      {"env -u DISPLAY WAYLAND_DISPLAY=ov-no-such-compositor", "(WAYLAND_DISPLAY=ov-no-such-compositor)"},
      {"env -u WAYLAND_DISPLAY DISPLAY=:1999", "(DISPLAY=:1999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const std::string out = ovtest::capture(std::string(c.environment) + " " + kBinary + " 2>&1; echo \"status=$?\"");
    EXPECT_NE(out.find(std::string("error while running Ostrevin desktop: cannot open the display")),
              std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
}

}  // namespace
