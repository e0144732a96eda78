// Where the tests that drive the automation build find it and the local
// service it talks to: the variable of the same name when set, else where
// tests/e2e/prepare.py and the development build put them (an empty string
// when that file is not there, and the test is skipped).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovtest {

inline std::string automation_setting(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str()); value && *value) return value;
  const auto existing = [](std::filesystem::path path) {
    std::error_code error;
    return std::filesystem::exists(path, error) ? path.string() : std::string();
  };
  const std::filesystem::path source = OSTREVIN_SOURCE_DIR;
  if (name == "OSTREVIN_AUTOMATION_BINARY") return existing(source / "build-automation" / "ostrevin");
  if (name == "OSTREVIN_E2E_CA_DIR") return existing(source / "build-automation" / "e2e-ca");
  if (name == "OSTREVIN_LOCAL_SERVICE")
    return existing(std::filesystem::path(OSTREVIN_BINARY_DIR) / "local-service" / "ostrevin-local-service");
  // The port the automation preset builds the program for.
  if (name == "OSTREVIN_E2E_PORT") return "18443";
  return {};
}

}  // namespace ovtest
