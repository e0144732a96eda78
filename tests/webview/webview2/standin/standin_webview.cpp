// The stand-in's environment, controller and web view, and the control
// API's simulations. Every completion and event goes through the calling
// thread's message loop (Dispatcher), never on the host's stack: a host that
// calls Navigate inside a handler sees NavigationStarting only after the
// handler returned, as with the engine.
//
// Lifetimes follow the engine's: the controller owns its web view; Close()
// (or the controller's last Release) closes both, destroys the child window
// and releases every handler the host registered, which breaks the cycles
// handlers make (they usually hold the host's objects, which hold ours).
// After Close() the objects answer ERROR_INVALID_STATE and raise nothing.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "standin_internal.hpp"

namespace standin {

class ControllerObject;

// The scripted web view behind the COM interface. Host calls are checked and recorded at once,
// their effects run later as tasks queued through post(), and the outcome is kept in the shared
// WebView record so that it can still be read after the object is closed. One main-frame
// navigation is open at a time, identified by navigation_, and each later step asks current()
// whether it still belongs to that navigation before it touches anything.
class WebViewObject final : public Com<ICoreWebView2_14> {
 public:
  WebViewObject(Ref<EnvironmentObject> environment, std::shared_ptr<Dispatcher> dispatcher,
                std::shared_ptr<WebView> data);
  ~WebViewObject() override;

