// The SDK's real WebView2Loader.dll (copied beside this program by the
// build, as the program carries it) in front of the stand-in's DLL build:
// with no runtime it answers "file not found"; pointed at the stand-in's
// folder it loads EmbeddedBrowserWebView.dll, answers its version, and hands
// the program a working environment, its completion arriving through the
// program's message loop. The stand-in's script and log (environment
// variables, as for a program started from outside) work through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "callback.hpp"

using namespace standin::test;

namespace {

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The returned length bounds the string, so the buffer needs no clearing beforehand.
std::filesystem::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

// The build's folder of the stand-in, as wine shows the host's files.
std::wstring standin_folder() {
  std::wstring path = std::filesystem::path(OSTREVIN_WEBVIEW2_STANDIN_DIR).wstring();
  // Only a path that starts with a slash is changed, since wine shows the host's root as drive Z:
  // by default. "/build/standin" becomes "Z:\build\standin"; a path with a drive letter passes
  // through as it is.
  if (!path.empty() && path[0] == L'/') {
    for (auto& c : path) {
      if (c == L'/') c = L'\\';
    }
    path = L"Z:" + path;
  }
  return path;
}

// Binary mode keeps line ends as they were written. A file that can't be opened reads as an empty
// string, so a caller can poll for text in a log that doesn't exist yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// No value removes the variable, because SetEnvironmentVariableW deletes it when given null. That
// is different from setting it to an empty string.
void set_variable(const wchar_t* name, const std::optional<std::wstring>& value) {
  SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

// Runs the thread's message loop until `done` holds, and answers false when the time is up. The
// condition is tested before the clock, so one that already holds succeeds even with a timeout of
// 0. It is tested only between rounds, never in the middle of a callback.
bool pump_until(const std::function<bool()>& done, DWORD timeout_ms = 10000) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() >= end) return false;
    // Waits at most 10 ms a round, so that conditions no message announces, such as text appearing
    // in a file, are looked at again. MWMO_INPUTAVAILABLE makes it return for messages that were
    // already in the queue too.
    MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

// The host's environment options, as the backend hands them over.
class Options final : public ICoreWebView2EnvironmentOptions {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return copy(L"--test-switch", v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copy(L"de-DE", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return copy(L"120.0.0.0", v); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // The getters' caller frees the text with CoTaskMemFree, so each call must allocate a new copy
  // with the matching allocator. The size includes the terminator: "de-DE" takes 6 characters of 2
  // bytes, 12 in all.
  static HRESULT copy(const wchar_t* text, LPWSTR* out) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(*out, text, bytes);
    return S_OK;
  }
  ULONG refs_ = 1;
};

// Each test gets a COM apartment, the loader's two entry points and a log path, with no override
// variable set. Tests go through create() for an environment and expect_working() to prove that it
// can be used; TearDown clears the variables, which would otherwise carry over to the next test in
// the same process.
class RealLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A single-threaded apartment, in which completions arrive through the message loop that
    // pump_until runs. S_FALSE, for an apartment that already exists, counts as success and needs
    // its CoUninitialize as well.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // Whatever the caller's environment says, each case decides.
    set_variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt);
    const auto path = own_folder() / L"WebView2Loader.dll";
    // The full path rules out a loader of the same name found elsewhere, and the flag makes the
    // search for its dependencies start in the DLL's own folder.
    loader_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(loader_, nullptr) << "the SDK's loader beside the test program";
    // The step through void* avoids compiler warnings about casting between unlike function
    // pointer types.
    version_ = reinterpret_cast<GetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
    create_ = reinterpret_cast<CreateFn>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(version_, nullptr);
    ASSERT_NE(create_, nullptr);
    log_ = std::filesystem::temp_directory_path() /
           (L"ostrevin-standin-" + std::to_wstring(GetCurrentProcessId()) + L".log");
    // Tests in one process share this name, so a log left by an earlier one would satisfy the
    // searches of the next.
    std::filesystem::remove(log_);
  }
  void TearDown() override {
    set_variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt);
    set_variable(L"OSTREVIN_STANDIN_LOG", std::nullopt);
    set_variable(L"OSTREVIN_STANDIN_SCRIPT", std::nullopt);
    std::error_code ignored;
    // This overload reports an error instead of throwing, so a log that can't be deleted doesn't
    // fail the test.
    std::filesystem::remove(log_, ignored);
    // The tests keep their COM pointers as locals of the test body, so these are released before
    // the apartment closes here.
    CoUninitialize();
  }

  // Creates an environment through the loader; answers the loader's own
  // answer, and the completion once it came (or nothing within the time).
  HRESULT create(PCWSTR folder, ICoreWebView2EnvironmentOptions* options, std::optional<HRESULT>& completed,
                 Ptr<ICoreWebView2Environment>& environment, DWORD wait_ms = 10000) {
    // True only while the loader's function is running. The handler checks it, so a completion
    // delivered from inside that call fails the test instead of passing as one delivered by the
    // message loop.
    bool inside = true;
    auto* done = callback<EnvironmentDone>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                           [&](HRESULT hr, ICoreWebView2Environment* env) {
                                             EXPECT_FALSE(inside) << "completed on the program's own stack";
                                             completed = hr;
                                             // The environment is only lent for the length of the
                                             // callback, so assign takes a reference of its own.
                                             // On failure it may be null, which assign accepts.
                                             environment.assign(env);
                                             return S_OK;
                                           });
    const HRESULT answer = create_(folder, L"C:\\users\\test\\ostrevin-data", options, done);
    inside = false;
    // Only an accepted start is waited for. After a failed answer the function returns without
    // pumping, whatever wait_ms says.
    if (SUCCEEDED(answer)) pump_until([&] { return completed.has_value(); }, wait_ms);
    // Gives up the creator's reference.
    done->Release();
    return answer;
  }

  // A window and a controller in it, then a navigation seen to complete.
  void expect_working(ICoreWebView2Environment* environment) {
    // The ASSERTs here leave only this helper. The calling test goes on after a failure, so what
    // follows the call must not rely on its success.
    LPWSTR version = nullptr;
    ASSERT_EQ(environment->get_BrowserVersionString(&version), S_OK);
    EXPECT_EQ(take(version), L"130.0.2849.80");
    // STATIC is a system window class, so nothing has to be registered. The window is never shown;
    // it only serves as the controller's parent.
    HWND window = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    std::optional<HRESULT> made;
    Ptr<ICoreWebView2Controller> controller;
    auto* done = callback<ControllerDone>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                          [&](HRESULT hr, ICoreWebView2Controller* c) {
                                            made = hr;
                                            controller.assign(c);
                                            return S_OK;
                                          });
    // The controller also arrives later, through the message loop. The handler's own reference is
    // dropped right after the call, while the result is still awaited.
    ASSERT_EQ(environment->CreateCoreWebView2Controller(window, done), S_OK);
    done->Release();
    ASSERT_TRUE(pump_until([&] { return made.has_value(); }));
    ASSERT_EQ(*made, S_OK);
    Ptr<ICoreWebView2> view;
    ASSERT_EQ(controller->get_CoreWebView2(view.out()), S_OK);
    // Three states: empty means no completion yet, false a failed navigation, true a good one. The
    // wait ends on either result, so a failed navigation shows up at once and not as a timeout.
    std::optional<bool> success;
    auto* completed = callback<OnNavigationCompleted>(IID_ICoreWebView2NavigationCompletedEventHandler,
                                                      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* a) {
                                                        BOOL ok = FALSE;
                                                        a->get_IsSuccess(&ok);
                                                        success = ok != FALSE;
                                                        return S_OK;
                                                      });
    EventRegistrationToken token{};
    // Registered before Navigate, so the completion can't be missed. The token would be needed
    // only to remove the handler again.
    view->add_NavigationCompleted(completed, &token);
    completed->Release();
    ASSERT_EQ(view->Navigate(L"https://example.test/"), S_OK);
    ASSERT_TRUE(pump_until([&] { return success.has_value(); }));
    EXPECT_TRUE(*success);
    // The controller is closed while its parent window still exists.
    controller->Close();
    DestroyWindow(window);
  }

  // Filled by SetUp. A failed ASSERT there keeps the test body from running, so the tests call
  // both entry points without checking them.
  HMODULE loader_ = nullptr;
  GetVersionFn version_ = nullptr;
  CreateFn create_ = nullptr;
  std::filesystem::path log_;
};

