// The program's own process on Windows: the arguments it was started with,
// as the system split them, and a restart that starts the same program with
// the same arguments. Each check runs in a child started with a command line
// of the parent's making.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "host/process.hpp"
#include "text_windows.hpp"

namespace fs = std::filesystem;

namespace {

// Starts this test program with `arguments` after its path, runs the child
// test `filter` in it and waits for it.
int run_with_arguments(const std::vector<std::string>& arguments, const std::wstring& filter) {
  ov::test::ScopedVariable only(L"GTEST_FILTER", filter);
  std::vector<std::string> argv{ov::host::program_file()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::wstring line = ov::windows::command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(ov::test::self_path().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, 60'000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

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
  EXPECT_EQ(run_with_arguments(arguments, L"ProcessChild.*"), 0);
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
  // Returns only when the new process could not be started.
  ADD_FAILURE() << ov::host::restart_in_place();
}
