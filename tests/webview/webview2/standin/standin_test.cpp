// The stand-in engine against its contract, from a host's side: the
// environment and controller through standin_create_environment, navigation
// with the host answering WebResourceRequested, every simulated happening
// with the host's verdict recorded, and the lifetimes (Close, Release,
// browser failure). Everything the engine raises must arrive through the
// thread's message loop, never inside the host's own call.
#include <gtest/gtest.h>

#include <shlwapi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "callback.hpp"
#include "standin_control.hpp"

using namespace standin::test;

namespace {

// The trailing slash matters: tests append "*" to make a filter pattern and "index.html" to make
// an address, so the two concatenated strings match each other.
constexpr wchar_t kBuiltin[] = L"http://ostrevin.localhost/";

// Keeps the order in which the events were recorded and leaves out those the engine finished
// without delivering. Delivered does not mean that a handler was registered: the Answers tests
// register one handler and still expect seven kinds here.
std::vector<standin::Event> kinds_of(int view) {
  std::vector<standin::Event> out;
  for (const auto& e : standin::events()) {
    if (e.view == view && e.delivered) out.push_back(e.kind);
  }
  return out;
}

// An id with no record counts as not finished, so a run_until predicate built on this keeps
// waiting instead of reading an empty optional.
bool finished(std::uint64_t id) {
  auto e = standin::event(id);
  return e && e->finished;
}

// SHCreateMemStream copies the bytes, so the text may be a temporary. The size excludes the
// terminating zero, which is why a body can later be compared with the plain text. The caller owns
// the returned reference and puts it in a Ptr.
IStream* text_stream(const std::string& text) {
  return SHCreateMemStream(reinterpret_cast<const BYTE*>(text.data()), static_cast<UINT>(text.size()));
}

// Fixture that plays the host: it owns a parent window and the COM references a host would hold.
// SetUp makes only the window. A test calls open() when it wants the environment, controller and
// web view, so it can script failures or start other creations first.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host thread is a single-threaded apartment whose message loop carries the engine's
    // callbacks. SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already
    // initialized; that result needs its CoUninitialize just the same.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // Tests name their web view 1 and index recorded events, calls and documents from the start,
    // so nothing recorded by an earlier test may remain.
    standin::reset();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OstrevinStandInTestHost";
    // The result is ignored on purpose of reuse: the class is not unregistered in TearDown, so a
    // later test in the same process finds the name taken, and CreateWindowExW works with the
    // class already there.
    RegisterClassExW(&wc);
    parent_ = CreateWindowExW(0, wc.lpszClassName, L"host", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr,
                              wc.hInstance, nullptr);
    ASSERT_NE(parent_, nullptr);
  }

  // The order counts. Close comes first because it makes the engine drop the host's handlers,
  // which may themselves hold the controller. The references go next, then the loop runs so that
  // queued work can let go of its own, and only then are the live objects counted. COM is left
  // last, after the interfaces are gone.
  void TearDown() override {
    // The pointer is empty when a test never opened a controller or released it itself, as the
    // tests of release without Close and of Close inside a handler do.
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
    standin::settle(2000);
    DestroyWindow(parent_);
    // Nothing of the engine stays alive once the host let go of it all.
    EXPECT_EQ(standin::live_objects(), 0);
    CoUninitialize();
  }

  // An environment and one controller with its web view, as a host makes them.
  void open() {
    // True exactly while the creating call is on the stack. A callback that runs then would see it
    // set and fail the test, which is how completion from inside the host's call is detected.
    bool inside = true;
    // E_PENDING marks "not called back yet". The waits below end as soon as the callback stores
    // another value, whether success or failure.
    HRESULT result = E_PENDING;
    auto* done = callback<EnvironmentDone>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                           [&](HRESULT hr, ICoreWebView2Environment* env) {
                                             EXPECT_FALSE(inside) << "completed inside the host's call";
                                             result = hr;
                                             // The environment pointer is only lent for the
                                             // duration of the callback, so it is stored in the
                                             // fixture's own Ptr to outlive it.
                                             environment_.assign(env);
                                             return S_OK;
                                           });
    // S_OK here says only that the request was accepted; the outcome comes through the handler.
    // The folder is read back by the first test, so the two strings must change together.
    ASSERT_EQ(standin_create_environment(nullptr, L"C:\\data\\com.ostrevin.desktop", nullptr, done), S_OK);
    inside = false;
    // Still pending right after the call: the handler has not run, whatever the flag inside it
    // would have reported.
    EXPECT_EQ(result, E_PENDING);
    // Drops the creator's reference before the handler has been called. The engine has to hold one
    // of its own until completion, so this also exercises that ownership.
    done->Release();
    ASSERT_TRUE(standin::run_until([&] { return result != E_PENDING; }));
    ASSERT_EQ(result, S_OK);

    // Both variables are used again for the second creation and must be reset. With the S_OK left
    // from the environment, the next wait would end at once, before any controller existed.
    result = E_PENDING;
    inside = true;
    auto* made = callback<ControllerDone>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                          [&](HRESULT hr, ICoreWebView2Controller* c) {
                                            EXPECT_FALSE(inside) << "completed inside the host's call";
                                            result = hr;
                                            controller_.assign(c);
                                            return S_OK;
                                          });
    ASSERT_EQ(environment_->CreateCoreWebView2Controller(parent_, made), S_OK);
    inside = false;
    made->Release();
    ASSERT_TRUE(standin::run_until([&] { return result != E_PENDING; }));
    ASSERT_EQ(result, S_OK);
    // The web view is not handed to the callback; it is fetched from the controller once that has
    // arrived.
    ASSERT_EQ(controller_->get_CoreWebView2(view_.out()), S_OK);
  }

  // Registers a handler on the web view (or one of its later interfaces).
  template <class I, class C, class B, class H, class F>
  void add(const IID& view_iid, HRESULT (STDMETHODCALLTYPE B::*adder)(H*, EventRegistrationToken*), const IID& iid,
           F body) {
    auto v = view_.as<I>(view_iid);
    ASSERT_TRUE(v);
    auto* handler = callback<C>(iid, std::move(body));
    EventRegistrationToken token{};
    // The token is dropped, so a handler added here cannot be removed singly; it stays until the
    // web view closes. Its body may capture a test's locals by reference, so events must not reach
    // it after they are gone.
    ASSERT_EQ((v.get()->*adder)(handler, &token), S_OK);
    handler->Release();
  }

  // Navigates and waits for that navigation's completion.
  standin::EventRecord navigate_and_wait(const std::wstring& uri) {
    // Remembers how many events exist before navigating, so that an earlier completion of the same
    // address is not taken for this one. With 9 records already there, the search starts at index
    // 9.
    const auto before = standin::events().size();
    EXPECT_EQ(view_->Navigate(uri.c_str()), S_OK);
    std::optional<standin::EventRecord> completed;
    standin::run_until([&] {
      auto all = standin::events();
      for (auto i = before; i < all.size(); ++i) {
        // The address has to match too, because a navigation that this one supersedes also
        // completes. With "one" still under way and "two" requested, the cancelled completion of
        // "one" is passed over.
        if (all[i].kind == standin::Event::NavigationCompleted && all[i].finished && all[i].uri == uri) {
          completed = all[i];
        }
      }
      return completed.has_value();
    });
    // Copies the wide characters one by one into a narrow string for the message, which suits the
    // plain ASCII addresses used in these tests.
    EXPECT_TRUE(completed.has_value()) << "no NavigationCompleted for " << std::string(uri.begin(), uri.end());
    // After a timeout the failure is already recorded; an empty record lets the caller's further
    // checks run without reading an empty optional.
    return completed.value_or(standin::EventRecord{});
  }

  // Parent for the controllers' child windows. It is destroyed after the engine's objects are
  // released, so a child window never outlives it unnoticed during teardown.
  HWND parent_ = nullptr;
  Ptr<ICoreWebView2Environment> environment_;
  // Tests may empty this themselves, even from within an event handler, so code that runs after a
  // test body checks it before use.
  Ptr<ICoreWebView2Controller> controller_;
  Ptr<ICoreWebView2> view_;
};

