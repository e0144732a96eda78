// The program's own process on Windows: its file, its arguments as the
// system split them, and a restart (a fresh process, then this one ends:
// Windows cannot replace a running process in place).
#include "system/process.hpp"

#include <windows.h>
#include <shellapi.h>


#include "text_windows.hpp"

namespace ov::host {

std::string program_file() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    if (buffer.size() >= 32768) return {};  // longer than any path the system has
    buffer.resize(buffer.size() * 2);
  }
  // Long paths come with the "\\?\" prefix; the shell and CreateProcessW
  // take them either way.
  return windows::to_utf8(buffer).value_or(std::string());
}

std::vector<std::string> program_arguments() {
  int count = 0;
  LPWSTR* parts = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!parts) return {};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    // The system hands over UTF-16; an unpaired surrogate has no UTF-8 form
    // and is passed on as the replacement character (the lenient conversion).
    const int size = WideCharToMultiByte(CP_UTF8, 0, parts[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, parts[i], -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating null
    arguments.push_back(std::move(text));
  }
  LocalFree(parts);
  return arguments;
}

void restart_in_place() {
  const std::string file = program_file();
  if (file.empty()) throw RestartError("cannot find the program file");
  std::vector<std::string> argv{file};
  const auto arguments = program_arguments();
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::wstring program, line;
  try {
    program = windows::wide(file, "the program's path");
    line = windows::command_line(argv);
  } catch (const std::exception& e) {
    throw RestartError(std::string("cannot start ") + file + ": " + e.what());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    throw RestartError("cannot start " + file + ": " + windows::system_message(GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The new process is on its way; this one ends as a replaced one would.
  ExitProcess(0);
}

}  // namespace ov::host
