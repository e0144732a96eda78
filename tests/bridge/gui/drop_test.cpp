// Dropping a link onto either window never replaces its page: a real drag
// from another window of this process, driven by the X server's test input.
#include "harness.hpp"

#include <cstdlib>
#include <future>

#include "webview/gtk/window.hpp"

namespace {

using bridgetest::HostFixture;
using bridgetest::Json;
using namespace std::chrono_literals;

const char* kDropPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>game</title>
<style>html, body { margin: 0; width: 100%; height: 100%; }</style><script>
addEventListener('drop', (e) => {
  const text = e.dataTransfer.getData('text/uri-list') || e.dataTransfer.getData('text/plain');
  fetch('/report', { method: 'POST', body: JSON.stringify({ dropped: text }) });
});
</script></head><body>game</body></html>)HTML";

class Drop : public HostFixture {
 protected:
  void SetUp() override {
    site_.page("/drop.html", kDropPage);
    HostFixture::SetUp();
  }

  // A small window at the screen's lower right offering `uri` for dragging.
  void make_source(const std::string& uri) {
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(source_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(source_), 120, 120);
    gtk_window_move(GTK_WINDOW(source_), 1700, 900);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source_), box);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    gtk_drag_source_add_text_targets(box);
    uri_ = uri;
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), this);
    gtk_widget_show_all(source_);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source_); }));
  }
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    const std::string& uri = static_cast<Drop*>(self)->uri_;
    const char* uris[] = {uri.c_str(), nullptr};
    if (!gtk_selection_data_set_uris(data, const_cast<char**>(uris))) gtk_selection_data_set_text(data, uri.c_str(), -1);
  }
  static void on_drag_end(GtkWidget*, GdkDragContext*, gpointer self) { static_cast<Drop*>(self)->drags_ended_++; }

  void TearDown() override {
    if (source_) gtk_widget_destroy(source_);
    HostFixture::TearDown();
  }

  // Drags from the source to (x, y) on the screen with the X server's test
  // input, while this process's loop answers the drag protocol.
  bool drag_to(int x, int y) {
    const int before = drags_ended_;
    // Small steps with pauses: the drag protocol is a conversation between the
    // two windows, and every step needs an answer before the next.
    std::string command = "xdotool mousemove 1760 960 sleep 0.2 mousedown 1 sleep 0.2";
    for (int step = 1; step <= 10; ++step) {
      const int px = 1760 + (x - 1760) * step / 10, py = 960 + (y - 960) * step / 10;
      command += " mousemove " + std::to_string(px) + " " + std::to_string(py) + " sleep 0.1";
    }
    command += " mousemove " + std::to_string(x + 3) + " " + std::to_string(y + 3) + " sleep 0.5 mouseup 1";
    auto done = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    const bool ended = pump_until([&] {
      return done.wait_for(0s) == std::future_status::ready && drags_ended_ > before;
    });
    return ended && done.get() == 0;
  }

  GtkWidget* source_ = nullptr;
  std::string uri_;
  int drags_ended_ = 0;
};

TEST_F(Drop, LauncherIgnoresDrops) {
  std::filesystem::remove(opened_file());
  make_source(site_.origin() + "/dropped");
  auto* main = dynamic_cast<ov::webview::GtkWindowImpl*>(app_->window("main"));
  gtk_window_move(main->gtk_window(), 0, 0);
  const std::string before = main->committed_url();
  const int builtin_before = builtin_requests_;
  ASSERT_TRUE(drag_to(500, 300)) << "no drag took place";
  pump_for(1s);
  EXPECT_EQ(main->committed_url(), before);
  EXPECT_FALSE(site_.was_requested("/dropped"));
  EXPECT_EQ(opened_urls().find("dropped"), std::string::npos);
  EXPECT_EQ(builtin_requests_, builtin_before) << "the launcher page was loaded again";
}

TEST_F(Drop, GamePageGetsTheDropAsADomEventOnly) {
  run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " +
                  Json(site_.origin() + "/drop.html").dump() + ", performanceMode: false }));");
  ASSERT_TRUE(pump_until([&] {
    auto* game = app_->window("game");
    return game && game->committed_url() == site_.origin() + "/drop.html";
  }));
  auto* game = dynamic_cast<ov::webview::GtkWindowImpl*>(app_->window("game"));
  // Without a window manager the window stays where GTK put it.
  gtk_window_move(game->gtk_window(), 0, 0);
  gtk_window_resize(game->gtk_window(), 1200, 800);
  ASSERT_TRUE(pump_until([&] {
    int x = -1, y = -1, width = 0, height = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(game->gtk_window())), &x, &y);
    gtk_window_get_size(game->gtk_window(), &width, &height);
    return x == 0 && y == 0 && width == 1200 && height == 800;
  })) << "the game window did not take its place";
  make_source(site_.origin() + "/dropped");
  // On a loaded machine the engine may not have answered the drag before the
  // button goes up, and the drop is lost: a user would try again, so does this.
  for (int attempt = 0; attempt < 4 && site_.reports().empty(); ++attempt) {
    ASSERT_TRUE(drag_to(500, 300)) << "no drag took place";
    pump_until([&] { return !site_.reports().empty(); }, 3s);
    ASSERT_EQ(game->committed_url(), site_.origin() + "/drop.html");
  }
  ASSERT_FALSE(site_.reports().empty()) << "the page saw no drop";
  EXPECT_NE(site_.reports()[0]["dropped"].get<std::string>().find("/dropped"), std::string::npos);
  pump_for(1s);
  EXPECT_EQ(game->committed_url(), site_.origin() + "/drop.html");
  EXPECT_FALSE(site_.was_requested("/dropped"));
}

}  // namespace
