// Test helper: waits for a message box (a top-level dialog of the standard
// class "#32770") titled TITLE, prints its text and its buttons, and answers
// it by pressing the button BUTTON ("ok", "cancel", "yes" or "no"). Ends
// with status 0 once it pressed the button; 1 when no such box appeared
// within SECONDS, or the box has no such button.
//
//   answer_message_box.exe TITLE BUTTON SECONDS
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring text_of(HWND window) {
  wchar_t buffer[4096] = {};
  GetWindowTextW(window, buffer, 4096);
  return buffer;
}

struct Search {
  const wchar_t* title;
  HWND found = nullptr;
};

BOOL CALLBACK look(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (std::wcscmp(name, L"#32770") == 0 && IsWindowVisible(window) && text_of(window) == search->title) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: answer_message_box TITLE ok|cancel|yes|no SECONDS\n", stderr);
    return 2;
  }
  int button = 0;
  if (std::wcscmp(argv[2], L"ok") == 0) button = IDOK;
  else if (std::wcscmp(argv[2], L"cancel") == 0) button = IDCANCEL;
  else if (std::wcscmp(argv[2], L"yes") == 0) button = IDYES;
  else if (std::wcscmp(argv[2], L"no") == 0) button = IDNO;
  if (button == 0) {
    std::fputs("answer_message_box: the button is one of ok, cancel, yes, no\n", stderr);
    return 2;
  }
  const ULONGLONG end = GetTickCount64() + 1000ULL * static_cast<ULONGLONG>(_wtoi(argv[3]));
  Search search{argv[1]};
  while (!search.found) {
    EnumWindows(look, reinterpret_cast<LPARAM>(&search));
    if (search.found) break;
    if (GetTickCount64() >= end) {
      std::fputs("answer_message_box: no such message box appeared\n", stderr);
      return 1;
    }
    Sleep(100);
  }
  // The box's text is its static control 0xFFFF; its buttons carry their
  // answers' identifiers.
  std::printf("text=%s\n", utf8(text_of(GetDlgItem(search.found, 0xFFFF))).c_str());
  std::string buttons;
  for (const auto& [id, name] : {std::pair{IDOK, "ok"}, {IDCANCEL, "cancel"}, {IDYES, "yes"}, {IDNO, "no"}}) {
    if (GetDlgItem(search.found, id)) buttons += std::string(buttons.empty() ? "" : " ") + name;
  }
  std::printf("buttons=%s\n", buttons.c_str());
  std::fflush(stdout);
  HWND control = GetDlgItem(search.found, button);
  if (!control) {
    std::fputs("answer_message_box: the box has no such button\n", stderr);
    return 1;
  }
  PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  return 0;
}
