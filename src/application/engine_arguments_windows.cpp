// The engine switches' variable written into the Windows process
// environment, where the web engine reads it when it starts, and from which
// every process this one starts inherits it.
#include <windows.h>

#include <string>

#include "application/engine_arguments.hpp"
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

}  // namespace ov
