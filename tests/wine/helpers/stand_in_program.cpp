// A console program that stands in for the Windows program in the installers'
// tests where they need a program that reports what it got: it carries the
// same resources and package-kind marker, and says who it is and what it was
// started with. When OSTREVIN_STAND_IN_REPORT names a file, the same line is
// appended there, so a test can see that the installer started it, and with
// which arguments.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text_windows.hpp"
#include "update/package_marker.hpp"

namespace {

std::string utf8(const wchar_t* text) { return ov::windows::to_utf8(text).value_or("?"); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string line = "up version=" OSTREVIN_VERSION " kind=" + ov::update::package_kind_marker() + " args=";
  for (int i = 1; i < argc; ++i) line += "[" + utf8(argv[i]) + "]";
  line += "\n";
  std::fputs(line.c_str(), stdout);
  if (const wchar_t* report = _wgetenv(L"OSTREVIN_STAND_IN_REPORT"); report && *report) {
    if (FILE* out = _wfopen(report, L"ab")) {
      std::fputs(line.c_str(), out);
      std::fclose(out);
    }
  }
  return 0;
}
