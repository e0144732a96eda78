// The game window in a real application, showing a page of the loopback site.
#include "harness.hpp"

#include <gdk/gdkx.h>

#include "webview/gtk/window.hpp"

namespace {

using bridgetest::HostFixture;
using bridgetest::Json;
using namespace std::chrono_literals;

// The stand-in of the service's game page: tries every kind of command and
// reports the answers, and its address, to the site.
const char* kGamePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>game</title><script>
const calls = [
  ['open_game_window', { bridgeUrl: 'https://example.test/' }],
  ['close_game_window', {}],
  ['load_session_token', {}],
  ['save_session_token', { token: 'x' }],
  ['clear_session_token', {}],
  ['plugin:event|listen', { event: 'game-closed', target: { kind: 'Any' }, handler: 1 }],
  ['plugin:opener|open_url', { url: 'https://example.test/' }],
  ['plugin:window|unminimize', {}],
  ['no_such_command', {}],
];
addEventListener('load', async () => {
  const answers = {};
  for (const [cmd, args] of calls) {
    try { answers[cmd] = { ok: await hostBridge.invoke(cmd, args) }; } catch (e) { answers[cmd] = { err: e }; }
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ href: location.href, answers }) });
});
</script></head>
<body><a id="ext" href="https://example.test/from-game" target="_blank">out</a></body></html>)HTML";

class GameWindow : public HostFixture {
 protected:
  void SetUp() override {
    site_.page("/game.html", kGamePage);
    HostFixture::SetUp();
  }

  void open(const std::string& address, const std::string& mode_member = "") {
    run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " + Json(address).dump() +
                    mode_member + " }));");
  }

  bool launcher_visible() { return app_->window("main")->is_visible().value_or(false); }
  GtkWindow* gtk_game() {
    auto* game = dynamic_cast<ov::webview::GtkWindowImpl*>(app_->window("game"));
    return game ? game->gtk_window() : nullptr;
  }
  std::size_t site_reports() { return site_.reports().size(); }
};

TEST_F(GameWindow, RemotePageIsRefusedEveryCommand) {
  open(site_.origin() + "/game.html");
  ASSERT_TRUE(pump_until([&] { return site_reports() >= 1; })) << "the game page did not report";
  const Json answers = site_.reports()[0]["answers"];
  for (const char* cmd : {"open_game_window", "close_game_window", "load_session_token", "save_session_token",
                          "clear_session_token", "plugin:event|listen", "plugin:opener|open_url",
                          "plugin:window|unminimize", "no_such_command"}) {
    EXPECT_EQ(answers[cmd], Json({{"err", std::string("Command ") + cmd + " not allowed by ACL"}})) << cmd;
  }
  // Nothing happened: still one game window, the launcher still hidden.
  EXPECT_NE(app_->window("game"), nullptr);
  EXPECT_FALSE(launcher_visible());
}

TEST_F(GameWindow, OpeningAndClosingHidesAndShowsTheLauncherAndTellsItOnce) {
  open(site_.origin() + "/game.html");
  ASSERT_TRUE(wait_for_report("open"));
  EXPECT_EQ(reports("open")[0], Json({{"ok", nullptr}}));
  ASSERT_NE(app_->window("game"), nullptr);
  EXPECT_FALSE(launcher_visible());
  // Performance mode by default: no decorations, full screen requested.
  EXPECT_FALSE(gtk_window_get_decorated(gtk_game()));
  EXPECT_STREQ(gtk_window_get_title(gtk_game()), "Ostrevin");
  EXPECT_EQ(app_->window("game")->is_fullscreen(), true);

  // Closed by the page's command.
  run_in_launcher("report('close', await call('close_game_window'));");
  ASSERT_TRUE(wait_for_report("game-closed"));
  EXPECT_EQ(reports("close")[0], Json({{"ok", nullptr}}));
  EXPECT_EQ(app_->window("game"), nullptr);
  EXPECT_TRUE(launcher_visible());
  const Json delivery = reports("game-closed")[0];
  EXPECT_EQ(delivery["event"], "game-closed");
  EXPECT_EQ(delivery["payload"], nullptr);
  EXPECT_TRUE(delivery["id"].is_number());

  // Opened again in normal mode and closed as by its close button.
  open(site_.origin() + "/game.html", ", performanceMode: false");
  ASSERT_TRUE(wait_for_report("open", 2));
  ASSERT_NE(app_->window("game"), nullptr);
  EXPECT_TRUE(gtk_window_get_decorated(gtk_game()));
  EXPECT_FALSE(launcher_visible());
  app_->window("game")->request_close();
  ASSERT_TRUE(wait_for_report("game-closed", 2));
  pump_for(1s);
  EXPECT_EQ(reports("game-closed").size(), 2u) << "one event per closing";
  EXPECT_TRUE(launcher_visible());
  // The program goes on: the launcher window is still there.
  EXPECT_NE(app_->window("main"), nullptr);
}

