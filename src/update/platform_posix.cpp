// The installer hand-off's effects on a POSIX system: programs started with
// posix_spawn, the "started after update" report over an inherited pipe.
#include "update/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ov::update {

namespace {

constexpr const char* kStartedVariable = "OSTREVIN_UPDATE_STARTED_FD";

std::vector<char*> raw_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) throw OsError(EINVAL);
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  return raw;
}

// Spawns argv (no PATH look-up), in a session of its own when `detached`,
// so that it outlives this program's end.
pid_t spawn(const std::vector<std::string>& argv, bool detached, const posix_spawn_file_actions_t* actions = nullptr,
            char* const* env = environ) {
  auto raw = raw_argv(argv);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (detached) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, raw[0], actions, &attributes, raw.data(), env);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) throw OsError(result);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OsError(errno);
  }
  return status;
}

class LinuxInstallerPlatform final : public InstallerPlatform {
 public:
  void shell_open(const std::filesystem::path&, const std::string&) override {
    // Windows installers have no way to run here.
    throw OsError(ENOEXEC);
  }

  void spawn_detached(const std::vector<std::string>& argv) override { spawn(argv, true); }

  void exit_now(int status) override { std::_Exit(status); }
};

}  // namespace

int InstallerPlatform::run_and_wait(const std::vector<std::string>& argv) { return wait_for(spawn(argv, false)); }

StartOutcome InstallerPlatform::start_and_wait_until_up(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds wait) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw OsError(errno);
  // Only the child's copy of the writing end survives its exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], report[1]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, kStartedVariable, std::strlen(kStartedVariable)) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kStartedVariable) + "=" + std::to_string(report[1]));
  std::vector<char*> env;
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  try {
    pid = spawn(argv, true, &actions, env.data());
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[0]);
    ::close(report[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);

  StartOutcome outcome;
  pollfd fd{report[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int ready = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  char byte = 0;
  if (ready > 0 && ::read(report[0], &byte, 1) == 1) {
    outcome.up = true;
  } else {
    // Quiet, or the report closed unsaid: a program that ends by the deadline
    // did not start; one still running then is taken as up.
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        outcome.wait_status = status;
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome.up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::close(report[0]);
  return outcome;
}

int take_update_started_report() {
  const char* value = std::getenv(kStartedVariable);
  if (!value) return -1;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  unsetenv(kStartedVariable);
  struct stat info {};
  // Only a pipe is a report; any other descriptor of that number is left alone.
  if (*end != '\0' || fd < 3 || fd > 65535 || ::fstat(static_cast<int>(fd), &info) != 0 || !S_ISFIFO(info.st_mode))
    return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

void report_started_after_update(int report) {
  if (report < 0) return;
  const char up = '1';
  [[maybe_unused]] const auto written = ::write(report, &up, 1);
  ::close(report);
}


std::shared_ptr<InstallerPlatform> system_installer_platform() {
  static auto platform = std::make_shared<LinuxInstallerPlatform>();
  return platform;
}

}  // namespace ov::update
