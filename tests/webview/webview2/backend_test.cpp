// The WebView2 backend against the scripted stand-in engine: what a real
// engine would be asked and told, read back from the stand-in's records. The
// engine's completions and events arrive through the UI thread's message
// loop, as they do from the real one.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtin_files.hpp"
#include "builtin_serving.hpp"
#include "application/engine_arguments.hpp"
#include "names.hpp"
#include "standin_control.hpp"
#include "text_windows.hpp"
#include "webview/app.hpp"
#include "webview/webview2/app.hpp"

namespace {

using namespace ov::webview;

const std::string kOrigin(ov::kBuiltinOrigin);
const std::wstring kWideOrigin = L"http://ostrevin.localhost";
constexpr wchar_t kGameAddress[] = L"https://game.example/play";

std::wstring wide(const std::string& text) { return ov::windows::to_wide(text).value_or(L"?"); }

bool finished(std::uint64_t id) {
  auto e = standin::event(id);
  return e && e->finished;
}

std::optional<std::wstring> header(const standin::EventRecord& record, const std::wstring& name) {
  for (const auto& h : record.headers)
    if (_wcsicmp(h.name.c_str(), name.c_str()) == 0) return h.value;
  return std::nullopt;
}

// The answer the host gave to the resource request for `uri` in `view`.
std::optional<standin::EventRecord> resource_answer(int view, const std::wstring& uri) {
  std::optional<standin::EventRecord> found;
  for (const auto& e : standin::events())
    if (e.view == view && e.kind == standin::Event::WebResourceRequested && e.uri == uri) found = e;
  return found;
}

std::vector<standin::HostCall> calls(int view, standin::Call kind) {
  std::vector<standin::HostCall> out;
  for (const auto& c : standin::host_calls())
    if (c.view == view && c.kind == kind) out.push_back(c);
  return out;
}

WindowOptions launcher_options() {
  WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = "Ostrevin";
  o.width = 800;
  o.height = 600;
  return o;
}

WindowOptions game_options() {
  WindowOptions o;
  o.label = "game";
  o.url = "https://game.example/play";
  o.external = true;
  o.title = "Ostrevin game";
  o.rules.source = PageSource::Web;
  o.rules.host_calls = false;
  return o;
}

// The first built-in file of a kind, e.g. the page's script.
std::string builtin_key_ending(std::string_view suffix) {
  for (const auto& file : ov::builtin_files())
    if (file.key.ends_with(suffix)) return std::string(file.key);
  return {};
}

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    set_environment_factory(standin_create_environment);
    identifier_ = "com.ostrevin.test.backend." + std::to_string(GetCurrentProcessId()) + "." +
                  std::to_string(GetTickCount64());
  }

  void TearDown() override {
    app_.reset();
    standin::settle(2000);
    set_environment_factory(nullptr);
    // The backend let go of every engine object it was handed.
    EXPECT_EQ(standin::live_objects(), 0);
  }

  AppOptions app_options() {
    AppOptions options;
    options.identifier = identifier_;
    options.application_name = "Ostrevin";
    options.version = "1.0.0";
    options.serve_builtin = [](std::string_view uri) {
      return ov::serve_builtin(ov::builtin_files(), uri, ov::kBuiltinOrigin);
    };
    return options;
  }

  void start(AppOptions options) {
    auto made = make_app(std::move(options));
    ASSERT_TRUE(made.ok) << made.error;
    ASSERT_NE(made.value, nullptr);
    app_ = std::move(made.value);
    app_->set_external_opener([this](const std::string& uri) { opened_.push_back(uri); });
  }
  void start() { start(app_options()); }

  // A window whose first document has loaded; answers its web view's number.
  int open(const WindowOptions& options) {
    const auto created = app_->create_window(options);
    EXPECT_TRUE(created.ok) << created.error;
    Window* window = created.value;
    EXPECT_NE(window, nullptr);
    if (!window) return 0;
    const std::size_t before = standin::web_views().size();
    EXPECT_TRUE(standin::run_until([&] {
      const auto views = standin::web_views();
      return views.size() > before && !views.back().documents.empty();
    }));
    standin::settle();
    return standin::web_views().back().id;
  }

  std::string identifier_;
  std::unique_ptr<App> app_;
  std::vector<std::string> opened_;
};

