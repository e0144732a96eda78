// The engine's variables that would let another local program in, removed
// from the Windows process environment (engine_environment.hpp).
#include <windows.h>

#include <string>

#include "application/engine_environment.hpp"
#include "text_windows.hpp"

namespace ov {

std::vector<std::string_view> engine_variables_to_remove(bool automation) {
  // WebView2's door for an outside script debugger, its inspector: anyone
  // who reaches it could drive the launcher page and call its commands.
  if (automation) return {};
  return {"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"};
}

std::vector<std::string_view> remove_engine_variables(bool automation) {
  std::vector<std::string_view> removed;
  for (std::string_view name : engine_variables_to_remove(automation)) {
    const std::wstring wide_name = windows::wide(name, "the variable's name");
    if (GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0) == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      continue;
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    removed.push_back(name);
  }
  return removed;
}

}  // namespace ov
