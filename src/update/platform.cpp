/*
 * Supplies the identity the updater goes by and the text of operating system errors. System and
 * machine names are fixed by the compiler's target macros, while the package kind is read from the
 * executable's marker at run time and passes through the known list before it enters the identity.
 */
#include "update/platform.hpp"

#include "build_settings.hpp"
#include "update/package_marker.hpp"

#include <system_error>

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

}  // namespace

// The system's own text for its error numbers (strerror on POSIX systems,
// the system message table on Windows).
OsError::OsError(int code_)
    : std::runtime_error(std::system_category().message(code_) + " (os error " + std::to_string(code_) + ")"),
      code(code_) {}
OsError::OsError(int code_, const std::string& message) : std::runtime_error(message), code(code_) {}

std::string normalise_package_kind(std::string_view marker) {
  // The match is exact and case-sensitive: "deb" is kept, while "DEB" or an empty field gives
  // "unknown".
  for (std::string_view kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
    if (marker == kind) return std::string(kind);
  }
  return "unknown";
}

PlatformIdentity PlatformIdentity::this_build() {
  return PlatformIdentity{kOs, kArch, normalise_package_kind(package_kind_marker())};
}

}  // namespace ov::update