TEST_F(Backend, TheEngineStartsWithOurDataFolderSwitchesAndVersion) {
  const auto applied = ov::apply_web_engine_arguments();
  ASSERT_TRUE(applied.ok) << applied.error;
  start();
  const auto environments = standin::environments();
  ASSERT_EQ(environments.size(), 1u);
  const auto& environment = environments[0];
  EXPECT_EQ(environment.user_data_folder, user_data_folder(identifier_));
  EXPECT_TRUE(environment.browser_folder.empty());  // the installed runtime, never a copy of ours
  EXPECT_TRUE(environment.had_options);
  EXPECT_EQ(environment.additional_browser_arguments, wide(std::string(ov::WEB_ENGINE_ARGUMENTS)));
  EXPECT_EQ(environment.target_compatible_browser_version, OSTREVIN_WEBVIEW2_TARGET_VERSION);
  EXPECT_FALSE(environment.language.empty());
  const EngineInfo info = app_->engine_info();
  EXPECT_EQ(info.name, "WebView2");
  EXPECT_FALSE(info.version.empty());
  EXPECT_TRUE(info.gpu);
  EXPECT_TRUE(info.sandboxed);
}

TEST_F(Backend, EachWindowGetsItsSettingsBeforeItsFirstDocument) {
  auto options = app_options();
  start(options);
  app_->add_init_script("window.everyWindow = 1;", ScriptScope::AllWindows);
  app_->add_init_script("window.builtinOnly = 1;", ScriptScope::BuiltinWindows);
  const int launcher = open(launcher_options());
  const int game = open(game_options());
  struct Case {
    int view;
    bool messages;
    std::size_t scripts;
    COREWEBVIEW2_COLOR background;
    const wchar_t* first_document;
  } cases[] = {
      {launcher, true, 2, {255, 0x09, 0x0b, 0x0c}, L"http://ostrevin.localhost/index.html"},
      {game, false, 1, {255, 0, 0, 0}, kGameAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    const auto view = standin::web_view(c.view);
    ASSERT_TRUE(view);
    const auto& s = view->settings;
    EXPECT_TRUE(s.script_enabled);
    EXPECT_EQ(s.web_message_enabled, c.messages);  // a guest window's pages find no channel
    EXPECT_FALSE(s.default_script_dialogs_enabled);
    EXPECT_FALSE(s.status_bar_enabled);
    EXPECT_FALSE(s.dev_tools_enabled);
    EXPECT_FALSE(s.default_context_menus_enabled);
    EXPECT_FALSE(s.host_objects_allowed);
    EXPECT_FALSE(s.zoom_control_enabled);
    EXPECT_FALSE(s.built_in_error_page_enabled);
    EXPECT_FALSE(s.browser_accelerator_keys_enabled);
    EXPECT_FALSE(s.password_autosave_enabled);
    EXPECT_FALSE(s.general_autofill_enabled);
    EXPECT_FALSE(s.pinch_zoom_enabled);
    EXPECT_FALSE(s.swipe_navigation_enabled);
    EXPECT_FALSE(view->allow_external_drop);
    EXPECT_EQ(view->background.R, c.background.R);
    EXPECT_EQ(view->background.G, c.background.G);
    EXPECT_EQ(view->background.B, c.background.B);
    EXPECT_EQ(view->background.A, 255);
    // The web view fills the window's client area.
    RECT client{};
    GetClientRect(view->parent, &client);
    EXPECT_TRUE(EqualRect(&client, &view->bounds));
    EXPECT_TRUE(view->visible);
    // Every init script was in place before the first document.
    ASSERT_EQ(view->init_scripts.size(), c.scripts);
    for (const auto& script : view->init_scripts) EXPECT_EQ(script.documents_before, 0) << script.source;
    ASSERT_FALSE(view->documents.empty());
    EXPECT_EQ(view->documents.front().uri, c.first_document);
    EXPECT_EQ(view->documents.front().init_scripts.size(), c.scripts);
  }
}

TEST_F(Backend, TheBuiltInOriginIsAnsweredFromTheBuiltInFilesInBuiltInWindowsOnly) {
  start();
  const int launcher = open(launcher_options());
  const int game = open(game_options());
  const std::string script = builtin_key_ending(".js");
  ASSERT_FALSE(script.empty());
  const std::wstring policy = wide(ov::builtin_content_policy(ov::build::kServiceOrigin));
  struct Case {
    int view;
    std::wstring uri;
    int status;
    const wchar_t* type;
  } cases[] = {
      {launcher, kWideOrigin + L"/index.html", 200, L"text/html"},
      {launcher, kWideOrigin + wide(script) + L"?v=2", 200, L"text/javascript"},
      {launcher, kWideOrigin + L"/no-such-screen", 200, L"text/html"},  // the page's own router takes it
      {game, kWideOrigin + L"/index.html", 403, L"text/plain"},
      {game, kWideOrigin + wide(script), 403, L"text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    if (c.uri != kWideOrigin + L"/index.html" || c.view != launcher) {
      const auto id = standin::resource_request(c.view, c.uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
      ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
    }
    const auto answer = resource_answer(c.view, c.uri);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->answered);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(header(*answer, L"Content-Type"), c.type);
    if (c.status == 200) {
      EXPECT_EQ(header(*answer, L"Content-Security-Policy"), policy);
      EXPECT_EQ(header(*answer, L"Access-Control-Allow-Origin"), kWideOrigin);
      EXPECT_FALSE(answer->body.empty());
    } else {
      EXPECT_TRUE(answer->body.empty());
    }
  }
  // Other origins are the network's business: no filter takes them.
  for (const auto& view : standin::web_views())
    for (const auto& filter : view.filters) EXPECT_EQ(filter.uri, kWideOrigin + L"/*");
}

TEST_F(Backend, OnlyTheBuiltInPageReachesTheHostAndItsAnswersGoBack) {
  start();
  std::vector<std::pair<std::string, std::string>> received;
  app_->set_message_handler([&](const PageMessage& m) {
    received.emplace_back(m.window.label(), std::string(m.body));
    m.window.evaluate_script("window.answer(" + std::string(m.body) + ")");
  });
  const int launcher = open(launcher_options());
  auto guest = game_options();
  const int game = open(guest);
  auto calling_web = game_options();
  calling_web.label = "calling-web";
  calling_web.rules.host_calls = true;  // may call, but shows no built-in page
  const int web = open(calling_web);
  struct Case {
    int view;
    std::wstring source;
    bool reaches;
  } cases[] = {
      {launcher, kWideOrigin + L"/index.html", true},
      {launcher, L"https://evil.example/", false},               // not the committed document
      {launcher, L"http://ostrevin.localhost.evil/", false},
      {game, kGameAddress, false},                                 // a guest has no route at all
      {game, kWideOrigin + L"/index.html", false},
      {web, kWideOrigin + L"/index.html", false},                  // its document is not built in
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    received.clear();
    const std::string body = std::to_string(++n);
    const auto id = standin::page_message(c.view, c.source, wide(body));
    standin::run_until([&] { return finished(id); }, 3000);
    standin::settle();
    if (c.reaches) {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].second, body);
      const auto answers = calls(c.view, standin::Call::ExecuteScript);
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.back().text, L"window.answer(" + wide(body) + L")");
    } else {
      EXPECT_TRUE(received.empty());
    }
  }
  // A guest's messages are never even raised to the host.
  for (const auto& e : standin::events(standin::Event::WebMessageReceived, game)) EXPECT_FALSE(e.delivered);
}

