#include "webview/webview2/window.hpp"

#include <shlwapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text_windows.hpp"
#include "webview/error_page.hpp"
#include "webview/script_dialog.hpp"
#include "webview/webview2/app_impl.hpp"
#include "webview/webview2/dialog.hpp"

namespace ov::webview {
namespace {

OpResult gone() { return OpResult::failure("the window has been destroyed"); }

std::wstring wide_text(std::string_view text) { return windows::to_wide(text).value_or(L""); }
std::string utf8_text(const wchar_t* text) { return windows::to_utf8(text ? text : L"").value_or(""); }

OpResult failed(const char* what, HRESULT result) {
  return OpResult::failure(std::string(what) + ": " + windows::system_message(static_cast<unsigned long>(result)));
}

int to_physical(double logical, UINT dpi) { return static_cast<int>(std::lround(logical * dpi / 96.0)); }

PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA: return PermissionKind::UserMedia;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION: return PermissionKind::Geolocation;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS: return PermissionKind::Notifications;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ: return PermissionKind::Clipboard;
    default: return PermissionKind::Other;
  }
}

// The engine sets IsUserInitiated only for what the user started: a link
// followed with a click or a key, never a script's or a meta refresh's.
NavigationCause navigation_cause(ICoreWebView2NavigationStartingEventArgs* args) {
  BOOL redirected = FALSE, user = FALSE;
  args->get_IsRedirected(&redirected);
  args->get_IsUserInitiated(&user);
  return {redirected != FALSE, user != FALSE, user != FALSE};
}

ScriptDialogKind dialog_kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM: return ScriptDialogKind::Confirm;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT: return ScriptDialogKind::Prompt;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD: return ScriptDialogKind::BeforeUnload;
    default: return ScriptDialogKind::Alert;
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

}  // namespace

WebView2Window::WebView2Window(WebView2App& app, const WindowOptions& options)
    : app_(app), options_(options), label_(options.label), rules_(options.rules), decorations_(options.decorations) {}

