#include "game/rules.hpp"

#include <gtest/gtest.h>

using namespace ov::game;

TEST(JsonStringLiteral, EncodesAsRfc8259Says) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"https://svc.example/api/auth/desktop-bridge?token=a&next=/play",
       R"("https://svc.example/api/auth/desktop-bridge?token=a&next=/play")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xaf", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xaf\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.in), c.out) << c.in;

  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
    EXPECT_EQ(json_string_literal(bad), std::nullopt) << bad;
}

TEST(JsonStringLiteral, NavigationScript) {
  EXPECT_EQ(navigation_script("https://a.example/x?q=\"1\""),
            R"(window.location.replace("https://a.example/x?q=\"1\""))");
  EXPECT_EQ(navigation_script("\xff"), R"(window.location.replace("/"))");
}

TEST(AbsoluteUrl, ParsesLikeBrowsers) {
  struct Case {
    const char* input;
    bool parses;
  } cases[] = {
      {"https://svc.example/api/auth/desktop-bridge?token=x&next=%2Fplay", true},
      {"  https://svc.example/ \n", true},
      {"ht\ttps://svc.example/", true},
      {"HTTPS://SVC.EXAMPLE", true},
      {"https:svc.example", true},          // special schemes ignore missing slashes
      {"https:\\\\svc.example\\x", true},
      {"https://user:pw@svc.example:8443/", true},
      {"https://svc.example:/", true},
      {"https://127.0.0.1:8443/", true},
      {"http://0x7f.1/", true},
      {"http://[::1]:80/", true},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", true},
      {"http://%41.example/", true},
      {"http://caf\xc3\xa9.example/", true},
      {"mailto:someone@example.test", true},
      {"about:blank", true},
      {"foo://", true},
      {"foo://host:1/x", true},
      {"file:///tmp/x", true},
      {"data:text/plain,hi", true},
      {"", false},
      {"   ", false},
      {"/api/auth/desktop-bridge", false},
      {"svc.example/path", false},
      {"not a url", false},
      {"1http://svc.example", false},
      {"https://", false},
      {"https:///", false},
      {"https://user@/", false},
      {"https://svc.example:65536/", false},
      {"https://svc.example:8x/", false},
      {"https://sv c.example/", false},
      {"https://svc%20.example/", false},
      {"https://svc.example%zz/", false},
      {"https://a<b/", false},
      {"http://1.2.3.256/", false},
      {"http://1.2.3.4.5/", false},
      {"http://09.1/", false},
      {"http://[::1/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://[1::2::3]/", false},
      {"http://[::1.2.3.04]/", false},
      {"http://[::1]x/", false},
      {"foo://a b/", false},
      {"foo://host:99999/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses_as_absolute_url(c.input), c.parses) << c.input;
}

TEST(AbsoluteUrl, FallsBackToTheServiceOrigin) {
  EXPECT_EQ(game_window_address("/relative", "https://svc.example"), "https://svc.example/");
  EXPECT_EQ(game_window_address("https://svc.example/x", "https://other.example"),
            "https://svc.example/x");
}

TEST(DisplayMode, OperationsInOrder) {
  EXPECT_EQ(mode_operations(Mode::Performance),
            (std::vector<ModeOp>{ModeOp::DecorationsOff, ModeOp::FullscreenOn, ModeOp::Focus}));
  EXPECT_EQ(mode_operations(Mode::Normal),
            (std::vector<ModeOp>{ModeOp::DecorationsOn, ModeOp::Unmaximize, ModeOp::FullscreenOff,
                                 ModeOp::Maximize, ModeOp::Focus}));
  EXPECT_EQ(kResizeScript.size(), 74u);
}

TEST(DisplayMode, ResizeRule) {
  struct Case {
    Mode mode;
    int w, h;
    std::optional<bool> fullscreen;
    bool reapply;
  } cases[] = {
      {Mode::Normal, 1000, 600, false, false},
      {Mode::Normal, 900, 600, false, true},
      {Mode::Normal, 1000, 539, false, true},
      {Mode::Normal, 960, 540, std::nullopt, false},
      {Mode::Performance, 1920, 1080, true, false},
      {Mode::Performance, 1920, 1080, false, true},
      {Mode::Performance, 1920, 1080, std::nullopt, true},  // failed query
      {Mode::Performance, 800, 600, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resize_calls_for_mode(c.mode, c.w, c.h, c.fullscreen), c.reapply)
        << c.w << "x" << c.h;
}

TEST(DisplayMode, SmallDisplaysStopRepeating) {
  ReapplyGuard guard;
  // A display of 800x600: each re-application comes back at the same sizes.
  EXPECT_TRUE(guard.allow(800, 600));
  EXPECT_TRUE(guard.allow(800, 570));
  EXPECT_FALSE(guard.allow(800, 600));
  EXPECT_FALSE(guard.allow(800, 570));
  // Back to a large size: the rule applies in full again.
  EXPECT_TRUE(guard.allow(1920, 1080));
  EXPECT_TRUE(guard.allow(1920, 1080));
  EXPECT_TRUE(guard.allow(800, 600));
  // Endless distinct small sizes still stop.
  int allowed = 0;
  for (int w = 100; w < 900; ++w) allowed += guard.allow(w, 300);
  EXPECT_LE(allowed, static_cast<int>(ReapplyGuard::kMaxRemembered));
}