TEST_F(Backend, GuardRailsGiveThePageRulesVerdicts) {
  start();
  const int launcher = open(launcher_options());
  const int game = open(game_options());
  enum class Expect { Allowed, Cancelled, HandedOver };
  struct Case {
    const char* what;
    int view;
    std::wstring uri;
    standin::PageNavigation how;
    Expect expect;
  } cases[] = {
      {"launcher page", launcher, kWideOrigin + L"/settings", {}, Expect::Allowed},
      {"launcher link out", launcher, L"https://help.example/", {}, Expect::HandedOver},
      {"launcher redirect out", launcher, L"https://help.example/", {true, true}, Expect::Cancelled},
      // A script's location change or a meta refresh: nobody asked for it.
      {"launcher scripted out", launcher, L"https://help.example/", {false}, Expect::Cancelled},
      {"launcher scripted frame out", launcher, L"https://help.example/", {false, false, true}, Expect::Cancelled},
      {"launcher file", launcher, L"file:///C:/Windows/win.ini", {}, Expect::Cancelled},
      {"launcher frame out", launcher, L"https://help.example/", {true, false, true}, Expect::HandedOver},
      {"game https", game, L"https://game.example/next", {}, Expect::Allowed},
      {"game plain http", game, L"http://game.example/", {}, Expect::Cancelled},
      {"game built-in", game, kWideOrigin + L"/index.html", {}, Expect::Cancelled},
      {"game data document", game, L"data:text/html,hi", {}, Expect::Cancelled},
      {"game data frame", game, L"data:text/html,hi", {true, false, true}, Expect::Allowed},
      {"game built-in frame", game, kWideOrigin + L"/", {true, false, true}, Expect::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened_.clear();
    const auto id = standin::page_navigation(c.view, c.uri, c.how);
    ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
    const auto record = standin::event(id);
    EXPECT_TRUE(record->delivered);
    EXPECT_EQ(record->cancel, c.expect != Expect::Allowed);
    EXPECT_EQ(opened_, c.expect == Expect::HandedOver ? std::vector<std::string>{ov::windows::to_utf8(c.uri).value()}
                                                       : std::vector<std::string>{});
  }

  struct Happening {
    const char* what;
    std::function<std::uint64_t()> raise;
    std::function<void(const standin::EventRecord&)> check;
    std::vector<std::string> opened;
  } happenings[] = {
      {"new window for the web", [&] { return standin::new_window_request(game, L"https://other.example/x"); },
       [](const auto& r) { EXPECT_TRUE(r.handled); EXPECT_FALSE(r.new_window_set); }, {"https://other.example/x"}},
      {"new window for a script", [&] { return standin::new_window_request(launcher, L"javascript:alert(1)"); },
       [](const auto& r) { EXPECT_TRUE(r.handled); EXPECT_FALSE(r.new_window_set); }, {}},
      {"download", [&] { return standin::download(game, L"https://game.example/a.exe", L"C:\\a.exe"); },
       [](const auto& r) { EXPECT_TRUE(r.cancel); }, {}},
      {"password prompt", [&] { return standin::basic_authentication(game, L"https://game.example/", L"Basic"); },
       [](const auto& r) { EXPECT_TRUE(r.cancel); }, {}},
      {"camera", [&] { return standin::permission_request(game, kGameAddress, COREWEBVIEW2_PERMISSION_KIND_CAMERA); },
       [](const auto& r) { EXPECT_EQ(r.permission_state, COREWEBVIEW2_PERMISSION_STATE_DENY); }, {}},
      {"location", [&] {
         return standin::permission_request(launcher, kWideOrigin + L"/", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION);
       },
       [](const auto& r) { EXPECT_EQ(r.permission_state, COREWEBVIEW2_PERMISSION_STATE_DENY); }, {}},
      {"clipboard", [&] {
         return standin::permission_request(game, kGameAddress, COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ);
       },
       [](const auto& r) { EXPECT_EQ(r.permission_state, COREWEBVIEW2_PERMISSION_STATE_DENY); }, {}},
      {"notifications", [&] {
         return standin::permission_request(game, kGameAddress, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS);
       },
       [](const auto& r) { EXPECT_EQ(r.permission_state, COREWEBVIEW2_PERMISSION_STATE_DENY); }, {}},
  };
  for (const auto& h : happenings) {
    SCOPED_TRACE(h.what);
    opened_.clear();
    const auto id = h.raise();
    ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
    const auto record = standin::event(id);
    EXPECT_TRUE(record->delivered);
    h.check(*record);
    EXPECT_EQ(opened_, h.opened);
  }
}

std::vector<std::wstring> child_texts(HWND parent) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM out) {
        wchar_t text[512] = {};
        GetWindowTextW(child, text, 512);
        reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

HWND find_dialog() { return FindWindowExW(nullptr, nullptr, L"OstrevinDialog", nullptr); }

TEST_F(Backend, ScriptDialogsAreOursHeadedByTheOriginAndAnswered) {
  start();
  const int launcher = open(launcher_options());
  const int game = open(game_options());
  // The game page may embed other sites, and the engine does not say which
  // frame asks: its dialogs do not pass for the service's, and it gets no
  // prompt at all. The launcher's pages have no frames.
  const std::wstring guest = L"https://game.example, or a site shown inside it";
  struct Case {
    int view;
    COREWEBVIEW2_SCRIPT_DIALOG_KIND kind;
    int button;  // 0: no dialog shown
    const wchar_t* typed;
    bool accepted;
    std::wstring title;
    std::wstring heading;
  } cases[] = {
      {game, COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, IDOK, nullptr, true, guest, guest + L", says"},
      {game, COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, IDCANCEL, nullptr, false, guest, guest + L", says"},
      {game, COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, IDOK, nullptr, true, guest, guest + L", says"},
      {game, COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, 0, nullptr, false, L"", L""},
      {game, COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, IDOK, nullptr, true, L"https://game.example",
       L"Leave https://game.example?"},
      {launcher, COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, IDOK, L"my answer", true, kWideOrigin,
       kWideOrigin + L" says"},
      {launcher, COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, IDCANCEL, L"ignored", false, kWideOrigin,
       kWideOrigin + L" says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.view) + " / " + std::to_string(c.kind));
    const auto id = standin::script_dialog(c.view, c.kind, L"Are you there?", L"default");
    if (c.button == 0) {
      // Answered as cancelled, with nothing shown.
      ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
      EXPECT_FALSE(standin::event(id)->accepted);
      EXPECT_EQ(find_dialog(), nullptr);
      continue;
    }
    HWND dialog = nullptr;
    ASSERT_TRUE(standin::run_until([&] { return (dialog = find_dialog()) && IsWindowVisible(dialog); }));
    // The page waits for the answer.
    EXPECT_FALSE(finished(id));
    wchar_t title[128] = {};
    GetWindowTextW(dialog, title, 128);
    EXPECT_EQ(std::wstring(title), c.title);
    const auto texts = child_texts(dialog);
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.heading), texts.end());
    if (c.typed) SetDlgItemTextW(dialog, 100, c.typed);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
    ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
    const auto record = standin::event(id);
    EXPECT_TRUE(record->deferred);
    EXPECT_EQ(record->accepted, c.accepted);
    // The text counts only for an accepted prompt.
    if (c.accepted && c.typed) {
      EXPECT_EQ(record->result_text, c.typed);
    }
    ASSERT_TRUE(standin::run_until([&] { return !IsWindowVisible(dialog); }));
  }
  // A dialog still open when its window goes answers "cancel".
  const auto id = standin::script_dialog(game, COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, L"Still there?");
  ASSERT_TRUE(standin::run_until([&] { return find_dialog() && IsWindowVisible(find_dialog()); }));
  app_->window("game")->request_close();
  ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
  EXPECT_FALSE(standin::event(id)->accepted);
}