TEST_F(GameWindow, ReuseNavigatesTheOpenWindow) {
  open(site_.origin() + "/game.html");
  ASSERT_TRUE(pump_until([&] { return site_reports() >= 1; }));
  // A quotation mark and a reverse solidus must reach the page as written.
  const std::string second = site_.origin() + "/game.html?q=\"a\\b\"";
  open(second, ", performanceMode: null");
  ASSERT_TRUE(pump_until([&] { return site_reports() >= 2; }));
  EXPECT_EQ(reports("open").size(), 2u);
  EXPECT_EQ(site_.reports()[1]["href"], site_.origin() + "/game.html?q=%22a\\b%22");
  EXPECT_FALSE(launcher_visible());
}

TEST_F(GameWindow, UnparsableAddressOpensTheServiceOrigin) {
  open("not an address");
  ASSERT_TRUE(wait_for_report("open"));
  EXPECT_EQ(reports("open")[0], Json({{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] {
    auto* game = app_->window("game");
    return game && game->committed_url() == site_.origin() + "/";
  })) << "the game window did not open the service origin";
}

TEST_F(GameWindow, NewWindowLinksOpenInTheBrowserAndThePageStays) {
  std::filesystem::remove(opened_file());
  open(site_.origin() + "/game.html");
  ASSERT_TRUE(pump_until([&] { return site_reports() >= 1; }));
  app_->window("game")->evaluate_script("document.getElementById('ext').click();");
  ASSERT_TRUE(pump_until([&] { return opened_urls().find("from-game") != std::string::npos; }))
      << "the link did not reach the default browser";
  EXPECT_EQ(app_->window("game")->committed_url(), site_.origin() + "/game.html");
  EXPECT_EQ(app_->window("automation-1"), nullptr);
}

TEST_F(GameWindow, ResizeBelowTheMinimumReappliesNormalMode) {
  open(site_.origin() + "/game.html", ", performanceMode: false");
  ASSERT_TRUE(pump_until([&] { return site_reports() >= 1; }));
  GtkWindow* game = gtk_game();
  ASSERT_NE(game, nullptr);
  // Without a window manager nothing maximises; the test only sees that the
  // rule asked for it again after a small size came in while the window was
  // out of its mode (not maximised).
  app_->window("game")->unmaximize();
  gtk_window_set_decorated(game, FALSE);
  gtk_window_resize(game, 900, 500);
  ASSERT_TRUE(pump_until([&] { return gtk_window_get_decorated(game); }, 10s))
      << "the mode was not re-applied";
}

// Reports the device pixel ratio at load and at every resize event.
const char* kScalePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>game</title><script>
function tell(when) {
  fetch('/report', { method: 'POST', body: JSON.stringify({ when, ratio: devicePixelRatio }) });
}
addEventListener('load', () => tell('load'));
addEventListener('resize', () => tell('resize'));
</script></head><body>scaled</body></html>)HTML";

