// The engine layer's per-window rules and its error page.
#include "webview/page_rules.hpp"
#include "webview/error_page.hpp"

#include <gtest/gtest.h>

using namespace ov::webview;

namespace {

constexpr const char* kBuiltin = "ostrevin://localhost";

PageRules launcher() { return {}; }
PageRules game(std::string http_origin = "") { return {PageSource::Web, std::move(http_origin), false}; }

}  // namespace

TEST(PageRules, Navigations) {
  struct Case {
    PageRules rules;
    const char* uri;
    Verdict verdict;
  } cases[] = {
      {launcher(), "ostrevin://localhost/index.html", Verdict::Allow},
      {launcher(), "ostrevin://localhost", Verdict::Allow},
      {launcher(), "about:blank", Verdict::Allow},
      {launcher(), "https://svc.example/help", Verdict::HandOver},
      {launcher(), "HTTP://svc.example/", Verdict::HandOver},
      {launcher(), "ostrevin://localhost.evil.example/", Verdict::Refuse},
      {launcher(), "ostrevin://localhost:1/", Verdict::Refuse},
      {launcher(), "file:///etc/passwd", Verdict::Refuse},
      {launcher(), "data:text/html,x", Verdict::Refuse},
      {launcher(), "mailto:a@b.example", Verdict::Refuse},
      {game(), "https://svc.example/play", Verdict::Allow},
      {game(), "about:blank", Verdict::Allow},
      {game(), "data:text/html,frame", Verdict::Allow},  // frames; the main frame's document is checked later
      {game(), "blob:https://svc.example/1", Verdict::Allow},
      {game(), "ostrevin://localhost/", Verdict::Refuse},
      {game(), "Ostrevin://localhost/", Verdict::Refuse},
      {game(), "file:///home/u/.ssh/id_ed25519", Verdict::Refuse},
      {game(), "http://svc.example/", Verdict::Refuse},
      {game(), "ftp://svc.example/", Verdict::Refuse},
      {game(), "", Verdict::Refuse},
      {game("http://127.0.0.1:8080"), "http://127.0.0.1:8080/game", Verdict::Allow},
      {game("http://127.0.0.1:8080"), "http://127.0.0.1:8080.evil.example/", Verdict::Refuse},
      {game("http://127.0.0.1:8080"), "http://127.0.0.1:8081/", Verdict::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_verdict(c.rules, c.uri, kBuiltin), c.verdict)
        << c.uri << (c.rules.source == PageSource::Web ? " (web)" : " (built-in)");
}

TEST(PageRules, MainDocuments) {
  struct Case {
    PageRules rules;
    const char* uri;
    bool allowed;
  } cases[] = {
      {launcher(), "ostrevin://localhost/index.html", true},
      {launcher(), "about:blank", true},
      {launcher(), "https://svc.example/", false},
      {game(), "https://svc.example/", true},
      {game(), "about:blank", true},
      {game(), "data:text/html,<h1>x", false},
      {game(), "blob:https://svc.example/1", false},
      {game(), "ostrevin://localhost/", false},
      {game(), "file:///tmp/x.html", false},
      {game(), "http://svc.example/", false},
      {game("http://[::1]:9"), "http://[::1]:9/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(main_document_allowed(c.rules, c.uri, kBuiltin), c.allowed) << c.uri;
}

TEST(PageRules, NewWindowsGoToTheBrowserOrNowhere) {
  EXPECT_EQ(new_window_verdict("https://svc.example/help"), Verdict::HandOver);
  EXPECT_EQ(new_window_verdict("http://svc.example/"), Verdict::HandOver);
  for (const char* uri : {"ostrevin://localhost/", "about:blank", "data:text/html,x", "file:///", "javascript:1", ""})
    EXPECT_EQ(new_window_verdict(uri), Verdict::Refuse) << uri;
}

TEST(PageRules, LogLinesNameOnlySchemeAndHost) {
  struct Case {
    const char* uri;
    const char* logged;
  } cases[] = {
      {"https://svc.example/api/auth/desktop-bridge?token=secret", "https://svc.example"},
      {"https://user:secret@svc.example:8443/x", "https://svc.example:8443"},
      {"ostrevin://localhost/#token=secret", "ostrevin://localhost"},
      {"data:text/html,secret", "data:"},
      {"file:///home/u/secret", "file://"},
      {"not an address", "(not an address)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggable_address(c.uri), c.logged) << c.uri;
    EXPECT_EQ(loggable_address(c.uri).find("secret"), std::string::npos);
  }
}

TEST(CrashReloads, AtMostThreeInAnyMinute) {
  using namespace std::chrono_literals;
  CrashReloads reloads;
  const auto t0 = CrashReloads::Clock::time_point{} + 1h;
  EXPECT_TRUE(reloads.allow(t0));
  EXPECT_TRUE(reloads.allow(t0 + 1s));
  EXPECT_TRUE(reloads.allow(t0 + 2s));
  EXPECT_FALSE(reloads.allow(t0 + 3s));   // a page that crashes at once every time
  EXPECT_FALSE(reloads.allow(t0 + 59s));
  EXPECT_TRUE(reloads.allow(t0 + 60s));   // the first one has left the minute
  EXPECT_FALSE(reloads.allow(t0 + 60s));
  // Days later the window still comes back from an occasional crash.
  for (int day = 1; day <= 3; ++day) EXPECT_TRUE(reloads.allow(t0 + day * 24h)) << day;
}

TEST(ErrorPage, ShowsTheAddressAsTextOnly) {
  const std::string page = error_page("https://x.example/?a=<script>alert('1')</script>&b=\"\x01");
  EXPECT_NE(page.find("https://x.example/?a=&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;b=&quot;&#x01;"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
}
