// A Windows build hands over Windows installers only (the package kinds
// "nsis" and "msi"); a Linux package never reaches this far there.
#include "update/linux_handoff.hpp"

#include "update/update_error.hpp"

namespace ov::update {

bool has_linux_handoff(std::string_view) { return false; }

void hand_off_linux_package(std::string_view package_kind, const DownloadFile&, const LinuxHandoff&,
                            InstallerPlatform&) {
  throw UpdateError("a `" + std::string(package_kind) + "` package cannot be installed on Windows");
}

}  // namespace ov::update