TEST_F(RealLoader, WithoutARuntimeAnswersFileNotFound) {
  LPWSTR version = nullptr;
  // No folder is passed and SetUp has cleared the override variable, so the loader has only the
  // machine's own settings to go by.
  EXPECT_EQ(version_(nullptr, &version), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(version, nullptr);
  std::optional<HRESULT> completed;
  Ptr<ICoreWebView2Environment> environment;
  EXPECT_EQ(create(nullptr, nullptr, completed, environment, 500), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(completed.has_value()) << "no completion after a refusal";
}

TEST_F(RealLoader, PointedAtTheStandInHandsOverAWorkingEnvironment) {
  set_variable(L"OSTREVIN_STANDIN_LOG", log_.wstring());
  const std::wstring folder = standin_folder();
  LPWSTR version = nullptr;
  ASSERT_EQ(version_(folder.c_str(), &version), S_OK);
  // The ProductVersion of the stand-in DLL's version resource.
  EXPECT_EQ(take(version), L"130.0.2849.80");

  Options options;
  std::optional<HRESULT> completed;
  Ptr<ICoreWebView2Environment> environment;
  ASSERT_EQ(create(folder.c_str(), &options, completed, environment), S_OK);
  // Checked apart from the value: reading an empty optional would be undefined, and this tells
  // "never completed" from "completed with an error".
  ASSERT_TRUE(completed.has_value());
  ASSERT_EQ(*completed, S_OK);
  ASSERT_TRUE(environment);
  expect_working(environment.get());
  environment.reset();

  // What reached the engine through the loader.
  const std::string log = read_file(log_);
  // The test called CreateCoreWebView2EnvironmentWithOptions; the log shows the different name
  // under which the loader passed the call on to the engine's DLL.
  EXPECT_NE(log.find("\"loader_call\":\"CreateWebViewEnvironmentWithOptionsInternal\""), std::string::npos) << log;
  // The log escapes backslashes as JSON does, so the one in the path stands as two in the file and
  // as four in this literal.
  EXPECT_NE(log.find("\"user_data_folder\":\"C:\\\\users\\\\test\\\\ostrevin-data\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"additional_browser_arguments\":\"--test-switch\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"language\":\"de-DE\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"call\":\"Navigate\""), std::string::npos) << log;
}

TEST_F(RealLoader, TheScriptDrivesTheDllFromOutside) {
  const auto script = std::filesystem::temp_directory_path() /
                      (L"ostrevin-standin-" + std::to_wstring(GetCurrentProcessId()) + L".script");
  const auto later = std::filesystem::temp_directory_path() /
                     (L"ostrevin-standin-" + std::to_wstring(GetCurrentProcessId()) + L".message");
  // The script's wait-file line waits for this file, so a leftover would let the second message go
  // before the test writes it.
  std::filesystem::remove(later);
  // The stream is a temporary that closes at the end of this statement, so the whole script is on
  // disk before the engine is started. It runs in order: wait for the page, send a message, wait
  // for the file, send what the file holds. The file's path goes in twice, once to wait for and
  // once to read.
  std::ofstream(script) << "# the page says hello once its document is there\n"
                           "wait-source 1 https://example.test/\n"
                           "message 1 hello from the page\n"
                           "# then what the test hands over in a file\n"
                           "wait-file "
                        << later.string() << "\nmessage-file 1 " << later.string() << "\n";
  set_variable(L"OSTREVIN_STANDIN_SCRIPT", script.wstring());
  set_variable(L"OSTREVIN_STANDIN_LOG", log_.wstring());
  std::optional<HRESULT> completed;
  Ptr<ICoreWebView2Environment> environment;
  ASSERT_EQ(create(standin_folder().c_str(), nullptr, completed, environment), S_OK);
  // A completion that never came counts as E_FAIL here, so the check fails cleanly instead of
  // reading an empty optional.
  ASSERT_EQ(completed.value_or(E_FAIL), S_OK);

  HWND window = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  Ptr<ICoreWebView2Controller> controller;
  auto* done = callback<ControllerDone>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                        [&](HRESULT, ICoreWebView2Controller* c) {
                                          controller.assign(c);
                                          return S_OK;
                                        });
  environment->CreateCoreWebView2Controller(window, done);
  done->Release();
  // The handler drops its HRESULT, so a controller that could not be made leaves the pointer empty
  // and shows up as a timeout.
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(controller); }));
  Ptr<ICoreWebView2> view;
  controller->get_CoreWebView2(view.out());
  std::wstring message, source;
  auto* received = callback<OnWebMessage>(IID_ICoreWebView2WebMessageReceivedEventHandler,
                                          [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
                                            LPWSTR text = nullptr;
                                            LPWSTR from = nullptr;
                                            a->TryGetWebMessageAsString(&text);
                                            a->get_Source(&from);
                                            // take copies and frees both texts. They are set in
                                            // the same callback, and pump_until tests its
                                            // condition only between rounds, so once `message` is
                                            // filled, `source` belongs to it.
                                            message = take(text);
                                            source = take(from);
                                            return S_OK;
                                          });
  EventRegistrationToken token{};
  view->add_WebMessageReceived(received, &token);
  received->Release();
  // The message waits for the document.
  pump_until([] { return false; }, 300);
  // Nothing has navigated yet, so the script must still stand at its wait-source line after 300 ms
  // of pumping.
  EXPECT_TRUE(message.empty());
  view->Navigate(L"https://example.test/");
  ASSERT_TRUE(pump_until([&] { return !message.empty(); }));
  EXPECT_EQ(message, L"hello from the page");
  EXPECT_EQ(source, L"https://example.test/");
  // The init scripts the host adds are in the log, whole.
  view->AddScriptToExecuteOnDocumentCreated(L"window.secret = 'abc';", nullptr);
  // No handler was passed, so there is no completion to wait for; the log is polled instead, for
  // at most the default 10 seconds.
  pump_until([&] { return read_file(log_).find("window.secret = 'abc';") != std::string::npos; });
  EXPECT_NE(read_file(log_).find("\"call\":\"AddScriptToExecuteOnDocumentCreated\""), std::string::npos);
  // Creating the file lets the script go on, and its content becomes the second message. There is
  // no newline at the end, because the comparison below is for exactly this text.
  std::ofstream(later, std::ios::binary) << "secret abc";
  ASSERT_TRUE(pump_until([&] { return message == L"secret abc"; }));
  controller->Close();
  DestroyWindow(window);
  const std::string log = read_file(log_);
  // The log also records the script's own steps, each with a status; this one must have been
  // carried out and not merely read.
  EXPECT_NE(log.find("\"script\":\"message 1 hello from the page\",\"status\":\"done\""), std::string::npos) << log;
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
  std::filesystem::remove(later, ignored);
}