bool covers_monitor(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info);
  RECT window{};
  GetWindowRect(hwnd, &window);
  return EqualRect(&window, &info.rcMonitor) && !(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION);
}

TEST_F(Backend, TheGameModesSurviveThePagesOwnFullScreen) {
  start();
  struct Case {
    const char* mode;
    bool fullscreen;
  } cases[] = {{"borderless full screen", true}, {"maximised window", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto options = game_options();
    options.label = std::string("game-") + c.mode;
    options.fullscreen = c.fullscreen;
    options.decorations = !c.fullscreen;
    options.maximized = !c.fullscreen;
    const int view = open(options);
    Window* window = app_->window(options.label);
    const HWND hwnd = standin::web_view(view)->parent;
    auto in_mode = [&] {
      return c.fullscreen ? covers_monitor(hwnd) : (IsZoomed(hwnd) && (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION));
    };
    ASSERT_TRUE(standin::run_until(in_mode));
    EXPECT_EQ(window->is_fullscreen(), c.fullscreen);
    EXPECT_EQ(window->is_maximized(), !c.fullscreen);

    standin::full_screen_element(view, true);
    ASSERT_TRUE(standin::run_until([&] { return covers_monitor(hwnd); }));
    EXPECT_EQ(window->is_fullscreen(), c.fullscreen);  // the chosen mode is not the page's
    standin::full_screen_element(view, false);
    ASSERT_TRUE(standin::run_until(in_mode));
    // The web view follows the window.
    standin::settle();
    RECT client{};
    GetClientRect(hwnd, &client);
    const auto bounds = standin::web_view(view)->bounds;
    EXPECT_TRUE(EqualRect(&client, &bounds));
  }
}

TEST_F(Backend, ACrashedPageComesBackAndThenOffersTheWayBack) {
  start();
  const int game = open(game_options());
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    const std::size_t documents = standin::web_view(game)->documents.size();
    standin::render_process_failed(game);
    ASSERT_TRUE(standin::run_until([&] { return standin::web_view(game)->documents.size() > documents; }));
    EXPECT_EQ(standin::web_view(game)->documents.back().uri, kGameAddress);
  }
  // A page that crashes every time is not loaded again and again.
  const std::size_t documents = standin::web_view(game)->documents.size();
  standin::render_process_failed(game);
  ASSERT_TRUE(standin::run_until([&] { return standin::web_view(game)->documents.size() > documents; }));
  const auto shown = standin::web_view(game)->documents.back();
  EXPECT_NE(shown.html.find(L"This page could not be loaded"), std::wstring::npos);
  EXPECT_NE(shown.html.find(L"href=\"https://game.example/play\">Try again"), std::wstring::npos);
  EXPECT_TRUE(app_->window("game")->committed_url().empty());
}