// GTK reports a scale change first through the window's configure event and
// only then through the scale-factor notification; the mode must be re-applied
// and the page told either way. The X backend's forced window scale drives
// that very sequence in a real window.
TEST_F(GameWindow, ScaleChangeReappliesTheModeAndTellsThePage) {
  site_.page("/scaled.html", kScalePage);
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(display));
  struct Case {
    const char* mode_member;
    bool decorated_in_mode;
  };
  const Case cases[] = {{", performanceMode: false", true}, {", performanceMode: true", false}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode_member);
    gdk_x11_display_set_window_scale(display, 1);
    open(site_.origin() + "/scaled.html", c.mode_member);
    ASSERT_TRUE(pump_until([&] { return site_reports() > seen; })) << "the page did not load";
    GtkWindow* game = gtk_game();
    ASSERT_NE(game, nullptr);
    pump_for(500ms);  // let the mode's own configure events pass
    seen = site_reports();
    gtk_window_set_decorated(game, !c.decorated_in_mode);
    gdk_x11_display_set_window_scale(display, 2);
    const bool reapplied =
        pump_until([&] { return gtk_window_get_decorated(game) == c.decorated_in_mode; }, 10s);
    const bool told = pump_until([&] {
      const auto all = site_.reports();
      for (std::size_t i = seen; i < all.size(); ++i)
        if (all[i]["when"] == "resize" && all[i]["ratio"] == 2) return true;
      return false;
    }, 10s);
    gdk_x11_display_set_window_scale(display, 1);
    EXPECT_TRUE(reapplied) << "the mode was not re-applied after the scale change";
    std::string said;
    for (const auto& r : site_.reports()) said += r.dump() + " ";
    EXPECT_TRUE(told) << "the page was not told of the new size at device pixel ratio 2: " << said;
    app_->window("game")->request_close();
    ASSERT_TRUE(pump_until([&] { return app_->window("game") == nullptr; }));
    seen = site_reports();
  }
}

}  // namespace

namespace {

class GameSite : public bridgetest::HostFixture {
 protected:
  void open_at(const std::string& path) {
    run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " +
                    Json(site_.origin() + path).dump() + " }));");
  }
};

TEST_F(GameSite, CookiesOutliveTheProgram) {
  const char* page = R"(<!doctype html><meta charset="utf-8"><script>
addEventListener('load', () => {
  const seen = document.cookie;
  document.cookie = 'kept=yes; max-age=3600; path=/';
  fetch('/report', { method: 'POST', body: JSON.stringify({ seen }) });
});</script>)";
  site_.page("/cookie", page);
  open_at("/cookie");
  ASSERT_TRUE(pump_until([&] { return site_.reports().size() >= 1; }));
  EXPECT_EQ(site_.reports()[0]["seen"], "");
  // The program ends and starts again on the same data folder.
  TearDown();
  {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  SetUp();
  open_at("/cookie");
  ASSERT_TRUE(pump_until([&] { return site_.reports().size() >= 2; }));
  EXPECT_EQ(site_.reports()[1]["seen"], "kept=yes");
}

}  // namespace

namespace {

class GameMode : public bridgetest::HostFixture {};

TEST_F(GameMode, HandlerKeepsTheModeLastAskedFor) {
  const std::string address = Json(site_.origin() + "/").dump();
  run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " + address + " }));");
  ASSERT_TRUE(wait_for_report("open"));
  // Reused in normal mode: a later resize below the minimum must bring back
  // normal mode (decorated), not the performance mode of creation.
  run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " + address +
                  ", performanceMode: false }));");
  ASSERT_TRUE(wait_for_report("open", 2));
  auto* game = dynamic_cast<ov::webview::GtkWindowImpl*>(app_->window("game"));
  ASSERT_NE(game, nullptr);
  ASSERT_TRUE(pump_until([&] { return gtk_window_get_decorated(game->gtk_window()); }));
  game->unmaximize();
  gtk_window_set_decorated(game->gtk_window(), FALSE);
  gtk_window_resize(game->gtk_window(), 900, 500);
  ASSERT_TRUE(pump_until([&] { return gtk_window_get_decorated(game->gtk_window()); }, 10s))
      << "the handler did not re-apply the mode last asked for";
  EXPECT_EQ(game->is_fullscreen(), false);
}

}  // namespace
