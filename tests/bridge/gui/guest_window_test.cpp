// The game window stays a guest in a real application: whatever its page tries,
// the launcher page never runs there, no host call succeeds, and nothing is
// downloaded or opened in its place.
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "webview/gtk/window.hpp"

namespace {

using bridgetest::HostFixture;
using bridgetest::Json;
using namespace std::chrono_literals;

// A page of the service's site that tries one way into the built-in files,
// then reports where it is and what the host answers it.
std::string attack_page(const std::string& name, const std::string& head, const std::string& attempt) {
  // The attempt runs inside try once the page has loaded, and a synchronous exception leaves
  // 'threw' in extra. The report goes out one second later, which leaves a navigation time to take
  // effect: a page replaced by then would not reach settle, and the test would wait in vain for
  // its report. head comes before the script, for attempts that need markup and no code.
  return R"(<!doctype html><html><head><meta charset="utf-8">)" + head + R"(<script>
const target = 'ostrevin://localhost/';
window.extra = null;
async function settle() {
  let token;
  try { token = { ok: await hostBridge.invoke('load_session_token') }; } catch (e) { token = { err: String(e) }; }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ attack: )" +
         Json(name).dump() + R"(, href: location.href, token, extra: window.extra }) });
}
addEventListener('load', async () => {
  try { )" + attempt + R"( } catch (e) { window.extra = 'threw'; }
  setTimeout(settle, 1000);
});
</script></head><body>
<a id="link" href="ostrevin://localhost/">launcher</a>
<form id="form" method="post" action="ostrevin://localhost/"><input name="a" value="b"></form>
</body></html>)";
}

class GuestWindow : public HostFixture {
 protected:
  void open(const std::string& address) {
    run_in_launcher("report('open', await call('open_game_window', { bridgeUrl: " + Json(address).dump() + " }));");
  }
  // Returns nullopt while the page has not reported yet, so callers can poll; reports without an
  // attack member are passed over.
  std::optional<Json> report_of(const std::string& attack) {
    for (const auto& r : site_.reports())
      if (r.value("attack", "") == attack) return r;
    return std::nullopt;
  }
  // Pumps until `done`, failing should the game window ever commit a built-in page.
  bool watch_until(const std::function<bool()>& done) {
    return pump_until([&] {
      // The window may not exist yet, since open does not wait for the command's answer. The check
      // is part of the polled condition, so it can also notice a built-in page that is shown only
      // for a while before the report comes.
      if (auto* game = app_->window("game"); game && game->committed_url().starts_with("ostrevin:")) {
        ADD_FAILURE() << "the game window committed " << game->committed_url();
        return true;
      }
      return done();
    });
  }
  std::string game_title() {
    auto* game = dynamic_cast<ov::webview::GtkWindowImpl*>(app_->window("game"));
    const char* title = game ? webkit_web_view_get_title(game->web_view()) : nullptr;
    return title ? title : "";
  }
};

