/*
 * Starts the WebView2 engine, owns the windows and runs the UI thread's message loop. make_app
 * calls start, which sets up COM, registers the window classes, settles which instance goes on,
 * creates the hidden host window and then waits for the engine's environment. Windows can be
 * created only once that environment exists. Work put off with post wakes the host window, whose
 * procedure runs it from the message loop. When the browser process fails, a new environment is
 * made and each window is attached to it again. The destructor undoes start in an order that
 * releases COM objects before COM ends.
 */
#include "webview/webview2/app.hpp"

#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "application/engine_arguments.hpp"
#include "names.hpp"
#include "text_windows.hpp"
#include "webview/webview2/app_impl.hpp"
#include "webview/webview2/dialog.hpp"

#ifndef OSTREVIN_WEBVIEW2_TARGET_VERSION
#error "the build passes the SDK's target runtime version"
#endif

namespace ov::webview {
namespace {

// Null means the loader beside the program is used. When set, start skips the loader and its
// version check altogether.
CreateEnvironmentFn g_factory = nullptr;
std::function<void(const std::string&)> g_missing_runtime;

using VersionFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* version);

// The loader the program ships beside itself, loaded by its full path so
// that no other folder's copy is ever picked up.
struct Loader {
  HMODULE module = nullptr;
  CreateEnvironmentFn create = nullptr;
  VersionFn version = nullptr;
  OpResult usable;  // whether the functions above are there, and why not
};

const Loader& loader() {
  // Built on the first call and kept for the life of the process, so a failure is remembered too
  // and the DLL is not tried again. With a factory set, create_environment and start never reach
  // this.
  static const Loader loaded = [] {
    Loader l;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) {
        l.usable = OpResult::failure("cannot find the program's folder: " + windows::system_message(GetLastError()));
        return l;
      }
      // A path that does not fit is cut and the buffer's full size returned, so only a smaller
      // length is a complete path. Otherwise the buffer doubles, 260 to 520 and so on, and the
      // call is made again.
      if (length < path.size()) {
        path.resize(length);
        break;
      }
      path.resize(path.size() * 2);
    }
    // Keeps everything up to and including the last separator: C:\App\program.exe becomes C:\App\,
    // ready for the DLL's name.
    path.resize(path.find_last_of(L"\\/") + 1);
    path += L"WebView2Loader.dll";
    l.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!l.module) {
      l.usable = OpResult::failure("cannot load WebView2Loader.dll beside the program: " +
                                   windows::system_message(GetLastError()));
      return l;
    }
    l.create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(l.module, "CreateCoreWebView2EnvironmentWithOptions")));
    l.version = reinterpret_cast<VersionFn>(
        reinterpret_cast<void*>(GetProcAddress(l.module, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!l.create || !l.version)
      l.usable = OpResult::failure("WebView2Loader.dll lacks the functions this program calls");
    return l;
  }();
  return loaded;
}

std::string hresult_text(HRESULT result) {
  char code[16];
  // The cast to unsigned long prints a failing, negative HRESULT as its usual eight hex digits,
  // such as 0x80070002. With the prefix and the terminator that takes 11 of the 16 characters.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return windows::system_message(static_cast<unsigned long>(result)) + " (" + code + ")";
}

