// The engine switches' variable written into the Windows process
// environment, where the web engine reads it when it starts, and from which
// every process this one starts inherits it.
#include <windows.h>

#include <string>

#include "lib/engine_arguments.hpp"
#include "lib/engine_environment.hpp"
#include "text_windows.hpp"

namespace ov {

namespace {

// The variable as the system holds it: UTF-16, so "not Unicode" means an
// unpaired surrogate.
EngineVariable read_variable(const std::wstring& name) {
  SetLastError(0);
  const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    return {EngineVariable::State::Text, {}};  // set, and empty
  }
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  value.resize(length < size ? length : 0);
  auto text = windows::to_utf8(value);
  if (!text) return {EngineVariable::State::NotUnicode, {}};
  return {EngineVariable::State::Text, *std::move(text)};
}

}  // namespace

webview::OpResult apply_web_engine_arguments() {
  const std::string name(kWebEngineArgumentsVariable);
  const std::wstring wide_name = windows::wide(name, "the variable's name");
  const auto value = web_engine_arguments_for(read_variable(wide_name));
  if (!value) return {};
  const auto wide_value = windows::to_wide(*value);
  if (!wide_value || !SetEnvironmentVariableW(wide_name.c_str(), wide_value->c_str())) {
    const DWORD code = wide_value ? GetLastError() : ERROR_NO_UNICODE_TRANSLATION;
    return webview::OpResult::failure("failed to set " + name + " to \"" + *value +
                                      "\": " + windows::system_message(code));
  }
  return {};
}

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