  ICoreWebView2* self() { return this; }
  int id() const { return data_->id; }
  bool closed() const { return data_->closed; }
  WebView& data() { return *data_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  // A plain back pointer, since the controller holds a Ref to this object and a Ref the other way
  // would keep both alive for ever. The controller sets it in its constructor and sets it back to
  // null in its destructor, so code that uses it from a queued task has to test it first.
  void set_controller(ControllerObject* controller) { controller_ = controller; }
  ControllerObject* controller() const { return controller_; }
  void attach_window(HWND parent);
  void close();

  // Navigation (from a task on the loop).
  void start_navigation(const EventPtr& starting, std::wstring uri, std::optional<std::wstring> html, bool user,
                        bool redirected);
  void start_frame_navigation(const EventPtr& starting, std::wstring uri, bool user, bool redirected);
  void request_resource(const EventPtr& event);
  // Simulations (from a task on the loop).
  void raise_web_message(const EventPtr& event, const std::wstring& json, const std::wstring* text);
  void raise_new_window(const EventPtr& event, bool user);
  void raise_download(const EventPtr& event);
  void raise_permission(const EventPtr& event, COREWEBVIEW2_PERMISSION_KIND kind, bool user);
  void raise_basic_auth(const EventPtr& event);
  void raise_script_dialog(const EventPtr& event, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, const std::wstring& text);
  void raise_full_screen(const EventPtr& event, bool contains);
  void raise_process_failed(const EventPtr& event, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void raise_accelerator(const EventPtr& event, COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, INT lparam);
  void raise_certificate_error(const EventPtr& event, COREWEBVIEW2_WEB_ERROR_STATUS status, const std::wstring& pem);
  void raise_title(const EventPtr& event, const std::wstring& title);
  void raise_close_request(const EventPtr& event);
  void raise_focus(bool got);
  void raise_zoom_changed();

  // The controller's events live here, with the web view's.
  EventList<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed;
  EventList<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_requested;
  EventList<ICoreWebView2FocusChangedEventHandler> got_focus;
  EventList<ICoreWebView2FocusChangedEventHandler> lost_focus;
  EventList<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key_pressed;
  EventList<ICoreWebView2RasterizationScaleChangedEventHandler> rasterization_scale_changed;

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return out_string(data_->source, uri); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
// Writes the add and remove pair for one event over its EventList. Adding is refused once the web
// view is closed, because close() has already emptied the lists and a handler added later would
// not be released by it. Removing is passed on in either state, so a host may unregister during
// its own teardown after Close().
#define STANDIN_EVENT(Name, Handler, list)                                                           \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override {   \
    return closed() ? kInvalidState : list.add(handler, token);                                      \
  }                                                                                                  \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override { return list.remove(token); }
  STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
  STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
  STANDIN_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed_)
  STANDIN_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler, history_changed_)
  STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
  STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting_)
  STANDIN_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, frame_navigation_completed_)
  STANDIN_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler, script_dialog_opening_)
  STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested_)
  STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    return post_message(Call::PostWebMessageAsJson, json);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    return post_message(Call::PostWebMessageAsString, text);
  }
  STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received_)
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override { return no(value); }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override { return no(value); }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                             ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override;
  STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested_)
  STANDIN_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, document_title_changed_)
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override { return out_string(data_->title, title); }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  // Leaves a trace in the call record and nothing else: no window opens. A closed web view refuses
  // before recording, so the record holds just the calls that were accepted.
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    if (closed()) return kInvalidState;
    record_call(id(), Call::OpenDevToolsWindow, L"");
    return S_OK;
  }
  STANDIN_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                full_screen_changed_)
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = data_->contains_full_screen_element;
    return S_OK;
  }
  STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource_requested_)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                             const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  STANDIN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, window_close_requested_)
  // ICoreWebView2_2
  STANDIN_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler,
                web_resource_response_received_)
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return E_NOTIMPL;
  }
  STANDIN_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler, dom_content_loaded_)
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override;
  // ICoreWebView2_3
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE Resume() override;
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = data_->suspended;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR,
                                                              COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }
  // ICoreWebView2_4
  STANDIN_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_created_)
  STANDIN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting_)
  // ICoreWebView2_5
  STANDIN_EVENT(ClientCertificateRequested, ICoreWebView2ClientCertificateRequestedEventHandler,
                client_certificate_requested_)
  // ICoreWebView2_6
  HRESULT STDMETHODCALLTYPE OpenTaskManagerWindow() override { return E_NOTIMPL; }
  // ICoreWebView2_7
  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR, ICoreWebView2PrintSettings*,
                                       ICoreWebView2PrintToPdfCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_8
  HRESULT STDMETHODCALLTYPE add_IsMutedChanged(ICoreWebView2IsMutedChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsMutedChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsMuted(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsMuted(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_IsDocumentPlayingAudioChanged(ICoreWebView2IsDocumentPlayingAudioChangedEventHandler*,
                                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsDocumentPlayingAudioChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL*) override { return E_NOTIMPL; }
  // ICoreWebView2_9
  HRESULT STDMETHODCALLTYPE add_IsDefaultDownloadDialogOpenChanged(
      ICoreWebView2IsDefaultDownloadDialogOpenChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsDefaultDownloadDialogOpenChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsDefaultDownloadDialogOpen(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDefaultDownloadDialog() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseDefaultDownloadDialog() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogCornerAlignment(
      COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogCornerAlignment(
      COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogMargin(POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogMargin(POINT) override { return E_NOTIMPL; }
  // ICoreWebView2_10
  STANDIN_EVENT(BasicAuthenticationRequested, ICoreWebView2BasicAuthenticationRequestedEventHandler,
                basic_authentication_requested_)
  // ICoreWebView2_11
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethodForSession(
      LPCWSTR, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  STANDIN_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler, context_menu_requested_)
  // ICoreWebView2_12
  STANDIN_EVENT(StatusBarTextChanged, ICoreWebView2StatusBarTextChangedEventHandler, status_bar_text_changed_)
  HRESULT STDMETHODCALLTYPE get_StatusBarText(LPWSTR* value) override { return out_string(L"", value); }
  // ICoreWebView2_13
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile**) override { return E_NOTIMPL; }
  // ICoreWebView2_14
  STANDIN_EVENT(ServerCertificateErrorDetected, ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                server_certificate_error_detected_)
  HRESULT STDMETHODCALLTYPE ClearServerCertificateErrorActions(
      ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler* handler) override;
#undef STANDIN_EVENT

 protected:
  // The interfaces this object answers to. Each ICoreWebView2_N derives from the one before it, so
  // a single pointer serves the whole list. The list has to keep step with the template argument
  // of Com: moving to a later interface means implementing its methods and adding its id here.
  std::vector<const IID*> iids() const override {
    return {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
            &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
            &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
            &IID_ICoreWebView2_13, &IID_ICoreWebView2_14};
  }

 private:
  // Shared answer of get_CanGoBack and get_CanGoForward. It is FALSE in every state, which agrees
  // with GoBack and GoForward being unimplemented.
  static HRESULT no(BOOL* value) {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT post_message(Call kind, LPCWSTR text);
  // Tells a queued step whether its navigation is still the open one. It fails after Close(),
  // after the navigation completed, and after a newer navigation took over navigation_. For
  // example, a commit step carrying id 5 does nothing once navigation 6 has started, even though 6
  // is open.
  bool current(std::uint64_t navigation) const {
    return !closed() && navigation == navigation_ && navigation_open_;
  }
  // Begins an event record for this web view on its own dispatcher. Whoever calls it must bring
  // the event to an end, through handlers_done() after raising it or through not_delivered().
  EventPtr new_event(Event kind, const std::wstring& uri) { return begin_event(id(), kind, uri, dispatcher_); }
  void post(std::function<void(WebViewObject&)> step);
  void after_fetch(std::uint64_t navigation, const std::wstring& uri, int status);
  void serve_itself(std::uint64_t navigation, const std::wstring& uri);
  void commit(std::uint64_t navigation, const std::wstring& uri, const std::wstring& html, int status,
              bool error_page, COREWEBVIEW2_WEB_ERROR_STATUS error);
  void complete(std::uint64_t navigation, const std::wstring& uri, bool success, COREWEBVIEW2_WEB_ERROR_STATUS error,
                int status);
  bool matches_filter(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;
  void clear_handlers();

  // Keeps the environment alive for as long as the web view exists. The environment lists its
  // views by raw pointer, so this is the one owning direction between the two, and the destructor
  // can still call remove_view() on it.
  Ref<EnvironmentObject> environment_;
  std::shared_ptr<Dispatcher> dispatcher_;
  // Shared with the registry, so the recorded documents, settings and closed flag outlive this
  // object. Its closed flag is what closed() reads.
  std::shared_ptr<WebView> data_;
  ControllerObject* controller_ = nullptr;
  Ref<ICoreWebView2Settings6> settings_;
  // Id of the latest main-frame navigation to have started. It keeps its value after completion,
  // so it has a meaning only together with navigation_open_.
  std::uint64_t navigation_ = 0;
  // True from start_navigation() until complete(), close() or the loss of the document's process.
  // complete() clears it before raising its event, which is what limits a navigation to one
  // NavigationCompleted.
  bool navigation_open_ = false;
  // Address of the open navigation, kept so that Stop() or a superseding navigation can report
  // which address was cancelled. It differs from data_->source until the navigation commits.
  std::wstring navigation_uri_;
  std::wstring last_html_;
  // Counts per web view, so ids repeat between web views: the first script of each one is
  // {standin-script-1}.
  int next_script_ = 1;

  EventList<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  EventList<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  EventList<ICoreWebView2SourceChangedEventHandler> source_changed_;
  EventList<ICoreWebView2HistoryChangedEventHandler> history_changed_;
  EventList<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  EventList<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
  EventList<ICoreWebView2NavigationCompletedEventHandler> frame_navigation_completed_;
  EventList<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog_opening_;
  EventList<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  EventList<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  EventList<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
  EventList<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  EventList<ICoreWebView2DocumentTitleChangedEventHandler> document_title_changed_;
  EventList<ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen_changed_;
  EventList<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
  EventList<ICoreWebView2WindowCloseRequestedEventHandler> window_close_requested_;
  EventList<ICoreWebView2WebResourceResponseReceivedEventHandler> web_resource_response_received_;
  EventList<ICoreWebView2DOMContentLoadedEventHandler> dom_content_loaded_;
  EventList<ICoreWebView2FrameCreatedEventHandler> frame_created_;
  EventList<ICoreWebView2DownloadStartingEventHandler> download_starting_;
  EventList<ICoreWebView2ClientCertificateRequestedEventHandler> client_certificate_requested_;
  EventList<ICoreWebView2BasicAuthenticationRequestedEventHandler> basic_authentication_requested_;
  EventList<ICoreWebView2ContextMenuRequestedEventHandler> context_menu_requested_;
  EventList<ICoreWebView2StatusBarTextChangedEventHandler> status_bar_text_changed_;
  EventList<ICoreWebView2ServerCertificateErrorDetectedEventHandler> server_certificate_error_detected_;
};

// The window-side face of a web view: visibility, bounds, zoom, focus and background. It keeps no
// state of its own beyond a Ref to the view. The setters write into the view's shared record and
// mirror the change to the child window if there is one, while the getters read the record and so
// go on answering after Close().
class ControllerObject final : public Com<ICoreWebView2Controller4> {
 public:
  explicit ControllerObject(Ref<WebViewObject> view) : view_(std::move(view)) { view_->set_controller(this); }
  ~ControllerObject() override {
    // Released without Close(): the engine closes it then.
    view_->close();
    // Comes after close(), and is needed because tasks still queued hold Refs to the view and may
    // run when this controller is gone. They find null here instead of a dangling pointer and drop
    // their event.
    view_->set_controller(nullptr);
  }
  WebViewObject& view() { return *view_; }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = data().visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (closed()) return kInvalidState;
    data().visible = visible != FALSE;
    // SW_SHOWNA shows the child window without activating it, so making a web view visible does
    // not take the focus from the host. The handle is null once the window is destroyed, and then
    // just the recorded flag changes.
    if (data().hwnd) ShowWindow(data().hwnd, visible ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    if (!bounds) return E_POINTER;
    *bounds = data().bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (closed()) return kInvalidState;
    data().bounds = bounds;
    if (data().hwnd) {
      // The rectangle holds edges in the parent's client coordinates, while SetWindowPos wants a
      // size: left 10, top 20, right 210, bottom 120 becomes position 10,20 and size 200 by 100.
      // The flags leave the stacking order and the activation as they are. The window is created
      // with no size, so it shows nothing until bounds are set.
      SetWindowPos(data().hwnd, nullptr, bounds.left, bounds.top, bounds.right - bounds.left,
                   bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    if (!zoom) return E_POINTER;
    *zoom = data().zoom_factor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    if (closed()) return kInvalidState;
    // Written as a negated comparison so that NaN is refused along with zero and negative factors:
    // every comparison with NaN is false, so a test for zoom <= 0 would let it through.
    if (!(zoom > 0)) return E_INVALIDARG;
    // Setting the factor already in force succeeds without an event. This also stops a handler
    // that writes the same zoom back from causing an endless chain of ZoomFactorChanged events.
    if (zoom != data().zoom_factor) {
      data().zoom_factor = zoom;
      view_->raise_zoom_changed();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* h,
                                                  EventRegistrationToken* t) override {
    return closed() ? kInvalidState : view_->zoom_changed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken t) override {
    return view_->zoom_changed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    // Both halves go through the ordinary setters, so their checks and the zoom event apply here
    // as well. When the bounds are refused, as on a closed controller, the zoom is not tried and
    // the first error is returned.
    const HRESULT hr = put_Bounds(bounds);
    return FAILED(hr) ? hr : put_ZoomFactor(zoom);
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (closed()) return kInvalidState;
    // The reason is kept in the record as its number. The focus change below treats the three
    // directions alike.
    record_call(view_->id(), Call::MoveFocus, std::to_wstring(static_cast<int>(reason)));
    // Focus goes to the engine's child window; its WM_SETFOCUS raises
    // GotFocus from the loop.
    if (data().hwnd) SetFocus(data().hwnd);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return closed() ? kInvalidState : view_->move_focus_requested.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken t) override {
    return view_->move_focus_requested.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* h, EventRegistrationToken* t) override {
    return closed() ? kInvalidState : view_->got_focus.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken t) override { return view_->got_focus.remove(t); }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* h, EventRegistrationToken* t) override {
    return closed() ? kInvalidState : view_->lost_focus.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken t) override { return view_->lost_focus.remove(t); }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    return closed() ? kInvalidState : view_->accelerator_key_pressed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return view_->accelerator_key_pressed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    if (!parent) return E_POINTER;
    *parent = data().parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    if (closed()) return kInvalidState;
    // Null is accepted and recorded as having no parent, but the child window then stays where it
    // is, since SetParent is skipped. A handle that is not null must name an existing window.
    if (parent && !IsWindow(parent)) return E_INVALIDARG;
    data().parent = parent;
    if (data().hwnd && parent) SetParent(data().hwnd, parent);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (closed()) return kInvalidState;
    record_call(view_->id(), Call::NotifyParentWindowPositionChanged, L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // The check also covers a Close() made from inside the teardown below: the closed flag is set
    // first there, so the nested call returns at once and is not recorded a second time.
    if (closed()) return S_OK;  // a second Close is harmless
    record_call(view_->id(), Call::Close, L"");
    Ref<ControllerObject> keep(this);  // the handlers released below may hold our last reference
    view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (!out) return E_POINTER;
    // Unlike the other getters this one fails after Close(), with the out pointer set to null so
    // that the caller is not left with an unset value.
    if (closed()) {
      *out = nullptr;
      return kInvalidState;
    }
    *out = view_->self();
    (*out)->AddRef();
    return S_OK;
  }
  // ICoreWebView2Controller2
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* value) override {
    if (!value) return E_POINTER;
    *value = data().background;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    if (closed()) return kInvalidState;
    // Only opaque or fully transparent colours are accepted.
    if (value.A != 0 && value.A != 255) return E_INVALIDARG;
    data().background = value;
    // The colour is used when the window paints, so the whole client area has to be marked for
    // repainting or the old colour would stay visible.
    if (data().hwnd) InvalidateRect(data().hwnd, nullptr, TRUE);
    return S_OK;
  }
  // ICoreWebView2Controller3
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override {
    if (!scale) return E_POINTER;
    *scale = data().rasterization_scale;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) override {
    if (closed()) return kInvalidState;
    // Refuses zero, negative values and NaN in the same way as the zoom factor does.
    if (!(scale > 0)) return E_INVALIDARG;
    data().rasterization_scale = scale;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = data().detect_monitor_scale_changes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override {
    if (closed()) return kInvalidState;
    // A BOOL may hold any number. Comparing it with FALSE turns every nonzero value, such as 2 or
    // -1, into true before it is stored.
    data().detect_monitor_scale_changes = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(ICoreWebView2RasterizationScaleChangedEventHandler* h,
                                                          EventRegistrationToken* t) override {
    return closed() ? kInvalidState : view_->rasterization_scale_changed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken t) override {
    return view_->rasterization_scale_changed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* mode) override {
    if (!mode) return E_POINTER;
    *mode = data().bounds_mode;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE mode) override {
    if (closed()) return kInvalidState;
    data().bounds_mode = mode;
    return S_OK;
  }
  // ICoreWebView2Controller4
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = data().allow_external_drop;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    if (closed()) return kInvalidState;
    data().allow_external_drop = value != FALSE;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override {
    return {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2, &IID_ICoreWebView2Controller3,
            &IID_ICoreWebView2Controller4};
  }

 private:
  WebView& data() { return view_->data(); }
  bool closed() const { return view_->closed(); }
  Ref<WebViewObject> view_;
};

// Creates controllers and stands for the browser process they share. It lists its web views by raw
// pointer, while each of them holds a Ref to it, so it cannot go away while a view still exists.
// browser_failed() uses the list to bring all of them down together.
class EnvironmentObject final : public Com<ICoreWebView2Environment5> {
 public:
  EnvironmentObject(std::shared_ptr<Environment> data, std::shared_ptr<Dispatcher> dispatcher)
      : data_(std::move(data)), dispatcher_(std::move(dispatcher)) {
    // Lets the control API find the object by its id. The pointer in the registry owns nothing, so
    // the destructor has to take it out again.
    registry().live_environments[data_->id] = this;
  }
  ~EnvironmentObject() override {
    auto& live = registry().live_environments;
    auto it = live.find(data_->id);
    // The entry is erased only if it still points at this object, so that destroying one object
    // cannot remove an entry that by then belongs to another with the same id.
    if (it != live.end() && it->second == this) live.erase(it);
  }
  Environment& data() { return *data_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  void add_view(WebViewObject* view) { views_.push_back(view); }
  void remove_view(WebViewObject* view) { std::erase(views_, view); }
  void browser_failed(const EventPtr& exited);

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    // Null reason and headers are replaced by empty strings, because a null pointer cannot be
    // turned into a std::wstring. The new object is handed to the caller through the out pointer.
    if (!response) return E_POINTER;
    *response = make_response(content, status, reason ? reason : L"", headers ? headers : L"").copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return out_string(kBrowserVersion, version);
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* h,
                                                           EventRegistrationToken* t) override {
    return new_version_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    return new_version_.remove(t);
  }
  // ICoreWebView2Environment2
  HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* post_data,
                                                     LPCWSTR headers, ICoreWebView2WebResourceRequest** out) override {
    if (!out) return E_POINTER;
    // Address and method are required here, while missing headers count as empty. The body may be
    // null and is passed on as it is.
    if (!uri || !method) return E_INVALIDARG;
    *out = make_request(uri, method, post_data, headers ? headers : L"").copy();
    return S_OK;
  }
  // ICoreWebView2Environment3
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
      HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override { return E_NOTIMPL; }
  // ICoreWebView2Environment4
  HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override { return E_NOTIMPL; }
  // ICoreWebView2Environment5
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return browser_exited_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override {
    return browser_exited_.remove(t);
  }

 protected:
  std::vector<const IID*> iids() const override {
    return {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2, &IID_ICoreWebView2Environment3,
            &IID_ICoreWebView2Environment4, &IID_ICoreWebView2Environment5};
  }

 private:
  std::shared_ptr<Environment> data_;
  std::shared_ptr<Dispatcher> dispatcher_;
  // Not owning: the constructor of a web view adds it and its destructor removes it, so an entry
  // here always points at an object that still exists. It may already be closed, which is why
  // browser_failed() checks.
  std::vector<WebViewObject*> views_;
  EventList<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
  EventList<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited_;
};

// ---- The child window that stands for the engine's surface ----

namespace {
constexpr wchar_t kViewClass[] = L"OstrevinStandInView";

// Finds the module this code was linked into by asking which one contains the address of this very
// function. In a DLL build that is the DLL and not the executable, so the window class is
// registered under the module that holds its window procedure. The flag for an unchanged reference
// count means that no FreeLibrary is owed for the handle.
HINSTANCE own_module() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_module), &module);
  return module;
}

// Window procedure of the child window. The owning web view is found in GWLP_USERDATA, which is
// empty while the window is being created and again once close() has detached it, so each use of
// it is guarded. It runs on the host's stack, for example inside SetFocus or DestroyWindow, and
// therefore calls no host handler directly.
LRESULT CALLBACK view_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* view = reinterpret_cast<WebViewObject*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    // Claims that the background has been erased, so that Windows does not paint one first.
    // WM_PAINT fills the area itself, and with a transparent background nothing is drawn at all.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint and EndPaint run even when there is nothing to draw, because they mark the area
      // as valid. Without them Windows would go on sending WM_PAINT for the same region.
      HDC dc = BeginPaint(window, &ps);
      if (view && view->data().background.A != 0) {
        const auto c = view->data().background;
        HBRUSH brush = CreateSolidBrush(RGB(c.R, c.G, c.B));
        FillRect(dc, &ps.rcPaint, brush);
        DeleteObject(brush);
        // The committed address, so that a screenshot shows what is loaded.
        SetBkMode(dc, TRANSPARENT);
        // Picks a text colour that can be read on the background by the sum of its channels, which
        // runs from 0 to 765. White gives 765 and gets black text. Mid grey 128,128,128 gives
        // exactly 384, which is not above the limit, and gets white text.
        SetTextColor(dc, (c.R + c.G + c.B) > 384 ? RGB(0, 0, 0) : RGB(255, 255, 255));
        RECT r;
        GetClientRect(window, &r);
        r.left += 8;
        r.top += 8;
        const std::wstring text = L"stand-in engine: " + view->data().source;
        DrawTextW(dc, text.c_str(), -1, &r, DT_LEFT | DT_TOP | DT_NOPREFIX | DT_WORDBREAK);
      }
      EndPaint(window, &ps);
      return 0;
    }
    case WM_SETFOCUS:
      // Does no more than queue the event, so the host's GotFocus handler is not called from
      // inside the SetFocus that led here.
      if (view) view->raise_focus(true);
      return 0;
    case WM_KILLFOCUS:
      if (view) view->raise_focus(false);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    case WM_DESTROY:
      // Also reached when the parent window is destroyed before the controller is closed, since
      // Windows destroys child windows with their parent. Forgetting the handle keeps later
      // setters and close() from using a dead window. When close() itself destroys the window,
      // view is already null here.
      if (view) view->data().hwnd = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}
}  // namespace

// ---- The web view ----

WebViewObject::WebViewObject(Ref<EnvironmentObject> environment, std::shared_ptr<Dispatcher> dispatcher,
                             std::shared_ptr<WebView> data)
    : environment_(std::move(environment)), dispatcher_(std::move(dispatcher)), data_(std::move(data)) {
  // The settings object is made over the same shared record, where the delivery code looks up the
  // settings before it raises an event.
  settings_ = make_settings(data_);
  // The registry's pointer lets the control API find this view by id. It stays until destruction
  // and not merely until Close(), so an event simulated for a closed view that the host still
  // holds gets an id and then ends as not delivered.
  registry().live_views[data_->id] = this;
  environment_->add_view(this);
}

WebViewObject::~WebViewObject() {
  // Usually the controller has closed the view before this point. The call covers the other cases
  // and does nothing on a closed view. It has to come first, so that the window no longer refers
  // to this object while the rest is taken down.
  close();
  auto& live = registry().live_views;
  auto it = live.find(data_->id);
  if (it != live.end() && it->second == this) live.erase(it);
  environment_->remove_view(this);
}

// Makes the child window for the engine's surface, visible but of zero size until the host sets
// bounds. Called on the loop when the controller is created, before the host receives it. If the
// window cannot be created the handle stays null and the web view works on without one.
void WebViewObject::attach_window(HWND parent) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = view_procedure;
  wc.hInstance = own_module();
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = kViewClass;
  // The result is ignored because the second and later web views find the class registered
  // already. That call then fails harmlessly and CreateWindowExW uses the class that is there.
  RegisterClassExW(&wc);
  data_->parent = parent;
  data_->hwnd = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_VISIBLE, 0, 0, 0, 0, parent,
                                nullptr, own_module(), nullptr);
  // Set after creation, so the messages sent during CreateWindowExW meet an empty user value and
  // skip the web view.
  if (data_->hwnd) SetWindowLongPtrW(data_->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// Releases the handlers of the web view and those of the controller, whose lists live here too. A
// new EventList member has to be added here as well. If it were left out, its handlers would keep
// their references to the host's objects after Close(), and a cycle through them would not be
// broken.
void WebViewObject::clear_handlers() {
  navigation_starting_.clear();
  content_loading_.clear();
  source_changed_.clear();
  history_changed_.clear();
  navigation_completed_.clear();
  frame_navigation_starting_.clear();
  frame_navigation_completed_.clear();
  script_dialog_opening_.clear();
  permission_requested_.clear();
  process_failed_.clear();
  web_message_received_.clear();
  new_window_requested_.clear();
  document_title_changed_.clear();
  full_screen_changed_.clear();
  web_resource_requested_.clear();
  window_close_requested_.clear();
  web_resource_response_received_.clear();
  dom_content_loaded_.clear();
  frame_created_.clear();
  download_starting_.clear();
  client_certificate_requested_.clear();
  basic_authentication_requested_.clear();
  context_menu_requested_.clear();
  status_bar_text_changed_.clear();
  server_certificate_error_detected_.clear();
  zoom_changed.clear();
  move_focus_requested.clear();
  got_focus.clear();
  lost_focus.clear();
  accelerator_key_pressed.clear();
  rasterization_scale_changed.clear();
}

void WebViewObject::close() {
  // Makes closing idempotent. The host's Close(), the controller's destructor, this object's
  // destructor and a browser failure can all arrive here, sometimes more than one of them for the
  // same view.
  if (data_->closed) return;
  // Set before any teardown, so that code called back from DestroyWindow or from a handler's
  // release already sees a closed web view and is turned away.
  data_->closed = true;
  navigation_open_ = false;
  if (data_->hwnd) {
    HWND window = data_->hwnd;
    // The window is detached before it is destroyed. DestroyWindow sends messages straight to the
    // window procedure, and a WM_KILLFOCUS that still found this object would queue a task holding
    // a new Ref to it, even when the object is already in its destructor.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    data_->hwnd = nullptr;
    DestroyWindow(window);
  }
  // Last, because letting go of the host's handlers can run host code and drop references to our
  // own objects. By now the flag is set and the window is gone, so such code meets a finished
  // state.
  clear_handlers();
}

void WebViewObject::post(std::function<void(WebViewObject&)> step) {
  // The task holds a reference, so the web view lives at least until the step has run, even if the
  // host lets go of everything meanwhile. It may well be closed by then, and post() does not check
  // that: each step has to test closed() or current() itself if that matters to it.
  Ref<WebViewObject> self(this);
  dispatcher_->post([self, step = std::move(step)] { step(*self.get()); });
}

HRESULT WebViewObject::get_Settings(ICoreWebView2Settings** settings) {
  if (!settings) return E_POINTER;
  *settings = settings_.copy();
  return S_OK;
}

HRESULT WebViewObject::Navigate(LPCWSTR uri) {
  if (!uri) return E_INVALIDARG;
  if (closed()) {
    // The refused call is recorded with its error, so a test can see that the host still tried to
    // navigate after Close().
    record_call(id(), Call::Navigate, uri, kInvalidState);
    return kInvalidState;
  }
  // Only absolute addresses are navigable.
  const std::wstring target = uri;
  // Absolute here means a colon that is not the first character. about:blank has it at position 5
  // and passes, while page.html has none and :80 has it at position 0, so both are refused. The
  // scheme itself is not examined.
  const bool absolute = target.find(L':') != std::wstring::npos && target.find(L':') > 0;
  if (!absolute) {
    record_call(id(), Call::Navigate, target, E_INVALIDARG);
    return E_INVALIDARG;
  }
  record_call(id(), Call::Navigate, target);
  // The event is begun while the host's call is still running, but it is raised from the queued
  // task. The navigation id is not known yet and is filled in by start_navigation().
  auto starting = new_event(Event::NavigationStarting, target);
  post([starting, target](WebViewObject& v) { v.start_navigation(starting, target, std::nullopt, false, false); });
  return S_OK;
}

HRESULT WebViewObject::NavigateToString(LPCWSTR html) {
  if (!html) return E_INVALIDARG;
  if (closed()) {
    record_call(id(), Call::NavigateToString, html, kInvalidState);
    return kInvalidState;
  }
  // The engine's limit on a document handed over this way.
  if (wcslen(html) > 2 * 1024 * 1024) {
    // A short marker is recorded in place of the document, so the refused text of more than
    // 2,097,152 characters does not end up in the call record. A document of exactly that length
    // is still accepted.
    record_call(id(), Call::NavigateToString, L"(too long)", E_INVALIDARG);
    return E_INVALIDARG;
  }
  record_call(id(), Call::NavigateToString, html);
  // A document handed over as a string has no address of its own, so the navigation runs under
  // about:blank, and get_Source answers that once it is committed.
  auto starting = new_event(Event::NavigationStarting, L"about:blank");
  // Copied now because the caller's buffer need only last for the duration of the call, while the
  // task runs later.
  std::wstring document = html;
  post([starting, document](WebViewObject& v) {
    v.start_navigation(starting, L"about:blank", document, false, false);
  });
  return S_OK;
}

HRESULT WebViewObject::Reload() {
  if (closed()) return kInvalidState;
  record_call(id(), Call::Reload, data_->source);
  // Nothing has been committed yet, so there is nothing to load again. The call still counts as a
  // success and is recorded with an empty address.
  if (data_->source.empty()) return S_OK;
  // The last committed document tells where its content came from: only string documents carry
  // their html, since fetched ones are committed with an empty one. A string document is therefore
  // loaded again from its text, and reloading its address alone would lose the content.
  const bool was_string = !data_->documents.empty() && !data_->documents.back().html.empty();
  auto starting = new_event(Event::NavigationStarting, data_->source);
  const std::wstring uri = data_->source;
  std::optional<std::wstring> html;
  if (was_string) html = data_->documents.back().html;
  post([starting, uri, html](WebViewObject& v) { v.start_navigation(starting, uri, html, false, false); });
  return S_OK;
}

HRESULT WebViewObject::Stop() {
  if (closed()) return kInvalidState;
  record_call(id(), Call::Stop, L"");
  if (navigation_open_) {
    // The id is remembered at the time of the call. If that navigation has completed or been
    // replaced when the task runs, complete() sees that it is no longer current and raises
    // nothing, so Stop() cannot cancel a later navigation by mistake.
    const auto navigation = navigation_;
    post([navigation](WebViewObject& v) {
      v.complete(navigation, v.navigation_uri_, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    });
  }
  return S_OK;
}

void WebViewObject::start_navigation(const EventPtr& starting, std::wstring uri, std::optional<std::wstring> html,
                                     bool user, bool redirected) {
  // The web view may have been closed between the host's call and this task. The event is then
  // ended as not delivered, so that whoever follows its record sees an outcome.
  if (closed()) {
    not_delivered(starting);
    return;
  }
  // A navigation still under way is superseded by this one.
  if (navigation_open_) {
    // The older navigation gets its NavigationCompleted, cancelled, before the new one raises
    // NavigationStarting. This must happen before the fields below are overwritten, because
    // complete() accepts only the id that is still in navigation_.
    complete(navigation_, navigation_uri_, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
  }
  // Ids come from one counter in the registry, shared by all web views and by frame navigations,
  // so an id names one navigation in the whole process.
  const auto navigation = registry().next_navigation++;
  navigation_ = navigation;
  navigation_uri_ = uri;
  navigation_open_ = true;
  starting->record.navigation_id = navigation;
  Ref<WebViewObject> keep(this);
  // The continuation has to be in place before the event is raised and handed to handlers_done(),
  // since it carries the navigation on from there. It holds a Ref, so the web view survives until
  // the host's decision is in.
  starting->then = [keep, uri, html, navigation](PendingEvent& e) {
    auto& v = *keep.get();
    // By the time the handlers are done, one of them may have closed the web view, or another
    // navigation may have replaced this one. In both cases the completion is already settled and
    // nothing more is to be raised here.
    if (!v.current(navigation)) return;
    // A cancelled navigation commits nothing: the source and the documents stay as they were, and
    // the host gets NavigationCompleted with OPERATION_CANCELED and HTTP status 0.
    if (e.record.cancel) {
      v.complete(navigation, uri, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
      return;
    }
    v.post([uri, html, navigation](WebViewObject& v) {
      if (!v.current(navigation)) return;
      // A string document needs no fetch. It is committed at once with status 200, and the host's
      // resource filters are not consulted for it.
      if (html) {
        v.last_html_ = *html;
        v.commit(navigation, uri, *html, 200, false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
        return;
      }
      if (!v.matches_filter(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)) {
        v.serve_itself(navigation, uri);
        return;
      }
      // A filter of the host covers the document, so the host is asked first. The event carries
      // the navigation's id, which ties the request to its NavigationStarting and
      // NavigationCompleted in the record.
      auto request = v.new_event(Event::WebResourceRequested, uri);
      request->record.method = L"GET";
      request->record.context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
      request->record.navigation_id = navigation;
      Ref<WebViewObject> again(&v);
      request->then = [again, navigation, uri](PendingEvent& r) {
        auto& w = *again.get();
        if (!w.current(navigation)) return;
        // If the host supplied a response, its status decides the navigation: an answer of 404
        // still commits a document but completes without success. If it left the request alone,
        // the outcome set up for the address applies, as though no filter had matched.
        if (r.record.answered) {
          w.after_fetch(navigation, uri, r.record.status);
        } else {
          w.serve_itself(navigation, uri);
        }
      };
      auto args = make_resource_requested_args(
          request, make_request(uri, L"GET", nullptr, L"Accept: text/html,*/*\r\nUser-Agent: " + v.data_->settings.user_agent));
      handlers_done(request, v.web_resource_requested_.raise(v.self(), args.get()));
    });
  };
  auto args = make_navigation_starting_args(starting, user, redirected);
  handlers_done(starting, navigation_starting_.raise(self(), args.get()));
}

// Queues the commit of a document that was fetched, by the host or by the simulated server, with
// just its status and no html. No web error is passed along, because a reply did arrive: with 404
// the completion reports no success, error UNKNOWN and status 404.
void WebViewObject::after_fetch(std::uint64_t navigation, const std::wstring& uri, int status) {
  post([navigation, uri, status](WebViewObject& v) {
    v.commit(navigation, uri, L"", status, false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  });
}

// Lets the simulated server answer according to outcome_for(). An HTTP outcome goes on to a commit
// whatever its status. A network error has no document, so it ends in one of two ways, depending
// on the error page setting.
void WebViewObject::serve_itself(std::uint64_t navigation, const std::wstring& uri) {
  const auto outcome = outcome_for(uri);
  if (!outcome.network_error) {
    after_fetch(navigation, uri, outcome.http_status);
    return;
  }
  post([navigation, uri, outcome](WebViewObject& v) {
    if (!v.current(navigation)) return;
    // The setting is read when the task runs. With the built-in page on, the error page is
    // committed like a document, so the source changes and ContentLoading is raised. With it off,
    // the navigation merely completes and the previous document stays. Both report the same web
    // error with HTTP status 0.
    if (v.data_->settings.built_in_error_page_enabled) {
      v.commit(navigation, uri, L"", 0, true, outcome.error);
    } else {
      v.complete(navigation, uri, false, outcome.error, 0);
    }
  });
}

// Lists the scripts in effect at this moment, in the order in which they were added. Left out are
// removed ones and those whose registration has not completed yet, marked by a negative
// documents_before.
std::vector<std::wstring> active_scripts(const WebView& data) {
  std::vector<std::wstring> ids;
  for (const auto& s : data.init_scripts) {
    if (!s.removed && s.documents_before >= 0) ids.push_back(s.id);
  }
  return ids;
}

void WebViewObject::commit(std::uint64_t navigation, const std::wstring& uri, const std::wstring& html, int status,
                           bool error_page, COREWEBVIEW2_WEB_ERROR_STATUS error) {
  // Commits run as separate tasks, so a navigation that was stopped, replaced or closed after the
  // fetch is dropped here, before it can change the source or add a document.
  if (!current(navigation)) return;
  Document document;
  document.navigation_id = navigation;
  document.uri = uri;
  document.html = html;
  // A snapshot for this document alone. Scripts added or removed later change what the next
  // document gets and leave this record as it is.
  document.init_scripts = active_scripts(*data_);
  document.http_status = status;
  document.error_page = error_page;
  data_->documents.push_back(document);
  // The record is brought up to date before the first event is raised, so a handler that asks for
  // the source or the title gets the new document's values. The title starts out as the address
  // until document_title() sets another.
  data_->source = uri;
  data_->title = uri;
  // Full screen belongs to the old document and ends with it. No event is raised for this reset.
  data_->contains_full_screen_element = false;
  if (data_->hwnd) InvalidateRect(data_->hwnd, nullptr, TRUE);

  auto loading = new_event(Event::ContentLoading, uri);
  loading->record.navigation_id = navigation;
  auto loading_args = make_content_loading_args(error_page, navigation);
  handlers_done(loading, content_loading_.raise(self(), loading_args.get()));
  // Checked again after each event because a handler may have closed the web view, which ends the
  // navigation in the middle of this sequence. ContentLoading, SourceChanged and HistoryChanged
  // follow one another within one task, in this order.
  if (!current(navigation)) return;
  auto changed = new_event(Event::SourceChanged, uri);
  auto changed_args = make_source_changed_args(true);
  handlers_done(changed, source_changed_.raise(self(), changed_args.get()));
  if (!current(navigation)) return;
  auto history = new_event(Event::HistoryChanged, uri);
  handlers_done(history, history_changed_.raise(self(), static_cast<IUnknown*>(nullptr)));

  post([navigation, uri, status, error_page, error](WebViewObject& v) {
    if (!v.current(navigation)) return;
    // An error page skips DOMContentLoaded and goes straight on to the completion.
    if (!error_page) {
      auto loaded = v.new_event(Event::DOMContentLoaded, uri);
      loaded->record.navigation_id = navigation;
      auto args = make_dom_content_loaded_args(navigation);
      handlers_done(loaded, v.dom_content_loaded_.raise(v.self(), args.get()));
    }
    // The completion gets a task of its own, so whatever the host does in its DOMContentLoaded
    // handler, Close() included, has taken effect before complete() checks the navigation again.
    v.post([navigation, uri, status, error_page, error](WebViewObject& v) {
      // Success means a real document with a status from 200 to 299. Status 204 succeeds, while
      // 304 and 404 do not. An error page has status 0 and keeps the network error it was
      // committed with.
      const bool success = !error_page && status >= 200 && status < 300;
      v.complete(navigation, uri, success, success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : error, status);
    });
  });
}

void WebViewObject::complete(std::uint64_t navigation, const std::wstring& uri, bool success,
                             COREWEBVIEW2_WEB_ERROR_STATUS error, int status) {
  // The gate that gives a navigation at most one completion. Stop(), a superseding navigation, a
  // cancelled start and the normal end can all call this for the same id: the first one wins and
  // the others return here.
  if (!current(navigation)) return;
  // Cleared before the event is raised. A handler that pumps messages or calls back in then
  // already finds the navigation closed.
  navigation_open_ = false;
  auto completed = new_event(Event::NavigationCompleted, uri);
  completed->record.navigation_id = navigation;
  completed->record.success = success;
  completed->record.web_error = error;
  completed->record.http_status = status;
  auto args = make_navigation_completed_args(completed);
  handlers_done(completed, navigation_completed_.raise(self(), args.get()));
}

// Like a main-frame navigation, but without touching navigation_ or navigation_open_: a frame
// neither replaces the page's navigation nor is replaced by it, and several may run side by side.
// It commits no document either, so the source and the documents stay as they are. The steps
// therefore ask only whether the web view is closed.
void WebViewObject::start_frame_navigation(const EventPtr& starting, std::wstring uri, bool user, bool redirected) {
  if (closed()) {
    not_delivered(starting);
    return;
  }
  const auto navigation = registry().next_navigation++;
  starting->record.navigation_id = navigation;
  Ref<WebViewObject> keep(this);
  starting->then = [keep, uri, navigation](PendingEvent& e) {
    // Read out now and captured by value, because the event is not passed on to the queued step.
    const bool cancelled = e.record.cancel;
    keep->post([uri, navigation, cancelled](WebViewObject& v) {
      if (v.closed()) return;
      // Raises FrameNavigationCompleted for each of the possible endings. It captures only values
      // and gets the web view as an argument, so it can be copied into the later continuation
      // without holding a reference of its own.
      auto finish = [uri, navigation](WebViewObject& w, bool success, COREWEBVIEW2_WEB_ERROR_STATUS error, int status) {
        if (w.closed()) return;
        auto completed = w.new_event(Event::FrameNavigationCompleted, uri);
        completed->record.navigation_id = navigation;
        completed->record.success = success;
        completed->record.web_error = error;
        completed->record.http_status = status;
        auto args = make_navigation_completed_args(completed);
        handlers_done(completed, w.frame_navigation_completed_.raise(w.self(), args.get()));
      };
      if (cancelled) {
        finish(v, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
        return;
      }
      const auto outcome = outcome_for(uri);
      if (!v.matches_filter(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)) {
        if (outcome.network_error) {
          finish(v, false, outcome.error, 0);
        } else {
          const int s = outcome.http_status;
          finish(v, s >= 200 && s < 300, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, s);
        }
        return;
      }
      auto request = v.new_event(Event::WebResourceRequested, uri);
      request->record.method = L"GET";
      request->record.context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
      request->record.navigation_id = navigation;
      Ref<WebViewObject> again(&v);
      request->then = [again, finish, outcome](PendingEvent& r) {
        // The host's status counts if it answered, otherwise that of the simulated server. It is
        // worked out here, while the request record is at hand, and only the number goes on to the
        // queued completion.
        const int s = r.record.answered ? r.record.status : outcome.http_status;
        again->post([finish, s](WebViewObject& w) {
          finish(w, s >= 200 && s < 300, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, s);
        });
      };
      auto args = make_resource_requested_args(request, make_request(uri, L"GET", nullptr, L""));
      handlers_done(request, v.web_resource_requested_.raise(v.self(), args.get()));
    });
  };
  auto args = make_navigation_starting_args(starting, user, redirected);
  handlers_done(starting, frame_navigation_starting_.raise(self(), args.get()));
}

// One matching filter is enough. A filter made for ALL covers any context, otherwise the context
// has to be equal, and in both cases the address has to match as well. An empty filter list
// matches nothing, so the host is not asked.
bool WebViewObject::matches_filter(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
  return std::any_of(data_->filters.begin(), data_->filters.end(), [&](const Filter& f) {
    return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) &&
           filter_matches(f.uri, uri);
  });
}

void WebViewObject::request_resource(const EventPtr& event) {
  if (closed() || !matches_filter(event->record.uri, event->record.context) || web_resource_requested_.empty()) {
    // Not the host's: the "server" answers.
    const auto outcome = outcome_for(event->record.uri);
    // A network error is recorded as status 0, which no HTTP reply has, and otherwise the server's
    // status is used. The status is written before the event is ended, so whoever sees it end
    // finds the result in the record.
    event->record.status = outcome.network_error ? 0 : outcome.http_status;
    not_delivered(event);
    return;
  }
  auto args = make_resource_requested_args(
      event, make_request(event->record.uri, event->record.method, nullptr, L"Referer: " + data_->source));
  handlers_done(event, web_resource_requested_.raise(self(), args.get()));
}

HRESULT WebViewObject::AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                     const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (!uri) return E_INVALIDARG;
  if (closed()) return kInvalidState;
  // Relies on ALL being the lowest and OTHER the highest value of the enumeration, so a plain
  // range check catches numbers that are no context at all.
  if (context < COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
      context > COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER) {
    return E_INVALIDARG;
  }
  // Duplicates are kept. A filter added twice needs two removals, since
  // RemoveWebResourceRequestedFilter takes out one entry per call.
  data_->filters.push_back({uri, context});
  return S_OK;
}

HRESULT WebViewObject::RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                        const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (!uri) return E_INVALIDARG;
  auto& filters = data_->filters;
  // Looks for the same text and the same context, not for filters that would cover the address.
  // Removing a filter with context ALL therefore leaves one for DOCUMENT with the same address in
  // place, and an unknown pair answers ERROR_NOT_FOUND.
  auto it = std::find_if(filters.begin(), filters.end(),
                         [&](const Filter& f) { return f.uri == uri && f.context == context; });
  if (it == filters.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  filters.erase(it);
  return S_OK;
}

HRESULT WebViewObject::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (!script) return E_INVALIDARG;
  if (closed()) return kInvalidState;
  // Recorded (and logged) whole: a test driving the DLL from outside reads
  // what the host put into the page from the log.
  record_call(id(), Call::AddScriptToExecuteOnDocumentCreated, script);
  InitScript entry;
  entry.id = L"{standin-script-" + std::to_wstring(next_script_++) + L"}";
  entry.source = script;
  entry.documents_before = -1;  // not in effect until its completion
  data_->init_scripts.push_back(entry);
  Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
  const std::wstring id = entry.id;
  // Puts the script into effect and reports its id. The entry is looked up again by id because the
  // vector may have grown and moved its elements meanwhile. If two documents were committed before
  // this point, documents_before becomes 2, and the script runs in the third and later ones.
  post([done, id](WebViewObject& v) {
    for (auto& s : v.data_->init_scripts) {
      if (s.id == id) s.documents_before = static_cast<int>(v.data_->documents.size());
    }
    if (done) done->Invoke(S_OK, id.c_str());
  });
  return S_OK;
}

HRESULT WebViewObject::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (!id) return E_INVALIDARG;
  for (auto& s : data_->init_scripts) {
    // The entry is marked and not erased, so the record still shows that the script once existed.
    // Removing it before its completion works too, since active_scripts() checks this flag
    // separately. An id that is not known changes nothing and still succeeds.
    if (s.id == id) s.removed = true;
  }
  return S_OK;
}

HRESULT WebViewObject::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (!script) return E_INVALIDARG;
  if (closed()) {
    record_call(id(), Call::ExecuteScript, script, kInvalidState);
    return kInvalidState;
  }
  record_call(id(), Call::ExecuteScript, script);
  Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
  const std::wstring source = script;
  post([done, source](WebViewObject& v) {
    // No script is really run. The answer is the JSON text null unless the test has installed a
    // callback, which gets the web view's id and the source and supplies the result. It is looked
    // up when the task runs, so it may be installed after the call was made.
    std::wstring result = L"null";
    if (registry().script_result) result = registry().script_result(v.id(), source);
    // The handler is optional, and without one the script is still recorded and the callback still
    // asked. The result text is only lent to the handler for the length of this call.
    if (done) done->Invoke(S_OK, result.c_str());
  });
  return S_OK;
}

// Common path of both PostWebMessage methods. There is no page to receive the message, so
// recording it under the kind of call that was made is the whole effect, and a test reads it back
// from there.
HRESULT WebViewObject::post_message(Call kind, LPCWSTR text) {
  if (!text) return E_INVALIDARG;
  if (closed()) {
    record_call(id(), kind, text, kInvalidState);
    return kInvalidState;
  }
  record_call(id(), kind, text);
  return S_OK;
}

HRESULT WebViewObject::get_BrowserProcessId(UINT32* value) {
  if (!value) return E_POINTER;
  *value = environment_->data().browser_process_id;
  return S_OK;
}

HRESULT WebViewObject::get_Environment(ICoreWebView2Environment** environment) {
  if (!environment) return E_POINTER;
  *environment = environment_.get();
  (*environment)->AddRef();
  return S_OK;
}

HRESULT WebViewObject::TrySuspend(ICoreWebView2TrySuspendCompletedHandler* handler) {
  if (closed()) return kInvalidState;
  // Recorded before the visibility check, so an attempt on a visible web view shows up in the
  // record even though it is refused and its handler is not called.
  record_call(id(), Call::TrySuspend, L"");
  // Only a hidden web view may be suspended.
  if (data_->visible) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  Ref<ICoreWebView2TrySuspendCompletedHandler> done(handler);
  // The suspended flag changes with the completion and not with the call, so get_IsSuspended still
  // answers FALSE right after TrySuspend returned.
  post([done](WebViewObject& v) {
    v.data_->suspended = true;
    if (done) done->Invoke(S_OK, TRUE);
  });
  return S_OK;
}

HRESULT WebViewObject::Resume() {
  if (closed()) return kInvalidState;
  record_call(id(), Call::Resume, L"");
  data_->suspended = false;
  return S_OK;
}

HRESULT WebViewObject::ClearServerCertificateErrorActions(
    ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler* handler) {
  if (closed()) return kInvalidState;
  Ref<ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler> done(handler);
  // No certificate decisions are kept here, so there is nothing to clear and just the completion
  // is reported, from the loop like the others.
  post([done](WebViewObject&) {
    if (done) done->Invoke(S_OK);
  });
  return S_OK;
}

// ---- Simulated happenings ----

void WebViewObject::raise_web_message(const EventPtr& event, const std::wstring& json, const std::wstring* text) {
  // Messages reach the host only while they are enabled (and scripts run).
  if (closed() || !data_->settings.web_message_enabled || !data_->settings.script_enabled) {
    not_delivered(event);
    return;
  }
  // The settings were checked just above at delivery and not when the message was queued, so
  // switching messages off in between still stops it. A null text marks a message that was posted
  // as an object and not as a string.
  auto args = make_web_message_args(event->record.uri, json, text);
  handlers_done(event, web_message_received_.raise(self(), args.get()));
}

// The pattern of the plain simulations: a closed web view ends the event undelivered, otherwise
// arguments are made around the event, the handlers are raised, and handlers_done() finishes it.
void WebViewObject::raise_new_window(const EventPtr& event, bool user) {
  if (closed()) return not_delivered(event);
  auto args = make_new_window_args(event, user);
  handlers_done(event, new_window_requested_.raise(self(), args.get()));
}

void WebViewObject::raise_download(const EventPtr& event) {
  if (closed()) return not_delivered(event);
  auto args = make_download_args(event);
  handlers_done(event, download_starting_.raise(self(), args.get()));
}

void WebViewObject::raise_permission(const EventPtr& event, COREWEBVIEW2_PERMISSION_KIND kind, bool user) {
  if (closed()) return not_delivered(event);
  auto args = make_permission_args(event, kind, user);
  handlers_done(event, permission_requested_.raise(self(), args.get()));
}

void WebViewObject::raise_basic_auth(const EventPtr& event) {
  if (closed()) return not_delivered(event);
  auto args = make_basic_auth_args(event);
  handlers_done(event, basic_authentication_requested_.raise(self(), args.get()));
}

void WebViewObject::raise_script_dialog(const EventPtr& event, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
                                        const std::wstring& text) {
  // With the default dialogs on, the engine shows its own and the host
  // hears nothing.
  if (closed() || data_->settings.default_script_dialogs_enabled) return not_delivered(event);
  auto args = make_script_dialog_args(event, kind, text);
  handlers_done(event, script_dialog_opening_.raise(self(), args.get()));
}

void WebViewObject::raise_full_screen(const EventPtr& event, bool contains) {
  if (closed()) return not_delivered(event);
  // Stored before the event is raised, because its arguments are null and a handler can learn the
  // new state only by asking get_ContainsFullScreenElement.
  data_->contains_full_screen_element = contains;
  handlers_done(event, full_screen_changed_.raise(self(), static_cast<IUnknown*>(nullptr)));
}

void WebViewObject::raise_process_failed(const EventPtr& event, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (closed()) return not_delivered(event);
  // An unresponsive renderer may recover, so its document and any open navigation are left alone.
  // The other kinds end the navigation silently: current() fails from here on, and the steps still
  // queued for it do nothing.
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    // The document is gone with its process; a navigation under way ends
    // without its completion.
    navigation_open_ = false;
    data_->contains_full_screen_element = false;
  }
  auto args = make_process_failed_args(kind);
  // The handler is the place where a host usually closes and releases the web view, so a reference
  // is held until the event has been finished.
  Ref<WebViewObject> keep(this);
  handlers_done(event, process_failed_.raise(self(), args.get()));
}

void WebViewObject::raise_accelerator(const EventPtr& event, COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key,
                                      INT lparam) {
  // The sender of this event is the controller, so without one there is nobody to raise it for.
  if (closed() || !controller_) return not_delivered(event);
  auto args = make_accelerator_args(event, kind, key, lparam);
  handlers_done(event, accelerator_key_pressed.raise(static_cast<ICoreWebView2Controller*>(controller_), args.get()));
}

void WebViewObject::raise_certificate_error(const EventPtr& event, COREWEBVIEW2_WEB_ERROR_STATUS status,
                                            const std::wstring& pem) {
  if (closed()) return not_delivered(event);
  auto args = make_certificate_error_args(event, status, pem);
  handlers_done(event, server_certificate_error_detected_.raise(self(), args.get()));
}

void WebViewObject::raise_title(const EventPtr& event, const std::wstring& title) {
  if (closed()) return not_delivered(event);
  // Set first, since a handler gets no arguments and reads the title back through
  // get_DocumentTitle. The next commit replaces it with the address again.
  data_->title = title;
  handlers_done(event, document_title_changed_.raise(self(), static_cast<IUnknown*>(nullptr)));
}

// Only tells the host that the page asked to be closed. The web view stays open until the host
// calls Close() itself.
void WebViewObject::raise_close_request(const EventPtr& event) {
  if (closed()) return not_delivered(event);
  handlers_done(event, window_close_requested_.raise(self(), static_cast<IUnknown*>(nullptr)));
}

void WebViewObject::raise_focus(bool got) {
  // The state is updated at once and the event follows from the loop. A repeated message for the
  // state already known is dropped, so GotFocus and LostFocus alternate, beginning with whichever
  // differs from the stored value.
  if (data_->has_focus == got) return;
  data_->has_focus = got;
  post([got](WebViewObject& v) {
    // The controller may have been closed or released while the task waited. The event is begun
    // only after this check, so in that case no event is recorded at all.
    if (v.closed() || !v.controller_) return;
    auto event = v.new_event(got ? Event::GotFocus : Event::LostFocus, v.data_->source);
    auto& list = got ? v.got_focus : v.lost_focus;
    handlers_done(event, list.raise(static_cast<ICoreWebView2Controller*>(v.controller_), static_cast<IUnknown*>(nullptr)));
  });
}

// Called from put_ZoomFactor(), on the host's stack, which is why the event is queued. Handlers
// read the factor back from the controller, so after two quick changes both events show the second
// value.
void WebViewObject::raise_zoom_changed() {
  post([](WebViewObject& v) {
    if (v.closed() || !v.controller_) return;
    auto event = v.new_event(Event::ZoomFactorChanged, v.data_->source);
    handlers_done(event,
                  v.zoom_changed.raise(static_cast<ICoreWebView2Controller*>(v.controller_), static_cast<IUnknown*>(nullptr)));
  });
}

// ---- The environment ----

HRESULT EnvironmentObject::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  // Wrong arguments are answered directly and the handler is not called. Failures found later, in
  // the task, come through the handler instead, after this method has already returned S_OK.
  if (!parent || !IsWindow(parent)) return E_INVALIDARG;
  Ref<EnvironmentObject> self(this);
  Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
  // An injected failure is taken and reset in the same call, so it hits exactly one creation. With
  // two creations in a row the first one fails and the second goes through, even if neither task
  // has run yet.
  HRESULT failure = registry().fail_controller;
  registry().fail_controller = S_OK;
  dispatcher_->post([self, done, parent, failure] {
    auto& env = *self.get();
    HRESULT error = failure;
    // The causes are tried in a fixed order and the first one is kept: the injected failure, then
    // a browser process that has exited, then a parent window that was destroyed while the task
    // waited.
    if (SUCCEEDED(error) && env.data().browser_exited) error = kInvalidState;
    if (SUCCEEDED(error) && !IsWindow(parent)) error = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    if (FAILED(error)) {
      log_line("{\"controller\":\"failed\",\"error\":" + std::to_string(static_cast<long>(error)) + "}");
      done->Invoke(error, nullptr);
      return;
    }
    auto data = std::make_shared<WebView>();
    // Ids count from 1 by position in the registry: with two records stored already, the new web
    // view gets 3. Failed creations return before this point and use up no id.
    data->id = static_cast<int>(registry().views.size()) + 1;
    data->environment = env.data().id;
    registry().views.push_back(data);
    auto view = make<WebViewObject>(self, env.dispatcher(), data);
    // The window exists before the host sees the controller, so bounds and focus set from within
    // the completion handler already reach it.
    view->attach_window(parent);
    auto controller = make<ControllerObject>(view);
    log_line("{\"controller\":\"created\",\"view\":" + std::to_string(data->id) + "}");
    // The local references end with this task. A host that wants to keep the web view has to take
    // a reference to the controller in its handler, otherwise the controller's destructor closes
    // the view straight away.
    done->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

void EnvironmentObject::browser_failed(const EventPtr& exited) {
  Ref<EnvironmentObject> keep(this);
  // Set before any handler runs, so a host that asks for a new controller from its ProcessFailed
  // handler is refused with the invalid state error and has to create a new environment.
  data_->browser_exited = true;
  // Works on a copy made of owning references. Handlers may close or release web views while the
  // loop runs, and the destructor of a view edits views_, which would upset an iteration over the
  // list itself.
  std::vector<Ref<WebViewObject>> views(views_.begin(), views_.end());
  for (auto& view : views) {
    // Closed at an earlier time or by the handler of a view that came before it in this loop.
    if (view->closed()) continue;
    auto failed = begin_event(view->id(), Event::ProcessFailed, view->data().source, dispatcher_);
    failed->record.detail = L"browser process exited";
    view->raise_process_failed(failed, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    // Each web view is closed right after its own ProcessFailed, whatever the host did in the
    // handler. BrowserProcessExited is raised once for the environment, after all of them are
    // closed.
    view->close();
  }
  auto args = make_browser_exited_args(data_->browser_process_id);
  handlers_done(exited, browser_exited_.raise(static_cast<ICoreWebView2Environment*>(this), args.get()));
}

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  // Taken from the calling thread, so the completion and all later events of this environment
  // arrive on the thread that asked for it, and that thread has to run a message loop.
  auto dispatcher = Dispatcher::current();
  auto data = std::make_shared<Environment>();
  data->id = static_cast<int>(registry().environments.size()) + 1;
  data->browser_folder = browser_folder ? browser_folder : L"";
  data->user_data_folder = user_data_folder ? user_data_folder : L"";
  data->had_options = options != nullptr;
  if (options) {
    // The options are read during the call and the pointer is not kept. The variable is set to
    // null before each getter, so that a string already taken over is not seen again. A getter
    // that fails leaves its field at the default.
    LPWSTR value = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&value))) data->additional_browser_arguments = take_string(value);
    value = nullptr;
    if (SUCCEEDED(options->get_Language(&value))) data->language = take_string(value);
    value = nullptr;
    if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&value)))
      data->target_compatible_browser_version = take_string(value);
  }
  // A "browser process" of its own per environment, as the engine starts one.
  data->browser_process_id = 40000 + static_cast<std::uint32_t>(data->id);
  // Stored before the outcome is decided, so an environment whose creation is made to fail is in
  // the registry as well and uses up an id.
  registry().environments.push_back(data);
  // Taken and reset at once, like the injected failure for controllers, so one setting fails one
  // creation.
  HRESULT failure = registry().fail_environment;
  registry().fail_environment = S_OK;
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  dispatcher->post([dispatcher, data, done, failure] {
    if (FAILED(failure)) {
      log_line("{\"environment\":\"failed\",\"error\":" + std::to_string(static_cast<long>(failure)) + "}");
      done->Invoke(failure, nullptr);
      return;
    }
    auto env = make<EnvironmentObject>(data, dispatcher);
    // Written as one line of JSON. The library does the escaping, since paths and arguments may
    // hold quotes and backslashes, and its replace handler turns bytes that are not valid UTF-8
    // into a replacement character where dump() would otherwise throw.
    log_line(nlohmann::json{{"environment", "created"},
                            {"id", data->id},
                            {"browser_folder", utf8(data->browser_folder)},
                            {"user_data_folder", utf8(data->user_data_folder)},
                            {"additional_browser_arguments", utf8(data->additional_browser_arguments)},
                            {"language", utf8(data->language)},
                            {"target_compatible_browser_version", utf8(data->target_compatible_browser_version)},
                            {"thread", GetCurrentThreadId()}}
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    done->Invoke(S_OK, env.get());
  });
  // Comes after the creation has been queued, and before the host's call returns.
  start_script_once(dispatcher);
  return S_OK;
}

// ---- The control API's simulations ----

namespace {
// Finds the object for an id, or null if no such web view was created or it has been destroyed.
// The pointer is not owning, so a caller that goes beyond the current call has to take a Ref, as
// simulate() does.
WebViewObject* live_view(int id) {
  auto& live = registry().live_views;
  auto it = live.find(id);
  return it == live.end() ? nullptr : it->second;
}

// Queues `raise` for a web view and answers the event's id (0 when no such
// web view is alive).
std::uint64_t simulate(int view, Event kind, const std::wstring& uri,
                       std::function<void(WebViewObject&, const EventPtr&)> raise) {
  WebViewObject* target = live_view(view);
  if (!target) return 0;
  // Begun right away so that its id can be returned to the test, although the handlers run later.
  // The test can then wait for that id and look up what the host decided.
  auto event = begin_event(view, kind, uri, target->dispatcher());
  // Keeps the web view alive until the queued task has run. If it is closed by then, the raise
  // method ends the event as not delivered.
  Ref<WebViewObject> keep(target);
  target->dispatcher()->post([keep, event, raise = std::move(raise)] { raise(*keep.get(), event); });
  return event->record.id;
}

// Address the web view shows at the time of the call, for events that have none of their own. For
// a web view that is not alive it is empty, and simulate() then returns 0 anyway.
std::wstring source_of(int view) {
  WebViewObject* target = live_view(view);
  return target ? target->data().source : L"";
}

// JSON of a string, as postMessage(string) hands it over.
std::wstring json_string(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    switch (c) {
      case L'"': out += L"\\\""; break;
      case L'\\': out += L"\\\\"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      default:
        if (c < 0x20) {
          wchar_t buffer[8];
          swprintf(buffer, 8, L"\\u%04x", static_cast<unsigned>(c));
          out += buffer;
        } else {
          // Everything else is copied as it is. Surrogate pairs pass through unchanged as two
          // units, so characters outside the basic plane survive.
          out += c;
        }
    }
  }
  return out + L"\"";
}
}  // namespace

// A page posting a string. The host can read it in two forms, so both are passed on: the text
// itself and its JSON form with quotes, where hi becomes "hi". The pointer refers to the copy held
// by the task, which outlives the call.
std::uint64_t page_message(int view, const std::wstring& source, const std::wstring& text) {
  return simulate(view, Event::WebMessageReceived, source, [text](WebViewObject& v, const EventPtr& e) {
    e->record.detail = text;
    v.raise_web_message(e, json_string(text), &text);
  });
}

// A page posting an object or another value, given as finished JSON that is not checked here.
// Passing null for the text says that the message was not a string.
std::uint64_t page_message_json(int view, const std::wstring& source, const std::wstring& json) {
  return simulate(view, Event::WebMessageReceived, source, [json](WebViewObject& v, const EventPtr& e) {
    e->record.detail = json;
    v.raise_web_message(e, json, nullptr);
  });
}

std::uint64_t page_navigation(int view, const std::wstring& uri, PageNavigation how) {
  return simulate(view, how.frame ? Event::FrameNavigationStarting : Event::NavigationStarting, uri,
                  [uri, how](WebViewObject& v, const EventPtr& e) {
                    // Both kinds share the steps a host's own Navigate takes, with the user and
                    // redirect flags added. The choice has to agree with the event kind picked
                    // above, or the record would name a different event from the one raised.
                    if (how.frame) {
                      v.start_frame_navigation(e, uri, how.user_initiated, how.redirected);
                    } else {
                      v.start_navigation(e, uri, std::nullopt, how.user_initiated, how.redirected);
                    }
                  });
}

std::uint64_t resource_request(int view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                               const std::wstring& method) {
  return simulate(view, Event::WebResourceRequested, uri, [context, method](WebViewObject& v, const EventPtr& e) {
    // Filled in on the loop before request_resource() looks at them, since the filters are matched
    // against the context and the request is made with the method.
    e->record.context = context;
    e->record.method = method;
    v.request_resource(e);
  });
}

std::uint64_t new_window_request(int view, const std::wstring& uri, bool user_initiated) {
  return simulate(view, Event::NewWindowRequested, uri,
                  [user_initiated](WebViewObject& v, const EventPtr& e) { v.raise_new_window(e, user_initiated); });
}

std::uint64_t download(int view, const std::wstring& uri, const std::wstring& result_file_path) {
  return simulate(view, Event::DownloadStarting, uri, [result_file_path](WebViewObject& v, const EventPtr& e) {
    // Set before the event is raised, so the arguments made from the event start out with the path
    // proposed by the test.
    e->record.result_file_path = result_file_path;
    v.raise_download(e);
  });
}

std::uint64_t permission_request(int view, const std::wstring& uri, COREWEBVIEW2_PERMISSION_KIND kind,
                                 bool user_initiated) {
  return simulate(view, Event::PermissionRequested, uri, [kind, user_initiated](WebViewObject& v, const EventPtr& e) {
    e->record.detail = std::to_wstring(static_cast<int>(kind));
    v.raise_permission(e, kind, user_initiated);
  });
}

std::uint64_t basic_authentication(int view, const std::wstring& uri, const std::wstring& challenge) {
  return simulate(view, Event::BasicAuthenticationRequested, uri, [challenge](WebViewObject& v, const EventPtr& e) {
    e->record.detail = challenge;
    v.raise_basic_auth(e);
  });
}

std::uint64_t script_dialog(int view, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, const std::wstring& message,
                            const std::wstring& default_text) {
  return simulate(view, Event::ScriptDialogOpening, source_of(view),
                  [kind, message, default_text](WebViewObject& v, const EventPtr& e) {
                    // The address is read again at delivery, because a navigation queued earlier
                    // may have changed the page since the call was made.
                    e->record.uri = v.data().source;
                    e->record.detail = message;
                    v.raise_script_dialog(e, kind, default_text);
                  });
}

std::uint64_t full_screen_element(int view, bool contains) {
  return simulate(view, Event::ContainsFullScreenElementChanged, source_of(view),
                  [contains](WebViewObject& v, const EventPtr& e) { v.raise_full_screen(e, contains); });
}

std::uint64_t render_process_failed(int view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  return simulate(view, Event::ProcessFailed, source_of(view), [kind](WebViewObject& v, const EventPtr& e) {
    e->record.detail = std::to_wstring(static_cast<int>(kind));
    v.raise_process_failed(e, kind);
  });
}

std::uint64_t browser_process_failed(int environment) {
  auto& live = registry().live_environments;
  auto it = live.find(environment);
  if (it == live.end()) return 0;
  Ref<EnvironmentObject> keep(it->second);
  // Belongs to no web view, so it is recorded under view 0, a number that real web views do not
  // get because their ids begin at 1.
  auto event = begin_event(0, Event::BrowserProcessExited, L"", keep->dispatcher());
  // The reference in the task keeps the environment alive until the failure has been played out.
  // Only environments that still exist can be found above, and for any other id the answer is 0
  // and nothing is queued.
  keep->dispatcher()->post([keep, event] { keep->browser_failed(event); });
  return event->record.id;
}

std::uint64_t accelerator_key(int view, COREWEBVIEW2_KEY_EVENT_KIND kind, UINT virtual_key, INT lparam) {
  return simulate(view, Event::AcceleratorKeyPressed, source_of(view),
                  [kind, virtual_key, lparam](WebViewObject& v, const EventPtr& e) {
                    e->record.detail = std::to_wstring(virtual_key);
                    v.raise_accelerator(e, kind, virtual_key, lparam);
                  });
}

std::uint64_t certificate_error(int view, const std::wstring& uri, COREWEBVIEW2_WEB_ERROR_STATUS status,
                                const std::wstring& certificate_pem) {
  return simulate(view, Event::ServerCertificateErrorDetected, uri,
                  [status, certificate_pem](WebViewObject& v, const EventPtr& e) {
                    v.raise_certificate_error(e, status, certificate_pem);
                  });
}

std::uint64_t document_title(int view, const std::wstring& title) {
  return simulate(view, Event::DocumentTitleChanged, source_of(view), [title](WebViewObject& v, const EventPtr& e) {
    e->record.detail = title;
    v.raise_title(e, title);
  });
}

std::uint64_t window_close_request(int view) {
  return simulate(view, Event::WindowCloseRequested, source_of(view),
                  [](WebViewObject& v, const EventPtr& e) { v.raise_close_request(e); });
}

}  // namespace standin

// The entry point under an unmangled C name, outside the namespace, so that it can be bound by
// name. It takes the loader's arguments in their usual order and adds no behaviour of its own:
// null folders and options are dealt with in create_environment().
extern "C" HRESULT STDMETHODCALLTYPE standin_create_environment(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  return standin::create_environment(browserExecutableFolder, userDataFolder, environmentOptions,
                                     environmentCreatedHandler);
}