// Checks what open() leaves behind from both sides: what the engine recorded about the host's
// arguments, and what the host can query from the interfaces it was given.
TEST_F(StandIn, CreatesEnvironmentAndControllerThroughTheLoop) {
  open();
  auto envs = standin::environments();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].user_data_folder, L"C:\\data\\com.ostrevin.desktop");
  LPWSTR version = nullptr;
  ASSERT_EQ(environment_->get_BrowserVersionString(&version), S_OK);
  EXPECT_EQ(take(version), L"130.0.2849.80");

  auto views = standin::web_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].parent, parent_);
  // An ASSERT, as the next line passes the handle to GetParent. The web view has a real child
  // window below the host's, not just a recorded handle.
  ASSERT_NE(views[0].hwnd, nullptr);
  EXPECT_EQ(GetParent(views[0].hwnd), parent_);

  // Later interfaces answer as one object; one beyond the contract does not.
  EXPECT_TRUE(view_.as<ICoreWebView2_14>(IID_ICoreWebView2_14));
  EXPECT_TRUE(view_.as<ICoreWebView2_10>(IID_ICoreWebView2_10));
  EXPECT_FALSE(view_.as<ICoreWebView2_15>(IID_ICoreWebView2_15));
  EXPECT_TRUE(controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4));
  EXPECT_TRUE(environment_.as<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5));
  // Same rule for the environment, with its own limit: version 5 is answered and 6 is refused. A
  // host that probes for later interfaces therefore takes its fallback path here.
  EXPECT_FALSE(environment_.as<ICoreWebView2Environment6>(IID_ICoreWebView2Environment6));
}

TEST_F(StandIn, FailuresScriptedByTheTestReachTheHost) {
  // Set before the request and consumed by it. The call below still returns S_OK, and the error
  // appears only in the completion handler, together with a null environment.
  standin::fail_next_environment(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  HRESULT result = E_PENDING;
  auto* done = callback<EnvironmentDone>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                         [&](HRESULT hr, ICoreWebView2Environment* env) {
                                           EXPECT_EQ(env, nullptr);
                                           result = hr;
                                           return S_OK;
                                         });
  ASSERT_EQ(standin_create_environment(nullptr, nullptr, nullptr, done), S_OK);
  done->Release();
  ASSERT_TRUE(standin::run_until([&] { return result != E_PENDING; }));
  EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // Opening works without clearing the scripted failure, which shows that it applied to one
  // creation only.
  open();
  // Has to come after open(), which creates a controller of its own and would otherwise use up
  // this failure.
  standin::fail_next_controller(E_ABORT);
  // The variable still holds the environment's error from above; without this reset the wait for
  // the controller would end immediately.
  result = E_PENDING;
  auto* made = callback<ControllerDone>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                        [&](HRESULT hr, ICoreWebView2Controller*) {
                                          result = hr;
                                          return S_OK;
                                        });
  ASSERT_EQ(environment_->CreateCoreWebView2Controller(parent_, made), S_OK);
  made->Release();
  ASSERT_TRUE(standin::run_until([&] { return result != E_PENDING; }));
  EXPECT_EQ(result, E_ABORT);
}

