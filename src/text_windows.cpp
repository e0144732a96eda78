/*
 * Converts text between UTF-8 and UTF-16, words system error codes, and builds command lines. The
 * strict conversions underlie the rest: wide turns a failed to_wide into an exception,
 * command_line quotes what wide returns, and system_message falls back to the bare number when no
 * text comes out.
 */
#include "text_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <climits>
#include <stdexcept>

namespace ov::windows {

std::optional<std::wstring> to_wide(std::string_view utf8) {
  // The API reports a zero length as an error, so empty text is answered before the call.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(utf8.size());
  // The first call only measures and validates, the second fills. With an explicit size no
  // terminator is counted.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), length);
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  if (wide.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view utf8, const char* what) {
  auto converted = to_wide(utf8);
  if (!converted) throw std::invalid_argument(std::string(what) + " is not UTF-8 text");
  return *std::move(converted);
}

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the system store a new block's address in buffer, hence the cast and the
  // LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are given.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Messages end in ".\r\n"; inside an error text they are one line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  for (auto& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  auto utf8 = to_utf8(text);
  if (!utf8 || utf8->empty()) return "error " + std::to_string(code);
  return *utf8;
}

unsigned long shell_result_error(long long result) {
  switch (result) {
    case 0:
    case SE_ERR_OOM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_FNF:
      return ERROR_FILE_NOT_FOUND;
    case SE_ERR_PNF:
      return ERROR_PATH_NOT_FOUND;
    case SE_ERR_ACCESSDENIED:
      return ERROR_ACCESS_DENIED;
    case ERROR_BAD_FORMAT:
      return ERROR_BAD_FORMAT;
    case SE_ERR_SHARE:
      return ERROR_SHARING_VIOLATION;
    case SE_ERR_NOASSOC:
      return ERROR_NO_ASSOCIATION;
    default:
      return 0;
  }
}

// Each argument quoted the way programs split their command line
// (CommandLineToArgvW and the C runtime's rules).
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& argument : argv) {
    const std::wstring arg = wide(argument, "a program argument");
    if (!line.empty()) line += L' ';
    // An empty argument must be quoted too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are special only before a quote: there each is doubled and one more escapes
      // the quote, so one backslash becomes three. Before other characters they stay as they are.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

}  // namespace ov::windows
