// Test helper: starts FILE through the shell's "open" verb with the parameter
// text taken verbatim from the environment variable OSTREVIN_SHELL_PARAMETERS
// (an argument list would be re-quoted on its way in), waits for it to end
// and exits with its exit code; 255 when the shell cannot start it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: shell_open FILE (parameters in OSTREVIN_SHELL_PARAMETERS)\n", stderr);
    return 255;
  }
  const wchar_t* parameters = _wgetenv(L"OSTREVIN_SHELL_PARAMETERS");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = argv[1];
  info.lpParameters = parameters ? parameters : L"";
  info.nShow = SW_SHOW;
  if (!ShellExecuteExW(&info) || !info.hProcess) {
    std::fprintf(stderr, "shell_open: cannot start it (error %lu)\n", GetLastError());
    return 255;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