TEST_F(StandIn, RecordsSettingsAndControllerState) {
  open();
  Ptr<ICoreWebView2Settings> settings;
  ASSERT_EQ(view_->get_Settings(settings.out()), S_OK);
  // The later settings interface inherits the earlier ones, so every setter below goes through
  // this one pointer although the settings were obtained as the base interface.
  auto s6 = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6);
  ASSERT_TRUE(s6);
  s6->put_AreDefaultContextMenusEnabled(FALSE);
  s6->put_IsStatusBarEnabled(FALSE);
  s6->put_AreDevToolsEnabled(FALSE);
  s6->put_IsGeneralAutofillEnabled(FALSE);
  s6->put_IsZoomControlEnabled(FALSE);
  s6->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  s6->put_IsBuiltInErrorPageEnabled(FALSE);
  s6->put_UserAgent(L"Ostrevin test");
  // Starts as TRUE so that the getter must really write FALSE for the check to pass.
  BOOL value = TRUE;
  s6->get_IsStatusBarEnabled(&value);
  EXPECT_FALSE(value);

  auto c4 = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4);
  ASSERT_TRUE(c4);
  EXPECT_EQ(c4->put_Bounds(RECT{0, 0, 320, 200}), S_OK);
  EXPECT_EQ(c4->put_IsVisible(FALSE), S_OK);
  EXPECT_EQ(c4->put_AllowExternalDrop(FALSE), S_OK);
  // The fields of COREWEBVIEW2_COLOR are in the order A, R, G, B: this is opaque with red 16,
  // green 18 and blue 24.
  EXPECT_EQ(c4->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 16, 18, 24}), S_OK);
  // Only opaque or fully transparent backgrounds.
  EXPECT_EQ(c4->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 16, 18, 24}), E_INVALIDARG);

  // Web views are numbered from 1 in the order the test sees them, so this is the one made by
  // open(). The result is a snapshot taken after the setters ran.
  auto v = standin::web_view(1);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->settings.default_context_menus_enabled);
  EXPECT_FALSE(v->settings.status_bar_enabled);
  EXPECT_FALSE(v->settings.dev_tools_enabled);
  EXPECT_FALSE(v->settings.general_autofill_enabled);
  EXPECT_FALSE(v->settings.zoom_control_enabled);
  EXPECT_FALSE(v->settings.browser_accelerator_keys_enabled);
  EXPECT_FALSE(v->settings.built_in_error_page_enabled);
  // The one setting here that was not touched: it must keep its default while its neighbours are
  // turned off.
  EXPECT_TRUE(v->settings.script_enabled);
  EXPECT_EQ(v->settings.user_agent, L"Ostrevin test");
  EXPECT_EQ(v->bounds.right, 320);
  EXPECT_EQ(v->bounds.bottom, 200);
  EXPECT_FALSE(v->visible);
  EXPECT_FALSE(v->allow_external_drop);
  EXPECT_EQ(v->background.R, 16);
  // Also shows that the refused colour left no trace. Both colours have red 16, so the alpha tells
  // them apart: 255 from the accepted call, 128 from the rejected one.
  EXPECT_EQ(v->background.A, 255);
  EXPECT_FALSE(IsWindowVisible(v->hwnd));
  RECT child{};
  // Compares the real window with the requested bounds. The rectangle 0, 0, 320, 200 gives a
  // client area of 320 by 200, so the bounds reached the window and not only the record.
  GetClientRect(v->hwnd, &child);
  EXPECT_EQ(child.right, 320);
  EXPECT_EQ(child.bottom, 200);
}

// How the host answers the built-in address's request, and what the
// navigation then ends as.
struct AnswerCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores, as GoogleTest demands.
  const char* name;
  int status;  // 0: the host puts no response
  bool defer;  // answer after a deferral, from a later turn of the loop
  // Separate from whether the host answered: a 404 response is a complete answer, yet the
  // navigation ends without success.
  bool success;
  // What the completed navigation reports. It equals status when the host answers; with status 0
  // it is the 200 that the simulated server gives by default.
  int http_status;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class Answers : public StandIn, public ::testing::WithParamInterface<AnswerCase> {};

