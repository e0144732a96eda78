// The WebView2 backend without an engine: where its data goes, and what a
// start on a machine without the runtime does, through the real loader the
// program ships (copied beside this test by the build).
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "webview/app.hpp"
#include "webview/webview2/app.hpp"

namespace {

using namespace ov::webview;

// The process id and the tick count make a name that no earlier run has used, so a folder found
// under it must come from the current test. For "loader" in process 42 at tick 1000 it gives
// "com.ostrevin.test.loader.42.1000".
std::string unique_identifier(const char* what) {
  return std::string("com.ostrevin.test.") + what + "." + std::to_string(GetCurrentProcessId()) + "." +
         std::to_string(GetTickCount64());
}

std::filesystem::path local_app_data() {
  wchar_t path[MAX_PATH] = {};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path)));
  return path;
}

// Puts both hooks back on every way out of a test. The handlers capture a test's locals by
// reference, so one left installed would write to dead variables when a later test starts an app.
struct FactoryReset {
  ~FactoryReset() {
    set_environment_factory(nullptr);
    set_missing_runtime_handler(nullptr);
  }
};

}  // namespace

TEST(WebView2Data, LivesUnderLocalAppDataNamedByTheIdentifier) {
  const std::filesystem::path folder = user_data_folder("com.ostrevin.desktop");
  EXPECT_EQ(folder, local_app_data() / "com.ostrevin.desktop");
  // Never beside the program, which an update or reinstall replaces.
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  const auto program_folder = std::filesystem::path(program).parent_path();
  EXPECT_NE(folder.parent_path(), program_folder);
  // An empty path is how a refused identifier shows: here an empty one, below one with the byte
  // 0xFF, which can't occur in UTF-8.
  EXPECT_TRUE(user_data_folder("").empty());
  EXPECT_TRUE(user_data_folder("bad\xff").empty());
}

TEST(WebView2Runtime, MissingRuntimeIsReportedOnceAndNothingIsWritten) {
  FactoryReset reset;
  // The real loader, and no runtime in this prefix.
  struct Case {
    const char* name;
    CreateEnvironmentFn factory;
  } cases[] = {
      {"loader", nullptr},
      {"factory", [](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) -> HRESULT {
         // Win32 error 2 becomes 0x80070002 as an HRESULT, the code searched for in the detail
         // text below.
         return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_environment_factory(c.factory);
    int told = 0;
    std::string detail;
    // Captures this round's counter and text; the next round installs its own handler before it
    // calls make_app.
    set_missing_runtime_handler([&](const std::string& text) {
      ++told;
      detail = text;
    });
    AppOptions options;
    options.identifier = unique_identifier(c.name);
    auto app = make_app(options);
    EXPECT_FALSE(app.ok);
    EXPECT_EQ(app.value, nullptr);
    EXPECT_EQ(told, 1);
    EXPECT_NE(app.error.find("WebView2 Runtime is not installed"), std::string::npos) << app.error;
    EXPECT_NE(detail.find("0x80070002"), std::string::npos) << detail;
    // The identifier is new in each round, so an existing folder could only have been made by this
    // failed start.
    EXPECT_FALSE(std::filesystem::exists(user_data_folder(options.identifier)));
  }
}

TEST(WebView2Runtime, OtherEngineFailuresAreNotCalledAMissingRuntime) {
  FactoryReset reset;
  set_environment_factory([](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
    // Answered later, through the message loop, as the engine does.
    handler->AddRef();
    // The timer callback must convert to a plain function pointer and so can't capture; a static
    // carries the handler across to it.
    static ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pending;
    pending = handler;
    SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
      // A timer repeats until it is killed. Without this, the next tick would invoke a handler
      // that has already been released.
      KillTimer(nullptr, id);
      pending->Invoke(E_ACCESSDENIED, nullptr);
      pending->Release();
    });
    // The start itself is accepted; the failure arrives only through the completion, as
    // E_ACCESSDENIED (0x80070005) with no environment.
    return S_OK;
  });
  bool told = false;
  set_missing_runtime_handler([&](const std::string&) { told = true; });
  AppOptions options;
  options.identifier = unique_identifier("denied");
  const auto app = make_app(options);
  EXPECT_FALSE(app.ok);
  EXPECT_EQ(app.value, nullptr);
  EXPECT_FALSE(told);
  EXPECT_NE(app.error.find("cannot start the web engine"), std::string::npos) << app.error;
  EXPECT_NE(app.error.find("0x80070005"), std::string::npos) << app.error;
}
