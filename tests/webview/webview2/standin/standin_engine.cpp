// The stand-in's plumbing: the message-loop queue, the records and their
// log file, and the control API's readers.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>

#include "standin_internal.hpp"

namespace standin {
namespace {

// Runs the shared machinery of a simulated WebView2 engine: deferred work, event bookkeeping,
// recorded host calls and a JSON log. An event starts in begin_event(), goes to the host's
// handlers and ends in finish(), which freezes its record, logs it and runs the follow-up; an open
// deferral moves that last step to a later turn of the message loop. Deferred work goes through a
// per-thread Dispatcher, so posted tasks run only while that thread pumps messages, as run_until()
// and settle() do. The records sit in a single Registry without a lock of its own, and the query
// functions hand out copies.
std::atomic<long> g_live{0};
// The WM_APP range is reserved for an application's private messages, so no system message can be
// mistaken for a queued task.
constexpr UINT kRunTask = WM_APP + 0x2a;
constexpr wchar_t kQueueClass[] = L"OstrevinStandInQueue";

// The module this code is in (the test program, or the DLL build).
HINSTANCE own_module() {
  // Asks which module contains this function's own address, so the window class is registered
  // under the right module in a DLL build too. The unchanged-refcount flag means there is no
  // module reference to give back.
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_module), &module);
  return module;
}

}  // namespace

// The Com constructor and destructor call this pair, so the count covers the objects derived from
// Com and returns to its earlier value only when their last references are released.
void object_created() { ++g_live; }
void object_destroyed() { --g_live; }
long live_objects() { return g_live.load(); }

LPWSTR task_string(const std::wstring& text) {
  // One extra character is allocated because std::wstring::copy() writes no terminator. If the
  // allocation fails the result is null, which out_string() turns into E_OUTOFMEMORY.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) {
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
  }
  return copy;
}

