#pragma once
// After a verified download on Linux: giving the package to the system the way
// this build's package kind calls for, then ending like the Windows hand-off.
#include "update/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::update {

struct LinuxHandoff {
  std::string app_name;
  std::string version;                      // the announced version
  bool restart_after_install = true;
  std::vector<std::string> program_args;    // the program's own, after its path
  std::filesystem::path program_path;       // what to start again after a package install
  std::optional<std::filesystem::path> appimage_path;  // $APPIMAGE when running as an AppImage
};

// True for the package kinds that have a Linux hand-off ("deb", "rpm", "appimage").
bool has_linux_handoff(std::string_view package_kind);

// The detached command that installs a package file and, when asked, starts
// the program again: pkexec with the distribution's package tool, the file and
// program passed as separate arguments (never through a shell's parsing).
std::vector<std::string> package_install_command(std::string_view package_kind, const std::filesystem::path& package,
                                                 const LinuxHandoff& handoff);

// Hands `bytes` over and ends the program with status 0. Throws UpdateError or
// OsError; nothing is left half-replaced on failure.
void hand_off_linux_package(std::string_view package_kind, std::span<const std::uint8_t> bytes,
                            const LinuxHandoff& handoff, InstallerPlatform& platform);

// Puts `bytes` in place of the file at `target` in one step (a rename within
// its directory), executable. Throws OsError.
void replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace ov::update
