// The update download's file on Windows: held by this process alone, named
// only on purpose, and gone with its handle, also when the program is killed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/windows_child.hpp"
#include "update/download_file.hpp"
#include "update/platform.hpp"

namespace fs = std::filesystem;
using namespace ov::update;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(WindowsDownloadFile, HeldAloneNamedOnPurposeAndGoneWithItsHandle) {
  ov::test::TempFolder folder("download");
  const std::string first = "MZ" + std::string(300'000, 'a'), second(70'000, 'b');
  {
    DownloadFile file = DownloadFile::create(folder.path());
    file.append(bytes_of(first));
    file.append(bytes_of(second));
    EXPECT_EQ(file.size(), first.size() + second.size());

    std::uint8_t magic[8] = {};
    EXPECT_EQ(file.read_front(magic), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(magic), 2), "MZ");
    const MappedFile mapped(file);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.bytes().size()), first + second);

    // Nobody else may open it while the update holds it: not to read, not to
    // swap its bytes before the check.
    const auto held = names_in(folder.path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].rfind(".ostrevin-download-", 0), 0u) << held[0];
    HANDLE other = CreateFileW((folder.path() / held[0]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                               FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

    file.link_as(folder.path() / "setup.exe");
    EXPECT_EQ(ov::test::read_file(folder.path() / "setup.exe"), first + second);
    try {
      file.link_as(folder.path() / "setup.exe");
      ADD_FAILURE() << "named over an existing file";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code, ERROR_FILE_EXISTS);
    }
  }
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"setup.exe"});

  // A download that is never named leaves nothing, even when the program is
  // ended in the middle of it.
  ov::test::ScopedVariable into(L"OSTREVIN_TEST_DOWNLOAD_FOLDER", folder.path().wstring());
  fs::remove(folder.path() / "setup.exe");
  EXPECT_EQ(ov::test::run_child(L"DownloadChild.*"), 7);
  // The system closes a killed process's handles as it ends it; give it a
  // moment on a slow machine before looking.
  for (int i = 0; i < 100 && !names_in(folder.path()).empty(); ++i) Sleep(50);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

TEST(DownloadChild, IsKilledWhileHoldingADownload) {
  const auto folder = ov::test::variable(L"OSTREVIN_TEST_DOWNLOAD_FOLDER");
  if (!folder) GTEST_SKIP() << "only run as a child of the test above";
  DownloadFile file = DownloadFile::create(fs::path(*folder));
  file.append(bytes_of(std::string(4096, 'x')));
  if (names_in(fs::path(*folder)).size() != 1) TerminateProcess(GetCurrentProcess(), 8);
  TerminateProcess(GetCurrentProcess(), 7);
}