HRESULT out_string(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = task_string(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Takes ownership of the string: it is copied first and then freed, so the caller must not use the
// pointer afterwards. Null gives an empty result, and CoTaskMemFree accepts null.
std::wstring take_string(LPWSTR text) {
  std::wstring result = text ? text : L"";
  CoTaskMemFree(text);
  return result;
}

std::string utf8(const std::wstring& text) {
  // The conversion calls reject a zero length, so empty text returns before them; widen() does the
  // same.
  if (text.empty()) return {};
  // The first call only measures and the second one fills. Because the length is passed
  // explicitly, the size has no terminator in it and embedded null characters survive.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// ---- The queue ----

std::shared_ptr<Dispatcher> Dispatcher::current() {
  // The thread keeps only a weak reference, so the dispatcher and its window go away with their
  // last outside owner, and the next call makes a new one.
  thread_local std::weak_ptr<Dispatcher> mine;
  auto existing = mine.lock();
  if (existing) return existing;
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Dispatcher> made(new Dispatcher());
  mine = made;
  return made;
}

Dispatcher::Dispatcher() : thread_(GetCurrentThreadId()) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Dispatcher::procedure;
  wc.hInstance = own_module();
  wc.lpszClassName = kQueueClass;
  RegisterClassExW(&wc);  // fails harmlessly once registered
  // A message-only window is never shown and gets no broadcasts. Messages sent during its creation
  // arrive before the user data is set, but they are not kRunTask and go to DefWindowProcW.
  window_ = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, own_module(), nullptr);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Dispatcher::~Dispatcher() {
  if (window_) {
    // The pointer is cleared first so that a kRunTask message handled after this finds null
    // instead of a destroyed dispatcher. Windows lets only the creating thread destroy a window,
    // hence the thread check.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    if (GetCurrentThreadId() == thread_) DestroyWindow(window_);
  }
}

// The task is queued before its message is posted, so the message finds it there. Each call posts
// one message and each message runs at most one task, which keeps tasks in posting order and lets
// other messages in between.
void Dispatcher::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  PostMessageW(window_, kRunTask, 0, 0);
}

std::size_t Dispatcher::pending() {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// The task is taken out under the lock but runs after the lock is released. A task may call post()
// itself, which would deadlock on the non-recursive mutex otherwise. The running task no longer
// counts in pending().
void Dispatcher::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
}

LRESULT CALLBACK Dispatcher::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    auto* self = reinterpret_cast<Dispatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Keep the dispatcher alive while its task runs (the task may release
    // the last environment).
    if (self) {
      // A window procedure runs on its window's thread, so current() looks up that same thread's
      // dispatcher. If it yields a different object, self is no longer the live one and its task
      // is not run.
      auto keep = current();
      if (keep.get() == self) keep->run_one();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// ---- Records ----

Registry& registry() {
  static Registry r;
  return r;
}

// The event and navigation counters are left alone, so ids keep rising across resets and an id
// kept from before cannot match a newer event.
void reset() {
  auto& r = registry();
  r.environments.clear();
  r.views.clear();
  r.live_views.clear();
  r.live_environments.clear();
  r.calls.clear();
  r.events.clear();
  r.outcomes.clear();
  r.fail_environment = S_OK;
  r.fail_controller = S_OK;
  r.script_result = nullptr;
}

std::vector<Environment> environments() {
  std::vector<Environment> out;
  for (const auto& e : registry().environments) out.push_back(*e);
  return out;
}

std::vector<WebView> web_views() {
  std::vector<WebView> out;
  for (const auto& v : registry().views) out.push_back(*v);
  return out;
}

std::optional<WebView> web_view(int id) {
  for (const auto& v : registry().views) {
    if (v->id == id) return *v;
  }
  return std::nullopt;
}

std::optional<WebView> web_view_in(HWND parent) {
  const auto& views = registry().views;
  // Searches from the newest view backwards, so when a parent window has had several views the
  // latest one still open is returned.
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    if ((*it)->parent == parent && !(*it)->closed) return **it;
  }
  return std::nullopt;
}

std::vector<HostCall> host_calls() { return registry().calls; }

std::vector<EventRecord> events(Event kind, int view) {
  std::vector<EventRecord> out;
  for (const auto& e : registry().events) {
    // A view of 0 stands for all views; other values must match the record's view exactly.
    if (e->record.kind == kind && (view == 0 || e->record.view == view)) out.push_back(e->record);
  }
  return out;
}

std::vector<EventRecord> events() {
  std::vector<EventRecord> out;
  for (const auto& e : registry().events) out.push_back(e->record);
  return out;
}

std::optional<EventRecord> event(std::uint64_t id) {
  for (const auto& e : registry().events) {
    if (e->record.id == id) return e->record;
  }
  return std::nullopt;
}

void fail_next_environment(HRESULT error) { registry().fail_environment = error; }
void fail_next_controller(HRESULT error) { registry().fail_controller = error; }

void set_outcome(const std::wstring& prefix, int http_status) {
  registry().outcomes.push_back({prefix, http_status, false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN});
}

void set_network_error(const std::wstring& prefix, COREWEBVIEW2_WEB_ERROR_STATUS error) {
  registry().outcomes.push_back({prefix, 0, true, error});
}

void set_script_result(std::function<std::wstring(int, const std::wstring&)> result) {
  registry().script_result = std::move(result);
}

Registry::Outcome outcome_for(const std::wstring& uri) {
  const auto& list = registry().outcomes;
  // The latest scripted outcome wins.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // A prefix longer than the address cannot match. With "a" added first and "ab" second, "abc"
    // gets the outcome of "ab"; added the other way round, it gets that of "a". Without a match
    // the default outcome applies, status 200 and no network error.
    if (uri.compare(0, it->prefix.size(), it->prefix) == 0) return *it;
  }
  return {};
}

const char* name(Event kind) {
  switch (kind) {
    case Event::NavigationStarting: return "NavigationStarting";
    case Event::FrameNavigationStarting: return "FrameNavigationStarting";
    case Event::ContentLoading: return "ContentLoading";
    case Event::SourceChanged: return "SourceChanged";
    case Event::HistoryChanged: return "HistoryChanged";
    case Event::DOMContentLoaded: return "DOMContentLoaded";
    case Event::NavigationCompleted: return "NavigationCompleted";
    case Event::FrameNavigationCompleted: return "FrameNavigationCompleted";
    case Event::WebResourceRequested: return "WebResourceRequested";
    case Event::WebMessageReceived: return "WebMessageReceived";
    case Event::NewWindowRequested: return "NewWindowRequested";
    case Event::DownloadStarting: return "DownloadStarting";
    case Event::PermissionRequested: return "PermissionRequested";
    case Event::BasicAuthenticationRequested: return "BasicAuthenticationRequested";
    case Event::ScriptDialogOpening: return "ScriptDialogOpening";
    case Event::ContainsFullScreenElementChanged: return "ContainsFullScreenElementChanged";
    case Event::ProcessFailed: return "ProcessFailed";
    case Event::BrowserProcessExited: return "BrowserProcessExited";
    case Event::AcceleratorKeyPressed: return "AcceleratorKeyPressed";
    case Event::ServerCertificateErrorDetected: return "ServerCertificateErrorDetected";
    case Event::DocumentTitleChanged: return "DocumentTitleChanged";
    case Event::WindowCloseRequested: return "WindowCloseRequested";
    case Event::GotFocus: return "GotFocus";
    case Event::LostFocus: return "LostFocus";
    case Event::ZoomFactorChanged: return "ZoomFactorChanged";
  }
  return "?";
}

const char* name(Call kind) {
  switch (kind) {
    case Call::Navigate: return "Navigate";
    case Call::NavigateToString: return "NavigateToString";
    case Call::Reload: return "Reload";
    case Call::Stop: return "Stop";
    case Call::ExecuteScript: return "ExecuteScript";
    case Call::PostWebMessageAsJson: return "PostWebMessageAsJson";
    case Call::PostWebMessageAsString: return "PostWebMessageAsString";
    case Call::OpenDevToolsWindow: return "OpenDevToolsWindow";
    case Call::MoveFocus: return "MoveFocus";
    case Call::Close: return "Close";
    case Call::TrySuspend: return "TrySuspend";
    case Call::Resume: return "Resume";
    case Call::NotifyParentWindowPositionChanged: return "NotifyParentWindowPositionChanged";
    case Call::AddScriptToExecuteOnDocumentCreated: return "AddScriptToExecuteOnDocumentCreated";
  }
  return "?";
}

// ---- The log file ----

void log_line(const std::string& json_line) {
  static std::mutex mutex;
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(L"OSTREVIN_STANDIN_LOG", path, MAX_PATH * 2);
  // Zero means the variable is unset or empty, which turns logging off. When the buffer is too
  // small the call returns the size it needs, so a result at or above the limit means the path was
  // not stored.
  if (n == 0 || n >= MAX_PATH * 2) return;
  std::lock_guard lock(mutex);
  // Opened per line, so that a reader sees every line as soon as it is
  // written, and a program that dies loses none.
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = json_line + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void log_event(const EventRecord& r) {
  nlohmann::json j{{"event", name(r.kind)}, {"id", r.id},       {"view", r.view},
                   {"uri", utf8(r.uri)},    {"delivered", r.delivered}, {"handlers", r.handlers}};
  // Optional keys are written only when they carry something, so a reader must take a missing
  // "cancel" or "handled" as false.
  if (!r.detail.empty()) j["detail"] = utf8(r.detail);
  if (r.cancel) j["cancel"] = true;
  if (r.handled) j["handled"] = true;
  if (r.new_window_set) j["new_window"] = true;
  if (r.kind == Event::PermissionRequested) j["state"] = static_cast<int>(r.permission_state);
  if (r.kind == Event::ScriptDialogOpening) {
    j["accepted"] = r.accepted;
    j["result_text"] = utf8(r.result_text);
  }
  if (r.kind == Event::ServerCertificateErrorDetected) j["action"] = static_cast<int>(r.certificate_action);
  if (r.kind == Event::NavigationCompleted || r.kind == Event::FrameNavigationCompleted) {
    j["success"] = r.success;
    j["web_error"] = static_cast<int>(r.web_error);
    j["http_status"] = r.http_status;
  }
  if (r.kind == Event::WebResourceRequested) {
    j["method"] = utf8(r.method);
    j["answered"] = r.answered;
    j["status"] = r.status;
    nlohmann::json headers = nlohmann::json::array();
    // Each header becomes a two-element array of name and value, which keeps order and repeated
    // names; a JSON object would merge the repeats.
    for (const auto& h : r.headers) headers.push_back({utf8(h.name), utf8(h.value)});
    j["headers"] = headers;
    j["body_size"] = r.body.size();
    // The body itself when it is text a reader of the log may check.
    if (r.body.size() <= 65536) j["body"] = r.body;
  }
  // The dump is compact, so one event stays on one line. Bytes that are not valid UTF-8, as a
  // binary body may hold, are replaced; the default handling would throw.
  log_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void record_call(int view, Call kind, const std::wstring& text, HRESULT result) {
  // The result is logged as a signed number, so failures appear negative: E_INVALIDARG,
  // 0x80070057, is written as -2147024809.
  registry().calls.push_back({view, kind, text, result});
  nlohmann::json j{{"call", name(kind)}, {"view", view}, {"text", utf8(text)}, {"result", static_cast<long>(result)}};
  log_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- Events ----

EventPtr begin_event(int view, Event kind, const std::wstring& uri, std::shared_ptr<Dispatcher> dispatcher) {
  // The registry and the caller share this one object, so later changes to the record show up in
  // events() even before the event is finished.
  auto event = std::make_shared<PendingEvent>();
  event->record.id = registry().next_event++;
  event->record.view = view;
  event->record.kind = kind;
  event->record.uri = uri;
  event->dispatcher = std::move(dispatcher);
  registry().events.push_back(event);
  return event;
}

namespace {
void finish(const EventPtr& event) {
  // Guards against a second run, so an event is logged once and its follow-up runs once.
  if (event->record.finished) return;
  // Set before the response is read, because reading calls into host objects and a verdict written
  // from there must no longer count.
  event->record.finished = true;
  if (event->response) {
    event->record.answered = true;
    read_response(event->response.get(), event->record);
    // The record keeps what was read; the host's objects go back to it.
    event->response = {};
  }
  log_event(event->record);
  // The follow-up is moved out before it runs, so whatever it captured is released afterwards.
  // Left in place, a capture of the event itself would keep the event alive for good.
  auto then = std::move(event->then);
  event->then = nullptr;
  if (then) then(*event);
}
}  // namespace

void handlers_done(const EventPtr& event, int handlers) {
  event->record.delivered = true;
  event->record.handlers = handlers;
  event->handlers_returned = true;
  // Without an open deferral the event finishes right here, on the caller's stack; otherwise the
  // last deferral_completed() takes over.
  if (event->open_deferrals == 0) finish(event);
}

void deferral_completed(const EventPtr& event) {
  // With two deferrals the count goes 2, 1, 0 and only the second completion posts. If the count
  // reaches 0 while handlers are still running, nothing is posted and handlers_done() finishes the
  // event.
  if (event->open_deferrals > 0) --event->open_deferrals;
  if (event->open_deferrals == 0 && event->handlers_returned) {
    // Completed inside a handler or later: what follows runs from the loop,
    // not on the host's stack.
    event->dispatcher->post([event] { finish(event); });
  }
}

// No handler runs, yet the event is still finished, so it is logged and its follow-up goes ahead.
void not_delivered(const EventPtr& event) {
  event->record.delivered = false;
  event->handlers_returned = true;
  finish(event);
}

bool filter_matches(const std::wstring& pattern, const std::wstring& uri) {
  // Wildcard match, '*' for any run of characters.
  std::size_t p = 0, u = 0, star = std::wstring::npos, mark = 0;
  // On a mismatch the last '*' takes one more character and matching resumes behind it. For "a*c"
  // against "abcc", '*' first takes "b" and "c" matches, but a character is left over; '*' then
  // takes "bc", the final "c" matches and the result is true.
  while (u < uri.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == uri[u]) {
      ++p;
      ++u;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// ---- The loop ----

bool run_until(const std::function<bool()>& done, unsigned timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return done();
    // The wait is capped at 10 ms so that done() is polled even when no message arrives.
    // MWMO_INPUTAVAILABLE makes it return for input already in the queue that an earlier peek has
    // seen.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 10)), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Not ours to swallow: the host's loop sees it after us.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return done();
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      // Checked after each message, so later messages stay queued once the condition holds. The
      // timeout is tested only when the queue has been drained.
      if (done()) return true;
    }
  }
  return true;
}

bool settle(unsigned timeout_ms) {
  // Holding the dispatcher keeps its queue alive during the wait. Tasks posted by running tasks
  // raise pending() again, so whole chains are run before this returns true.
  auto dispatcher = Dispatcher::current();
  return run_until([&] { return dispatcher->pending() == 0; }, timeout_ms);
}

}  // namespace standin