// What the runtime's absence looks like to the loader: no installed runtime
// found (the file, or its folder, is not there).
bool runtime_missing(HRESULT result) {
  return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

std::wstring environment_variable(const wchar_t* name) {
  // With no buffer the call returns the size including the terminator, and the second call returns
  // the length without it. If the variable grew in between, the second result is not below `size`
  // and the value is given as empty rather than half filled.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

std::wstring user_language() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  return GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0 ? name : L"";
}

// The switches the engine's processes run with, as apply_web_engine_arguments
// left them in the environment.
std::wstring engine_arguments() {
  return environment_variable(windows::wide(kWebEngineArgumentsVariable, "the variable's name").c_str());
}

bool has_switch(const std::wstring& arguments, const wchar_t* name) {
  // Matches whole switches only. Searching for --disable-gpu skips --disable-gpu-compositing,
  // because a hyphen follows the match, but accepts --disable-gpu=1. A partial match does not end
  // the search, since the real switch may come later in the string.
  for (std::size_t at = arguments.find(name); at != std::wstring::npos; at = arguments.find(name, at + 1)) {
    const std::size_t end = at + wcslen(name);
    const bool starts = at == 0 || arguments[at - 1] == L' ';
    const bool ends = end == arguments.size() || arguments[end] == L' ' || arguments[end] == L'=';
    if (starts && ends) return true;
  }
  return false;
}

// Waits for `done`, handling the thread's messages meanwhile (the engine
// answers through them), for at most `timeout_ms`.
bool pump_until(const bool& done, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  // `done` is a reference to a flag that a handler sets while DispatchMessageW runs below, so it
  // is read again after each message.
  while (!done) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    // MWMO_INPUTAVAILABLE makes the wait return for messages already in the queue, even ones seen
    // earlier but not removed; without it the wait could sleep on them until the timeout.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (!done && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // Taking WM_QUIT off the queue would lose it for the program's own message loop, so it is
        // posted again with the same exit code.
        PostQuitMessage(static_cast<int>(message.wParam));
        return false;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

// The engine takes its time on a first start (it sets up the data folder);
// longer than this means it will not answer.
constexpr DWORD kEnvironmentTimeoutMs = 60000;

// The empty wide literal in front makes the whole joined string wide. A second start looks for the
// first one's host window by this class name, so both must be built with the same value.
constexpr const wchar_t* kHostClass = L"" OV_PRODUCT_NAME "Host";

}  // namespace

HRESULT com::task_copy(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  // One extra character for the terminator: "en" takes 6 bytes. The memory comes from the COM task
  // allocator, so whoever receives it frees it with CoTaskMemFree.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

void set_environment_factory(CreateEnvironmentFn factory) { g_factory = factory; }

void set_missing_runtime_handler(std::function<void(const std::string&)> handler) {
  g_missing_runtime = std::move(handler);
}

std::wstring user_data_folder(const std::string& identifier) {
  PWSTR base = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base)) || !base) {
    // The shell's buffer has to be freed by the caller even when the call fails, and CoTaskMemFree
    // accepts null.
    CoTaskMemFree(base);
    return {};
  }
  std::wstring folder = base;
  CoTaskMemFree(base);
  const auto name = windows::to_wide(identifier);
  if (!name || name->empty()) return {};
  return folder + L"\\" + *name;
}

WebView2App::WebView2App(AppOptions options) : options_(std::move(options)) {
  builtin_origin_ = builtin_origin(options_.builtin_scheme);
}

LRESULT CALLBACK WebView2App::host_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null for messages that arrive before WM_NCCREATE has stored the pointer, hence the `self`
  // tests below. WM_NCCREATE itself goes on to DefWindowProcW, which lets creation continue and
  // sets the window's title.
  auto* self = reinterpret_cast<WebView2App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<WebView2App*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (self && message == kRunTasksMessage) {
    self->run_tasks();
    return 0;
  }
  if (self && message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // Only the tag is checked; the command line that came with it is not read.
    if (!data || data->dwData != kSecondStartTag) return FALSE;
    // Answered after the sender has gone on: it waits in SendMessage.
    self->post([self] {
      if (auto handler = self->activate_handler_) handler();
    });
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool WebView2App::claim_identifier() {
  const auto name = windows::to_wide(options_.identifier);
  if (!name) return true;
  // "Local\" is the user's session: another user's instance is not this one.
  instance_mutex_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + *name + L".instance").c_str());
  // GetLastError has to be read right after CreateMutexW, before another call changes it. The
  // mutex is never locked: its existence marks the first instance, so the handle stays open until
  // the destructor. If it cannot be created at all, this start carries on as if it were the first.
  if (!instance_mutex_ || GetLastError() != ERROR_ALREADY_EXISTS) return true;
  // The first instance may still be starting: its window comes a little later.
  HWND first = nullptr;
  // Up to 100 tries with 50 ms between them, about 5 seconds. The search goes by class and title,
  // and start gives the host window the identifier as its title; changing either there breaks this
  // lookup.
  for (int attempt = 0; attempt < 100 && !first; ++attempt) {
    first = FindWindowExW(HWND_MESSAGE, nullptr, kHostClass, name->c_str());
    if (!first) Sleep(50);
  }
  // Set before the window is known to exist: this start ends either way, and handed_over tells the
  // caller why there is no engine.
  handed_over_ = true;
  if (!first) {
    std::fprintf(stderr, "another instance is starting; this one ends\n");
    return false;
  }
  DWORD process = 0;
  GetWindowThreadProcessId(first, &process);
  // Only the program the user just started may bring a window forward.
  AllowSetForegroundWindow(process);
  // The second start's command line travels along; the first comes forward
  // whatever it says, as a start without arguments would.
  const std::wstring command_line = GetCommandLineW();
  COPYDATASTRUCT data{kSecondStartTag, static_cast<DWORD>((command_line.size() + 1) * sizeof(wchar_t)),
                      const_cast<wchar_t*>(command_line.c_str())};
  DWORD_PTR answer = 0;
  // The time limit keeps a first instance that has stopped responding from holding this one. The
  // answer is not looked at, since this start ends whatever it is.
  SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &answer);
  return false;
}

