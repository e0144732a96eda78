// The GTK application layer in this process, against real WebKitGTK on a
// private X server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "builtin_files.hpp"
#include "builtin_serving.hpp"
#include "../../support/x_window.hpp"
#include "webview/app.hpp"
#include "webview/gtk/gl_renderer.hpp"
#include "webview/gtk/window.hpp"

namespace {

using namespace std::chrono_literals;
using ov::webview::App;
using ov::webview::PageMessage;
using ov::webview::Window;
using ov::webview::WindowEvent;
using ov::webview::WindowEventKind;
using ov::webview::WindowOptions;

class AppTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new ovtest::InProcessDesktop("ov-app-");
  }
  static void TearDownTestSuite() { delete desktop_; }

  // `framable`: the built-in files come without their content policy, which
  // refuses frames, so that a test can look into one.
  std::unique_ptr<App> make_app(bool automation = false, bool framable = false) {
    ov::webview::AppOptions options;
    options.identifier = "com.ostrevin.test";
    options.application_name = "Ostrevin";
    options.version = "0.1.10";
    options.automation = automation;
    options.serve_builtin = [framable](std::string_view uri) {
      auto response = ov::serve_builtin(ov::builtin_files(), uri, "ostrevin://localhost");
      if (framable)
        std::erase_if(response.headers, [](const auto& header) { return header.first == "Content-Security-Policy"; });
      return response;
    };
    auto made = ov::webview::make_app(std::move(options));
    EXPECT_TRUE(made.ok) << made.error;
    return std::move(made.value);
  }

  static WindowOptions options_for(std::string label, std::string url = "index.html") {
    WindowOptions o;
    o.label = std::move(label);
    o.url = std::move(url);
    o.title = "Ostrevin";
    o.width = 800;
    o.height = 600;
    return o;
  }

  // Ends a run that takes too long, so a fault fails the test instead of hanging it.
  static void guard(App& app, std::chrono::seconds limit) {
    g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer data) {
          ADD_FAILURE() << "timed out";
          static_cast<App*>(data)->quit(99);
          return G_SOURCE_REMOVE;
        },
        &app);
  }

  static ovtest::InProcessDesktop* desktop_;
};
ovtest::InProcessDesktop* AppTest::desktop_ = nullptr;

// The launcher document comes from the built-in files under the host's own
// origin; the injected scripts run before the page's own, in every frame.
TEST_F(AppTest, BuiltInPagesRunTheInitScriptsFirstInEveryFrame) {
  auto app = make_app(false, true);
  app->add_init_script(
      "window.__ovEarly = document.readyState === 'loading' && !document.querySelector('script');"
      "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.ostrevin.postMessage("
      "JSON.stringify({title: document.title, origin: location.origin, top: window === window.top,"
      "early: window.__ovEarly, app: !!document.getElementById('app')})));");
  std::vector<std::pair<std::string, nlohmann::json>> messages;
  app->set_message_handler([&](const PageMessage& message) {
    messages.emplace_back(message.window.label(), nlohmann::json::parse(message.body));
    if (messages.size() == 1) {
      message.window.evaluate_script(
          "const f = document.createElement('iframe'); f.src = 'ostrevin://localhost/assets/none';"
          "document.body.appendChild(f);");
    }
    if (messages.size() == 3) app->quit(0);
  });
  ASSERT_TRUE(app->create_window(options_for("main")).ok);
  // An unknown path is answered with the launcher document, never an error page.
  ASSERT_TRUE(app->create_window(options_for("other", "no/such/screen?x=1#y")).ok);
  guard(*app, 60s);
  ASSERT_EQ(app->run(), 0);

  int top_frames = 0, sub_frames = 0;
  for (const auto& [label, m] : messages) {
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(m["title"], "Ostrevin");
    EXPECT_EQ(m["origin"], "ostrevin://localhost");
    EXPECT_EQ(m["early"], true);
    EXPECT_EQ(m["app"], true);
    (m["top"] == true ? top_frames : sub_frames)++;
  }
  EXPECT_EQ(top_frames, 2);
  EXPECT_EQ(sub_frames, 1);
  EXPECT_EQ(app->window("main")->committed_url(), "ostrevin://localhost/index.html");
}

