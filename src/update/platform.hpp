#pragma once
// What the updater needs to know about the system it runs on, and the few
// effects of handing an installer over, behind an interface so that tests
// (and another operating system) can stand in for them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov::update {

// The names this build goes by in update URLs and platform keys.
struct PlatformIdentity {
  std::string os;            // "linux", "windows", …
  std::string arch;          // "x86", "x86_64", "arm", "aarch64"
  std::string package_kind;  // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"

  static PlatformIdentity this_build();
};

// Normalises a packaging marker: one of the known kinds, else "unknown".
std::string normalise_package_kind(std::string_view marker);

// A failure reported by the operating system: its message for `code`
// followed by " (os error <code>)".
struct OsError : std::runtime_error {
  explicit OsError(int code);
  OsError(int code, const std::string& message);
  int code;
};

struct StartOutcome {
  bool up = false;
  std::optional<int> wait_status;  // when it ended first
};

class InstallerPlatform {
 public:
  virtual ~InstallerPlatform() = default;

  // Starts `file` through the desktop shell's "open" verb with the parameter
  // text, no working directory, shown normally. Throws OsError.
  virtual void shell_open(const std::filesystem::path& file, const std::string& parameters) = 0;

  // Starts a program detached from this one; argv[0] is a path, never looked
  // up in PATH. Throws OsError when it cannot be started.
  virtual void spawn_detached(const std::vector<std::string>& argv) = 0;

  // Runs argv[0] (a path, not looked up in PATH), with `input` as its
  // standard input when given, and answers its wait status. Throws OsError
  // when it cannot be started.
  virtual int run_and_wait(const std::vector<std::string>& argv, int input = -1);

  // Starts a program detached from this one and waits until it reports that
  // it is up (report_started_after_update), ends, or `wait` passes (then a
  // program still running counts as up). Throws OsError when it cannot start.
  virtual StartOutcome start_and_wait_until_up(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

  // Ends the program at once with `status`, without any clean-up. A test's
  // stand-in returns instead.
  virtual void exit_now(int status) = 0;
};

// This system's implementation.
std::shared_ptr<InstallerPlatform> system_installer_platform();

// A program started by an update hand-off finds in its environment where to
// report that it is up. Take that at start-up, before any thread starts (it
// also removes the variable, so nothing started later sees it) ...
int take_update_started_report();
// ... and report once the windows are there. Does nothing for -1.
void report_started_after_update(int report);

}  // namespace ov::update
