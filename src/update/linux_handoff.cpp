#include "update/linux_handoff.hpp"

#include "update/installer.hpp"
#include "update/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ov::update {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// "$1" is the package, the rest the program to start again (if any).
constexpr const char* kInstallThenRestart = R"(package="$1"; shift; pkexec %s "$package" || exit 1; [ $# -eq 0 ] || exec "$@")";

}  // namespace

bool has_linux_handoff(std::string_view kind) { return kind == "deb" || kind == "rpm" || kind == "appimage"; }

std::vector<std::string> package_install_command(std::string_view kind, const std::filesystem::path& package,
                                                 const LinuxHandoff& handoff) {
  const char* tool = kind == "deb" ? "apt-get install -y" : "rpm -U --replacepkgs";
  char script[256];
  std::snprintf(script, sizeof script, kInstallThenRestart, tool);
  std::vector<std::string> argv{"sh", "-c", script, "sh", package.string()};
  if (handoff.restart_after_install) {
    argv.push_back(handoff.program_path.string());
    argv.insert(argv.end(), handoff.program_args.begin(), handoff.program_args.end());
  }
  return argv;
}

void replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw OsError(errno);
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw OsError(code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    throw OsError(code);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    throw OsError(code);
  }
}

void hand_off_linux_package(std::string_view kind, std::span<const std::uint8_t> bytes, const LinuxHandoff& handoff,
                            InstallerPlatform& platform) {
  if (kind == "appimage") {
    if (!handoff.appimage_path || handoff.appimage_path->empty())
      throw UpdateError("this program was not started as an AppImage (APPIMAGE is not set), so it cannot replace itself");
    if (!starts_with(bytes, "\x7f" "ELF")) throw UpdateError("invalid updater binary format");
    replace_file_atomically(*handoff.appimage_path, bytes);
    if (handoff.restart_after_install) {
      std::vector<std::string> argv{handoff.appimage_path->string()};
      argv.insert(argv.end(), handoff.program_args.begin(), handoff.program_args.end());
      platform.spawn_detached(argv);
    }
    platform.exit_now(0);
    return;
  }

  const bool deb = kind == "deb";
  if (deb ? !starts_with(bytes, "!<arch>\n") : !starts_with(bytes, "\xED\xAB\xEE\xDB"))
    throw UpdateError("invalid updater binary format");
  const auto directory = make_update_temp_dir(handoff.app_name, handoff.version);
  const auto package = directory / (handoff.app_name + "-" + handoff.version + "-installer" + (deb ? ".deb" : ".rpm"));
  // The directory stays private to this user; the package tool runs as root.
  write_new_file(package, bytes, 0600);
  try {
    platform.spawn_detached(package_install_command(kind, package, handoff));
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(package, ignored);
    throw;
  }
  platform.exit_now(0);
}

}  // namespace ov::update