TEST_F(Backend, AFailedLoadShowsTheSharedErrorPageButAServersOwnPageStays) {
  standin::set_network_error(L"https://down.example/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
  standin::set_outcome(L"https://missing.example/", 404);
  start();
  const int game = open(game_options());
  Window* window = app_->window("game");
  window->load_url("https://missing.example/x");
  ASSERT_TRUE(standin::run_until([&] { return window->committed_url() == "https://missing.example/x"; }));
  standin::settle();
  EXPECT_TRUE(calls(game, standin::Call::NavigateToString).empty());

  window->load_url("https://down.example/x");
  ASSERT_TRUE(standin::run_until([&] { return !calls(game, standin::Call::NavigateToString).empty(); }));
  standin::settle();
  const auto page = calls(game, standin::Call::NavigateToString).back().text;
  EXPECT_NE(page.find(L"https://down.example/x"), std::wstring::npos);
  EXPECT_TRUE(window->committed_url().empty());
}

TEST_F(Backend, ABrowserProcessThatDiesIsStartedAgainWithEveryWindow) {
  start();
  const int launcher = open(launcher_options());
  const int game = open(game_options());
  const HWND launcher_window = standin::web_view(launcher)->parent;
  const HWND game_window = standin::web_view(game)->parent;
  standin::browser_process_failed(1);
  ASSERT_TRUE(standin::run_until([&] {
    int loaded = 0;
    for (const auto& v : standin::web_views())
      if (v.environment == 2 && !v.documents.empty()) ++loaded;
    return loaded == 2;
  }));
  ASSERT_EQ(standin::environments().size(), 2u);
  EXPECT_EQ(standin::environments()[1].user_data_folder, user_data_folder(identifier_));
  for (const auto& v : standin::web_views()) {
    if (v.environment != 2) {
      EXPECT_TRUE(v.closed);
      continue;
    }
    EXPECT_TRUE(v.parent == launcher_window || v.parent == game_window);
    EXPECT_EQ(v.documents.front().uri,
              v.parent == launcher_window ? L"http://ostrevin.localhost/index.html" : kGameAddress);
    for (const auto& script : v.init_scripts) EXPECT_EQ(script.documents_before, 0);
  }
  // Messages reach the host again.
  std::vector<std::string> received;
  app_->set_message_handler([&](const PageMessage& m) { received.emplace_back(m.body); });
  int new_launcher = 0;
  for (const auto& v : standin::web_views())
    if (v.environment == 2 && v.parent == launcher_window) new_launcher = v.id;
  const auto id = standin::page_message(new_launcher, kWideOrigin + L"/index.html", L"again");
  ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
  EXPECT_EQ(received, std::vector<std::string>{"again"});
}

TEST_F(Backend, ASecondStartHandsOverToTheFirst) {
  auto options = app_options();
  options.single_instance = true;
  start(options);
  int activated = 0;
  app_->set_activate_handler([&] { ++activated; });
  open(launcher_options());
  auto made = make_app(options);
  ASSERT_TRUE(made.ok) << made.error;
  auto second = std::move(made.value);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->handed_over());
  second.reset();
  ASSERT_TRUE(standin::run_until([&] { return activated == 1; }));
  // The second start made no engine of its own.
  EXPECT_EQ(standin::environments().size(), 1u);
}

}  // namespace
