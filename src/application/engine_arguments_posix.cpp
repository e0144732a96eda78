// The engine switches' variable written into a POSIX process environment.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "application/engine_arguments.hpp"

namespace ov {

webview::OpResult apply_web_engine_arguments() {
  const std::string name(kWebEngineArgumentsVariable);
  const auto value = web_engine_arguments_for(read_engine_variable(std::getenv(name.c_str())));
  if (!value) return {};
  if (setenv(name.c_str(), value->c_str(), 1) != 0)
    return webview::OpResult::failure("failed to set " + name + " to \"" + *value + "\": " + std::strerror(errno));
  return {};
}

}  // namespace ov
