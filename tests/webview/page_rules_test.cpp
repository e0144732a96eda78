// The engine layer's per-window rules and its error page.
#include "webview/page_rules.hpp"
#include "webview/error_page.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include <map>
#include <string>

#include <array>

#include "webview/engine_info.hpp"

using namespace ov::webview;

namespace {

constexpr const char* kBuiltin = "ostrevin://localhost";

PageRules launcher() { return {}; }
constexpr NavigationCause kLinkClicked{false, true, true};
PageRules game(std::string http_origin = "") { return {PageSource::Web, std::move(http_origin), false}; }
// A game window while web pages run without the engine's sandbox.
PageRules confined(std::string origin) {
  PageRules rules = game(origin.starts_with("http:") ? origin : "");
  rules.confined_origin = std::move(origin);
  return rules;
}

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
      {confined("https://svc.example"), "https://svc.example/play", Verdict::Allow},
      {confined("https://svc.example"), "https://SVC.example", Verdict::Allow},
      {confined("https://svc.example"), "https://cdn.example/player.html", Verdict::Refuse},
      {confined("https://svc.example"), "https://svc.example.evil.example/", Verdict::Refuse},
      {confined("https://svc.example"), "https://svc.example@evil.example/", Verdict::Refuse},
      {confined("https://svc.example"), "http://svc.example/", Verdict::Refuse},
      {confined("https://svc.example"), "about:blank", Verdict::Allow},
      {confined("https://svc.example"), "ostrevin://localhost/", Verdict::Refuse},
      {confined("http://127.0.0.1:8080"), "http://127.0.0.1:8080/game", Verdict::Allow},
      {confined("http://127.0.0.1:8080"), "https://svc.example/", Verdict::Refuse},
  };
  // Each as if the user had followed a link (the cause is tested below).
  for (const auto& c : cases)
    EXPECT_EQ(navigation_verdict(c.rules, c.uri, kBuiltin, kLinkClicked), c.verdict)
        << c.uri << (c.rules.source == PageSource::Web ? " (web)" : " (built-in)");
}

// The launcher hands an address to the default browser only when the user
// followed a link to it; a script, a meta refresh or a server's redirect is
// refused. Nothing else depends on how a navigation came about.
TEST(PageRules, OnlyALinkTheUserFollowedGoesToTheBrowser) {
  struct Case {
    const char* how;
    NavigationCause cause;
    Verdict launcher_web;  // the launcher, to a web address
  } cases[] = {
      {"link clicked by the user", {false, true, true}, Verdict::HandOver},
      {"link clicked by a script", {false, true, false}, Verdict::Refuse},
      {"scripted location change", {false, false, false}, Verdict::Refuse},
      {"meta refresh", {false, false, false}, Verdict::Refuse},
      // A script that runs inside the user's click (window.location in an
      // onclick handler) is no link the user followed.
      {"script during a click", {false, false, true}, Verdict::Refuse},
      {"redirect of a clicked link", {true, true, true}, Verdict::Refuse},
      {"redirect", {true, false, false}, Verdict::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(navigation_verdict(launcher(), "https://svc.example/help", kBuiltin, c.cause), c.launcher_web);
    EXPECT_EQ(navigation_verdict(launcher(), "ostrevin://localhost/settings", kBuiltin, c.cause), Verdict::Allow);
    EXPECT_EQ(navigation_verdict(launcher(), "mailto:a@b.example", kBuiltin, c.cause), Verdict::Refuse);
    EXPECT_EQ(navigation_verdict(game(), "https://svc.example/play", kBuiltin, c.cause), Verdict::Allow);
    EXPECT_EQ(navigation_verdict(game(), "file:///etc/passwd", kBuiltin, c.cause), Verdict::Refuse);
  }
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
      {confined("https://svc.example"), "https://svc.example/", true},
      {confined("https://svc.example"), "https://other.example/", false},
      {confined("https://svc.example"), "about:blank", true},
  };
  for (const auto& c : cases) EXPECT_EQ(main_document_allowed(c.rules, c.uri, kBuiltin), c.allowed) << c.uri;
}

TEST(PageRules, NewWindowsGoToTheBrowserOrNowhere) {
  EXPECT_EQ(new_window_verdict("https://svc.example/help"), Verdict::HandOver);
  EXPECT_EQ(new_window_verdict("http://svc.example/"), Verdict::HandOver);
  for (const char* uri : {"ostrevin://localhost/", "about:blank", "data:text/html,x", "file:///", "javascript:1", ""})
    EXPECT_EQ(new_window_verdict(uri), Verdict::Refuse) << uri;
}

TEST(PageRules, OnlyAGameWindowGetsPointerLockAndNothingElseIsGranted) {
  const PermissionKind kinds[] = {
      PermissionKind::PointerLock,    PermissionKind::Geolocation,       PermissionKind::Notifications,
      PermissionKind::UserMedia,      PermissionKind::DeviceInfo,        PermissionKind::MediaKeySystem,
      PermissionKind::WebsiteDataAccess, PermissionKind::Clipboard,      PermissionKind::MediaPlugins,
      PermissionKind::Other,
  };
  for (PermissionKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(permission_granted(game(), kind), kind == PermissionKind::PointerLock);
    EXPECT_EQ(permission_granted(confined("https://svc.example"), kind), kind == PermissionKind::PointerLock);
    EXPECT_FALSE(permission_granted(launcher(), kind));
  }
}

