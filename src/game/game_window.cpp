#include "game/game_window.hpp"

#include <future>

#include "bridge/args.hpp"

namespace ov::game {

namespace {

// The display mode the game window was last asked for; its event handler
// keeps the window in this one.
struct ModeHolder {
  Mode mode;
};

}  // namespace

struct GameWindow::Shared {
  webview::App& app;
  bridge::Bridge& bridge;
  std::string service_origin;
  std::span<const std::uint8_t> icon;
  std::shared_ptr<ModeHolder> mode;  // the open game window's (UI thread only)
};

namespace {

// Runs `work` on the UI thread after everything posted before it and waits
// for its answer. When the loop ends before it ran, the call fails.
bridge::Json on_ui_thread(bridge::Bridge& bridge, std::function<bridge::Json()> work) {
  auto promise = std::make_shared<std::promise<bridge::Json>>();
  auto future = promise->get_future();
  bridge.post([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  promise.reset();  // the posted task holds the only reference now
  try {
    return future.get();
  } catch (const std::future_error&) {
    throw bridge::CommandError("the application is shutting down");
  }
}

void on_window_event(const std::weak_ptr<GameWindow::Shared>& weak, const ModeHolder& holder,
                     const webview::WindowEvent& event) {
  auto shared = weak.lock();
  if (!shared) return;
  webview::App& app = shared->app;
  switch (event.kind) {
    case webview::WindowEventKind::Resized:
    case webview::WindowEventKind::ScaleFactorChanged: {
      webview::Window* game = app.window(kGameLabel);
      if (!game) return;
      if (game->is_minimized().value_or(false)) return;
      const Mode mode = holder.mode;
      const bool reapply =
          event.kind == webview::WindowEventKind::ScaleFactorChanged ||
          resize_calls_for_mode(mode, event.width, event.height, game->is_fullscreen(), game->is_maximized());
      if (reapply) GameWindow::apply_mode(*game, mode);
      game->evaluate_script(std::string(kResizeScript));
      return;
    }
    case webview::WindowEventKind::Destroyed: {
      shared->bridge.forget_window(kGameLabel);
      shared->mode.reset();
      webview::Window* launcher = app.window(kLauncherLabel);
      if (!launcher) return;
      launcher->show();
      launcher->unminimize();
      launcher->focus();
      shared->bridge.emit(kGameClosedEvent, nullptr);
      return;
    }
    default:
      return;  // a close request in particular is never prevented
  }
}

}  // namespace

GameWindow::GameWindow(webview::App& app, bridge::Bridge& bridge, std::string service_origin,
                       std::span<const std::uint8_t> icon)
    : shared_(std::make_shared<Shared>(Shared{app, bridge, std::move(service_origin), icon, nullptr})) {}

GameWindow::~GameWindow() = default;

void GameWindow::apply_mode(webview::Window& window, Mode mode) {
  for (ModeOp op : mode_operations(mode)) {
    switch (op) {
      case ModeOp::DecorationsOff: window.set_decorations(false); break;
      case ModeOp::DecorationsOn: window.set_decorations(true); break;
      case ModeOp::FullscreenOn: window.set_fullscreen(true); break;
      case ModeOp::FullscreenOff: window.set_fullscreen(false); break;
      case ModeOp::Maximize: window.maximize(); break;
      case ModeOp::Unmaximize: window.unmaximize(); break;
      case ModeOp::Focus: window.focus(); break;
    }
  }
}

bridge::Json GameWindow::open(const bridge::Json& json) {
  bridge::Args args("open_game_window", json);
  const std::string bridge_url = args.string("bridgeUrl");
  const Mode mode = args.optional_bool("performanceMode").value_or(true) ? Mode::Performance : Mode::Normal;

  std::weak_ptr<Shared> weak = shared_;
  return on_ui_thread(shared_->bridge, [weak, bridge_url, mode]() -> bridge::Json {
    auto shared = weak.lock();
    if (!shared) throw bridge::CommandError("the application is shutting down");
    webview::App& app = shared->app;

    const std::string address = game_window_address(bridge_url, shared->service_origin);
    if (webview::Window* game = app.window(kGameLabel)) {
      // Reuse: the engine navigates, not a script in whatever page the window
      // shows, which could watch or stop the navigation carrying the token.
      apply_mode(*game, mode);
      if (shared->mode) shared->mode->mode = mode;
      game->load_url(address);
    } else {
      webview::WindowOptions options;
      options.label = std::string(kGameLabel);
      options.url = address;
      options.external = true;
      options.rules.source = webview::PageSource::Web;
      options.rules.plain_http_origin = loopback_http_origin(shared->service_origin);
      options.rules.host_calls = false;
      // Without the engine's sandbox a fault reached from a page runs as the
      // player: the window then shows the service's own pages only, which the
      // player trusts as much as this program, and no other site.
      if (!app.engine_info().sandboxed) options.rules.confined_origin = shared->service_origin;
      options.title = std::string(kGameTitle);
      options.resizable = options.minimizable = options.maximizable = options.closable = true;
      options.visible = true;
      options.focus = true;
      options.fullscreen = mode == Mode::Performance;
      options.decorations = mode == Mode::Normal;
      options.maximized = mode == Mode::Normal;

      // The web-view layer's failure becomes the page's rejection, as it is.
      const auto made = app.create_window(options);
      if (!made.ok) throw bridge::CommandError(made.error);
      webview::Window* created = made.value;
      // The engine layer decodes the icon; one it cannot use leaves the
      // window with the system's own, as for the launcher.
      if (!shared->icon.empty()) created->set_icon_png(shared->icon);
      apply_mode(*created, mode);
      if (webview::Window* game = app.window(kGameLabel)) {
        auto holder = std::make_shared<ModeHolder>(ModeHolder{mode});
        shared->mode = holder;
        game->set_event_handler([weak, holder](const webview::WindowEvent& event) {
          on_window_event(weak, *holder, event);
        });
      }
    }
    if (webview::Window* launcher = app.window(kLauncherLabel)) launcher->hide();
    return nullptr;
  });
}

bridge::Json GameWindow::close() {
  std::weak_ptr<Shared> weak = shared_;
  return on_ui_thread(shared_->bridge, [weak]() -> bridge::Json {
    auto shared = weak.lock();
    if (!shared) throw bridge::CommandError("the application is shutting down");
    webview::Window* game = shared->app.window(kGameLabel);
    if (!game) return nullptr;
    if (auto closed = game->request_close(); !closed.ok) throw bridge::CommandError(closed.error);
    return nullptr;
  });
}

}  // namespace ov::game
