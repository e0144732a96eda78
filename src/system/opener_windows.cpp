// The desktop's default handler on Windows: the shell's "open" verb on the
// address, which the user's default browser (or mail, or phone program) gets.
#include <windows.h>
#include <shellapi.h>

#include "system/opener.hpp"
#include "text_windows.hpp"

namespace ov::host {

namespace {

// The shell's own results up to 32 are not error codes of the system; the
// ones it can give for an address map onto the system's texts.
DWORD error_for(INT_PTR result) {
  if (const DWORD code = windows::shell_result_error(result)) return code;
  const DWORD last = GetLastError();
  return last ? last : ERROR_NO_ASSOCIATION;
}

}  // namespace

void launch_with_default_handler(const std::string& uri) {
  const auto address = windows::to_wide(uri);
  if (!address) throw bridge::CommandError("the address is not UTF-8 text");
  // COM may be needed by the handler the shell picks; this call owns its own
  // apartment on worker threads, which never run anything else of COM.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(0);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD code = result > 32 ? 0 : error_for(result);
  if (SUCCEEDED(com)) CoUninitialize();
  if (result <= 32) throw bridge::CommandError(windows::system_message(code));
}

}  // namespace ov::host
