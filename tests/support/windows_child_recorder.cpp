// The child that a shell verb opens in these tests: it writes the arguments
// it got, one per line in UTF-8, to OSTREVIN_TEST_RECORD_TO (through a
// temporary name, so the parent never reads half of it). Skipped when run as
// part of the normal test list.
#include <gtest/gtest.h>

#include "windows_child.hpp"
#include "text_windows.hpp"

TEST(Recorder, WritesItsArguments) {
  const auto target = ov::test::variable(L"OSTREVIN_TEST_RECORD_TO");
  if (!target || target->empty()) GTEST_SKIP() << "only run as a child of the shell tests";
  std::string text;
  for (const auto& argument : ov::test::own_arguments()) text += ov::windows::to_utf8(argument).value_or("?") + "\n";
  const std::filesystem::path path(*target);
  const auto partial = path.parent_path() / (path.filename().wstring() + L".partial");
  std::ofstream(partial, std::ios::binary) << text;
  std::filesystem::rename(partial, path);
}
