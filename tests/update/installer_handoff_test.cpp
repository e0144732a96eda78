// The hand-off's system part: the private temporary folder and the
// operating system's text for a failed start.
#include "update/installer.hpp"

#include <gtest/gtest.h>

#include <cctype>

using namespace ov::update;

TEST(InstallerHandOff, TemporaryDirectoryPatternAndLaunch) {
  const auto dir = make_update_temp_dir("Ostrevin", "0.2.0");
  const std::string name = dir.filename().string();
  EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
  // Stops the test on a wrong length, because the check of the last six characters below subtracts
  // 6 from it, which would wrap around for a shorter name.
  ASSERT_EQ(name.size(), std::string("Ostrevin-0.2.0-updater-").size() + 6);
  EXPECT_EQ(name.rfind("Ostrevin-0.2.0-updater-", 0), 0u);
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : name.substr(name.size() - 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);

  // Records the effects instead of causing them. Its exit_now returns, so launch_installer comes
  // back and the order of its calls can be checked.
  struct Recorder : InstallerPlatform {
    std::vector<std::string> calls;
    bool fail = false;
    void shell_open(const std::filesystem::path& file, const std::string& parameters) override {
      // Thrown before anything is recorded, so after a failed start the list is empty unless
      // launch_installer went on to exit.
      if (fail) throw OsError(2);
      calls.push_back("open " + file.string() + " " + parameters);
    }
    void spawn_detached(const std::vector<std::string>&) override { calls.push_back("spawn"); }
    void exit_now(int status) override { calls.push_back("exit " + std::to_string(status)); }
  } platform;
  launch_installer(InstallerKind::Nsis, "C:\\T\\a.exe", InstallRequest{}, platform);
  // The start has to come before the exit, since nothing runs after a real exit.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"open C:\\T\\a.exe /P /UPDATE /R /ARGS", "exit 0"}));

  platform.calls.clear();
  platform.fail = true;
  try {
    launch_installer(InstallerKind::Msi, "a.msi", InstallRequest{}, platform);
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(platform.calls.empty());  // no exit after a failed start
}
