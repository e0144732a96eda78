// The stand-in engine's test control: what a test of the WebView2 backend
// reads back (the web views with their settings, what the host called, how it
// answered resource requests, its verdict on every event) and what it makes
// happen (a page posting a message, a link followed, a permission asked, a
// process dying, …).
//
// Everything here is for the thread that created the environment (the
// backend's UI thread): simulations are queued and delivered later through
// that thread's message loop, exactly like the engine's own completions, so a
// test pumps the loop (run_until, settle, or the backend's own run()) to see
// their effect. Web views and environments are numbered from 1 in creation
// order; reset() starts the numbering and the records again.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// Every boolean the backend may set, as the engine starts with it.
struct Settings {
  bool script_enabled = true;
  bool web_message_enabled = true;
  bool default_script_dialogs_enabled = true;
  bool status_bar_enabled = true;
  bool dev_tools_enabled = true;
  bool default_context_menus_enabled = true;
  bool host_objects_allowed = true;
  bool zoom_control_enabled = true;
  bool built_in_error_page_enabled = true;
  std::wstring user_agent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) OstrevinStandIn";
  bool browser_accelerator_keys_enabled = true;
  bool password_autosave_enabled = false;
  bool general_autofill_enabled = true;
  bool pinch_zoom_enabled = true;
  bool swipe_navigation_enabled = true;
};

struct Filter {
  std::wstring uri;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
};

struct InitScript {
  std::wstring id;  // as handed to the host's completion handler
  std::wstring source;
  bool removed = false;
  // Documents created before its completion was delivered: it did not run
  // on them. A script added before the first navigation has 0 here.
  int documents_before = 0;
};

// A document that was committed in the top-level frame.
struct Document {
  std::uint64_t navigation_id = 0;
  std::wstring uri;
  std::wstring html;  // NavigateToString's content; empty otherwise
  std::vector<std::wstring> init_scripts;  // ids of the scripts that ran on it
  int http_status = 0;
  bool error_page = false;  // the engine's own error page (a network failure)
};

struct WebView {
  int id = 0;
  int environment = 0;
  HWND parent = nullptr;
  HWND hwnd = nullptr;  // the stand-in's child window inside the parent
  RECT bounds{};
  bool visible = true;
  double zoom_factor = 1.0;
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  bool allow_external_drop = true;
  double rasterization_scale = 1.0;
  bool detect_monitor_scale_changes = true;
  COREWEBVIEW2_BOUNDS_MODE bounds_mode = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
  bool closed = false;  // Close() called, the controller released, or the browser process gone
  bool suspended = false;
  bool contains_full_screen_element = false;
  bool has_focus = false;
  std::wstring source;  // the committed top-level address
  std::wstring title;
  Settings settings;
  std::vector<Filter> filters;
  std::vector<InitScript> init_scripts;
  std::vector<Document> documents;
};

struct Environment {
  int id = 0;
  std::wstring browser_folder;
  std::wstring user_data_folder;
  bool had_options = false;
  std::wstring additional_browser_arguments;
  std::wstring language;
  std::wstring target_compatible_browser_version;
  std::uint32_t browser_process_id = 0;
  bool browser_exited = false;
};

// What the host asked of a web view or its controller.
enum class Call {
  Navigate,
  NavigateToString,
  Reload,
  Stop,
  ExecuteScript,
  PostWebMessageAsJson,
  PostWebMessageAsString,
  OpenDevToolsWindow,
  MoveFocus,
  Close,
  TrySuspend,
  Resume,
  NotifyParentWindowPositionChanged,
  AddScriptToExecuteOnDocumentCreated,
};
struct HostCall {
  int view = 0;
  Call kind{};
  std::wstring text;  // the address, script, message or document
  HRESULT result = S_OK;  // what the call answered
};

struct Header {
  std::wstring name;
  std::wstring value;
};

enum class Event {
  NavigationStarting,
  FrameNavigationStarting,
  ContentLoading,
  SourceChanged,
  HistoryChanged,
  DOMContentLoaded,
  NavigationCompleted,
  FrameNavigationCompleted,
  WebResourceRequested,
  WebMessageReceived,
  NewWindowRequested,
  DownloadStarting,
  PermissionRequested,
  BasicAuthenticationRequested,
  ScriptDialogOpening,
  ContainsFullScreenElementChanged,
  ProcessFailed,
  BrowserProcessExited,
  AcceleratorKeyPressed,
  ServerCertificateErrorDetected,
  DocumentTitleChanged,
  WindowCloseRequested,
  GotFocus,
  LostFocus,
  ZoomFactorChanged,
};