OpResult WebView2App::start() {
  // S_FALSE, for a thread where COM is already initialised, also counts as success and also needs
  // its own CoUninitialize, so com_ready_ is set for both.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return OpResult::failure("cannot start COM on the UI thread: " + hresult_text(com));
  com_ready_ = true;
  // Windows follow the monitor they are on: the manifest says so too, this
  // covers a program file whose manifest was left out.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW host{};
  host.cbSize = sizeof(host);
  host.lpfnWndProc = host_procedure;
  host.hInstance = instance;
  host.lpszClassName = kHostClass;
  RegisterClassExW(&host);
  WNDCLASSEXW window{};
  window.cbSize = sizeof(window);
  window.style = CS_HREDRAW | CS_VREDRAW;
  window.lpfnWndProc = WebView2Window::procedure;
  window.hInstance = instance;
  // The program file's icon (32512 in its resources), or the system's.
  window.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
  window.hIconSm = window.hIcon;
  window.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  window.hbrBackground = nullptr;  // each window paints its page's colour
  window.lpszClassName = kWindowClass;
  RegisterClassExW(&window);
  ScriptDialogWindow::register_class(instance);

  // Has to come before the host window is created, or the search for the first instance could find
  // this one's own window. A handed-over start returns success with no host window and no
  // environment.
  if (options_.single_instance && !claim_identifier()) return {};

  const auto name = windows::to_wide(options_.identifier);
  host_window_ = CreateWindowExW(0, kHostClass, name ? name->c_str() : L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 instance, this);
  if (!host_window_)
    return OpResult::failure("cannot create the program's message window: " +
                             windows::system_message(GetLastError()));

  // Without a runtime nothing is written: the loader is asked before the
  // engine would create its data folder.
  if (!g_factory) {
    const Loader& l = loader();
    if (!l.usable.ok) return l.usable;
    com::TaskString version;
    const HRESULT found = l.version(nullptr, version.put());
    // The version is looked at only when the call succeeded; an empty one also means that no
    // runtime was found.
    if (FAILED(found) || !*version.get()) {
      const std::string detail = "the WebView2 Runtime is not installed" +
                                 (FAILED(found) ? " (" + hresult_text(found) + ")" : std::string());
      if (g_missing_runtime) g_missing_runtime(detail);
      return OpResult::failure(detail);
    }
  }

  bool done = false;
  HRESULT outcome = E_FAIL;
  // The handler writes to locals of this function through references, and pump_until below keeps
  // the function here while it waits for `done`.
  const HRESULT started = create_environment([&](HRESULT result, com::Ptr<ICoreWebView2Environment> environment) {
    outcome = result;
    environment_ = std::move(environment);
    done = true;
  });
  if (SUCCEEDED(started) && !pump_until(done, kEnvironmentTimeoutMs)) outcome = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  else if (FAILED(started)) outcome = started;
  // A success code without an environment is a failure too, and is reported as E_POINTER below so
  // that the message does not quote a success code. A missing runtime can still show up here,
  // since the earlier check is skipped when a factory is set.
  if (FAILED(outcome) || !environment_) {
    if (runtime_missing(outcome)) {
      const std::string detail = "the WebView2 Runtime is not installed (" + hresult_text(outcome) + ")";
      if (g_missing_runtime) g_missing_runtime(detail);
      return OpResult::failure(detail);
    }
    return OpResult::failure("cannot start the web engine: " + hresult_text(FAILED(outcome) ? outcome : E_POINTER));
  }

  engine_.name = "WebView2";
  com::TaskString version;
  if (SUCCEEDED(environment_->get_BrowserVersionString(version.put())))
    engine_.version = windows::to_utf8(version.get()).value_or("");
  // What the engine runs with is what the switches say: GPU forced on
  // unless painting on the CPU was asked for, and the renderer's sandbox on
  // unless it was switched off.
  const std::wstring arguments = engine_arguments();
  engine_.gpu = !has_switch(arguments, L"--disable-gpu");
  engine_.sandboxed = !has_switch(arguments, L"--no-sandbox");
  if (!engine_.sandboxed) {
    engine_.sandbox_problem = "switched off by --no-sandbox";
    if (const auto warning = sandbox_warning(engine_)) std::fprintf(stderr, "%s\n", warning->c_str());
  }
  return {};
}