// The launcher's own content policy: its document may not frame anything, not
// even another built-in page.
TEST_F(AppTest, BuiltInPagesMayNotFrameAnything) {
  auto app = make_app();
  app->add_init_script(
      "const post = (m) => window.webkit.messageHandlers.ostrevin.postMessage(JSON.stringify("
      "Object.assign(m, {top: window === window.top})));"
      "document.addEventListener('securitypolicyviolation', (e) => post({refused: e.effectiveDirective}));"
      "document.addEventListener('DOMContentLoaded', () => post({loaded: location.href}));");
  std::vector<nlohmann::json> messages;
  app->set_message_handler([&](const PageMessage& message) {
    messages.push_back(nlohmann::json::parse(message.body));
    if (messages.size() == 1) {
      message.window.evaluate_script(
          "const f = document.createElement('iframe'); f.src = 'ostrevin://localhost/assets/none';"
          "document.body.appendChild(f);");
    }
    if (messages.back().contains("refused")) app->quit(0);
  });
  ASSERT_TRUE(app->create_window(options_for("main")).ok);
  guard(*app, 60s);
  ASSERT_EQ(app->run(), 0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["top"], true);
  EXPECT_EQ(messages[1], (nlohmann::json{{"refused", "frame-src"}, {"top", true}}));
}

TEST_F(AppTest, PostedTasksRunOnTheUiThreadInOrder) {
  auto app = make_app();
  WindowOptions hidden = options_for("main", "about:blank");
  hidden.external = true;
  hidden.visible = false;
  ASSERT_TRUE(app->create_window(hidden).ok);

  constexpr int kThreads = 4, kTasks = 2000;
  const auto ui_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> off_thread{false};
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        app->post([&, t, i] {
          if (std::this_thread::get_id() != ui_thread) off_thread = true;
          seen[t].push_back(i);
          if (i == kTasks - 1 && ++done == kThreads) app->window("main")->request_close();
        });
      }
    });
  }
  guard(*app, 60s);
  EXPECT_EQ(app->run(), 0);
  for (auto& w : workers) w.join();
  EXPECT_FALSE(off_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// A hidden window counts as open: closing the other one does not end the loop.
TEST_F(AppTest, RunEndsWhenTheLastWindowIsDestroyed) {
  auto app = make_app();
  Window* main = app->create_window(options_for("main")).value;
  ASSERT_TRUE(main);
  WindowOptions game = options_for("game", "about:blank");
  game.external = true;
  Window* game_window = app->create_window(game).value;
  ASSERT_TRUE(game_window);
  const auto again = app->create_window(options_for("main"));
  EXPECT_FALSE(again.ok);
  EXPECT_FALSE(again.error.empty());

  std::vector<std::string> log;
  main->set_event_handler([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Destroyed) log.push_back("main destroyed");
  });
  game_window->set_event_handler([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) log.push_back("game close requested");
    if (e.kind == WindowEventKind::Destroyed) {
      log.push_back("game destroyed");
      app->post([&] {
        log.push_back(std::string("game lookup ") + (app->window("game") ? "found" : "gone"));
        log.push_back(std::string("main visible ") + (app->window("main")->is_visible().value() ? "yes" : "no"));
        app->window("main")->request_close();
      });
    }
  });
  app->post([&] {
    main->hide();
    game_window->request_close();
  });
  guard(*app, 60s);
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"game close requested", "game destroyed", "game lookup gone",
                                           "main visible no", "main destroyed"}));
  EXPECT_EQ(app->window("main"), nullptr);
}

