/*
 * Removes WebKit's inspector and sandbox variables from the process environment, so the engine,
 * started later, does not see them; an automation build keeps WEBKIT_INSPECTOR_SERVER.
 */
#include "application/engine_environment.hpp"

#include <cstdlib>
#include <string>

namespace ov {

std::vector<std::string_view> engine_variables_to_remove(bool automation) {
  std::vector<std::string_view> names = {
      "WEBKIT_INSPECTOR_HTTP_SERVER",
      // Lets the web processes run unconfined, or with debugging rights
      // inside their sandbox.
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
      "WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX",
  };
  if (!automation) names.push_back("WEBKIT_INSPECTOR_SERVER");
  return names;
}

std::vector<std::string_view> remove_engine_variables(bool automation) {
  std::vector<std::string_view> removed;
  for (std::string_view name : engine_variables_to_remove(automation)) {
    // getenv and unsetenv need a terminated string, which a string_view does not promise.
    const std::string key(name);
    if (!std::getenv(key.c_str())) continue;
    unsetenv(key.c_str());
    removed.push_back(name);
  }
  return removed;
}

}  // namespace ov