// The return value says only whether the request was accepted. The environment, or the engine's
// own failure, arrives later through `done`, so callers must handle both.
HRESULT WebView2App::create_environment(EnvironmentDone done) {
  const CreateEnvironmentFn create = g_factory ? g_factory : loader().create;
  if (!create) return E_NOINTERFACE;
  const std::wstring folder = user_data_folder(options_.identifier);
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  auto options = com::Ptr<ICoreWebView2EnvironmentOptions>::adopt(
      new com::EnvironmentOptions(engine_arguments(), user_language(), OSTREVIN_WEBVIEW2_TARGET_VERSION));
  auto handler = com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [done = std::move(done)](HRESULT result, ICoreWebView2Environment* environment) {
        // A COM callback only lends its arguments for the length of the call, so a reference is
        // taken before the environment is passed on.
        done(result, com::Ptr<ICoreWebView2Environment>::retain(environment));
        return S_OK;
      });
  // The engine installed on the system, never a copy of our own.
  return create(nullptr, folder.c_str(), options.get(), handler.get());
}

// The queue closes first, so nothing posted during the teardown is kept. The environment is reset
// by hand because members are destroyed only after this body, when CoUninitialize has already run;
// COM objects must be gone by then.
WebView2App::~WebView2App() {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_closed_ = true;
    tasks_.clear();
  }
  windows_.clear();
  // Holds windows whose posted clean-up was just dropped with the queue.
  closing_.clear();
  environment_.reset();
  if (host_window_) DestroyWindow(host_window_);
  if (instance_mutex_) CloseHandle(instance_mutex_);
  if (com_ready_) CoUninitialize();
}

Window* WebView2App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<Window*> WebView2App::create_window(const WindowOptions& options) {
  if (options.label.empty()) return Result<Window*>::failure("a window needs a label");
  if (windows_.count(options.label))
    return Result<Window*>::failure("a window with label `" + options.label + "` already exists");
  if (!environment_) return Result<Window*>::failure("the web engine is not running");
  auto window = std::make_unique<WebView2Window>(*this, options);
  if (const OpResult created = window->create(); !created.ok) return Result<Window*>::failure(created.error);
  // The map takes ownership and the caller gets a plain pointer, which is good only until the
  // window is destroyed. The window is in the map before attach starts its web view, so it can
  // already be found by its label.
  WebView2Window* raw = window.get();
  windows_.emplace(options.label, std::move(window));

  std::string uri = options.url;
  if (!options.external) {
    std::string_view path = options.url;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Leading slashes are dropped and one is put back, so "index.html" and "/index.html" give the
    // same address, and an empty path gives the origin with a single slash.
    uri = builtin_origin_ + "/" + std::string(path);
  }
  raw->attach(uri);
  return raw;
}

void WebView2App::add_init_script(std::string source, ScriptScope scope) {
  // Windows that already exist get it too, from their next document on.
  for (auto& [label, window] : windows_)
    if (script_applies(scope, window->page_rules())) window->add_script(source);
  // `source` is moved from here, so the loop over the existing windows has to come first. The
  // stored copy is what init_scripts offers to windows.
  init_scripts_.emplace_back(std::move(source), scope);
}

void WebView2App::set_message_handler(std::function<void(const PageMessage&)> handler) {
  message_handler_ = std::move(handler);
}

std::string WebView2App::page_message_poster() const {
  // A script expression, not a statement: it yields the posting function, or null where the page
  // has no such channel. bind keeps the object that postMessage must be called on.
  return "(function () { var w = window.chrome && window.chrome.webview;"
         " return w ? w.postMessage.bind(w) : null; })()";
}

void WebView2App::set_external_opener(std::function<void(const std::string&)> opener) {
  external_opener_ = std::move(opener);
}

void WebView2App::set_activate_handler(std::function<void()> handler) { activate_handler_ = std::move(handler); }