WebView2Window::~WebView2Window() {
  dialogs_.clear();
  release_web_view();
  if (hwnd_ && !destroyed_) {
    // The app is going: the window goes without telling it.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (background_) DeleteObject(background_);
  if (icon_big_) DestroyIcon(icon_big_);
  if (icon_small_) DestroyIcon(icon_small_);
}

DWORD WebView2Window::framed_style() const {
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (options_.resizable) style |= WS_THICKFRAME;
  if (options_.minimizable) style |= WS_MINIMIZEBOX;
  if (options_.maximizable && options_.resizable) style |= WS_MAXIMIZEBOX;
  return style;
}

OpResult WebView2Window::create() {
  const Colour colour = first_paint_background(rules_);
  background_ = CreateSolidBrush(RGB(colour.red, colour.green, colour.blue));
  const DWORD style = decorations_ ? framed_style() : (WS_POPUP | WS_MINIMIZEBOX | WS_CLIPCHILDREN);
  hwnd_ = CreateWindowExW(0, kWindowClass, wide_text(options_.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return OpResult::failure("cannot create the window: " + windows::system_message(GetLastError()));
  if (!options_.closable)
    EnableMenuItem(GetSystemMenu(hwnd_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_DISABLED | MF_GRAYED);
  // The size in logical pixels of the monitor the window opens on.
  set_logical_size(options_.width > 0 ? options_.width : 800, options_.height > 0 ? options_.height : 600);
  if (options_.center) center();
  if (options_.fullscreen) set_fullscreen(true);
  if (options_.maximized) maximize_on_show_ = true;
  focus_on_show_ = options_.focus;
  if (options_.visible) {
    if (maximize_on_show_) ShowWindow(hwnd_, focus_on_show_ ? SW_SHOWMAXIMIZED : SW_MAXIMIZE);
    else ShowWindow(hwnd_, focus_on_show_ ? SW_SHOW : SW_SHOWNA);
    maximize_on_show_ = false;
    if (focus_on_show_) SetForegroundWindow(hwnd_);
  }
  return {};
}

UINT WebView2Window::dpi() const {
  const UINT value = hwnd_ ? GetDpiForWindow(hwnd_) : 0;
  return value ? value : 96;
}

void WebView2Window::attach(const std::string& uri) {
  release_web_view();
  pending_uri_ = uri;
  ICoreWebView2Environment* environment = app_.environment();
  if (!environment || destroyed_) return;
  const int generation = app_.engine_generation();
  generation_ = generation;
  auto alive = alive_;
  const HRESULT started = environment->CreateCoreWebView2Controller(
      hwnd_, com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                 [this, alive, generation, uri](HRESULT result, ICoreWebView2Controller* controller) {
                   if (*alive) controller_created(result, controller, generation, uri);
                   else if (controller) controller->Close();
                   return S_OK;
                 })
                 .get());
  if (FAILED(started))
    std::fprintf(stderr, "window `%s`: cannot create its web view: %s\n", label_.c_str(),
                 windows::system_message(static_cast<unsigned long>(started)).c_str());
}

void WebView2Window::controller_created(HRESULT result, ICoreWebView2Controller* controller, int generation,
                                        const std::string&) {
  if (destroyed_ || generation != app_.engine_generation()) {
    if (controller) controller->Close();
    return;
  }
  if (FAILED(result) || !controller) {
    std::fprintf(stderr, "window `%s`: cannot create its web view: %s\n", label_.c_str(),
                 windows::system_message(static_cast<unsigned long>(FAILED(result) ? result : E_POINTER)).c_str());
    return;
  }
  controller_ = com::Ptr<ICoreWebView2Controller>::retain(controller);
  if (FAILED(controller_->get_CoreWebView2(web_view_.put())) || !web_view_) {
    std::fprintf(stderr, "window `%s`: the engine gave no web view\n", label_.c_str());
    release_web_view();
    return;
  }
  // Before the first paint: the page's own background, never white.
  if (auto controller2 = controller_.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    const Colour colour = first_paint_background(rules_);
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, colour.red, colour.green, colour.blue});
  }
  // Nothing dropped from outside is loaded in place of the page.
  if (auto controller4 = controller_.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
    controller4->put_AllowExternalDrop(FALSE);
  update_bounds();
  update_visibility();
  configure_settings();
  subscribe();

  // The built-in origin is answered from the program's files in built-in
  // windows, and refused everywhere else, so that no other page reaches it
  // (nor whatever listens on loopback under that name).
  web_view_->AddWebResourceRequestedFilter(wide_text(app_.builtin_origin_text() + "/*").c_str(),
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

  // The first document loads only once every init script is in place.
  std::vector<std::string> scripts;
  for (const auto& [source, scope] : app_.init_scripts())
    if (script_applies(scope, rules_)) scripts.push_back(source);
  scripts_pending_ = static_cast<int>(scripts.size());
  if (scripts.empty()) return ready();
  auto alive = alive_;
  const int mine = generation_;
  for (const auto& source : scripts) {
    const HRESULT added = web_view_->AddScriptToExecuteOnDocumentCreated(
        wide_text(source).c_str(),
        com::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [this, alive, mine](HRESULT result, LPCWSTR) {
              if (!*alive || mine != generation_) return S_OK;
              if (FAILED(result))
                std::fprintf(stderr, "window `%s`: an init script was refused: %s\n", label_.c_str(),
                             windows::system_message(static_cast<unsigned long>(result)).c_str());
              script_added();
              return S_OK;
            })
            .get());
    if (FAILED(added)) script_added();
  }
}

void WebView2Window::script_added() {
  if (scripts_pending_ > 0 && --scripts_pending_ == 0) ready();
}

void WebView2Window::ready() {
  if (!web_view_) return;
  ready_ = true;
  if (!pending_uri_.empty()) {
    const std::string uri = std::exchange(pending_uri_, {});
    last_address_ = uri;
    web_view_->Navigate(wide_text(uri).c_str());
  }
  for (const auto& script : std::exchange(pending_scripts_, {})) evaluate_script(script);
}

void WebView2Window::configure_settings() {
  com::Ptr<ICoreWebView2Settings> settings;
  if (FAILED(web_view_->get_Settings(settings.put())) || !settings) return;
  const bool automation = app_.options().automation;
  settings->put_IsScriptEnabled(TRUE);
  // A guest window's pages find no channel at all: whatever they send never
  // crosses to this process.
  settings->put_IsWebMessageEnabled(rules_.host_calls ? TRUE : FALSE);
  settings->put_AreDefaultScriptDialogsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDevToolsEnabled(automation ? TRUE : FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsZoomControlEnabled(options_.zoom_hotkeys ? TRUE : FALSE);
  settings->put_IsBuiltInErrorPageEnabled(FALSE);
  if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (auto s4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
    s4->put_IsPasswordAutosaveEnabled(FALSE);
    s4->put_IsGeneralAutofillEnabled(FALSE);
  }
  if (auto s5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
    s5->put_IsPinchZoomEnabled(options_.zoom_hotkeys ? TRUE : FALSE);
  if (auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
    s6->put_IsSwipeNavigationEnabled(FALSE);
}

// Every handler checks that the window still stands: the engine may deliver
// an event queued before the web view was let go.
#define OV_HANDLER(Interface, method)                                                           \
  com::handler<Interface>(IID_##Interface, [this, alive = alive_](auto, auto* args) {           \
    return *alive && !destroyed_ ? method(args) : S_OK;                                         \
  }).get()
#define OV_HANDLER_NOARGS(Interface, method)                                                    \
  com::handler<Interface>(IID_##Interface, [this, alive = alive_](auto, auto*) {                \
    return *alive && !destroyed_ ? method() : S_OK;                                             \
  }).get()

void WebView2Window::subscribe() {
  EventRegistrationToken token{};
  ICoreWebView2* view = web_view_.get();
  view->add_NavigationStarting(
      OV_HANDLER(ICoreWebView2NavigationStartingEventHandler, on_navigation_starting), &token);
  view->add_FrameNavigationStarting(
      OV_HANDLER(ICoreWebView2NavigationStartingEventHandler, on_frame_navigation_starting), &token);
  view->add_ContentLoading(OV_HANDLER(ICoreWebView2ContentLoadingEventHandler, on_content_loading), &token);
  view->add_SourceChanged(OV_HANDLER(ICoreWebView2SourceChangedEventHandler, on_source_changed), &token);
  view->add_NavigationCompleted(
      OV_HANDLER(ICoreWebView2NavigationCompletedEventHandler, on_navigation_completed), &token);
  view->add_NewWindowRequested(OV_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, on_new_window), &token);
  view->add_PermissionRequested(OV_HANDLER(ICoreWebView2PermissionRequestedEventHandler, on_permission), &token);
  view->add_ScriptDialogOpening(OV_HANDLER(ICoreWebView2ScriptDialogOpeningEventHandler, on_script_dialog), &token);
  view->add_ProcessFailed(OV_HANDLER(ICoreWebView2ProcessFailedEventHandler, on_process_failed), &token);
  view->add_ContainsFullScreenElementChanged(
      OV_HANDLER_NOARGS(ICoreWebView2ContainsFullScreenElementChangedEventHandler, on_full_screen_changed), &token);
  view->add_WebResourceRequested(OV_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, on_web_resource), &token);
  view->add_WindowCloseRequested(
      OV_HANDLER_NOARGS(ICoreWebView2WindowCloseRequestedEventHandler, on_window_close_requested), &token);
  if (rules_.host_calls)
    view->add_WebMessageReceived(OV_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, on_web_message), &token);
  if (auto view4 = web_view_.query<ICoreWebView2_4>(IID_ICoreWebView2_4))
    view4->add_DownloadStarting(OV_HANDLER(ICoreWebView2DownloadStartingEventHandler, on_download), &token);
  if (auto view10 = web_view_.query<ICoreWebView2_10>(IID_ICoreWebView2_10))
    view10->add_BasicAuthenticationRequested(
        OV_HANDLER(ICoreWebView2BasicAuthenticationRequestedEventHandler, on_basic_authentication), &token);
}