TEST(PageRules, PermissionNamesPagesAskAbout) {
  struct Case {
    const char* name;
    std::optional<PermissionKind> kind;
  } cases[] = {
      {"geolocation", PermissionKind::Geolocation},
      {"notifications", PermissionKind::Notifications},
      {"camera", PermissionKind::UserMedia},
      {"microphone", PermissionKind::UserMedia},
      {"clipboard-read", PermissionKind::Clipboard},
      {"storage-access", PermissionKind::WebsiteDataAccess},
      // The engine's gesture rules answer these; an unknown name is left alone.
      {"clipboard-write", std::nullopt},
      {"screen-wake-lock", std::nullopt},
      {"Geolocation", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_kind_named(c.name), c.kind) << c.name;
    // Every name that is known is denied, in every window.
    if (c.kind) {
      EXPECT_FALSE(permission_granted(game(), *c.kind)) << c.name;
      EXPECT_FALSE(permission_granted(launcher(), *c.kind)) << c.name;
    }
  }
}

TEST(EngineLine, SaysWhatTheEngineReports) {
  struct Case {
    EngineInfo info;
    const char* line;
  } cases[] = {
      {{"WebKitGTK", "2.50.6", true, "", true, ""}, "WebKitGTK 2.50.6 · GPU · sandbox on"},
      {{"WebKitGTK", "2.50.6", false, "", true, ""}, "WebKitGTK 2.50.6 · CPU · sandbox on"},
      {{"WebKitGTK", "2.50.6", true, "", false, "bubblewrap: No permissions to create new namespace"},
       "WebKitGTK 2.50.6 · GPU · sandbox off (bubblewrap: No permissions to create new namespace)"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_line(c.info), c.line);
  EngineInfo cpu{"WebKitGTK", "2.50.6", false, "software GL: llvmpipe (LLVM 15.0.6, 256 bits)", true, ""};
  EXPECT_EQ(engine_line(cpu), "WebKitGTK 2.50.6 · CPU (software GL: llvmpipe (LLVM 15.0.6, 256 bits)) · sandbox on");
  EXPECT_EQ(sandbox_warning(cases[0].info), std::nullopt);
  const std::string warning = sandbox_warning(cases[2].info).value_or("");
  EXPECT_NE(warning.find("without the web engine's sandbox: bubblewrap: No permissions"), std::string::npos);
  EXPECT_NE(warning.find("the game window loads nothing but the service's own origin"), std::string::npos);
}

// Software GL rasterises on the CPU and then hands the whole window over every
// frame: web pages paint on the CPU there, on a real GPU through GL, and the
// variables override the renderer either way.
TEST(Painting, FollowsTheRendererUnlessTheEnvironmentAsks) {
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> cpu{{"OSTREVIN_SOFTWARE_PAINTING", "1"}};
  const std::map<std::string, std::string> gpu{{"OSTREVIN_GPU_PAINTING", "1"}};
  const std::map<std::string, std::string> both{{"OSTREVIN_SOFTWARE_PAINTING", "1"}, {"OSTREVIN_GPU_PAINTING", "1"}};
  const std::map<std::string, std::string> not_one{{"OSTREVIN_SOFTWARE_PAINTING", "0"}, {"OSTREVIN_GPU_PAINTING", "yes"}};
  struct Case {
    const char* renderer;
    const std::map<std::string, std::string>& environment;
    bool gpu;
    const char* reason;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", none, false, "software GL: llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"softpipe", none, false, "software GL: softpipe"},
      {"Software Rasterizer", none, false, "software GL: Software Rasterizer"},
      {"Google SwiftShader", none, false, "software GL: Google SwiftShader"},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", none, false,
       "software GL: ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)"},
      {"LLVMPIPE", none, false, "software GL: LLVMPIPE"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", none, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", none, true,
       "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)"},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", none, true, "NVIDIA GeForce RTX 3060/PCIe/SSE2"},
      {"virgl (Mesa Intel(R) Xe Graphics)", none, true, "virgl (Mesa Intel(R) Xe Graphics)"},
      // No context at all: the engine finds no GL either and paints on the
      // CPU by itself; asking for GL is what it always did.
      {"", none, true, "GL renderer unknown"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", cpu, false, "OSTREVIN_SOFTWARE_PAINTING=1"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", gpu, true, "OSTREVIN_GPU_PAINTING=1"},
      {"", gpu, true, "OSTREVIN_GPU_PAINTING=1"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", both, false, "OSTREVIN_SOFTWARE_PAINTING=1"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", not_one, false, "software GL: llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", not_one, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.renderer) + " / " + std::to_string(c.environment.size()) + " variable(s)");
    const Painting painting = choose_painting(c.renderer, c.environment);
    EXPECT_EQ(painting.gpu, c.gpu);
    EXPECT_EQ(painting.reason, c.reason);
    EXPECT_EQ(painting_asked_for(c.environment).has_value(), &c.environment == &cpu || &c.environment == &gpu ||
                                                               &c.environment == &both);
  }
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

