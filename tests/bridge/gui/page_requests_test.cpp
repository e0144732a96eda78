// What a game page asks of the engine is answered by the program, not left to
// the engine's defaults: script dialogs name the page's origin and nothing
// the page chose, and requests for the player's devices are refused.
#include "harness.hpp"

#include "webview/gtk/window.hpp"

#include <functional>

namespace {

using bridgetest::HostFixture;
using bridgetest::Json;
using namespace std::chrono_literals;

constexpr const char* kBuiltinOrigin = "ostrevin://localhost";

class PageRequests : public HostFixture {
 protected:
  void open(const std::string& address) {
    run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " + Json(address).dump() + " }));");
  }
  std::optional<Json> report_of(const std::string& what) {
    for (const auto& r : site_.reports())
      if (r.value("what", "") == what) return r;
    return std::nullopt;
  }
  // The dialogs on screen now (toplevels that are message dialogs).
  static std::vector<GtkMessageDialog*> dialogs() {
    std::vector<GtkMessageDialog*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found.push_back(GTK_MESSAGE_DIALOG(l->data));
    g_list_free(all);
    return found;
  }
  static std::string property(GtkMessageDialog* dialog, const char* name) {
    gchar* text = nullptr;
    g_object_get(dialog, name, &text, nullptr);
    std::string value = text ? text : "";
    g_free(text);
    return value;
  }
};

// The page's path and query never show; the message is the page's, cut short
// when it is very long. The game page may embed other sites and the engine
// does not say which frame asks: its dialogs are headed so that they cannot
// pass for the service's, and its prompt is answered as cancelled without a
// dialog. The launcher's own pages (no frames) are named as they are, and
// their prompt takes what is typed.
TEST_F(PageRequests, ScriptDialogsNameTheOriginAndAnswerThePage) {
  site_.page("/game/dialogs", R"(<!doctype html><meta charset="utf-8"><title>dialogs</title><script>
addEventListener('load', () => setTimeout(async () => {
  const answers = {};
  answers.confirm = confirm('Your session expired. ' + 'Type your password on the next screen. '.repeat(100));
  answers.prompt = prompt('Password?', 'default');
  alert('done');
  await fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'dialogs', answers }) });
}, 100));
</script>)");
  open(site_.origin() + "/game/dialogs?token=secret");

  struct Step {
    std::function<std::string()> heading;
    const char* starts;  // the beginning of the message shown
    const char* typed;   // for a prompt
  } steps[] = {
      {[&] { return site_.origin() + ", or a site shown inside it, says"; }, "Your session expired.", nullptr},
      {[&] { return site_.origin() + ", or a site shown inside it, says"; }, "done", nullptr},
      {[&] { return std::string(kBuiltinOrigin) + " says"; }, "Name?", "typed name"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.starts);
    // The last one comes from the launcher, once the game page is done.
    if (step.typed) {
      ASSERT_TRUE(pump_until([&] { return report_of("dialogs").has_value(); }));
      run_in_launcher("report('launcher prompt', prompt('Name?', 'default name'));");
    }
    ASSERT_TRUE(pump_until([&] { return dialogs().size() == 1; })) << "no dialog of ours";
    GtkMessageDialog* dialog = dialogs().front();
    EXPECT_EQ(property(dialog, "text"), step.heading());
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), step.heading());
    const std::string message = property(dialog, "secondary-text");
    EXPECT_TRUE(message.starts_with(step.starts)) << message;
    EXPECT_LE(g_utf8_strlen(message.c_str(), -1), 1001);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
              dynamic_cast<ov::webview::GtkWindowImpl*>(app_->window(step.typed ? "main" : "game"))->gtk_window());
    if (step.typed) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
      GtkWidget* entry = nullptr;
      for (GList* l = children; l; l = l->next)
        if (GTK_IS_ENTRY(l->data)) entry = GTK_WIDGET(l->data);
      g_list_free(children);
      ASSERT_NE(entry, nullptr);
      EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "default name");
      gtk_entry_set_text(GTK_ENTRY(entry), step.typed);
    }
    for (const auto* d : dialogs())
      EXPECT_EQ(property(const_cast<GtkMessageDialog*>(d), "text").find("secret"), std::string::npos);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_TRUE(pump_until([&] { return dialogs().empty(); }));
  }
  ASSERT_TRUE(pump_until([&] { return report_of("dialogs").has_value(); }));
  EXPECT_EQ((*report_of("dialogs"))["answers"], Json({{"confirm", true}, {"prompt", nullptr}}));
  ASSERT_TRUE(wait_for_report("launcher prompt"));
  EXPECT_EQ(reports("launcher prompt").front(), "typed name");
}

TEST_F(PageRequests, ClosingTheGameWindowAnswersAnOpenDialog) {
  site_.page("/game/stuck", R"(<!doctype html><title>stuck</title><script>
addEventListener('load', () => setTimeout(() => confirm('still there?'), 100));
</script>)");
  open(site_.origin() + "/game/stuck");
  ASSERT_TRUE(pump_until([&] { return dialogs().size() == 1; }));
  app_->window("game")->request_close();
  EXPECT_TRUE(pump_until([&] { return app_->window("game") == nullptr; })) << "the game window stayed";
  EXPECT_TRUE(pump_until([&] { return dialogs().empty(); })) << "the dialog stayed";
}

// Every device the page might ask for is refused without asking the player.
TEST_F(PageRequests, DeviceRequestsAreRefusedWithoutAsking) {
  site_.page("/game/devices", R"(<!doctype html><title>devices</title><script>
const outcome = (p) => p.then(() => 'granted', (e) => 'refused: ' + e.name);
addEventListener('load', async () => {
  const answers = {};
  answers.location = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve('granted'), (e) => resolve('refused: ' + e.code), { timeout: 5000 }));
  answers.notifications = await Notification.requestPermission();
  answers.query = navigator.permissions
      ? await Promise.all(['geolocation', 'notifications', 'camera'].map(
            (name) => navigator.permissions.query({ name }).then((s) => s.state, (e) => 'error: ' + e.name)))
      : 'no permissions api';
  answers.media = navigator.mediaDevices ? await outcome(navigator.mediaDevices.getUserMedia({ video: true, audio: true }))
                                         : 'no media devices';
  await fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'devices', answers }) });
});
</script>)");
  open(site_.origin() + "/game/devices");
  ASSERT_TRUE(pump_until([&] { return report_of("devices").has_value(); }, 30s));
  const Json answers = (*report_of("devices"))["answers"];
  EXPECT_EQ(answers["location"], "refused: 1") << answers;  // PERMISSION_DENIED
  EXPECT_EQ(answers["notifications"], "denied") << answers;
  EXPECT_NE(answers["media"], "granted") << answers;
  // Asked beforehand, the page hears "denied" where the engine asks the
  // program (location); notifications and camera it answers from its own
  // records ("prompt"), and their requests are refused all the same.
  if (answers["query"].is_array()) EXPECT_EQ(answers["query"][0], "denied") << answers;
  EXPECT_TRUE(dialogs().empty());
}

}  // namespace
