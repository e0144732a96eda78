#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace ov {
// One file of the launcher page's build output, compressed with Brotli.
// Byte-identical files share one stored copy.
struct BuiltInFile {
  std::string_view key;  // path from the build root, beginning with "/"
  std::span<const std::uint8_t> compressed;
};

// The table generated at build time from ui/dist (see tools/embed_files.cpp).
std::span<const BuiltInFile> builtin_files();

// The 512x512 PNG used as the icon of the program's windows; empty when the
// build had no icon.
std::span<const std::uint8_t> launcher_icon_png();
}  // namespace ov
