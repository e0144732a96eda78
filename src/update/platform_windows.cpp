// The installer hand-off's effects on Windows: the installer started through
// the shell's "open" verb, the program ended at once so that the installer
// can replace its files.
#include "update/platform.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "text_windows.hpp"

namespace ov::update {

namespace {

PROCESS_INFORMATION start(const std::vector<std::string>& argv, DWORD flags) {
  if (argv.empty()) throw OsError(ERROR_INVALID_PARAMETER);
  const std::wstring program = windows::wide(argv[0], "the program's path");
  std::wstring line = windows::command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                      &process))
    throw OsError(static_cast<int>(GetLastError()));
  return process;
}

class WindowsInstallerPlatform final : public InstallerPlatform {
 public:
  void shell_open(const std::filesystem::path& file, const std::string& parameters) override {
    const std::wstring text = windows::wide(parameters, "the installer's parameters");
    SetLastError(0);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), text.c_str(), nullptr, SW_SHOW));
    if (result > 32) return;
    const DWORD last = GetLastError();
    int code = static_cast<int>(last ? last : windows::shell_result_error(result));
    if (code == 0) code = ERROR_GEN_FAILURE;
    throw OsError(code);
  }

  void spawn_detached(const std::vector<std::string>& argv) override {
    const PROCESS_INFORMATION process = start(argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }

  [[noreturn]] void exit_now(int status) override {
    // No clean-up: the installer is waiting for this program's files.
    ExitProcess(static_cast<UINT>(status));
  }
};

}  // namespace

int InstallerPlatform::run_and_wait(const std::vector<std::string>& argv, int input) {
  // Handing a descriptor over as standard input is the Linux package hand-off's
  // way; nothing on Windows asks for it.
  if (input >= 0) throw OsError(ERROR_NOT_SUPPORTED);
  const PROCESS_INFORMATION process = start(argv, 0);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

// The Windows hand-off ends this program and leaves the restart to the
// installer, so nothing waits for a report: a program still running after
// `wait` counts as up, as on other systems.
StartOutcome InstallerPlatform::start_and_wait_until_up(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds wait) {
  const PROCESS_INFORMATION process = start(argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  CloseHandle(process.hThread);
  StartOutcome outcome;
  const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(wait.count()));
  if (waited == WAIT_OBJECT_0) {
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    outcome.wait_status = static_cast<int>(status);
  } else {
    outcome.up = true;
  }
  CloseHandle(process.hProcess);
  return outcome;
}

int take_update_started_report() { return -1; }
void report_started_after_update(int) {}

std::shared_ptr<InstallerPlatform> system_installer_platform() {
  static auto platform = std::make_shared<WindowsInstallerPlatform>();
  return platform;
}

}  // namespace ov::update
