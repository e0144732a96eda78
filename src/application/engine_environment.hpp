#pragma once
// Environment variables the web engine reads at start that would let another
// local program in: a remote inspector listening on a port (anyone who reaches
// it can drive the launcher page and call its commands) or a web process
// started without its sandbox. They are removed before any web view exists.
#include <string_view>
#include <vector>

namespace ov {

// The variables to remove. An automation build keeps the inspector server
// that WebKitWebDriver starts it with: that is how WebDriver reaches it.
std::vector<std::string_view> engine_variables_to_remove(bool automation);

// Removes them from this process's environment; returns the names that were set.
std::vector<std::string_view> remove_engine_variables(bool automation);

}  // namespace ov
