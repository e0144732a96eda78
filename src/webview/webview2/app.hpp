#pragma once
// The WebView2 backend's seams for the Windows entry and for tests.
#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <string>

namespace ov::webview {

// CreateCoreWebView2EnvironmentWithOptions as the loader exports it.
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                        ICoreWebView2EnvironmentOptions* options,
                                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Replaces the loader beside the program (WebView2Loader.dll) as the maker of
// the engine's environment, for the whole process; before make_app. Tests
// inject a scripted engine here.
void set_environment_factory(CreateEnvironmentFn factory);

// What the program does when the engine's runtime is not installed, before
// make_app fails: the Windows entry tells the user and offers the runtime's
// set-up. `detail` is the loader's own text. Nothing is called when unset.
void set_missing_runtime_handler(std::function<void(const std::string& detail)> handler);

// The engine's user data folder for `identifier`: under the user's local
// application data, never beside the program, so that an update or a new
// installation keeps the pages' storage. Empty when the system names no
// such folder.
std::wstring user_data_folder(const std::string& identifier);

}  // namespace ov::webview