// One navigation for each answer case. The handler either leaves the request alone, answers it
// before returning, or takes a deferral and lets the test body answer later; the checks afterwards
// are shared and differ only by the case's values.
TEST_P(Answers, FilteredNavigationAsksTheHostFromTheLoop) {
  const auto& c = GetParam();
  open();
  // Without a matching filter the request would not be delivered to the handler. The pattern
  // covers everything below the built-in address, in every resource context.
  ASSERT_EQ(view_->AddWebResourceRequestedFilter((std::wstring(kBuiltin) + L"*").c_str(),
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            S_OK);
  bool inside_navigate = false;
  // Set only in the deferred case, where it doubles as the signal that the handler ran. Both
  // pointers are locals, so they are released before TearDown counts the live objects.
  Ptr<ICoreWebView2Deferral> deferral;
  Ptr<ICoreWebView2WebResourceRequestedEventArgs> deferred_args;
  add<ICoreWebView2, OnResourceRequested>(
      IID_ICoreWebView2, &ICoreWebView2::add_WebResourceRequested,
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        // Navigate must have returned before the host is asked; the flag is set only around that
        // call.
        EXPECT_FALSE(inside_navigate);
        Ptr<ICoreWebView2WebResourceRequest> request;
        args->get_Request(request.out());
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        EXPECT_EQ(take(uri), std::wstring(kBuiltin) + L"index.html");
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context{};
        args->get_ResourceContext(&context);
        // The navigation's own request has the document context, unlike the sub-resources a page
        // loads.
        EXPECT_EQ(context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
        // Returning without a response is a valid answer: the request then goes on to the
        // simulated server, and the record must say that it was not answered.
        if (c.status == 0) return S_OK;
        if (c.defer) {
          // The deferral keeps the request open after the handler returns. The arguments are kept
          // with it, because the response is still to be put on them.
          args->GetDeferral(deferral.out());
          deferred_args.assign(args);
          return S_OK;
        }
        Ptr<ICoreWebView2WebResourceResponse> response;
        Ptr<IStream> body(text_stream("<!doctype html><p>launcher</p>"));
        environment_->CreateWebResourceResponse(body.get(), c.status, L"Reason",
                                                L"Content-Type: text/html\r\nCache-Control: no-store",
                                                response.out());
        // Without a deferral the response has to be in place before the handler returns, as that
        // is when the engine takes the host's answer.
        args->put_Response(response.get());
        return S_OK;
      });
  inside_navigate = true;
  ASSERT_EQ(view_->Navigate((std::wstring(kBuiltin) + L"index.html").c_str()), S_OK);
  inside_navigate = false;
  // Nothing happened inside the call.
  EXPECT_TRUE(kinds_of(1).empty());
  if (c.defer) {
    ASSERT_TRUE(standin::run_until([&] { return static_cast<bool>(deferral); }));
    // Lets the loop turn while the request is still open, so the answer below comes from a later
    // turn and not from the one that raised the event.
    standin::settle(200);
    Ptr<ICoreWebView2WebResourceResponse> response;
    Ptr<IStream> body(text_stream("<!doctype html><p>later</p>"));
    environment_->CreateWebResourceResponse(body.get(), c.status, L"OK", L"Content-Type: text/html", response.out());
    // The response goes in before Complete, which ends the host's turn; one put afterwards would
    // come too late to be the answer.
    deferred_args->put_Response(response.get());
    deferral->Complete();
  }
  std::optional<standin::EventRecord> completed;
  ASSERT_TRUE(standin::run_until([&] {
    for (const auto& e : standin::events()) {
      if (e.kind == standin::Event::NavigationCompleted && e.finished) completed = e;
    }
    return completed.has_value();
  }));
  EXPECT_EQ(completed->success, c.success);
  EXPECT_EQ(completed->http_status, c.http_status);

  auto records = standin::events();
  // The iterator points into the local copy in records, so that copy must live as long as the
  // checks using it. Searching a fresh events() result would leave the iterator dangling.
  auto request = std::find_if(records.begin(), records.end(),
                              [](const auto& e) { return e.kind == standin::Event::WebResourceRequested; });
  ASSERT_NE(request, records.end());
  EXPECT_EQ(request->answered, c.status != 0);
  if (c.status != 0) {
    EXPECT_EQ(request->status, c.status);
    // The record holds the bytes read from the host's stream. The two cases use different texts,
    // which proves that the deferred answer is the one put after the handler had returned.
    EXPECT_EQ(request->body, c.defer ? "<!doctype html><p>later</p>" : "<!doctype html><p>launcher</p>");
    ASSERT_FALSE(request->headers.empty());
    // The header block is split into name and value, without the space after the colon. In the
    // direct cases the block has two lines joined by CRLF, and the first of them must be the first
    // entry.
    EXPECT_EQ(request->headers[0].name, L"Content-Type");
    EXPECT_EQ(request->headers[0].value, L"text/html");
  }
  // The full sequence of one committed navigation. The host is asked before anything is committed,
  // and the address changes only after content starts loading. The 404 case must give the same
  // list: its document is committed although the navigation fails.
  const std::vector<standin::Event> order{
      standin::Event::NavigationStarting, standin::Event::WebResourceRequested, standin::Event::ContentLoading,
      standin::Event::SourceChanged,      standin::Event::HistoryChanged,       standin::Event::DOMContentLoaded,
      standin::Event::NavigationCompleted};
  EXPECT_EQ(kinds_of(1), order);
  LPWSTR source = nullptr;
  view_->get_Source(&source);
  EXPECT_EQ(take(source), std::wstring(kBuiltin) + L"index.html");
}

// Each row is name, status, defer, success, HTTP status. For "HostAnswers404" the handler puts a
// 404, so the request counts as answered and the completion carries success false with 404.
// "HostLeavesItToTheServer" has status 0, so nothing is put and the completion still carries 200.
INSTANTIATE_TEST_SUITE_P(StandIn, Answers,
                         ::testing::Values(AnswerCase{"HostAnswers200", 200, false, true, 200},
                                           AnswerCase{"HostAnswers404", 404, false, false, 404},
                                           AnswerCase{"HostAnswersAfterDeferral", 200, true, true, 200},
                                           AnswerCase{"HostLeavesItToTheServer", 0, false, true, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes one web view through the ways a navigation can end without a document, then through those
// that commit one. The steps build on each other: the document counts at the end hold only because
// the earlier failures committed nothing.
TEST_F(StandIn, CancelledStaleAndFailedNavigations) {
  open();
  // Cancelled in NavigationStarting: completes as cancelled, nothing committed.
  add<ICoreWebView2, OnNavigationStarting>(IID_ICoreWebView2, &ICoreWebView2::add_NavigationStarting,
                                           IID_ICoreWebView2NavigationStartingEventHandler,
                                           [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                             LPWSTR uri = nullptr;
                                             args->get_Uri(&uri);
                                             // The handler stays registered for the whole test, so
                                             // it cancels by address; the later navigations pass
                                             // through it untouched.
                                             if (take(uri).find(L"blocked") != std::wstring::npos) {
                                               args->put_Cancel(TRUE);
                                             }
                                             return S_OK;
                                           });
  auto cancelled = navigate_and_wait(L"https://example.test/blocked");
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.web_error, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  EXPECT_TRUE(standin::web_view(1)->documents.empty());

  // A network failure with the engine's error page turned off.
  Ptr<ICoreWebView2Settings> settings;
  view_->get_Settings(settings.out());
  // Must be off before the failing navigation, since the check below expects that no document, not
  // even an error page, is committed.
  settings->put_IsBuiltInErrorPageEnabled(FALSE);
  standin::set_network_error(L"https://down.test/", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED);
  auto failed = navigate_and_wait(L"https://down.test/page");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.web_error, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED);
  EXPECT_TRUE(standin::web_view(1)->documents.empty());

  // A second navigation before the first finished: the first ends cancelled.
  ASSERT_EQ(view_->Navigate(L"https://example.test/one"), S_OK);
  // No loop turn has happened since the first Navigate, so that navigation is still pending when
  // this one replaces it.
  auto second = navigate_and_wait(L"https://example.test/two");
  EXPECT_TRUE(second.success);
  // Counts the completions instead of looking for one: the superseded navigation must be reported
  // exactly once, neither dropped nor repeated.
  int cancelled_count = 0;
  for (const auto& e : standin::events()) {
    if (e.kind == standin::Event::NavigationCompleted && e.uri == L"https://example.test/one") {
      EXPECT_FALSE(e.success);
      EXPECT_EQ(e.web_error, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
      ++cancelled_count;
    }
  }
  EXPECT_EQ(cancelled_count, 1);
  // One document after four navigations: "blocked", "page" and "one" committed nothing, so "two"
  // is at index 0.
  ASSERT_EQ(standin::web_view(1)->documents.size(), 1u);
  EXPECT_EQ(standin::web_view(1)->documents[0].uri, L"https://example.test/two");

  // A document handed over as a string is about:blank with that content.
  ASSERT_EQ(view_->NavigateToString(L"<p>error page</p>"), S_OK);
  // NavigateToString also completes through the loop. Waiting for the second document makes index
  // 1 valid in the checks that follow.
  ASSERT_TRUE(standin::run_until([] { return standin::web_view(1)->documents.size() == 2; }));
  EXPECT_EQ(standin::web_view(1)->documents[1].uri, L"about:blank");
  EXPECT_EQ(standin::web_view(1)->documents[1].html, L"<p>error page</p>");
}

TEST_F(StandIn, InitScriptsRunOnDocumentsAfterTheirCompletion) {
  open();
  // Empty until the completion handler runs, so it serves both as the wait condition and later as
  // the key for removing the script.
  std::wstring id;
  auto* added = callback<ScriptAdded>(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                      [&](HRESULT hr, LPCWSTR script_id) {
                                        EXPECT_EQ(hr, S_OK);
                                        id = script_id;
                                        return S_OK;
                                      });
  // The navigation further down waits for this to complete. A script is certain to be in force
  // only from its completion on, not from the moment of the call.
  ASSERT_EQ(view_->AddScriptToExecuteOnDocumentCreated(L"window.bridge = 1;", added), S_OK);
  added->Release();
  EXPECT_TRUE(id.empty());
  ASSERT_TRUE(standin::run_until([&] { return !id.empty(); }));
  navigate_and_wait(L"https://example.test/");
  auto v = standin::web_view(1);
  ASSERT_EQ(v->init_scripts.size(), 1u);
  EXPECT_EQ(v->init_scripts[0].source, L"window.bridge = 1;");
  // Zero documents existed when the script was registered, so it was in place before the first
  // page and none was missed.
  EXPECT_EQ(v->init_scripts[0].documents_before, 0);
  ASSERT_EQ(v->documents.size(), 1u);
  // A document lists the ids of the scripts that ran on it, not their source, so this compares
  // with the id handed to the completion handler.
  EXPECT_EQ(v->documents[0].init_scripts, std::vector<std::wstring>{id});

  // Removed: not on the next document.
  view_->RemoveScriptToExecuteOnDocumentCreated(id.c_str());
  navigate_and_wait(L"https://example.test/next");
  // Index 1 is the second document; the first one keeps its recorded script, as removal affects
  // only documents created later.
  EXPECT_TRUE(standin::web_view(1)->documents[1].init_scripts.empty());
}

TEST_F(StandIn, HostCallsAreRecordedAndCompleteLater) {
  open();
  // Answers ExecuteScript in place of a real page. The returned text is JSON, as the host would
  // get it from WebView2: the number 2 arrives as the text 2, and a script without a value as
  // null.
  standin::set_script_result([](int, const std::wstring& script) {
    return script == L"1 + 1" ? std::wstring(L"2") : std::wstring(L"null");
  });
  std::wstring result;
  bool inside = true;
  auto* done = callback<ScriptDone>(IID_ICoreWebView2ExecuteScriptCompletedHandler, [&](HRESULT hr, LPCWSTR json) {
    EXPECT_FALSE(inside);
    EXPECT_EQ(hr, S_OK);
    result = json;
    return S_OK;
  });
  ASSERT_EQ(view_->ExecuteScript(L"1 + 1", done), S_OK);
  inside = false;
  done->Release();
  ASSERT_TRUE(standin::run_until([&] { return !result.empty(); }));
  EXPECT_EQ(result, L"2");
  // The two posts are read back without turning the loop, so host calls are recorded as they are
  // made; only the results a handler waits for come later.
  view_->PostWebMessageAsJson(L"{\"id\":1}");
  view_->PostWebMessageAsString(L"pong");
  auto calls = standin::host_calls();
  // Checked before indexing. It also shows that a script's completion is not recorded as a call of
  // its own: one ExecuteScript and two posts make three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, standin::Call::ExecuteScript);
  EXPECT_EQ(calls[1].kind, standin::Call::PostWebMessageAsJson);
  EXPECT_EQ(calls[1].text, L"{\"id\":1}");
  EXPECT_EQ(calls[2].kind, standin::Call::PostWebMessageAsString);
}

TEST_F(StandIn, PageMessagesArriveWithTheirSourceOnlyWhileEnabled) {
  open();
  std::vector<std::pair<std::wstring, std::wstring>> received;
  std::vector<HRESULT> as_string;
  add<ICoreWebView2, OnWebMessage>(IID_ICoreWebView2, &ICoreWebView2::add_WebMessageReceived,
                                   IID_ICoreWebView2WebMessageReceivedEventHandler,
                                   [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                     LPWSTR source = nullptr;
                                     LPWSTR text = nullptr;
                                     args->get_Source(&source);
                                     // Succeeds only for a message posted as a string. The result
                                     // is stored instead of checked here, because the handler
                                     // serves both messages and they must differ in it.
                                     as_string.push_back(args->TryGetWebMessageAsString(&text));
                                     received.emplace_back(take(source), take(text));
                                     return S_OK;
                                   });
  const auto text = standin::page_message(1, L"http://ostrevin.localhost/index.html", L"{\"cmd\":\"ping\"}");
  // The same characters as the message above, but posted as a JSON value. That one is an object
  // and cannot be read as a string, which a host relies on to tell the two forms apart. The
  // sources differ as well, so each message must carry its own.
  const auto json = standin::page_message_json(1, L"https://evil.test/", L"{\"cmd\":\"ping\"}");
  EXPECT_TRUE(received.empty());  // queued, not yet delivered
  ASSERT_TRUE(standin::run_until([&] { return finished(text) && finished(json); }));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, L"http://ostrevin.localhost/index.html");
  EXPECT_EQ(received[0].second, L"{\"cmd\":\"ping\"}");
  EXPECT_EQ(as_string[0], S_OK);
  EXPECT_EQ(received[1].first, L"https://evil.test/");
  EXPECT_EQ(as_string[1], E_INVALIDARG);  // not a string

  Ptr<ICoreWebView2Settings> settings;
  view_->get_Settings(settings.out());
  settings->put_IsWebMessageEnabled(FALSE);
  const auto off = standin::page_message(1, L"http://ostrevin.localhost/", L"hello");
  // An event finishes even when it is withheld. Waiting for that makes the following check
  // meaningful: the engine has dealt with the message and decided not to deliver it.
  ASSERT_TRUE(standin::run_until([&] { return finished(off); }));
  EXPECT_FALSE(standin::event(off)->delivered);
  EXPECT_EQ(received.size(), 2u);
}

// One happening the page or the user causes, the host's verdict, and what
// the record must say.
struct VerdictCase {
  // The test calls handle first, then happen, then check with the finished record. Checks on what
  // the handler receives sit in the handler itself, and checks on the verdict in check.
  const char* name;
  // Queues the happening on web view 1 and returns its event id, which must not be 0. It takes no
  // arguments, so it can be built before any fixture exists and runs only once the view is open.
  std::function<std::uint64_t()> happen;
  // Takes the base fixture because Verdicts is declared further down and is itself parameterized
  // by this type; the handlers cast back to Verdicts.
  std::function<void(StandIn&)> handle;  // registers the host's handler
  std::function<void(const standin::EventRecord&)> check;
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

// Opens up the protected members that the cases need. Their lambdas are written outside the class,
// so they could not reach add() or the controller otherwise.
class Verdicts : public StandIn, public ::testing::WithParamInterface<VerdictCase> {
 public:
  using StandIn::add;
  Ptr<ICoreWebView2>& view() { return view_; }
  Ptr<ICoreWebView2Controller>& controller() { return controller_; }
};

// The common path of every case: open, register, cause the happening, wait, then compare the
// record with the host's verdict.
TEST_P(Verdicts, AreRecordedAfterTheHandlerReturned) {
  const auto& c = GetParam();
  open();
  Ptr<ICoreWebView2Settings> settings;
  view_->get_Settings(settings.out());
  // While the engine's own dialogs are on, ScriptDialogOpening does not reach the host, and the
  // prompt case would fail on delivered. The other cases are not affected.
  settings->put_AreDefaultScriptDialogsEnabled(FALSE);
  c.handle(*this);
  const auto id = c.happen();
  ASSERT_NE(id, 0u);
  // The happening is only queued at this point; it must not have run inside the call that caused
  // it.
  EXPECT_FALSE(finished(id));
  ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
  auto record = *standin::event(id);
  EXPECT_TRUE(record.delivered);
  // Exactly one handler was called, so a case must register one handler and no more.
  EXPECT_EQ(record.handlers, 1);
  c.check(record);
}

// Makes a handle function that registers Body through ICoreWebView2_14, whose inherited adders
// cover the events used below. The cast holds because only the Verdicts test passes itself in.
// Body is a macro argument: a comma outside parentheses, as in a capture list or a declaration of
// two variables, would split it and break the build.
#define VIEW_HANDLER(Type, Adder, Iid, Body)                                                                   \
  [](StandIn& t) {                                                                                             \
    static_cast<Verdicts&>(t).add<ICoreWebView2_14, Type>(IID_ICoreWebView2_14, &ICoreWebView2_14::Adder, Iid, \
                                                          Body);                                               \
  }

// Each case pairs an event with the smallest verdict that changes its record, so a record left at
// its defaults fails the check in the cases that set something.
INSTANTIATE_TEST_SUITE_P(
    StandIn, Verdicts,
    ::testing::Values(
        VerdictCase{"NewWindowHandled",
                    [] { return standin::new_window_request(1, L"https://example.test/popup"); },
                    VIEW_HANDLER(OnNewWindow, add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
                                   LPWSTR uri = nullptr;
                                   a->get_Uri(&uri);
                                   EXPECT_EQ(take(uri), L"https://example.test/popup");
                                   return a->put_Handled(TRUE);
                                 }),
                    [](const standin::EventRecord& r) {
                      EXPECT_TRUE(r.handled);
                      // Handled without supplying a web view of its own: the host took over the
                      // request, and no window is to be linked to the page.
                      EXPECT_FALSE(r.new_window_set);
                    }},
        VerdictCase{"DownloadCancelled",
                    [] { return standin::download(1, L"https://example.test/file.zip", L"C:\\Downloads\\file.zip"); },
                    VIEW_HANDLER(OnDownload, add_DownloadStarting, IID_ICoreWebView2DownloadStartingEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* a) {
                                   return a->put_Cancel(TRUE);
                                 }),
                    [](const standin::EventRecord& r) { EXPECT_TRUE(r.cancel); }},
        VerdictCase{"PermissionDeniedAfterDeferral",
                    [] {
                      return standin::permission_request(1, L"https://example.test/",
                                                         COREWEBVIEW2_PERMISSION_KIND_CAMERA);
                    },
                    VIEW_HANDLER(OnPermission, add_PermissionRequested,
                                 IID_ICoreWebView2PermissionRequestedEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* a) {
                                   COREWEBVIEW2_PERMISSION_KIND kind{};
                                   a->get_PermissionKind(&kind);
                                   EXPECT_EQ(kind, COREWEBVIEW2_PERMISSION_KIND_CAMERA);
                                   ICoreWebView2Deferral* deferral = nullptr;
                                   // Takes a deferral and completes it before returning. The
                                   // verdict must survive this order, and the record still notes
                                   // that a deferral was used. The state is put before Complete,
                                   // since that call ends the host's turn.
                                   a->GetDeferral(&deferral);
                                   a->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                                   deferral->Complete();
                                   // A raw pointer, so the reference from GetDeferral is released
                                   // by hand; a forgotten one would show up in the live object
                                   // count in TearDown.
                                   deferral->Release();
                                   return S_OK;
                                 }),
                    [](const standin::EventRecord& r) {
                      EXPECT_TRUE(r.deferred);
                      EXPECT_EQ(r.permission_state, COREWEBVIEW2_PERMISSION_STATE_DENY);
                    }},
        VerdictCase{"BasicAuthenticationCancelled",
                    [] { return standin::basic_authentication(1, L"https://example.test/private", L"Basic realm=x"); },
                    VIEW_HANDLER(OnBasicAuth, add_BasicAuthenticationRequested,
                                 IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs* a) {
                                   LPWSTR challenge = nullptr;
                                   a->get_Challenge(&challenge);
                                   EXPECT_EQ(take(challenge), L"Basic realm=x");
                                   return a->put_Cancel(TRUE);
                                 }),
                    [](const standin::EventRecord& r) { EXPECT_TRUE(r.cancel); }},
        VerdictCase{"PromptAnswered",
                    [] { return standin::script_dialog(1, COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, L"Name?", L"anon"); },
                    VIEW_HANDLER(OnScriptDialog, add_ScriptDialogOpening,
                                 IID_ICoreWebView2ScriptDialogOpeningEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* a) {
                                   LPWSTR message = nullptr;
                                   a->get_Message(&message);
                                   EXPECT_EQ(take(message), L"Name?");
                                   // Replaces the default text "anon". The text counts as the
                                   // page's answer together with Accept, so the check looks at
                                   // both accepted and the result.
                                   a->put_ResultText(L"Ada");
                                   return a->Accept();
                                 }),
                    [](const standin::EventRecord& r) {
                      EXPECT_TRUE(r.accepted);
                      EXPECT_EQ(r.result_text, L"Ada");
                    }},
        VerdictCase{"FullScreenElementSeenInTheHandler", [] { return standin::full_screen_element(1, true); },
                    VIEW_HANDLER(OnFullScreen, add_ContainsFullScreenElementChanged,
                                 IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                 [](ICoreWebView2* sender, IUnknown*) {
                                   BOOL contains = FALSE;
                                   // Asked through the sender during the event: the property must
                                   // already have its new value when the handler runs, because the
                                   // event itself carries no state.
                                   sender->get_ContainsFullScreenElement(&contains);
                                   EXPECT_TRUE(contains);
                                   return S_OK;
                                 }),
                    [](const standin::EventRecord&) { EXPECT_TRUE(standin::web_view(1)->contains_full_screen_element); }},
        VerdictCase{"CertificateAllowedWithItsChain",
                    [] {
                      // The text holds two PEM blocks. The first is the server's certificate and
                      // the rest is its issuer chain, so the handler must find AAA in the
                      // certificate and a chain of exactly one entry, BBB.
                      return standin::certificate_error(
                          1, L"https://localhost:8443/", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID,
                          L"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n"
                          L"-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----\n");
                    },
                    VIEW_HANDLER(OnCertificateError, add_ServerCertificateErrorDetected,
                                 IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* a) {
                                   ICoreWebView2Certificate* certificate = nullptr;
                                   a->get_ServerCertificate(&certificate);
                                   LPWSTR pem = nullptr;
                                   certificate->ToPemEncoding(&pem);
                                   EXPECT_NE(take(pem).find(L"AAA"), std::wstring::npos);
                                   ICoreWebView2StringCollection* chain = nullptr;
                                   certificate->get_PemEncodedIssuerCertificateChain(&chain);
                                   UINT32 count = 0;
                                   chain->get_Count(&count);
                                   EXPECT_EQ(count, 1u);
                                   chain->Release();
                                   certificate->Release();
                                   return a->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
                                 }),
                    [](const standin::EventRecord& r) {
                      EXPECT_EQ(r.certificate_action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
                    }},
        VerdictCase{"RenderProcessFailure",
                    [] { return standin::render_process_failed(1); },
                    VIEW_HANDLER(OnProcessFailed, add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                                   COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                   a->get_ProcessFailedKind(&kind);
                                   // Only the page's process is gone here. The check after it
                                   // expects the web view to stay open, in contrast to a browser
                                   // process failure, which closes it.
                                   EXPECT_EQ(kind, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
                                   return S_OK;
                                 }),
                    [](const standin::EventRecord&) { EXPECT_FALSE(standin::web_view(1)->closed); }},
        VerdictCase{"AcceleratorKeyHandled",
                    [] { return standin::accelerator_key(1, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_F5); },
                    [](StandIn& t) {
                      // Written out instead of using VIEW_HANDLER because this event belongs to
                      // the controller, not to the web view.
                      auto* handler = callback<OnAcceleratorKey>(
                          IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
                          [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* a) {
                            UINT key = 0;
                            a->get_VirtualKey(&key);
                            // VK_F5 is a plain int constant; the cast makes both sides unsigned,
                            // which avoids a signed and unsigned comparison inside the macro.
                            EXPECT_EQ(key, static_cast<UINT>(VK_F5));
                            return a->put_Handled(TRUE);
                          });
                      EventRegistrationToken token{};
                      static_cast<Verdicts&>(t).controller()->add_AcceleratorKeyPressed(handler, &token);
                      handler->Release();
                    },
                    [](const standin::EventRecord& r) { EXPECT_TRUE(r.handled); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the cases with a deferral: without one, the verdict is taken when the handler
// returns.
TEST_F(StandIn, AVerdictSetAfterTheHandlerReturnedDoesNotCount) {
  open();
  Ptr<ICoreWebView2DownloadStartingEventArgs> kept;
  add<ICoreWebView2_4, OnDownload>(IID_ICoreWebView2_4, &ICoreWebView2_4::add_DownloadStarting,
                                   IID_ICoreWebView2DownloadStartingEventHandler,
                                   [&](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* a) {
                                     // Keeps the arguments alive beyond the event, as a careless
                                     // host might. The object stays usable, but changes to it no
                                     // longer reach the record.
                                     kept.assign(a);
                                     return S_OK;
                                   });
  const auto id = standin::download(1, L"https://example.test/f", L"C:\\f");
  ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
  // Runs after the event finished, so the record is already settled and cancel must stay false.
  kept->put_Cancel(TRUE);
  EXPECT_FALSE(standin::event(id)->cancel);
}

TEST_F(StandIn, ScriptDialogsStayWithTheEngineWhileItsOwnAreOn) {
  open();
  int calls = 0;
  add<ICoreWebView2, OnScriptDialog>(IID_ICoreWebView2, &ICoreWebView2::add_ScriptDialogOpening,
                                     IID_ICoreWebView2ScriptDialogOpeningEventHandler,
                                     [&](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*) {
                                       ++calls;
                                       return S_OK;
                                     });
  // The default dialogs were not turned off, so the engine deals with the alert itself: the event
  // finishes, is marked as not delivered, and the registered handler stays uncalled.
  const auto id = standin::script_dialog(1, COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, L"hi");
  ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
  EXPECT_FALSE(standin::event(id)->delivered);
  EXPECT_EQ(calls, 0);
}

// A browser failure is reported twice, to the web view as a process failure and to the environment
// as an exit, and afterwards both are unusable. The test follows one failure through these stages.
TEST_F(StandIn, BrowserProcessFailureClosesEveryWebView) {
  open();
  std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> failures;
  add<ICoreWebView2, OnProcessFailed>(IID_ICoreWebView2, &ICoreWebView2::add_ProcessFailed,
                                      IID_ICoreWebView2ProcessFailedEventHandler,
                                      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                                        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                        a->get_ProcessFailedKind(&kind);
                                        failures.push_back(kind);
                                        return S_OK;
                                      });
  int exited = 0;
  // The exit event belongs to the environment and needs version 5 of its interface, so it cannot
  // go through add(), which works on the web view.
  auto env5 = environment_.as<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5);
  auto* on_exit = callback<OnBrowserExited>(IID_ICoreWebView2BrowserProcessExitedEventHandler,
                                            [&](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
                                              ++exited;
                                              return S_OK;
                                            });
  EventRegistrationToken token{};
  env5->add_BrowserProcessExited(on_exit, &token);
  on_exit->Release();

  // The argument is the environment's number, not the web view's; both are 1 here because open()
  // made one of each.
  const auto id = standin::browser_process_failed(1);
  ASSERT_TRUE(standin::run_until([&] { return finished(id); }));
  EXPECT_EQ(failures, std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND>{
                          COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED});
  EXPECT_EQ(exited, 1);
  EXPECT_TRUE(standin::web_view(1)->closed);
  // On a closed web view the call itself fails at once, whereas creating a controller on the dead
  // environment is accepted below and fails through its handler.
  EXPECT_EQ(view_->Navigate(L"https://example.test/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // The dead environment makes no more controllers; the host needs a new one.
  HRESULT result = E_PENDING;
  auto* made = callback<ControllerDone>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                        [&](HRESULT hr, ICoreWebView2Controller*) {
                                          result = hr;
                                          return S_OK;
                                        });
  ASSERT_EQ(environment_->CreateCoreWebView2Controller(parent_, made), S_OK);
  made->Release();
  ASSERT_TRUE(standin::run_until([&] { return result != E_PENDING; }));
  EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // The handler writes to a local of this test, so it is taken off the environment, which lives on
  // until TearDown, before that local goes away.
  env5->remove_BrowserProcessExited(token);
}

TEST_F(StandIn, CloseReleasesTheHostsHandlersAndStopsEvents) {
  open();
  // A handler holding the controller: the cycle a host makes, broken by
  // Close (TearDown sees every object gone).
  auto held = std::make_shared<Ptr<ICoreWebView2Controller>>();
  // The shared pointer lets copies of the lambda share a single controller reference, so the count
  // of references does not depend on how often the callback is copied.
  held->assign(controller_.get());
  auto* handler = callback<OnNavigationCompleted>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [held](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) { return S_OK; });
  // From here on only the handler's lambda holds this extra reference. The cycle is complete once
  // the handler is registered: the web view holds the handler, and the handler holds the
  // controller.
  held.reset();
  EventRegistrationToken token{};
  ASSERT_EQ(view_->add_NavigationCompleted(handler, &token), S_OK);
  // One reference is the test's own from creation and one is the engine's from registration. After
  // Close the count must be down to 1.
  EXPECT_EQ(handler->references(), 2u);
  ASSERT_EQ(view_->Navigate(L"https://example.test/"), S_OK);
  // The handle is noted while the web view is open, so that the window's destruction can be
  // checked afterwards.
  const HWND child = standin::web_view(1)->hwnd;
  // Called with the navigation still queued, to show that Close also discards work already under
  // way.
  ASSERT_EQ(controller_->Close(), S_OK);
  EXPECT_EQ(handler->references(), 1u);
  // The last reference: it destroys the lambda and with it the controller reference it held. The
  // handler must not be touched after this line.
  handler->Release();
  EXPECT_FALSE(IsWindow(child));
  EXPECT_TRUE(standin::web_view(1)->closed);
  EXPECT_EQ(controller_->Close(), S_OK);  // harmless twice
  EXPECT_EQ(view_->ExecuteScript(L"1", nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // Gives the queued navigation its chance to run; without this the check below would pass merely
  // because the loop had not turned yet.
  standin::settle();
  // The navigation under way raised nothing after Close.
  for (const auto& e : standin::events()) {
    EXPECT_NE(e.kind, standin::Event::NavigationCompleted);
  }
  // Nor does anything the page would do.
  const auto late = standin::page_message(1, L"https://example.test/", L"late");
  // An event aimed at a closed web view still finishes, marked as not delivered, so a test waiting
  // for it does not run into the time limit.
  ASSERT_TRUE(standin::run_until([&] { return finished(late); }));
  EXPECT_FALSE(standin::event(late)->delivered);
}

TEST_F(StandIn, ReleasingTheControllerWithoutCloseClosesIt) {
  open();
  // The web view's reference goes first, so the controller's release on the next line is the
  // host's last one. The closed state is checked without turning the loop: closing is part of that
  // release.
  view_.reset();
  controller_.reset();
  EXPECT_TRUE(standin::web_view(1)->closed);
  environment_.reset();
  standin::settle();
  // Counted here because all references are already gone; TearDown then finds its pointers empty
  // and skips Close.
  EXPECT_EQ(standin::live_objects(), 0);
}

TEST_F(StandIn, CloseInsideAnEventHandlerIsSafe) {
  open();
  add<ICoreWebView2, OnNavigationStarting>(IID_ICoreWebView2, &ICoreWebView2::add_NavigationStarting,
                                           IID_ICoreWebView2NavigationStartingEventHandler,
                                           [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) {
                                             controller_->Close();
                                             // The host drops its last references while the engine
                                             // is still in the middle of raising the event on
                                             // them. The engine has to keep what it needs alive
                                             // until the handler has returned.
                                             controller_.reset();
                                             view_.reset();
                                             return S_OK;
                                           });
  ASSERT_EQ(view_->Navigate(L"https://example.test/"), S_OK);
  // The emptied controller pointer is the sign that the handler ran; view_ is empty from then on
  // as well, so the checks below use only the engine's records.
  ASSERT_TRUE(standin::run_until([&] { return !controller_; }));
  standin::settle();
  EXPECT_TRUE(standin::web_view(1)->closed);
  // The rest of the navigation, its completion included, must not be delivered once the view was
  // closed during the first event.
  EXPECT_EQ(kinds_of(1), std::vector<standin::Event>{standin::Event::NavigationStarting});
}

TEST_F(StandIn, FiltersDecideWhichSubresourcesTheHostSees) {
  open();
  // A filter has two conditions, an address pattern and a resource context, and a request must
  // meet both.
  view_->AddWebResourceRequestedFilter(L"http://ostrevin.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  int seen = 0;
  add<ICoreWebView2, OnResourceRequested>(IID_ICoreWebView2, &ICoreWebView2::add_WebResourceRequested,
                                          IID_ICoreWebView2WebResourceRequestedEventHandler,
                                          [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*) {
                                            ++seen;
                                            return S_OK;
                                          });
  // Three requests separate the two conditions: app.js on the built-in address meets both,
  // logo.png has the right address but the image context, and the file on cdn.test is a script
  // from another address.
  const auto script = standin::resource_request(1, L"http://ostrevin.localhost/assets/app.js",
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  const auto image = standin::resource_request(1, L"http://ostrevin.localhost/assets/logo.png",
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE);
  const auto other = standin::resource_request(1, L"https://cdn.test/app.js", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  // Waits for all three, since requests the filter holds back finish too. Only then does a count
  // of one show that the other two were really left out.
  ASSERT_TRUE(standin::run_until([&] { return finished(script) && finished(image) && finished(other); }));
  EXPECT_TRUE(standin::event(script)->delivered);
  EXPECT_FALSE(standin::event(image)->delivered);
  EXPECT_FALSE(standin::event(other)->delivered);
  EXPECT_EQ(seen, 1);
}

}  // namespace
