#include "update/linux_handoff.hpp"

#include "../support/update_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ov::update;
using namespace ov::testing;

namespace {

void make_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Runs argv with `bin` first in PATH and waits for it.
int run_with_path(const std::vector<std::string>& argv, const std::filesystem::path& bin) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(LinuxHandoff, PackageCommandPassesPathsAsArgumentsNotAsShellText) {
  TempDir dir;
  const auto record = dir.path().string();
  make_script(dir / "pkexec", "printf '%s\\n' \"$@\" > " + record + "/pkexec.args; exit ${FAKE_PKEXEC_STATUS:-0}");
  make_script(dir / "program", "printf '%s\\n' \"$@\" > " + record + "/program.args");

  LinuxHandoff handoff;
  handoff.program_path = dir / "program";
  handoff.program_args = {"--x", "a b", "$(touch " + record + "/pwned)"};
  const auto package = dir / "we ird $(touch pwned) `id`.deb";

  for (const char* kind : {"deb", "rpm"}) {
    SCOPED_TRACE(kind);
    const auto argv = package_install_command(kind, package, handoff);
    ASSERT_EQ(run_with_path(argv, dir.path()), 0);
    const auto pkexec_args = lines_of(dir / "pkexec.args");
    ASSERT_FALSE(pkexec_args.empty());
    EXPECT_EQ(pkexec_args.back(), package.string());
    EXPECT_EQ(pkexec_args.front(), std::string(kind) == "deb" ? "apt-get" : "rpm");
    EXPECT_EQ(lines_of(dir / "program.args"), handoff.program_args);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    std::filesystem::remove(dir / "program.args");
  }

  // A failed or refused installation does not start the program again.
  setenv("FAKE_PKEXEC_STATUS", "126", 1);
  EXPECT_NE(run_with_path(package_install_command("deb", package, handoff), dir.path()), 0);
  unsetenv("FAKE_PKEXEC_STATUS");
  EXPECT_FALSE(std::filesystem::exists(dir / "program.args"));

  // Without the restart flag nothing is started after the installation.
  handoff.restart_after_install = false;
  ASSERT_EQ(run_with_path(package_install_command("deb", package, handoff), dir.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "program.args"));
}

TEST(LinuxHandoff, AtomicReplacementKeepsTheOldFileOnFailure) {
  TempDir dir;
  const auto target = dir / "Ostrevin.AppImage";
  write_file(target, "old");
  const std::string fresh = "\x7f" "ELF fresh";
  replace_file_atomically(target, {reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()});
  EXPECT_EQ(read_file(target), fresh);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A directory in the way of the rename: the write fails, nothing is left behind.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directory(blocked);
  write_file(blocked / "inside", "x");
  EXPECT_THROW(replace_file_atomically(blocked, {reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()}),
               OsError);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}