#undef OV_HANDLER
#undef OV_HANDLER_NOARGS

void WebView2Window::release_web_view() {
  // Handlers of the old web view see a new token and do nothing.
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  if (controller_) controller_->Close();
  controller_.reset();
  web_view_.reset();
  ready_ = false;
  scripts_pending_ = 0;
  navigations_.clear();
}

void WebView2Window::add_script(const std::string& source) {
  // Without a web view yet, the app's list reaches it when it comes.
  if (web_view_) web_view_->AddScriptToExecuteOnDocumentCreated(wide_text(source).c_str(), nullptr);
}

std::string WebView2Window::address_to_restore() const {
  if (!committed_uri_.empty()) return committed_uri_;
  if (!pending_uri_.empty()) return pending_uri_;
  return last_address_;
}

void WebView2Window::refuse(const char* what, std::string_view uri) const {
  std::fprintf(stderr, "window `%s`: %s %s refused\n", label_.c_str(), what, loggable_address(uri).c_str());
}

HRESULT WebView2Window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri_text;
  args->get_Uri(uri_text.put());
  const std::string uri = utf8_text(uri_text.get());
  UINT64 id = 0;
  args->get_NavigationId(&id);
  if (error_navigation_pending_) {
    // Our own error page, shown in place of a page that failed.
    error_navigation_pending_ = false;
    error_navigation_ = id;
    return S_OK;
  }
  Verdict verdict = navigation_verdict(rules_, uri, app_.builtin_origin_text(), navigation_cause(args));
  // The top-level document: judged as the response would be, here, since
  // this engine tells the host nothing in between.
  if (verdict == Verdict::Allow && !main_document_allowed(rules_, uri, app_.builtin_origin_text()))
    verdict = Verdict::Refuse;
  switch (verdict) {
    case Verdict::Allow:
      navigations_[id] = uri;
      last_address_ = uri;
      return S_OK;
    case Verdict::HandOver:
      args->put_Cancel(TRUE);
      app_.hand_over(uri);
      return S_OK;
    case Verdict::Refuse:
      args->put_Cancel(TRUE);
      refuse("navigation to", uri);
      return S_OK;
  }
  return S_OK;
}