TEST(PageRules, ScriptDialogsNameTheOriginOnly) {
  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"https://play.ostrevin.example/game?token=secret", "https://play.ostrevin.example"},
      {"https://Play.Ostrevin.Example:8443/x", "https://play.ostrevin.example:8443"},
      // The user name a page puts before the host is not shown as if it were one.
      {"https://play.ostrevin.example@evil.example/", "https://evil.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"about:blank", "about:"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_origin(c.uri), c.shown) << c.uri;
}

namespace {

// What the engine does with a rule list of "block" and
// "ignore-previous-rules" actions: the last matching rule decides.
bool blocked_by(const std::string& rules, const std::string& address) {
  const auto list = nlohmann::json::parse(rules);
  bool blocked = false;
  for (const auto& rule : list) {
    EXPECT_EQ(rule.size(), 2u) << rule;
    EXPECT_EQ(rule["trigger"].size(), 1u) << "only url-filter: " << rule;
    const std::regex filter(rule["trigger"]["url-filter"].get<std::string>(),
                            std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(address, filter)) continue;
    const std::string action = rule["action"]["type"];
    EXPECT_TRUE(action == "block" || action == "ignore-previous-rules") << action;
    blocked = action == "block";
  }
  return blocked;
}

}  // namespace

// Without the sandbox the game window loads nothing from outside the service's
// origin, whatever the kind of request; generated addresses reach no one.
TEST(PageRules, ConfinementLetsOnlyTheServiceLoad) {
  struct Case {
    const char* origin;
    const char* address;
    bool loads;
  } cases[] = {
      {"https://svc.example", "https://svc.example/", true},
      {"https://svc.example", "https://svc.example/assets/game.js?v=2", true},
      {"https://svc.example", "wss://svc.example/live", true},
      {"https://svc.example", "data:image/png;base64,iVBORw0KGgo=", true},
      {"https://svc.example", "blob:https://svc.example/4f1c", true},
      {"https://svc.example", "about:blank", true},
      {"https://svc.example", "https://cdn.example/game.js", false},
      {"https://svc.example", "https://svc.example.evil.example/", false},
      {"https://svc.example", "https://svcxexample/", false},  // the dot is no wildcard
      {"https://svc.example", "https://svc.example@evil.example/", false},
      {"https://svc.example", "https://svc.example:8443/", false},
      {"https://svc.example", "http://svc.example/", false},
      {"https://svc.example", "ws://svc.example/live", false},
      {"https://svc.example", "wss://evil.example/live", false},
      {"https://svc.example", "ftp://svc.example/", false},
      {"https://svc.example", "x-https://svc.example/", false},
      {"https://svc.example", "https://evil.example/?https://svc.example/", false},
      {"https://svc.example:443", "https://svc.example/", true},  // the default port is not written
      {"https://Localhost:8443", "https://localhost:8443/api", true},
      {"https://localhost:8443", "wss://localhost:8443/", true},
      {"https://localhost:8443", "https://localhost:84430/", false},
      {"https://localhost:8443", "https://localhost:8444/", false},
      {"https://localhost:8443", "https://127.0.0.1:8443/", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080.evil.example/", false},
      {"http://[::1]:8080", "http://[::1]:8080/game", true},
      {"http://[::1]:8080", "http://[::2]:8080/game", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!blocked_by(confinement_filter_rules(c.origin), c.address), c.loads) << c.origin << " " << c.address;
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

TEST(ErrorPage, OffersAWayBackOnlyToWebAddresses) {
  struct Case {
    const char* address;
    bool link;
  } cases[] = {
      {"https://game.example/play?x=\"1\"", true},
      {"http://ostrevin.localhost/index.html", true},
      {"javascript:alert(1)", false},  // a link would run in the error page
      {"data:text/html,<b>x</b>", false},
      {"file:///C:/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string page = error_page(c.address, true);
    EXPECT_EQ(page.find("Try again</a>") != std::string::npos, c.link) << c.address;
    EXPECT_EQ(error_page(c.address).find("<a "), std::string::npos) << c.address;
  }
  // The address in the link is escaped like the text.
  EXPECT_NE(error_page("https://game.example/play?x=\"1\"", true).find("href=\"https://game.example/play?x=&quot;1&quot;\""),
            std::string::npos);
}

TEST(FirstPaint, NoWhiteBehindAnyPage) {
  PageRules launcher;
  const Colour builtin = first_paint_background(launcher);
  EXPECT_EQ((std::array<int, 3>{builtin.red, builtin.green, builtin.blue}), (std::array<int, 3>{0x09, 0x0b, 0x0c}));
  PageRules game;
  game.source = PageSource::Web;
  const Colour web = first_paint_background(game);
  EXPECT_EQ((std::array<int, 3>{web.red, web.green, web.blue}), (std::array<int, 3>{0, 0, 0}));
}
