// Test helper: prints what the shell reads from a program file's resources,
// "icon 16x16x32 24x24x32 …" from icon group 32512, then the version record's
// strings from block 000004b0, each as name=value.
//
//   file_resources.exe FILE
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text_windows.hpp"

namespace {

// Text that to_utf8 cannot convert prints as "?", so the line still appears.
std::string utf8(const wchar_t* text) { return ov::windows::to_utf8(text).value_or("?"); }

#pragma pack(push, 2)
// Two-byte packing keeps an entry at 14 bytes; default alignment would pad it to 16 and every
// entry after the first would be read from the wrong offset.
struct IconDirEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
// The array is declared with one entry, but count says how many really follow.
struct IconDir {
  WORD reserved, type, count;
  IconDirEntry entries[1];
};
#pragma pack(pop)

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: file_resources FILE\n", stderr);
    return 2;
  }
  // Mapped as data, so none of the file's code runs.
  HMODULE file = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!file) {
    std::fprintf(stderr, "file_resources: cannot open the file (error %lu)\n", GetLastError());
    return 1;
  }
  HRSRC group = FindResourceW(file, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  if (!group) {
    std::puts("icon none");
  } else {
    // Points into the mapped module, so it is valid only until FreeLibrary below.
    const auto* dir = static_cast<const IconDir*>(LockResource(LoadResource(file, group)));
    std::string line = "icon";
    for (WORD i = 0; i < dir->count; ++i) {
      const auto& e = dir->entries[i];
      // A byte cannot hold 256, so the format stores it as 0: 0, 0 and 32 bits give "256x256x32".
      line += " " + std::to_string(e.width ? e.width : 256) + "x" + std::to_string(e.height ? e.height : 256) +
              "x" + std::to_string(e.bits);
    }
    std::puts(line.c_str());
  }
  FreeLibrary(file);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::vector<char> info(size);
  // A missing version record is a reportable result, so the exit status stays 0.
  if (size == 0 || !GetFileVersionInfoW(argv[1], 0, size, info.data())) {
    std::puts("version none");
    return 0;
  }
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    // On success value points inside info and is not freed separately.
    const bool found = VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length);
    std::printf("%s=%s\n", utf8(name).c_str(), found ? utf8(value).c_str() : "(none)");
  }
  return 0;
}