HRESULT WebView2Window::on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri_text;
  args->get_Uri(uri_text.put());
  const std::string uri = utf8_text(uri_text.get());
  switch (navigation_verdict(rules_, uri, app_.builtin_origin_text(), navigation_cause(args))) {
    case Verdict::Allow: return S_OK;
    case Verdict::HandOver:
      args->put_Cancel(TRUE);
      app_.hand_over(uri);
      return S_OK;
    case Verdict::Refuse:
      args->put_Cancel(TRUE);
      refuse("frame navigation to", uri);
      return S_OK;
  }
  return S_OK;
}

HRESULT WebView2Window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  UINT64 id = 0;
  args->get_NavigationId(&id);
  BOOL engine_error = FALSE;
  args->get_IsErrorPage(&engine_error);
  // The new document has been committed: from now on it is the one that runs
  // and sends messages.
  if (id == error_navigation_ || engine_error) {
    error_page_ = true;
    committed_uri_.clear();
    return S_OK;
  }
  error_page_ = false;
  com::TaskString source;
  web_view_->get_Source(source.put());
  committed_uri_ = utf8_text(source.get());
  return S_OK;
}

HRESULT WebView2Window::on_source_changed(ICoreWebView2SourceChangedEventArgs* args) {
  BOOL new_document = TRUE;
  args->get_IsNewDocument(&new_document);
  // Same-document changes (history, fragments) only; a new document is
  // taken over when it commits.
  if (new_document || error_page_) return S_OK;
  com::TaskString source;
  web_view_->get_Source(source.put());
  committed_uri_ = utf8_text(source.get());
  return S_OK;
}

HRESULT WebView2Window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  args->get_NavigationId(&id);
  BOOL success = TRUE;
  args->get_IsSuccess(&success);
  const auto it = navigations_.find(id);
  const std::string uri = it == navigations_.end() ? std::string() : it->second;
  if (it != navigations_.end()) navigations_.erase(it);
  if (success || id == error_navigation_) return S_OK;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_WebErrorStatus(&status);
  // Stopped on purpose (a refused navigation, or a newer one).
  if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return S_OK;
  // A server that answered with an error shows its own page, as it would in
  // a browser (also the refusal of an authentication no one was asked for).
  if (auto args2 = com::Ptr<ICoreWebView2NavigationCompletedEventArgs>::retain(args)
                       .query<ICoreWebView2NavigationCompletedEventArgs2>(IID_ICoreWebView2NavigationCompletedEventArgs2)) {
    int http_status = 0;
    if (SUCCEEDED(args2->get_HttpStatusCode(&http_status)) && http_status != 0) return S_OK;
  }
  if (uri.empty()) return S_OK;
  show_error_page(uri, false);
  return S_OK;
}