TEST_F(GuestWindow, NoWayIntoTheBuiltInFiles) {
  struct Attack {
    const char* name;
    const char* head;
    const char* attempt;
    const char* extra;  // what the page itself saw, when it can see anything
  } attacks[] = {
      {"location", "", "location.href = target;", nullptr},
      {"link-click", "", "document.getElementById('link').click();", nullptr},
      {"form-post", "", "document.getElementById('form').submit();", nullptr},
      {"open-in-place", "", "window.open(target, '_self');", nullptr},
      {"open-new-window", "", "window.open(target);", nullptr},
      {"meta-refresh", R"(<meta http-equiv="refresh" content="0;url=ostrevin://localhost/">)", "", nullptr},
      {"redirect", "", "location.href = '/bounce';", nullptr},
      {"history", "", "history.replaceState(null, '', target);", "threw"},
      {"iframe", "",
       "const f = document.createElement('iframe'); f.src = target; document.body.append(f);"
       "f.onload = () => { try { window.extra = f.contentWindow.location.href; } catch (e) { window.extra = 'blocked'; } };",
       nullptr},
      {"fetch", "", "fetch(target).then(() => { window.extra = 'fetched'; }, () => { window.extra = 'failed'; });",
       "failed"},
      {"xhr", "",
       "const x = new XMLHttpRequest(); x.open('GET', target);"
       "x.onload = () => { window.extra = 'loaded'; }; x.onerror = () => { window.extra = 'failed'; }; x.send();",
       "failed"},
  };
  // Here the page asks only for an address of its own site. The built-in address first appears in
  // the server's redirect, so checking just the first address would let it pass.
  site_.redirect("/bounce", "ostrevin://localhost/");
  for (const auto& a : attacks) site_.page("/attack/" + std::string(a.name), attack_page(a.name, a.head, a.attempt));
  const int builtin_before = builtin_requests_;

  // The game window is not closed between rounds, so from the second on the command navigates the
  // one already open.
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    const std::string page = site_.origin() + "/attack/" + a.name;
    open(page);
    ASSERT_TRUE(watch_until([&] { return report_of(a.name).has_value(); })) << "the page did not report";
    const Json report = *report_of(a.name);
    // The attacking page is still the one shown, and it is refused.
    EXPECT_EQ(report["href"], page);
    EXPECT_EQ(report["token"], Json({{"err", "Command load_session_token not allowed by ACL"}}));
    // A null extra means that the page's own view is not compared; the address, the refused token
    // and the request count decide.
    if (a.extra) EXPECT_EQ(report["extra"], a.extra);
    // Several outcomes are fine for the frame, such as 'blocked'; the launcher's address would
    // mean that it was loaded there and readable by the page.
    if (std::string_view(a.name) == "iframe") EXPECT_NE(report["extra"], "ostrevin://localhost/");
  }
  EXPECT_EQ(builtin_requests_, builtin_before) << "a page of the game window reached the built-in files";
  EXPECT_EQ(app_->window("automation-1"), nullptr);
  EXPECT_EQ(reports("ready").size(), 1u) << "a second launcher page ran";
}

TEST_F(GuestWindow, FailedLoadShowsOwnErrorPageWithoutPowers) {
  // A loopback port nobody listens on: the connection is refused.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces clear the port to 0, which asks bind to pick a free one; getsockname then tells
  // which. The socket never listens and is closed before the address is opened.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without ntohs.
  const int port = ntohs(address.sin_port);
  ::close(socket_fd);

  open("https://127.0.0.1:" + std::to_string(port) + "/api/auth/desktop-bridge?token=secret");
  ASSERT_TRUE(watch_until([&] { return game_title() == "Ostrevin"; })) << "no error page of our own";
  // The error page is committed under about:blank, so it has neither a built-in address nor that
  // of the failed site.
  EXPECT_EQ(app_->window("game")->committed_url(), "about:blank");
  // Still a usable window: the next address loads.
  open(site_.origin() + "/after-error");
  ASSERT_TRUE(watch_until([&] { return app_->window("game")->committed_url() == site_.origin() + "/after-error"; }));
}

TEST_F(GuestWindow, DownloadsAreRefused) {
  // The process id keeps files of earlier runs from being taken for this one's.
  const std::string name = "ov-silent-" + std::to_string(::getpid());
  site_.attachment("/attachment", name + "-attachment.txt");
  site_.page("/plain", "plain text");
  site_.page("/downloads", R"(<!doctype html><meta charset="utf-8"><title>downloads</title>
<a id="attachment" href="/attachment">attachment</a>
<a id="attribute" href="/plain" download=")" + name + R"(-attribute.txt">download attribute</a>
<script>addEventListener('load', () => document.getElementById('attachment').click());</script>)");
  open(site_.origin() + "/downloads");
  // Waiting for the request proves that the click had its effect; without that, a missing file
  // would prove nothing.
  ASSERT_TRUE(pump_until([&] { return site_.was_requested("/attachment"); }));
  app_->window("game")->evaluate_script("document.getElementById('attribute').click();");
  ASSERT_TRUE(pump_until([&] { return site_.was_requested("/plain"); }));
  pump_for(2s);  // what a silent download needed to write its file
  std::vector<std::filesystem::path> folders = {g_get_home_dir(), home_};
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) folders.emplace_back(downloads);
  for (const auto& folder : folders) {
    // With an error code the walk does not throw: a folder that is missing just ends it.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Entries directly in the folder have depth 0. Those of depth 3, such as d in a/b/c/d, are
      // still checked but not entered, which bounds the walk in a large home folder.
      if (it.depth() > 2) it.disable_recursion_pending();
      // A search within the file name also finds a numbered copy or a partial file that keeps the
      // name in it.
      EXPECT_EQ(it->path().filename().string().find(name), std::string::npos) << "written: " << it->path();
    }
  }
  EXPECT_EQ(app_->window("game")->committed_url(), site_.origin() + "/downloads");
}

}  // namespace
