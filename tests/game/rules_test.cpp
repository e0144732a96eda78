#include "game/rules.hpp"

#include <gtest/gtest.h>

using namespace ov::game;

TEST(GameAddress, OnlyWebAddressesOfTheServiceKindOpen) {
  const std::string svc = "https://svc.example";
  const std::string dev = "http://127.0.0.1:8080";  // a loopback development service
  struct Case {
    std::string origin, input, opened;
  } cases[] = {
      {svc, "https://svc.example/api/auth/desktop-bridge?token=t", "https://svc.example/api/auth/desktop-bridge?token=t"},
      {svc, "https://other.example/x", "https://other.example/x"},
      {svc, "  HTTPS://svc.example/\n", "HTTPS://svc.example/"},
      {svc, "ht\ttps://svc.example/a", "https://svc.example/a"},
      // Everything else opens the service origin.
      {svc, "http://svc.example/", "https://svc.example/"},
      {svc, "file:///etc/passwd", "https://svc.example/"},
      {svc, "data:text/html,<script>alert(1)</script>", "https://svc.example/"},
      {svc, "javascript:alert(1)", "https://svc.example/"},
      {svc, "ostrevin://localhost/", "https://svc.example/"},
      {svc, "OSTREVIN://localhost/index.html", "https://svc.example/"},
      {svc, "about:blank", "https://svc.example/"},
      {svc, "blob:https://svc.example/1", "https://svc.example/"},
      {svc, "/relative", "https://svc.example/"},
      {svc, "svc.example/path", "https://svc.example/"},
      {svc, "https://", "https://svc.example/"},
      {svc, "https://a<b/", "https://svc.example/"},
      {svc, "", "https://svc.example/"},
      // Plain http only inside a loopback service origin.
      {dev, "http://127.0.0.1:8080/game.html", "http://127.0.0.1:8080/game.html"},
      {dev, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {dev, "http://127.0.0.1:8081/", "http://127.0.0.1:8080/"},
      {dev, "http://127.0.0.1:8080@evil.example/", "http://127.0.0.1:8080/"},
      {dev, "http://127.0.0.1:80800/", "http://127.0.0.1:8080/"},
      {dev, "http://evil.example/", "http://127.0.0.1:8080/"},
      {"http://svc.example", "http://svc.example/x", "http://svc.example/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game_window_address(c.input, c.origin), c.opened) << c.input << " with " << c.origin;
}

TEST(GameAddress, LoopbackHttpOrigin) {
  for (const char* origin : {"http://127.0.0.1:8080", "http://localhost:3000", "http://[::1]:80", "http://127.9.9.9"})
    EXPECT_EQ(loopback_http_origin(origin), origin);
  for (const char* origin : {"https://localhost:8443", "http://svc.example", "http://localhost.evil.example",
                             "http://128.0.0.1", "ftp://127.0.0.1"})
    EXPECT_EQ(loopback_http_origin(origin), "") << origin;
}

TEST(DisplayMode, OperationsInOrder) {
  EXPECT_EQ(mode_operations(Mode::Performance),
            (std::vector<ModeOp>{ModeOp::DecorationsOff, ModeOp::FullscreenOn, ModeOp::Focus}));
  EXPECT_EQ(mode_operations(Mode::Normal),
            (std::vector<ModeOp>{ModeOp::DecorationsOn, ModeOp::Unmaximize, ModeOp::FullscreenOff,
                                 ModeOp::Maximize, ModeOp::Focus}));
  EXPECT_EQ(kResizeScript.size(), 74u);
}

TEST(DisplayMode, ReappliesOnlyOutOfItsMode) {
  struct Case {
    Mode mode;
    int w, h;
    std::optional<bool> fullscreen, maximized;
    bool reapply;
  } cases[] = {
      {Mode::Normal, 1000, 600, false, false, false},
      {Mode::Normal, 900, 600, false, false, true},
      {Mode::Normal, 1000, 539, false, false, true},
      {Mode::Normal, 960, 540, std::nullopt, std::nullopt, false},
      {Mode::Normal, 900, 600, false, std::nullopt, true},  // failed query
      // A display smaller than the minimum: maximised is all it can be.
      {Mode::Normal, 800, 570, false, true, false},
      {Mode::Performance, 1920, 1080, true, false, false},
      {Mode::Performance, 1920, 1080, false, false, true},
      {Mode::Performance, 1920, 1080, std::nullopt, false, true},  // failed query
      {Mode::Performance, 800, 600, false, false, true},
      // Full screen on a small display: in its mode, left alone.
      {Mode::Performance, 800, 600, true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resize_calls_for_mode(c.mode, c.w, c.h, c.fullscreen, c.maximized), c.reapply)
        << c.w << "x" << c.h;
}