void WebView2Window::show_error_page(const std::string& address, bool retry) {
  if (!web_view_) return;
  committed_uri_.clear();
  error_page_ = true;
  last_address_ = address;
  error_navigation_pending_ = true;
  if (FAILED(web_view_->NavigateToString(wide_text(error_page(address, retry)).c_str())))
    error_navigation_pending_ = false;
}

HRESULT WebView2Window::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Pages never get a window of their own.
  args->put_Handled(TRUE);
  com::TaskString uri_text;
  args->get_Uri(uri_text.put());
  const std::string uri = utf8_text(uri_text.get());
  if (new_window_verdict(uri) == Verdict::HandOver) app_.hand_over(uri);
  else refuse("new window for", uri);
  return S_OK;
}

HRESULT WebView2Window::on_download(ICoreWebView2DownloadStartingEventArgs* args) {
  // Nothing a page starts is written into the user's folders.
  args->put_Cancel(TRUE);
  args->put_Handled(TRUE);
  std::string uri;
  com::Ptr<ICoreWebView2DownloadOperation> operation;
  if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation) {
    com::TaskString text;
    if (SUCCEEDED(operation->get_Uri(text.put()))) uri = utf8_text(text.get());
  }
  refuse("download from", uri);
  return S_OK;
}

HRESULT WebView2Window::on_basic_authentication(ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
  // No window asks the player for a password on a site's behalf: the realm's
  // text is the site's own. Cancelled, the server's own page for the refusal
  // shows.
  com::TaskString uri;
  args->get_Uri(uri.put());
  refuse("HTTP authentication for", utf8_text(uri.get()));
  args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT WebView2Window::on_permission(ICoreWebView2PermissionRequestedEventArgs* args) {
  COREWEBVIEW2_PERMISSION_KIND engine_kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  args->get_PermissionKind(&engine_kind);
  // Answered here, at once: the engine would otherwise ask the player in a
  // window that shows no address.
  const PermissionKind kind = permission_kind(engine_kind);
  if (permission_granted(rules_, kind)) {
    args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
    return S_OK;
  }
  args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
  std::fprintf(stderr, "window `%s`: %s for %s refused\n", label_.c_str(), permission_name(kind),
               loggable_address(committed_uri_).c_str());
  return S_OK;
}

HRESULT WebView2Window::on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  std::erase_if(dialogs_, [](const auto& dialog) { return dialog->answered(); });
  COREWEBVIEW2_SCRIPT_DIALOG_KIND engine_kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  args->get_Kind(&engine_kind);
  com::TaskString message, default_text;
  args->get_Message(message.put());
  args->get_DefaultText(default_text.put());
  const ScriptDialogText text =
      script_dialog_text(rules_, dialog_kind(engine_kind), committed_uri_, utf8_text(message.get()));
  if (!text.shown) {
    // Not accepted: the engine answers the page as cancelled.
    std::fprintf(stderr, "window `%s`: prompt from a page in %s refused\n", label_.c_str(),
                 loggable_address(committed_uri_).c_str());
    return S_OK;
  }
  com::Ptr<ICoreWebView2Deferral> deferral;
  args->GetDeferral(deferral.put());
  dialogs_.push_back(std::make_unique<ScriptDialogWindow>(
      hwnd_, text, default_text.get(), com::Ptr<ICoreWebView2ScriptDialogOpeningEventArgs>::retain(args),
      std::move(deferral)));
  return S_OK;
}

HRESULT WebView2Window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    app_.browser_process_failed(generation_);
    return S_OK;
  }
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
    return S_OK;  // a helper process or a frame's: the engine carries on
  const std::string address = address_to_restore();
  std::fprintf(stderr, "window `%s`: the page's process %s\n", label_.c_str(),
               kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ? "ended" : "stopped answering");
  // A crashed page would leave an empty window behind; load it again, but do
  // not loop on a page that crashes every time: then the error page offers
  // the way back to the player.
  if (!address.empty() && crash_reloads_.allow(CrashReloads::Clock::now())) {
    committed_uri_.clear();
    last_address_ = address;
    web_view_->Navigate(wide_text(address).c_str());
  } else {
    show_error_page(address, true);
  }
  return S_OK;
}

