#include "update/platform.hpp"

#include "build_settings.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ov::update {

namespace {

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__arm__) || defined(_M_ARM)
    "arm";
#else
#error "unsupported architecture"
#endif

constexpr const char* kOs =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

std::string os_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

class LinuxInstallerPlatform final : public InstallerPlatform {
 public:
  void shell_open(const std::filesystem::path&, const std::string&) override {
    // Windows installers have no way to run here.
    throw OsError(ENOEXEC);
  }

  void spawn_detached(const std::vector<std::string>& argv) override {
    if (argv.empty()) throw OsError(EINVAL);
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own, so that the child outlives this program's end.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, raw[0], nullptr, &attributes, raw.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw OsError(result);
  }

  void exit_now(int status) override { std::_Exit(status); }
};

}  // namespace

OsError::OsError(int code_) : std::runtime_error(os_message(code_)), code(code_) {}
OsError::OsError(int code_, const std::string& message) : std::runtime_error(message), code(code_) {}

std::string normalise_package_kind(std::string_view marker) {
  for (std::string_view kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
    if (marker == kind) return std::string(kind);
  }
  return "unknown";
}

PlatformIdentity PlatformIdentity::this_build() {
  return PlatformIdentity{kOs, kArch, normalise_package_kind(ov::build::kPackageKind)};
}

std::shared_ptr<InstallerPlatform> system_installer_platform() {
  static auto platform = std::make_shared<LinuxInstallerPlatform>();
  return platform;
}

}  // namespace ov::update
