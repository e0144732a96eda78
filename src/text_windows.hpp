#pragma once
// Text at the Windows API's edge: the program works in UTF-8, the system in
// UTF-16, and the system's error codes become the texts users see.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::windows {

// Strict conversions: nothing when the input is not well-formed (a stray
// byte, an unpaired surrogate) instead of a silently repaired text.
std::optional<std::wstring> to_wide(std::string_view utf8);
std::optional<std::string> to_utf8(std::wstring_view wide);

// to_wide for texts the program made itself; throws std::invalid_argument
// naming `what` when the text is not UTF-8.
std::wstring wide(std::string_view utf8, const char* what);

// The system's message for an error code, in one line ("The system cannot
// find the file specified."), or "error <code>" when it has none.
std::string system_message(unsigned long code);

// ShellExecuteW answers some failures with small numbers of its own (32 and
// below); the system error code of the same meaning, or 0 for any other.
unsigned long shell_result_error(long long result);

// One command line for CreateProcessW from an argument list (UTF-8), each
// argument quoted so that the started program splits it back unchanged.
// Throws std::invalid_argument for an argument that is not UTF-8.
std::wstring command_line(const std::vector<std::string>& argv);

}  // namespace ov::windows