HRESULT WebView2Window::on_full_screen_changed() {
  BOOL contains = FALSE;
  web_view_->get_ContainsFullScreenElement(&contains);
  page_fullscreen_ = contains;
  // The page's full screen covers the monitor for as long as it lasts, and
  // leaves the mode the program chose as it was.
  if (page_fullscreen_) cover_monitor();
  else if (!fullscreen_) leave_cover();
  return S_OK;
}

HRESULT WebView2Window::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Who sent it is the engine's record of the document, read before the body
  // is: anything but a built-in page is dropped unread.
  com::TaskString source;
  args->get_Source(source.put());
  const std::string& origin = app_.builtin_origin_text();
  if (!rules_.host_calls || !in_origin(committed_uri_, origin) || !in_origin(utf8_text(source.get()), origin))
    return S_OK;
  com::TaskString body;
  if (FAILED(args->TryGetWebMessageAsString(body.put()))) return S_OK;
  const auto text = windows::to_utf8(body.get());
  if (!text) return S_OK;
  app_.deliver_message(*this, *text);
  return S_OK;
}

HRESULT WebView2Window::on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  com::TaskString uri_text;
  request->get_Uri(uri_text.put());
  const std::string uri = utf8_text(uri_text.get());
  if (!in_origin(uri, app_.builtin_origin_text())) return S_OK;
  SchemeResponse answer;
  if (rules_.source != PageSource::Builtin) {
    answer.status = 403;
    answer.content_type = "text/plain";
    refuse("request for", uri);
  } else if (app_.options().serve_builtin) {
    answer = app_.options().serve_builtin(uri);
  } else {
    answer.status = 404;
    answer.content_type = "text/plain";
  }
  std::string headers;
  if (!answer.content_type.empty()) headers += "Content-Type: " + answer.content_type + "\r\n";
  for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
  com::Ptr<IStream> body = com::Ptr<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  com::Ptr<ICoreWebView2WebResourceResponse> response;
  ICoreWebView2Environment* environment = app_.environment();
  if (!environment || !body) return S_OK;
  const HRESULT made = environment->CreateWebResourceResponse(body.get(), answer.status,
                                                              wide_text(reason_phrase(answer.status)).c_str(),
                                                              wide_text(headers).c_str(), response.put());
  if (SUCCEEDED(made) && response) args->put_Response(response.get());
  return S_OK;
}

HRESULT WebView2Window::on_window_close_requested() {
  // window.close() in the page: the same path as the close button.
  request_close();
  return S_OK;
}

void WebView2Window::update_bounds() {
  if (!controller_) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

void WebView2Window::update_visibility() {
  if (!controller_) return;
  controller_->put_IsVisible(IsWindowVisible(hwnd_) && !IsIconic(hwnd_) ? TRUE : FALSE);
}

void WebView2Window::emit(const WindowEvent& event) {
  if (!handler_) return;
  auto handler = handler_;
  handler(event);
}

void WebView2Window::set_event_handler(std::function<void(const WindowEvent&)> handler) {
  handler_ = std::move(handler);
}

LRESULT CALLBACK WebView2Window::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<WebView2Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    if (self) self->hwnd_ = hwnd;
  }
  if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT WebView2Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(hwnd_, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, background_);
      return 1;
    }
    case WM_SIZE:
      update_bounds();
      update_visibility();
      if (wparam != SIZE_MINIMIZED) emit({WindowEventKind::Resized, LOWORD(lparam), HIWORD(lparam)});
      return 0;
    case WM_SHOWWINDOW:
      // The message comes before the change.
      if (controller_) controller_->put_IsVisible(wparam && !IsIconic(hwnd_) ? TRUE : FALSE);
      break;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      emit({WindowEventKind::Moved});
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      if (covering_) cover_monitor_again();
      else
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      WindowEvent event{WindowEventKind::ScaleFactorChanged};
      event.scale_factor = LOWORD(wparam) / 96.0;
      emit(event);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      if (options_.min_width <= 0 && options_.min_height <= 0) break;
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const UINT d = dpi();
      RECT frame{0, 0, to_physical(std::max(options_.min_width, 1.0), d),
                 to_physical(std::max(options_.min_height, 1.0), d)};
      AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), d);
      info->ptMinTrackSize.x = frame.right - frame.left;
      info->ptMinTrackSize.y = frame.bottom - frame.top;
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE) {
        // Keys go to the page, as they went before the window lost focus.
        if (controller_ && !HIWORD(wparam)) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        emit({WindowEventKind::Focused});
      } else {
        emit({WindowEventKind::Unfocused});
      }
      return 0;
    case WM_CLOSE:
      // Never prevented: the handler hears it, then the window goes.
      emit({WindowEventKind::CloseRequested});
      if (!destroyed_) DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      destroyed_ = true;
      dialogs_.clear();
      release_web_view();
      emit({WindowEventKind::Destroyed});
      app_.window_destroyed(*this);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

