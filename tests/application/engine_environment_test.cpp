// What the program does to its own environment before any web view exists:
// the engine's variables it removes, and the engine switches it writes.
#include "application/engine_environment.hpp"
#include "application/engine_arguments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(EngineEnvironment, WhichVariablesGo) {
  struct Case {
    const char* name;
    bool removed_in_release;
    bool removed_in_automation;
  } cases[] = {
      // Remote inspectors: a port any local program or a page's WebSocket can reach.
      {"WEBKIT_INSPECTOR_HTTP_SERVER", true, true},
      // WebKitWebDriver reaches an automation build through this one.
      {"WEBKIT_INSPECTOR_SERVER", true, false},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", true, true},
      {"WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX", true, true},
      // Harmless switches stay the user's choice.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", false, false},
      {"WEBKIT_FORCE_SANDBOX", false, false},
      {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(ov::engine_variables_to_remove(false), c.name), c.removed_in_release);
    EXPECT_EQ(listed(ov::engine_variables_to_remove(true), c.name), c.removed_in_automation);
  }
}

TEST(EngineEnvironment, RemovesWhatIsSetAndSaysWhich) {
  setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9222", 1);
  setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9223", 1);
  unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);

  const auto removed = ov::remove_engine_variables(true);
  EXPECT_EQ(removed, std::vector<std::string_view>{"WEBKIT_INSPECTOR_HTTP_SERVER"});
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
  EXPECT_STREQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), "127.0.0.1:9223");

  EXPECT_EQ(ov::remove_engine_variables(false), std::vector<std::string_view>{"WEBKIT_INSPECTOR_SERVER"});
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

// The engine switches written into this process's environment.
const std::string kList(ov::WEB_ENGINE_ARGUMENTS);

TEST(WebEngineArguments, EditsTheProcessEnvironmentOnceAcrossInstances) {
  const std::string name(ov::kWebEngineArgumentsVariable);
  setenv(name.c_str(), "--lang=pt-BR", 1);
  const auto first_run = ov::apply_web_engine_arguments();
  ASSERT_TRUE(first_run.ok) << first_run.error;
  const std::string first = std::getenv(name.c_str());
  EXPECT_EQ(first, "--lang=pt-BR " + kList);
  // A second instance inherits the variable and leaves it alone.
  const auto second_run = ov::apply_web_engine_arguments();
  ASSERT_TRUE(second_run.ok) << second_run.error;
  EXPECT_EQ(std::getenv(name.c_str()), first);

  setenv(name.c_str(), "\xff", 1);
  const auto third_run = ov::apply_web_engine_arguments();
  ASSERT_TRUE(third_run.ok) << third_run.error;
  EXPECT_EQ(std::getenv(name.c_str()), kList);
  unsetenv(name.c_str());
}

}  // namespace