TEST_F(AppTest, ResizeReportsPhysicalPixelsAndMonitor) {
  auto app = make_app();
  Window* window = app->create_window(options_for("main")).value;
  ASSERT_TRUE(window);
  std::optional<WindowEvent> resized;
  window->set_event_handler([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Resized && e.width == 700 && e.height == 540) {
      resized = e;
      app->quit(0);
    }
  });
  app->post([&] { EXPECT_TRUE(window->set_logical_size(700.4, 539.6).ok); });
  guard(*app, 30s);
  EXPECT_EQ(app->run(), 0);
  ASSERT_TRUE(resized);
  const auto monitor = window->current_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->physical_width, 1920);
  EXPECT_EQ(monitor->physical_height, 1080);
  EXPECT_EQ(monitor->scale_factor, 1.0);
  EXPECT_FALSE(window->set_icon_png(std::span<const std::uint8_t>()).ok);
  EXPECT_TRUE(window->set_icon_png(ov::launcher_icon_png()).ok);
}

// Automation builds mark every web view, also those of windows created later,
// so that a WebDriver session can switch to them.
TEST_F(AppTest, AutomationMarksEveryWebView) {
  for (bool automation : {false, true}) {
    auto app = make_app(automation);
    auto* first = dynamic_cast<ov::webview::GtkWindowImpl*>(app->create_window(options_for("main")).value);
    ASSERT_TRUE(first);
    WindowOptions later = options_for("game", "about:blank");
    later.external = true;
    auto* second = dynamic_cast<ov::webview::GtkWindowImpl*>(app->create_window(later).value);
    ASSERT_TRUE(second);
    for (auto* w : {first, second}) {
      EXPECT_EQ(webkit_web_view_is_controlled_by_automation(w->web_view()), automation) << w->label();
      WebKitWebContext* context = webkit_web_view_get_context(w->web_view());
      EXPECT_EQ(webkit_web_context_is_automation_allowed(context), automation);
      EXPECT_FALSE(webkit_web_context_is_ephemeral(context));
    }
    first->request_close();
    second->request_close();
    guard(*app, 30s);
    EXPECT_EQ(app->run(), 0);
  }
}

// The launcher page paints on the CPU, which spares its web process the GL
// stack; web pages keep GL and WebGL on a real GPU, paint on the CPU where the
// only GL is a software renderer, and follow the variables where one is set.
// The engine line says which path and why.
TEST_F(AppTest, BuiltInPagesPaintOnTheCpuAndWebPagesFollowTheRenderer) {
  const std::string renderer = ov::webview::gl_renderer_name().value_or("");
  std::printf("GL renderer: %s\n", renderer.c_str());
  const bool software = ov::webview::software_renderer(renderer);
  struct Case {
    const char* name;
    const char* variable;
    WebKitHardwareAccelerationPolicy web;
    std::string reason;
  } cases[] = {
      {"by the renderer", nullptr,
       software ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
       renderer.empty() ? "GL renderer unknown" : software ? "software GL: " + renderer : renderer},
      {"CPU painting asked for", ov::webview::kSoftwarePaintingVariable, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
       "OSTREVIN_SOFTWARE_PAINTING=1"},
      {"GPU painting asked for", ov::webview::kGpuPaintingVariable, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
       "OSTREVIN_GPU_PAINTING=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) setenv(c.variable, "1", 1);
    auto app = make_app();
    if (c.variable) unsetenv(c.variable);
    auto* launcher = dynamic_cast<ov::webview::GtkWindowImpl*>(app->create_window(options_for("main")).value);
    WindowOptions web = options_for("game", "about:blank");
    web.external = true;
    web.rules.source = ov::webview::PageSource::Web;
    auto* game = dynamic_cast<ov::webview::GtkWindowImpl*>(app->create_window(web).value);
    ASSERT_TRUE(launcher && game);
    WebKitSettings* builtin = webkit_web_view_get_settings(launcher->web_view());
    WebKitSettings* remote = webkit_web_view_get_settings(game->web_view());
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(builtin), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_FALSE(webkit_settings_get_enable_webgl(builtin));
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(remote), c.web);
    EXPECT_TRUE(webkit_settings_get_enable_webgl(remote));
    const auto info = app->engine_info();
    EXPECT_EQ(info.gpu, c.web == WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    EXPECT_EQ(info.painting_reason, c.reason);
    launcher->request_close();
    game->request_close();
    guard(*app, 30s);
    EXPECT_EQ(app->run(), 0);
  }
}

}  // namespace