void WebView2Window::apply_style() {
  const LONG_PTR current = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  DWORD style = covering_ ? WS_POPUP | WS_CLIPCHILDREN
                          : decorations_ ? framed_style() : (WS_POPUP | WS_MINIMIZEBOX | WS_CLIPCHILDREN);
  style |= static_cast<DWORD>(current) & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
  SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(style));
  SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

void WebView2Window::cover_monitor() {
  if (covering_) return;
  saved_placement_.length = sizeof(saved_placement_);
  GetWindowPlacement(hwnd_, &saved_placement_);
  if (maximize_on_show_) saved_placement_.showCmd = SW_SHOWMAXIMIZED;
  // A maximised window's frame would stay: the monitor is covered from its
  // normal state.
  if (IsZoomed(hwnd_)) ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
  covering_ = true;
  apply_style();
  cover_monitor_again();
}

void WebView2Window::cover_monitor_again() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info)) return;
  const RECT& area = info.rcMonitor;
  SetWindowPos(hwnd_, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
               SWP_FRAMECHANGED | SWP_NOOWNERZORDER | SWP_NOACTIVATE);
}

void WebView2Window::leave_cover() {
  if (!covering_) return;
  covering_ = false;
  apply_style();
  WINDOWPLACEMENT placement = saved_placement_;
  const bool visible = IsWindowVisible(hwnd_);
  if (!visible) {
    // Placed, not shown: show() brings it back in the state it had.
    maximize_on_show_ = placement.showCmd == SW_SHOWMAXIMIZED;
    placement.showCmd = SW_HIDE;
  } else if (placement.showCmd != SW_SHOWMAXIMIZED) {
    placement.showCmd = SW_SHOWNOACTIVATE;
  }
  SetWindowPlacement(hwnd_, &placement);
}

OpResult WebView2Window::set_icon_png(std::span<const std::uint8_t> png) {
  if (destroyed_) return gone();
  // The system reads a PNG image as an icon resource of its own.
  auto make = [&](int size) {
    return CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()), TRUE, 0x00030000,
                                    size, size, LR_DEFAULTCOLOR);
  };
  const UINT d = dpi();
  HICON big = png.empty() ? nullptr : make(GetSystemMetricsForDpi(SM_CXICON, d));
  if (!big) return OpResult::failure("cannot decode the icon: " + windows::system_message(GetLastError()));
  HICON small = make(GetSystemMetricsForDpi(SM_CXSMICON, d));
  if (!small) {
    DestroyIcon(big);
    return OpResult::failure("cannot decode the icon: " + windows::system_message(GetLastError()));
  }
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (icon_big_) DestroyIcon(icon_big_);
  if (icon_small_) DestroyIcon(icon_small_);
  icon_big_ = big;
  icon_small_ = small;
  return {};
}

OpResult WebView2Window::set_title(const std::string& title) {
  if (destroyed_) return gone();
  const auto text = windows::to_wide(title);
  if (!text) return OpResult::failure("the title is not UTF-8");
  if (!SetWindowTextW(hwnd_, text->c_str())) return OpResult::failure(windows::system_message(GetLastError()));
  return {};
}

OpResult WebView2Window::set_decorations(bool on) {
  if (destroyed_) return gone();
  decorations_ = on;
  if (!covering_) apply_style();
  return {};
}

OpResult WebView2Window::set_fullscreen(bool on) {
  if (destroyed_) return gone();
  fullscreen_ = on;
  if (on) cover_monitor();
  else if (!page_fullscreen_) leave_cover();
  return {};
}

OpResult WebView2Window::maximize() {
  if (destroyed_) return gone();
  if (covering_) saved_placement_.showCmd = SW_SHOWMAXIMIZED;
  else if (!IsWindowVisible(hwnd_)) maximize_on_show_ = true;
  else ShowWindow(hwnd_, SW_MAXIMIZE);
  return {};
}

