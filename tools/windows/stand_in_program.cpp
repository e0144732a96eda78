// A console program that stands in for the Windows program in the installer's
// tests while there is no engine-backed build: it carries the same resources
// and package-kind marker, and says who it is and what it was started with.
// When OSTREVIN_STAND_IN_REPORT names a file, the same line is appended there,
// so a test can see that the installer started it, and with which arguments.
// "--resources" prints what the shell reads from its resources instead.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "update/package_marker.hpp"

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

#pragma pack(push, 2)
struct IconDirEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
struct IconDir {
  WORD reserved, type, count;
  IconDirEntry entries[1];
};
#pragma pack(pop)

// "icon 16x16x32 24x24x32 …" from icon group 32512, then the version record's
// strings from block 000004b0, each as name=value.
int print_resources() {
  HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  if (!group) {
    std::puts("icon none");
  } else {
    const auto* dir = static_cast<const IconDir*>(LockResource(LoadResource(nullptr, group)));
    std::string line = "icon";
    for (WORD i = 0; i < dir->count; ++i) {
      const auto& e = dir->entries[i];
      line += " " + std::to_string(e.width ? e.width : 256) + "x" + std::to_string(e.height ? e.height : 256) +
              "x" + std::to_string(e.bits);
    }
    std::puts(line.c_str());
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
  std::vector<char> info(size);
  if (size == 0 || !GetFileVersionInfoW(self, 0, size, info.data())) {
    std::puts("version none");
    return 0;
  }
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    const bool found = VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length);
    std::printf("%s=%s\n", utf8(name).c_str(), found ? utf8(value).c_str() : "(none)");
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--resources") == 0) return print_resources();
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
