// The stand-in engine's own plumbing: COM reference counting, the queue that
// delivers completions and events through the calling thread's message loop,
// and the records the control API reads.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin_control.hpp"
#include "standin_version.h"

namespace standin {

// The engine's "browser version" (standin_version.h).
inline constexpr wchar_t kBrowserVersion[] = L"" STANDIN_VERSION_TEXT;

// What a closed controller or web view, or one whose browser process is
// gone, answers.
inline constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// A second Complete() of a deferral, or a deferral asked for too late.
inline constexpr HRESULT kIllegalCall = static_cast<HRESULT>(0x8000000EL);

// A COM pointer that owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  // Takes over a reference the caller already owns.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands out a new reference (an out parameter).
  T* copy() const {
    if (p_) p_->AddRef();
    return p_;
  }

 private:
  T* p_ = nullptr;
};

// Counts the stand-in's live COM objects for live_objects().
void object_created();
void object_destroyed();

// One COM object implementing the single interface chain `I`; answers the
// IIDs that `iids()` lists (every interface of the chain it stands for).
template <class I>
class Com : public I {
 public:
  Com() { object_created(); }
  virtual ~Com() { object_destroyed(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<I*>(this);
    } else {
      for (const IID* iid : iids()) {
        if (IsEqualIID(riid, *iid)) {
          *out = static_cast<I*>(this);
          break;
        }
      }
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual std::vector<const IID*> iids() const = 0;

 private:
  ULONG refs_ = 1;  // the creator's reference
};

// Creates an object owned by the returned Ref (its first reference).
template <class T, class... A>
Ref<T> make(A&&... args) {
  return Ref<T>::adopt(new T(std::forward<A>(args)...));
}

// A copy of `text` the caller frees with CoTaskMemFree (the header's rule
// for every string it hands out).
LPWSTR task_string(const std::wstring& text);
HRESULT out_string(const std::wstring& text, LPWSTR* out);
// Reads a string the host hands us through one of its getters, and frees it.
std::wstring take_string(LPWSTR text);
std::string utf8(const std::wstring& text);
std::wstring widen(const std::string& text);

// Delivers work later through the message loop of the thread that made it:
// a message-only window whose procedure runs one queued task per message.
class Dispatcher {
 public:
  // The dispatcher of the calling thread (made on first use).
  static std::shared_ptr<Dispatcher> current();
  ~Dispatcher();
  void post(std::function<void()> task);
  std::size_t pending();
  DWORD thread() const { return thread_; }

 private:
  Dispatcher();
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  void run_one();
  HWND window_ = nullptr;
  DWORD thread_ = 0;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// The registered handlers of one event.
template <class H>
class EventList {
 public:
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++next_;
    entries_.emplace_back(token->value, Ref<H>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == token.value) {
        entries_.erase(it);
        break;
      }
    }
    return S_OK;
  }
  void clear() {
    auto gone = std::move(entries_);
    entries_.clear();
  }
  // Calls every handler registered now (a handler removed or added by an
  // earlier one in the same round is still called / not called, as in the
  // engine); answers how many were called.
  template <class S, class A>
  int raise(S* sender, A* args) {
    auto round = entries_;
    for (auto& entry : round) entry.second->Invoke(sender, args);
    return static_cast<int>(round.size());
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::int64_t next_ = 0;
  std::vector<std::pair<std::int64_t, Ref<H>>> entries_;
};

// An event on its way to the host: its record (the args objects read and
// write the verdict fields in it), the deferrals still open and what follows
// once the host is done with it.
struct PendingEvent {
  EventRecord record;
  int open_deferrals = 0;
  bool handlers_returned = false;
  std::function<void(PendingEvent&)> then;
  std::shared_ptr<Dispatcher> dispatcher;
  // Read once the host is done (WebResourceRequested's response).
  Ref<ICoreWebView2WebResourceResponse> response;
};
using EventPtr = std::shared_ptr<PendingEvent>;

// A new event record, listed in the registry; `then` runs once finished.
EventPtr begin_event(int view, Event kind, const std::wstring& uri, std::shared_ptr<Dispatcher> dispatcher);
// After the handlers returned: marks it and finishes it unless a deferral is open.
void handlers_done(const EventPtr& event, int handlers);
// A deferral completed.
void deferral_completed(const EventPtr& event);
// An event the host's settings or state kept back.
void not_delivered(const EventPtr& event);

class EnvironmentObject;
class WebViewObject;

// The records behind the control API, and the live objects simulations reach.
struct Registry {
  std::vector<std::shared_ptr<Environment>> environments;
  std::vector<std::shared_ptr<WebView>> views;
  std::map<int, WebViewObject*> live_views;
  std::map<int, EnvironmentObject*> live_environments;
  std::vector<HostCall> calls;
  std::vector<EventPtr> events;
  std::uint64_t next_event = 1;
  std::uint64_t next_navigation = 1;
  HRESULT fail_environment = S_OK;
  HRESULT fail_controller = S_OK;
  struct Outcome {
    std::wstring prefix;
    int http_status = 200;
    bool network_error = false;
    COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  };
  std::vector<Outcome> outcomes;
  std::function<std::wstring(int, const std::wstring&)> script_result;
};
Registry& registry();

// What the "server" answers for an address the host does not serve.
Registry::Outcome outcome_for(const std::wstring& uri);

void record_call(int view, Call kind, const std::wstring& text, HRESULT result = S_OK);
// One line of the log file (OSTREVIN_STANDIN_LOG), when one is named.
void log_line(const std::string& json_line);
void log_event(const EventRecord& record);

// Whether a WebResourceRequested filter pattern (with * wildcards) matches.
bool filter_matches(const std::wstring& pattern, const std::wstring& uri);

// The objects of the interfaces below, made by the web view.
Ref<ICoreWebView2Settings6> make_settings(std::shared_ptr<WebView> view);
Ref<ICoreWebView2WebResourceRequest> make_request(const std::wstring& uri, const std::wstring& method,
                                                  IStream* content, const std::wstring& headers);
Ref<ICoreWebView2WebResourceResponse> make_response(IStream* content, int status, const std::wstring& reason,
                                                    const std::wstring& headers);
// Reads the recorded parts of a response (status, reason, headers, body).
void read_response(ICoreWebView2WebResourceResponse* response, EventRecord& record);

// Event args.
Ref<ICoreWebView2NavigationStartingEventArgs> make_navigation_starting_args(const EventPtr& event, bool user_initiated,
                                                                           bool redirected);
Ref<ICoreWebView2ContentLoadingEventArgs> make_content_loading_args(bool error_page, std::uint64_t navigation);
Ref<ICoreWebView2SourceChangedEventArgs> make_source_changed_args(bool new_document);
Ref<ICoreWebView2DOMContentLoadedEventArgs> make_dom_content_loaded_args(std::uint64_t navigation);
Ref<ICoreWebView2NavigationCompletedEventArgs2> make_navigation_completed_args(const EventPtr& event);
Ref<ICoreWebView2WebResourceRequestedEventArgs> make_resource_requested_args(
    const EventPtr& event, Ref<ICoreWebView2WebResourceRequest> request);
Ref<ICoreWebView2WebMessageReceivedEventArgs> make_web_message_args(const std::wstring& source,
                                                                    const std::wstring& json,
                                                                    const std::wstring* text);
Ref<ICoreWebView2NewWindowRequestedEventArgs> make_new_window_args(const EventPtr& event, bool user_initiated);
Ref<ICoreWebView2DownloadStartingEventArgs> make_download_args(const EventPtr& event);
Ref<ICoreWebView2PermissionRequestedEventArgs> make_permission_args(const EventPtr& event,
                                                                    COREWEBVIEW2_PERMISSION_KIND kind,
                                                                    bool user_initiated);
Ref<ICoreWebView2BasicAuthenticationRequestedEventArgs> make_basic_auth_args(const EventPtr& event);
Ref<ICoreWebView2ScriptDialogOpeningEventArgs> make_script_dialog_args(const EventPtr& event,
                                                                       COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
                                                                       const std::wstring& default_text);
Ref<ICoreWebView2ProcessFailedEventArgs2> make_process_failed_args(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
Ref<ICoreWebView2BrowserProcessExitedEventArgs> make_browser_exited_args(std::uint32_t pid);
Ref<ICoreWebView2AcceleratorKeyPressedEventArgs> make_accelerator_args(const EventPtr& event,
                                                                       COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key,
                                                                       INT lparam);
Ref<ICoreWebView2ServerCertificateErrorDetectedEventArgs> make_certificate_error_args(
    const EventPtr& event, COREWEBVIEW2_WEB_ERROR_STATUS status, const std::wstring& pem);

// The entry both builds share: creates an environment on the calling thread.
HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder,
                           ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The script named by OSTREVIN_STANDIN_SCRIPT, started once per process on
// the thread of the first environment.
void start_script_once(const std::shared_ptr<Dispatcher>& dispatcher);

}  // namespace standin
