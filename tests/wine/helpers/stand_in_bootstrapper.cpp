// Stands in for the web engine's bootstrapper in the engine set-up's tests
// (tests/wine/engine_setup.py): it appends "bootstrapper args=[a][b]…"
// to the file OSTREVIN_BOOTSTRAPPER_REPORT names, so a test sees whether it
// ran and how, then registers the runtime for the user the way the real one
// does (the version in the client key's "pv" value) and ends with status 0.
// When OSTREVIN_BOOTSTRAPPER_EXIT holds a number it installs nothing and ends
// with that status instead. When OSTREVIN_BOOTSTRAPPER_FOLDER_REPORT names a
// file, it appends "user=<its user's SID> access=<its folder's access list>"
// there, the list in the system's own notation.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void append(const wchar_t* variable, const std::wstring& line) {
  wchar_t report[MAX_PATH];
  if (!GetEnvironmentVariableW(variable, report, MAX_PATH)) return;
  if (FILE* out = _wfopen(report, L"ab")) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    std::fputs(utf8.c_str(), out);
    std::fclose(out);
  }
}

std::wstring own_user() {
  HANDLE token = nullptr;
  std::wstring out = L"?";
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  std::vector<BYTE> user(512);
  DWORD size = static_cast<DWORD>(user.size());
  wchar_t* text = nullptr;
  if (GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

std::wstring own_folder_access() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"?";
  std::wstring folder(path, length);
  folder.resize(folder.find_last_of(L'\\'));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return L"?";
  wchar_t* text = nullptr;
  std::wstring out = L"?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring line = L"bootstrapper args=";
  for (int i = 1; i < argc; ++i) line += L"[" + std::wstring(argv[i]) + L"]";
  append(L"OSTREVIN_BOOTSTRAPPER_REPORT", line + L"\n");
  append(L"OSTREVIN_BOOTSTRAPPER_FOLDER_REPORT", L"user=" + own_user() + L" access=" + own_folder_access() + L"\n");
  wchar_t exit_text[32];
  if (GetEnvironmentVariableW(L"OSTREVIN_BOOTSTRAPPER_EXIT", exit_text, 32)) return _wtoi(exit_text);

  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", 0, nullptr,
                      0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 1;
  const wchar_t version[] = L"120.0.2210.91";
  const LONG status = RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : 1;
}