// One event raised to the host (or, where the host's settings keep it from
// being raised, recorded as not delivered) and the host's verdict on it, read
// from its args after every handler returned and every deferral completed.
struct EventRecord {
  std::uint64_t id = 0;
  int view = 0;  // 0 for an environment's events
  Event kind{};
  std::wstring uri;
  std::wstring detail;  // the message, dialog text, challenge, …
  bool delivered = false;  // raised to the host (false: settings or state kept it back)
  bool finished = false;  // handlers returned and deferrals completed
  int handlers = 0;
  bool deferred = false;  // the host took a deferral
  // Verdicts (those the event's args carry).
  bool cancel = false;
  bool handled = false;
  bool new_window_set = false;
  COREWEBVIEW2_PERMISSION_STATE permission_state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  bool accepted = false;  // script dialog: Accept() called
  std::wstring result_text;
  std::wstring result_file_path;
  // DEFAULT: the engine's own handling (its error page, nothing loaded).
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION certificate_action =
      COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
  // Navigation outcome (NavigationCompleted, FrameNavigationCompleted).
  std::uint64_t navigation_id = 0;
  bool success = false;
  COREWEBVIEW2_WEB_ERROR_STATUS web_error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  int http_status = 0;
  // A resource request (WebResourceRequested): the host's response.
  std::wstring method;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
  bool answered = false;  // the host put a response
  int status = 0;
  std::wstring reason;
  std::vector<Header> headers;
  std::string body;
};

// ---- Reading what happened ----
// Forgets every record and starts the numbering again (live objects keep
// working; their web views are no longer listed).
void reset();
std::vector<Environment> environments();
std::vector<WebView> web_views();
std::optional<WebView> web_view(int id);
// The newest web view (not closed) whose parent is `parent`.
std::optional<WebView> web_view_in(HWND parent);
std::vector<HostCall> host_calls();
std::vector<EventRecord> events();
// The events of one kind on one web view (0: on any), in the order raised.
std::vector<EventRecord> events(Event kind, int view = 0);
std::optional<EventRecord> event(std::uint64_t id);
// The stand-in's COM objects still alive (environments, controllers, web
// views, args, requests, responses, …): 0 once the host released everything.
long live_objects();
// The header's name for an event kind ("NavigationStarting", …).
const char* name(Event kind);
const char* name(Call kind);

// ---- Scripting the engine ----
// The next environment (or controller) creation completes with this error.
void fail_next_environment(HRESULT error);
void fail_next_controller(HRESULT error);
// Addresses starting with `prefix` that the host does not answer itself:
// the HTTP status the "server" answers, or a network error (the load fails
// with that status and no document from the server).
void set_outcome(const std::wstring& prefix, int http_status);
void set_network_error(const std::wstring& prefix, COREWEBVIEW2_WEB_ERROR_STATUS error);
// What ExecuteScript completes with (JSON); "null" when not set.
void set_script_result(std::function<std::wstring(int view, const std::wstring& script)> result);

// ---- Making things happen (each answers the id of the event it raises) ----
// The page posts a message: postMessage(text) as a string, or a JSON value.
std::uint64_t page_message(int view, const std::wstring& source, const std::wstring& text);
std::uint64_t page_message_json(int view, const std::wstring& source, const std::wstring& json);
struct PageNavigation {
  bool user_initiated = true;
  bool redirected = false;
  bool frame = false;  // a sub-frame: FrameNavigationStarting, the top document stays
};
// A navigation the page starts (link, script, form, redirect).
std::uint64_t page_navigation(int view, const std::wstring& uri, PageNavigation how = {});
// A sub-resource the page loads (WebResourceRequested when a filter matches;
// not delivered otherwise).
std::uint64_t resource_request(int view, const std::wstring& uri,
                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                               const std::wstring& method = L"GET");
std::uint64_t new_window_request(int view, const std::wstring& uri, bool user_initiated = true);
std::uint64_t download(int view, const std::wstring& uri, const std::wstring& result_file_path);
std::uint64_t permission_request(int view, const std::wstring& uri, COREWEBVIEW2_PERMISSION_KIND kind,
                                 bool user_initiated = true);
std::uint64_t basic_authentication(int view, const std::wstring& uri, const std::wstring& challenge);
// Raised only when the host turned the default dialogs off (otherwise the
// engine shows its own and the record says not delivered).
std::uint64_t script_dialog(int view, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, const std::wstring& message,
                            const std::wstring& default_text = {});
std::uint64_t full_screen_element(int view, bool contains);
// A render process failure of one web view (kind: exited or unresponsive).
std::uint64_t render_process_failed(
    int view, COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
// The browser process of an environment dies: ProcessFailed on each of its
// web views, their controllers closed, then BrowserProcessExited. Answers the
// BrowserProcessExited event's id.
std::uint64_t browser_process_failed(int environment);
std::uint64_t accelerator_key(int view, COREWEBVIEW2_KEY_EVENT_KIND kind, UINT virtual_key, INT lparam = 0);
std::uint64_t certificate_error(int view, const std::wstring& uri, COREWEBVIEW2_WEB_ERROR_STATUS status,
                                const std::wstring& certificate_pem);
std::uint64_t document_title(int view, const std::wstring& title);
std::uint64_t window_close_request(int view);

// ---- The message loop ----
// Pumps this thread's messages until `done` answers true (checked after each
// message and at least every 10 ms) or the time is up; answers `done()`.
bool run_until(const std::function<bool()>& done, unsigned timeout_ms = 10000);
// Pumps until nothing the stand-in queued is left (the host's own posted
// work runs too, as it comes).
bool settle(unsigned timeout_ms = 10000);

}  // namespace standin

// The injected environment factory: the backend's CreateEnvironmentFn
// (CreateCoreWebView2EnvironmentWithOptions's signature). The environment
// belongs to the calling thread; its completion arrives through that
// thread's message loop.
extern "C" HRESULT STDMETHODCALLTYPE standin_create_environment(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
