// Restarting replaces the process with a fresh start of the program file,
// also when an update has replaced that file on disk meanwhile.
#include "system/process.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Copies the running test program into a temporary folder and starts that copy with a filter that
// selects the disabled child test. OV_RESTART_STAGE tells the child which half to do, and
// OV_RESTART_MARKER names the file through which the second run reports back. The parent waits for
// the process it spawned before it compares the marker's text.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Stage 1 replaces its own program file (as an update does) and restarts;
// stage 2 writes down that it ran, with its arguments.
TEST(Restart, DISABLED_Child) {
  const char* stage = std::getenv("OV_RESTART_STAGE");
  const char* marker = std::getenv("OV_RESTART_MARKER");
  ASSERT_TRUE(stage && marker);
  if (std::string(stage) == "1") {
    const std::string self = ov::host::program_file();
    // The plain copy_file fails when its target exists, so the old file goes first. Removing it
    // only unlinks the name; the running process keeps the old file's contents.
    fs::remove(self);
    fs::copy_file(std::getenv("OV_RESTART_ORIGINAL"), self);
    // Set before the restart, because a new start that still saw stage 1 would replace its file
    // and restart again without end.
    setenv("OV_RESTART_STAGE", "2", 1);
    try {
      ov::host::restart_in_place();
    } catch (const ov::host::RestartError& e) {
      FAIL() << e.what();
    }
  }
  std::ofstream out(marker);
  out << "restarted as " << ov::host::program_file() << " with";
  for (const auto& argument : ov::host::program_arguments()) out << " [" << argument << "]";
}

TEST(Restart, StartsTheReplacedProgramFileWithTheSameArguments) {
  const fs::path dir = fs::temp_directory_path() / ("ov-restart-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "program";
  const fs::path marker = dir / "marker";
  const std::string original = ov::host::program_file();
  ASSERT_FALSE(original.empty());
  fs::copy_file(original, copy);

  setenv("OV_RESTART_STAGE", "1", 1);
  setenv("OV_RESTART_MARKER", marker.c_str(), 1);
  setenv("OV_RESTART_ORIGINAL", original.c_str(), 1);
  std::string program = copy.string();
  std::string filter = "--gtest_filter=Restart.DISABLED_Child";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string spaced = "two words";
  std::string empty;
  char* argv[] = {program.data(), filter.data(), disabled.data(), spaced.data(), empty.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsetenv("OV_RESTART_STAGE");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The two test flags are expected as well, so the arguments must be the full list the process
  // was started with, less the program path. The final [] shows that an empty argument is not
  // dropped.
  EXPECT_EQ(text, "restarted as " + copy.string() + " with [" + filter + "] [" + disabled + "] [two words] []");
  fs::remove_all(dir);
}

}  // namespace
