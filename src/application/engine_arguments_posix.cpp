// The engine switches' variable written into a POSIX process environment.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "application/engine_arguments.hpp"

namespace ov {

bool apply_web_engine_arguments(std::string* error) {
  const std::string name(kWebEngineArgumentsVariable);
  const auto value = web_engine_arguments_for(read_engine_variable(std::getenv(name.c_str())));
  if (!value) return true;
  if (setenv(name.c_str(), value->c_str(), 1) != 0) {
    if (error) *error = "failed to set " + name + " to \"" + *value + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace ov
