#pragma once
// After a verified download on Linux: giving the package to the system the way
// this build's package kind calls for. Unlike the Windows hand-off the program
// stays until the outcome is known, so that it is always running again
// afterwards: the new version after a success, this one (with the reason)
// after a failure.
#include "update/download_file.hpp"
#include "update/platform.hpp"
#include "update/update_error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"

namespace ov::update {

// The system's tools, by absolute path (never looked up in PATH), and the
// name the package manager knows this program by.
struct LinuxSystem {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // The privileged step (package_helper.hpp), installed with the package.
  std::filesystem::path install_helper{std::string(ov::build::kUpdateHelperPath)};
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  std::filesystem::path rpm = "/usr/bin/rpm";
  std::string package_name{ov::build::kPackageName};
  // How long a restarted AppImage has to say that it is up; one still
  // running after that is taken as started (it may predate the report).
  std::chrono::milliseconds start_wait{60'000};
};

struct LinuxHandoff {
  std::string app_name;
  std::string version;                      // the announced version
  std::string arch;                         // this machine, in the updater's names ("x86_64", …)
  bool restart_after_install = true;
  std::vector<std::string> program_args;    // the program's own, after its path
  std::filesystem::path program_path;       // what to start again after a package install
  std::optional<std::filesystem::path> appimage_path;  // $APPIMAGE when running as an AppImage
  // What the privileged step verifies the package with once more (against
  // its own key, for the version signed into it).
  std::string signature;
  LinuxSystem system;
};

// True for the package kinds that have a Linux hand-off ("deb", "rpm", "appimage").
bool has_linux_handoff(std::string_view package_kind);

// What a package says about itself.
struct PackageControl {
  std::string package;
  std::string version;
  std::string architecture;
};

// The control fields of a Debian package (from control.tar.* inside the ar
// archive) or the header of an RPM package. Throw UpdateError.
PackageControl read_deb_control(std::span<const std::uint8_t> package);
PackageControl read_rpm_header(std::span<const std::uint8_t> package);

// The package system's name for an updater architecture ("x86_64" is "amd64"
// to Debian), or the name unchanged when there is none.
std::string package_architecture(std::string_view package_kind, std::string_view arch);

// Refuses (UpdateError) a package that is not this program, not the announced
// version or not for this machine. Runs before anything asks for a password.
void check_package_control(std::string_view package_kind, const PackageControl& control, const LinuxHandoff& handoff);

// The package tool's command line for `package`, by absolute path, the file a
// separate argument; apt never removes other packages for an update.
std::vector<std::string> package_tool_command(std::string_view package_kind, const std::filesystem::path& package,
                                              const LinuxHandoff& handoff);

// pkexec with the privileged install step: the package itself reaches it as
// its standard input, never by a path the user could change; the step is told
// only the version and the signature.
std::vector<std::string> package_install_command(std::string_view package_kind, const LinuxHandoff& handoff);

// Throws UpdateError saying why an install command failed, from its wait
// status (pkexec: 126 the prompt was dismissed, 127 not authorised; the
// install step: the package changed after it was verified, the version is not
// newer than the installed one, the request was malformed); returns when it
// succeeded.
void check_package_installed(int wait_status, const std::filesystem::path& tool);

// Hands a verified download over. On success the program ends (the new version started
// first when asked); on failure it throws UpdateError or OsError with the
// reason and the installed program is as it was.
void hand_off_linux_package(std::string_view package_kind, const DownloadFile& download, const LinuxHandoff& handoff,
                            InstallerPlatform& platform);

// The file an AppImage update replaces: `appimage` itself, or the file a
// symbolic link leads to (the link stays). Throws UpdateError when that is
// not a regular file.
std::filesystem::path appimage_replacement_target(const std::filesystem::path& appimage);

}  // namespace ov::update
