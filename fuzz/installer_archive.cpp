// Unpacks arbitrary bytes as an update archive into a private directory and
// checks that nothing lands outside it.
#include "update/installer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

const std::filesystem::path& root() {
  // Never destroyed, so the exit handler below can still use it.
  static const auto* path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-fuzz-archive-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root(), ignored);
    });
    return made;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto base = root();
  const auto directory = base / "extract";
  std::filesystem::create_directory(directory);
  try {
    const auto installer = ov::update::extract_installer_archive({data, size}, directory);
    if (installer.path.parent_path() != directory) std::abort();
  } catch (const ov::update::UpdateError&) {
  } catch (const ov::update::OsError&) {
  }
  // Everything written must be inside the extraction directory.
  for (const auto& entry : std::filesystem::directory_iterator(base)) {
    if (entry.path() != directory) std::abort();
  }
  std::filesystem::remove_all(directory);
  return 0;
}