OpResult WebView2Window::unmaximize() {
  if (destroyed_) return gone();
  maximize_on_show_ = false;
  if (covering_) {
    if (saved_placement_.showCmd == SW_SHOWMAXIMIZED) saved_placement_.showCmd = SW_SHOWNORMAL;
  } else if (IsZoomed(hwnd_)) {
    ShowWindow(hwnd_, SW_RESTORE);
  }
  return {};
}

OpResult WebView2Window::unminimize() {
  if (destroyed_) return gone();
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  return {};
}

OpResult WebView2Window::show() {
  if (destroyed_) return gone();
  if (!IsWindowVisible(hwnd_)) ShowWindow(hwnd_, maximize_on_show_ ? SW_SHOWMAXIMIZED : SW_SHOW);
  maximize_on_show_ = false;
  update_visibility();
  return {};
}

OpResult WebView2Window::hide() {
  if (destroyed_) return gone();
  if (IsZoomed(hwnd_) && !covering_) maximize_on_show_ = true;
  ShowWindow(hwnd_, SW_HIDE);
  update_visibility();
  return {};
}

OpResult WebView2Window::focus() {
  if (destroyed_) return gone();
  SetForegroundWindow(hwnd_);
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return {};
}

OpResult WebView2Window::set_logical_size(double width, double height) {
  if (destroyed_) return gone();
  if (!(width > 0 && height > 0) || !std::isfinite(width) || !std::isfinite(height) || width > 1e5 || height > 1e5)
    return OpResult::failure("invalid window size");
  const UINT d = dpi();
  RECT frame{0, 0, std::max(1, to_physical(width, d)), std::max(1, to_physical(height, d))};
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), d);
  if (!SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                    SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
    return OpResult::failure(windows::system_message(GetLastError()));
  return {};
}

OpResult WebView2Window::center() {
  if (destroyed_) return gone();
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info))
    return OpResult::failure("no display");
  RECT window{};
  GetWindowRect(hwnd_, &window);
  const RECT& area = info.rcWork;
  const int width = window.right - window.left, height = window.bottom - window.top;
  const int x = area.left + (area.right - area.left - width) / 2;
  const int y = area.top + (area.bottom - area.top - height) / 2;
  SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

OpResult WebView2Window::request_close() {
  if (destroyed_) return gone();
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  return {};
}

std::optional<bool> WebView2Window::is_minimized() const {
  if (destroyed_) return std::nullopt;
  return static_cast<bool>(IsIconic(hwnd_));
}

std::optional<bool> WebView2Window::is_fullscreen() const {
  if (destroyed_) return std::nullopt;
  return fullscreen_;
}

std::optional<bool> WebView2Window::is_maximized() const {
  if (destroyed_) return std::nullopt;
  if (covering_) return saved_placement_.showCmd == SW_SHOWMAXIMIZED;
  return maximize_on_show_ || IsZoomed(hwnd_);
}

std::optional<bool> WebView2Window::is_visible() const {
  if (destroyed_) return std::nullopt;
  return static_cast<bool>(IsWindowVisible(hwnd_));
}

std::optional<Monitor> WebView2Window::current_monitor() const {
  if (destroyed_) return std::nullopt;
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
  return Monitor{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top,
                 dpi() / 96.0};
}

OpResult WebView2Window::evaluate_script(const std::string& script) {
  if (destroyed_) return gone();
  if (!ready_ || !web_view_) {
    pending_scripts_.push_back(script);
    return {};
  }
  const auto text = windows::to_wide(script);
  if (!text) return OpResult::failure("the script is not UTF-8");
  const HRESULT result = web_view_->ExecuteScript(
      text->c_str(), com::handler<ICoreWebView2ExecuteScriptCompletedHandler>(
                         IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; })
                         .get());
  if (FAILED(result)) return failed("cannot run the script", result);
  return {};
}

OpResult WebView2Window::load_url(const std::string& uri) {
  if (destroyed_) return gone();
  if (!ready_ || !web_view_) {
    pending_uri_ = uri;
    return {};
  }
  const auto text = windows::to_wide(uri);
  if (!text) return OpResult::failure("the address is not UTF-8");
  const HRESULT result = web_view_->Navigate(text->c_str());
  if (FAILED(result)) return failed("cannot load the address", result);
  return {};
}

}  // namespace ov::webview