void WebView2App::hand_over(const std::string& uri) {
  if (!external_opener_) return;
  try {
    // Called through a copy, so an opener that sets another opener while it runs does not destroy
    // itself. deliver_message does the same with its handler.
    auto opener = external_opener_;
    opener(uri);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open %s: %s\n", loggable_address(uri).c_str(), e.what());
  }
}

void WebView2App::deliver_message(WebView2Window& window, const std::string& body) {
  if (!message_handler_) return;
  auto handler = message_handler_;
  handler(PageMessage{window, body});
}

void WebView2App::window_destroyed(WebView2Window& window) {
  auto it = windows_.find(window.label());
  // The label alone is not enough: a window that failed in create_window was never in the map, and
  // a label is free for a new window as soon as the old one is erased here.
  if (it == windows_.end() || it->second.get() != &window) return;
  // The window's own procedure is still running: free it later.
  closing_.push_back(std::move(it->second));
  windows_.erase(it);
  post([this] { closing_.clear(); });
  // With the last window gone the message loop ends. Before run there is no loop to end, so no
  // quit message is posted.
  if (windows_.empty() && running_) PostQuitMessage(status_);
}

void WebView2App::browser_process_failed(int generation) {
  // Every web view hears of it; the first one starts the new engine.
  if (generation != generation_ || restarting_) return;
  ++generation_;
  environment_.reset();
  if (!browser_restarts_.allow(CrashReloads::Clock::now())) {
    std::fprintf(stderr, "the web engine keeps failing; the program ends\n");
    // The status is stored before the windows are asked to close, so that window_destroyed posts 1
    // and not 0 when the last one goes.
    quit(1);
    for (auto& [label, window] : windows_) window->request_close();
    return;
  }
  std::fprintf(stderr, "the web engine's browser process ended; starting it again\n");
  // Set before the request, because the handler clears it; setting it afterwards could undo that
  // and block later restarts.
  restarting_ = true;
  const HRESULT started = create_environment([this](HRESULT result, com::Ptr<ICoreWebView2Environment> environment) {
    restarting_ = false;
    if (FAILED(result) || !environment) {
      std::fprintf(stderr, "cannot start the web engine again: %s\n", hresult_text(result).c_str());
      quit(1);
      for (auto& [label, window] : windows_) window->request_close();
      return;
    }
    environment_ = std::move(environment);
    for (auto& [label, window] : windows_) window->attach(window->address_to_restore());
  });
  if (FAILED(started)) {
    restarting_ = false;
    std::fprintf(stderr, "cannot start the web engine again: %s\n", hresult_text(started).c_str());
    quit(1);
    for (auto& [label, window] : windows_) window->request_close();
  }
}

void WebView2App::post(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  if (tasks_closed_) return;
  const bool first = tasks_.empty();
  tasks_.push_back(std::move(task));
  // One message covers everything queued until run_tasks takes the batch: three posts in a row
  // wake the host window once. The lock keeps the emptiness test and the insertion together when
  // several threads post.
  if (first) PostMessageW(host_window_, kRunTasksMessage, 0, 0);
}

void WebView2App::run_tasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(tasks_mutex_);
    // The queue is emptied under the lock but the tasks run outside it, so a task may call post
    // without deadlock. What it posts finds an empty queue, sends a new message and runs in a
    // later batch.
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_closed_) break;
    }
    task();
  }
}

int WebView2App::run() {
  // Also the way out for a start that handed over to another instance, which has no windows.
  if (windows_.empty()) return status_;
  running_ = true;
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // A page's dialog answers Tab, Enter and Escape as dialogs do.
    if (HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr) {
      wchar_t name[32] = {};
      if (GetClassNameW(root, name, 32) && wcscmp(name, kDialogClass) == 0 && IsDialogMessageW(root, &message))
        continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  running_ = false;
  return status_;
}

void WebView2App::quit(int status) {
  // Before run, only the status is recorded, and run returns it later.
  status_ = status;
  if (running_) PostQuitMessage(status);
}

Result<std::unique_ptr<App>> make_app(AppOptions options) {
  auto app = std::make_unique<WebView2App>(std::move(options));
  // On failure `app` is destroyed here, and the destructor copes with however far start got, since
  // it checks each handle first.
  if (const OpResult started = app->start(); !started.ok) return Result<std::unique_ptr<App>>::failure(started.error);
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace ov::webview
