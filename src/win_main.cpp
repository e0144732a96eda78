// The Windows program's entry: the same start as on every system, with the
// WebView2 backend told how to answer a missing engine runtime.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "application/entry.hpp"
#include "names.hpp"
#include "webview/webview2/app.hpp"

namespace {

// Installed beside the program by both installers.
constexpr const wchar_t* kEngineSetupFile = L"ostrevin-engine-setup.exe";

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Starts the engine set-up the installers ship beside the program; it
// fetches the runtime from its publisher and checks its signature. It is a
// console program: no window of its own flashes up.
bool start_engine_setup(const std::wstring& setup) {
  std::wstring command = L"\"" + setup + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(setup.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Without the runtime no window can show anything: the person who started
// the program hears what is missing and may fetch it, and the program ends.
void offer_engine_setup(const std::string&) {
  const std::wstring setup = program_folder() + kEngineSetupFile;
  const bool have_setup = GetFileAttributesW(setup.c_str()) != INVALID_FILE_ATTRIBUTES;
  const wchar_t* missing =
      L"" OV_PRODUCT_NAME " cannot start: the WebView2 Runtime, the web engine that shows its windows, "
      L"is not installed on this computer.";
  if (!have_setup) {
    const std::wstring text = std::wstring(missing) +
                              L"\n\nInstall the WebView2 Runtime from Microsoft, or install " OV_PRODUCT_NAME " again "
                              L"(its installer brings the runtime), then start " OV_PRODUCT_NAME " again.";
    MessageBoxW(nullptr, text.c_str(), ov::kProductNameWide, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return;
  }
  const std::wstring text = std::wstring(missing) +
                            L"\n\nInstall it now? It is downloaded from Microsoft; start " OV_PRODUCT_NAME " again "
                            L"once it is installed.";
  if (MessageBoxW(nullptr, text.c_str(), ov::kProductNameWide, MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND) != IDYES)
    return;
  if (!start_engine_setup(setup)) {
    const std::wstring failed = std::wstring(L"The engine set-up (") + kEngineSetupFile + L") could not be started.";
    MessageBoxW(nullptr, failed.c_str(), ov::kProductNameWide, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  ov::webview::set_missing_runtime_handler(offer_engine_setup);
  const int status = ov::run_launcher();
  // As on every system: the process ends here, so no library's global state
  // is destroyed under a worker still inside a transfer.
  std::fflush(nullptr);
  std::_Exit(status);
}