// A machine policy names the engine's folder for a program by its file
// name: the way a program that passes no folder (the real ostrevin.exe)
// reaches the stand-in under wine with the pinned loader. The test sets it
// for this test program only, in the test's prefix, and removes it again.
class MachinePolicy {
 public:
  // The value is written only if the key could be opened, and ok() is true only if both steps
  // worked; writing under HKEY_LOCAL_MACHINE normally needs administrator rights. KEY_WOW64_64KEY
  // picks the 64-bit view of the registry even for a 32-bit test. The size is in bytes with the
  // terminator: a folder of 10 characters gives 11 * 2 = 22.
  MachinePolicy(const std::wstring& program, const std::wstring& folder) : program_(program) {
    ok_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key_,
                          nullptr) == ERROR_SUCCESS &&
          RegSetValueExW(key_, program_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                         static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  // Removes only this program's value and leaves the key, which may hold entries for other
  // programs. When the key could not be opened, key_ is null and there is nothing to undo.
  ~MachinePolicy() {
    if (key_) {
      RegDeleteValueW(key_, program_.c_str());
      RegCloseKey(key_);
    }
  }
  // A copy would delete the value and close the same key a second time.
  MachinePolicy(const MachinePolicy&) = delete;
  MachinePolicy& operator=(const MachinePolicy&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr wchar_t kKey[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
  std::wstring program_;
  HKEY key_ = nullptr;
  bool ok_ = false;
};

TEST_F(RealLoader, AMachinePolicyPointsAProgramThatNamesNoFolderAtTheStandIn) {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  // The value's name is the bare file name, "x.exe" for "C:\dir\x.exe". Being declared before the
  // environment, the policy is destroyed after it and holds for the whole test.
  MachinePolicy policy(std::filesystem::path(own).filename().wstring(), standin_folder());
  ASSERT_TRUE(policy.ok());
  LPWSTR version = nullptr;
  // No folder is passed and the override variable is unset, so the version can come only from the
  // folder that the policy names.
  ASSERT_EQ(version_(nullptr, &version), S_OK);
  EXPECT_EQ(take(version), L"130.0.2849.80");
  std::optional<HRESULT> completed;
  Ptr<ICoreWebView2Environment> environment;
  ASSERT_EQ(create(nullptr, nullptr, completed, environment), S_OK);
  ASSERT_EQ(completed.value_or(E_FAIL), S_OK);
  expect_working(environment.get());
}

// The loader's own override variable. The SDK's loader 1.0.3719.77 reads it;
// 1.0.4314.35 under wine 8.0 was not seen to read it at all (no query of the
// variable, no look into the folder) and answers as if no runtime were
// there. The case proves the stand-in behind the variable wherever the
// loader honours it, and says so where it does not.
TEST_F(RealLoader, TheOverrideVariableWhereTheLoaderReadsIt) {
  set_variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", standin_folder());
  LPWSTR version = nullptr;
  const HRESULT answer = version_(nullptr, &version);
  // Only this answer means that the variable went unread; any other error fails at the ASSERT
  // below. The skip leaves the test body at once, but TearDown still runs and clears the variable.
  if (answer == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    GTEST_SKIP() << "this WebView2Loader.dll does not read WEBVIEW2_BROWSER_EXECUTABLE_FOLDER here";
  }
  ASSERT_EQ(answer, S_OK);
  EXPECT_EQ(take(version), L"130.0.2849.80");
  std::optional<HRESULT> completed;
  Ptr<ICoreWebView2Environment> environment;
  ASSERT_EQ(create(nullptr, nullptr, completed, environment), S_OK);
  ASSERT_EQ(completed.value_or(E_FAIL), S_OK);
  expect_working(environment.get());
}

}  // namespace
