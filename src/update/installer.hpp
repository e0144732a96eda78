#pragma once
// Handing a verified download to its installer: recognising the format,
// unpacking archives, the installers' command lines and the program's end.
#include "update/update_error.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::update {

enum class InstallerFormat { Zip, Nsis, Msi };
enum class InstallerKind { Nsis, Msi };

// The format of a download from its first bytes, or none.
std::optional<InstallerFormat> detect_installer_format(std::span<const std::uint8_t> bytes);

// Creates "<name>-<version>-updater-XXXXXX" (6 random letters and digits,
// private to this user: on Windows with an access list of its own for this
// user and the system only) in the system's temporary directory. Throws
// OsError.
std::filesystem::path make_update_temp_dir(std::string_view app_name, std::string_view version);

struct ExtractedInstaller {
  std::filesystem::path path;
  InstallerKind kind;
};

// Unpacks a ZIP archive into `directory` (which must be new and empty) and
// answers the first ".exe" or ".msi" file in the directory's listing order.
// Entries that would land outside `directory` (absolute paths, "..", links)
// make the whole archive fail before anything is written. Throws UpdateError.
ExtractedInstaller extract_installer_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& directory);

// Quoting of one argument for an NSIS installer's command line.
std::string escape_nsis_argument(std::string_view argument);
// Quoting of one program argument inside the Windows Installer's LAUNCHAPPARGS property.
std::string escape_msi_property_argument(std::string_view argument);

struct InstallRequest {
  WindowsInstallMode mode = WindowsInstallMode::Passive;
  std::vector<std::string> installer_args;
  bool restart_after_install = true;
  std::vector<std::string> program_args;  // the program's own, after its path
};

struct InstallerCommand {
  std::string file;
  std::vector<std::string> arguments;
  // The arguments joined by single spaces.
  std::string parameters() const;
};

// Throws UpdateError, naming the argument and why, when a program argument
// cannot reach the program through an NSIS installer's command line
// unchanged and harmless.
void check_nsis_argument(std::string_view argument);
// Throws UpdateError naming the first program argument that cannot.
void check_nsis_program_arguments(const std::vector<std::string>& arguments);

// Throws UpdateError when a program argument to pass on cannot be passed.
InstallerCommand nsis_command(const std::filesystem::path& installer, const InstallRequest& request);
// `system_root`: the SYSTEMROOT environment variable, if set.
InstallerCommand msi_command(const std::filesystem::path& package, const InstallRequest& request,
                             const std::optional<std::string>& system_root);

// Starts the installer through the shell and ends the program with status 0.
// Throws OsError when the shell cannot start it.
void launch_installer(InstallerKind kind, const std::filesystem::path& path, const InstallRequest& request,
                     InstallerPlatform& platform);

// Writes `bytes` to a new file `path` (private to this user). Throws OsError.
void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode = 0600);

}  // namespace ov::update
