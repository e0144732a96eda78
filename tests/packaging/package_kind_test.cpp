// The packaging step writes the installer format into a finished program file
// (tools/release/set-package-kind.py); the program must then report that kind, read
// from its file, not the one it was compiled with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "build_settings.hpp"
#include "command.hpp"
#include "update/platform.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(OSTREVIN_SOURCE_DIR) + "/tools/release/set-package-kind.py";

// Run by the copy the test below has marked: writes what the program reports.
TEST(PackageKindMarker, ReportsItsKindWhenAsked) {
  const char* out = std::getenv("OSTREVIN_TEST_REPORT_PACKAGE_KIND");
  if (!out) GTEST_SKIP() << "only run inside the packaging tool's test";
  std::ofstream(out) << ov::update::PlatformIdentity::this_build().package_kind;
}

class PackageKindTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-package-kind-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // This test program carries the marker like every program of the build.
    copy_ = dir_ / "program";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CommandResult tool(const std::string& args) { return run("python3 " + shell_quote(kTool) + " " + args); }
  std::string reported_by_copy() {
    const fs::path report = dir_ / "report";
    const CommandResult r = run("OSTREVIN_TEST_REPORT_PACKAGE_KIND=" + shell_quote(report.string()) + " " +
                                shell_quote(copy_.string()) + " --gtest_filter=PackageKindMarker.ReportsItsKindWhenAsked");
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(report);
  }

  fs::path dir_;
  fs::path copy_;
};

TEST_F(PackageKindTool, MarkedFileReportsTheNewKind) {
  const CommandResult shown = tool("--show " + shell_quote(copy_.string()));
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_EQ(shown.output, std::string(ov::build::kPackageKind) + "\n");

  for (const char* kind : {"nsis", "appimage", "msi"}) {
    SCOPED_TRACE(kind);
    const CommandResult marked = tool(shell_quote(copy_.string()) + " " + kind);
    ASSERT_EQ(marked.status, 0) << marked.output;
    EXPECT_EQ(reported_by_copy(), kind);
    EXPECT_EQ(fs::status(copy_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

TEST_F(PackageKindTool, RefusesWhatItCannotMarkAndChangesNothing) {
  std::ofstream(dir_ / "plain.txt") << "no marker in here";
  // Two copies of a program: no way to tell which marker counts.
  run("cat " + shell_quote(copy_.string()) + " " + shell_quote(copy_.string()) + " > " +
      shell_quote((dir_ / "twice").string()));
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {shell_quote(copy_.string()) + " exe", "unknown package kind 'exe'"},
      {shell_quote(copy_.string()) + " NSIS", "unknown package kind 'NSIS'"},
      {shell_quote((dir_ / "plain.txt").string()) + " nsis", "carries no package-kind marker"},
      {shell_quote((dir_ / "twice").string()) + " nsis", "more than once"},
  };
  const std::string before = read_file(copy_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = tool(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  EXPECT_EQ(read_file(copy_), before);
  EXPECT_EQ(read_file(dir_ / "plain.txt"), "no marker in here");
}

}  // namespace
