// The engine switches' variable in the real process environment, where the
// web engine reads it (GetEnvironmentVariableW) and children inherit it.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../support/windows_child.hpp"
#include "application/engine_arguments.hpp"
#include "application/engine_environment.hpp"
#include "text_windows.hpp"

namespace {

// Spelled out here, so a program that wrote to another name would leave the reads below without
// the switches.
const wchar_t* const kName = L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

std::wstring switches() { return ov::windows::wide(ov::WEB_ENGINE_ARGUMENTS, "switches"); }

TEST(WindowsEngineEnvironment, AppliesTheMergeRuleToTheProcessEnvironment) {
  // The expected text is whole, so a lost prefix or a doubled list shows up. The unpaired
  // surrogate has no UTF-8 form, so that old value is replaced and not extended.
  struct Case {
    const char* what;
    std::optional<std::wstring> before;
    std::wstring after;
  } cases[] = {
      {"unset", std::nullopt, switches()},
      {"empty", L"", switches()},
      {"other switches", L"--lang=pt-BR", L"--lang=pt-BR " + switches()},
      {"already there (an instance started by this one)", L"--x --enable-gpu", L"--x --enable-gpu"},
      {"the marker in capitals does not count", L"--ENABLE-GPU", L"--ENABLE-GPU " + switches()},
      {"non-ASCII kept", L"--user-agent=ação", L"--user-agent=ação " + switches()},
      {"not Unicode (an unpaired surrogate)", std::wstring(L"--a") + wchar_t(0xD800), switches()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, so what one row's merge wrote is not the next row's starting value.
    ov::test::ScopedVariable variable(kName, c.before);
    const auto applied = ov::apply_web_engine_arguments();
    ASSERT_TRUE(applied.ok) << applied.error;
    // The read gives an optional; an unset variable equals no string and fails here as well.
    EXPECT_TRUE(ov::test::variable(kName) == c.after);
  }
}

// What a program started afterwards finds (the web engine's own processes,
// or another instance of this program).
TEST(WindowsEngineEnvironment, ChildrenInheritTheVariable) {
  // Starting from unset makes the merged value exactly the list, which the last comparison relies
  // on.
  ov::test::ScopedVariable variable(kName, std::nullopt);
  const auto applied = ov::apply_web_engine_arguments();
  ASSERT_TRUE(applied.ok) << applied.error;
  ov::test::TempFolder folder("engine-environment");
  const auto record = folder.path() / "variable.txt";
  // Tells the child where to write; it must be set before the child starts, as the child inherits
  // it.
  ov::test::ScopedVariable to(L"OSTREVIN_TEST_RECORD_VARIABLE_TO", record.wstring());
  // The filter picks the child test at the end of the file. A skipped test also ends with 0, so
  // the recorded file is the real proof.
  EXPECT_EQ(ov::test::run_child(L"EngineEnvironmentChild.*"), 0);
  EXPECT_EQ(ov::test::read_file(record), std::string(ov::WEB_ENGINE_ARGUMENTS));
}

// The engine's debugger door is shut before the engine starts, except in the
// automation builds that drive the engine through it.
TEST(WindowsEngineEnvironment, TheScriptDebuggerVariableIsRemovedOutsideAutomation) {
  const wchar_t* const debugger = L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER";
  {
    ov::test::ScopedVariable set(debugger, L"pipe");
    // The automation call comes first because it must leave the variable in place; the second call
    // then removes that same value and reports its name.
    EXPECT_TRUE(ov::remove_engine_variables(true).empty());
    EXPECT_EQ(ov::test::variable(debugger), L"pipe");
    EXPECT_EQ(ov::remove_engine_variables(false), std::vector<std::string_view>{"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"});
    EXPECT_EQ(ov::test::variable(debugger), std::nullopt);
  }
  // With nothing set, nothing is reported: the result names variables actually removed, not
  // candidates.
  ov::test::ScopedVariable unset(debugger, std::nullopt);
  EXPECT_TRUE(ov::remove_engine_variables(false).empty());
}

// The child's half of ChildrenInheritTheVariable. In an ordinary run the target variable is absent
// and the test skips itself.
TEST(EngineEnvironmentChild, WritesTheVariable) {
  const auto target = ov::test::variable(L"OSTREVIN_TEST_RECORD_VARIABLE_TO");
  if (!target || target->empty()) GTEST_SKIP() << "only run as a child of the test above";
  // Binary mode keeps the bytes exact for the parent's comparison. The two fallback texts differ
  // from the list, so a failure there shows which case occurred.
  std::ofstream(std::filesystem::path(*target), std::ios::binary)
      << ov::windows::to_utf8(ov::test::variable(kName).value_or(L"(unset)")).value_or("(not Unicode)");
}

}  // namespace
