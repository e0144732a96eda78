#pragma once
// The web engine's additional switches, handed over through its environment
// variable before any web view exists.
#include <optional>
#include <string>
#include <string_view>

#include "webview/window.hpp"

namespace ov {

inline constexpr std::string_view kWebEngineArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kWebEngineMarkerSwitch = "--enable-gpu";

// GPU acceleration forced on, background throttling off; 24 switches.
extern const std::string_view WEB_ENGINE_ARGUMENTS;

// What the variable holds before the program touches it.
struct EngineVariable {
  enum class State { Unset, Text, NotUnicode };
  State state = State::Unset;
  std::string value;  // the text when state == Text
};

// The new value of the variable, or nothing when it is to stay as it is.
std::optional<std::string> web_engine_arguments_for(const EngineVariable& old);

// Reads the variable and writes its new value into the process environment.
// Fails, naming the variable and the value, when the environment cannot be
// changed: a step of start-up, which ends the program then.
webview::OpResult apply_web_engine_arguments();

// Classifies raw bytes read from the environment.
EngineVariable read_engine_variable(const char* raw);

}  // namespace ov
