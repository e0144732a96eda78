// The program's own process on Windows: the arguments it was started with,
// as the system split them, and a restart that starts the same program with
// the same arguments. Each check runs in a child started with a command line
// of the parent's making.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/windows_child.hpp"
#include "system/process.hpp"
#include "text_windows.hpp"

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += "[" + argument + "]";
  return text;
}

}  // namespace

TEST(WindowsProcess, ArgumentsAndRestartKeepEveryArgumentAsItWas) {
  EXPECT_EQ(fs::path(ov::host::program_file()), ov::test::self_path());

  ov::test::TempFolder folder("process");
  const fs::path record = folder.path() / "starts.txt";
  ov::test::ScopedVariable to(L"OSTREVIN_TEST_RECORD_TO", record.wstring());
  // Spaces, quotes, trailing backslashes, an empty one, a "/" option and
  // text beyond ASCII.
  const std::vector<std::string> arguments{"--flag", "a b", "", "C:\\dir\\", "say \"hi\"", "/ARGS", "Ströme ✓"};
  // The first start restarts itself once; the second only records.
  EXPECT_EQ(ov::test::run_child(L"ProcessChild.*", arguments), 0);
  ASSERT_TRUE(ov::test::wait_for_file(record));
  std::string expected = joined(arguments) + "\n";
  for (int i = 0; i < 100 && ov::test::read_file(record) != expected + expected; ++i) Sleep(100);
  EXPECT_EQ(ov::test::read_file(record), expected + expected);
}

TEST(ProcessChild, RecordsItsArgumentsThenRestartsOnce) {
  const auto record = ov::test::variable(L"OSTREVIN_TEST_RECORD_TO");
  if (!record) GTEST_SKIP() << "only run as a child of the test above";
  const fs::path path(*record);
  const bool first = !fs::exists(path);
  std::ofstream(path, std::ios::app | std::ios::binary) << joined(ov::host::program_arguments()) << "\n";
  if (!first) return;
  // Throws only when the new process could not be started.
  try {
    ov::host::restart_in_place();
  } catch (const ov::host::RestartError& e) {
    ADD_FAILURE() << e.what();
  }
}
