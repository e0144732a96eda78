// The stand-in's DLL build: EmbeddedBrowserWebView.dll, found by the real
// WebView2Loader.dll in <folder>\EBWebView\x64\ when a program points the
// loader at <folder>. The loader calls the export below; no header declares
// it, so its shape comes from probing the SDK's loader (1.0.4314.35) under
// wine 8.0 with a DLL that logged its raw argument registers and stack
// slots and varied what it did:
//
//   rcx    low byte 1 in every call, the upper 32 bits varying garbage: a
//          one-byte flag, always set (what it means is not observable here)
//   rdx    1 in every call (a 32-bit value)
//   r8     the userDataFolder the program passed, the same pointer (null
//          when it passed null)
//   r9     the program's own ICoreWebView2EnvironmentOptions object, the
//          same pointer (null when it passed none); the loader itself first
//          asks it for the later option interfaces and reads
//          TargetCompatibleBrowserVersion and AdditionalBrowserArguments
//   stack  5th slot: an environment-completed handler of the loader's own
//          (a heap object answering
//          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler),
//          which hands what it gets to the program's handler; slots 6 and
//          later held values that changed from call to call: no more
//          arguments
//
// The browserExecutableFolder is not passed: the DLL knows where it is.
// What the loader does with the answer:
//   - a failure HRESULT: it calls the export once more, then answers the
//     program's CreateCoreWebView2EnvironmentWithOptions with that HRESULT;
//     the program's handler is never called
//   - S_OK and the handler invoked later (from a timer of the calling
//     thread's message loop): the program's handler gets the same HRESULT,
//     and the environment object itself (the loader asked it for
//     IID_ICoreWebView2Environment twice and passed our object on)
//   - S_OK and the handler invoked before returning: the same, on the
//     caller's stack (the stand-in never does this)
//   - S_OK and the handler never invoked: the program waits for ever
//   - TargetCompatibleBrowserVersion above the DLL's version did not stop
//     the loader when the folder was named explicitly
// The loader finds the DLL through its browserExecutableFolder argument or
// the machine policy HKLM\Software\Policies\Microsoft\Edge\WebView2\
// BrowserExecutableFolder (a value named by the program's file name); this
// loader did not read WEBVIEW2_BROWSER_EXECUTABLE_FOLDER under wine
// (1.0.3719.77's did).
// GetAvailableCoreWebView2BrowserVersionString(folder) answers the
// ProductVersion string of this DLL's version resource (not FileVersion, not
// the fixed-size version numbers); with no version resource it answers
// 0x80070714 (ERROR_RESOURCE_DATA_NOT_FOUND).
//
// The environment variables OSTREVIN_STANDIN_SCRIPT and OSTREVIN_STANDIN_LOG
// drive this build (standin_script.cpp, the log in standin_engine.cpp); the
// raw values of the first two registers go to the log with every call, so a
// later SDK that changes them shows up there.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "standin_internal.hpp"

namespace {

// <folder> of <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.
std::wstring browser_folder() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&browser_folder), &module);
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH * 2);
  std::wstring folder(path, n);
  for (int i = 0; i < 3; ++i) {
    const auto slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return L"";
    folder.resize(slash);
  }
  return folder;
}

std::string hex(UINT_PTR value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    UINT_PTR flag, UINT_PTR value, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  standin::log_line(nlohmann::json{{"loader_call", "CreateWebViewEnvironmentWithOptionsInternal"},
                                   {"rcx", hex(flag)},
                                   {"rdx", hex(value)},
                                   {"user_data_folder", standin::utf8(userDataFolder ? userDataFolder : L"")},
                                   {"options", options != nullptr},
                                   {"thread", GetCurrentThreadId()}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return standin::create_environment(browser_folder().c_str(), userDataFolder, options, handler);
}
