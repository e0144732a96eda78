#pragma once
#include <cstdint>
#include <span>
#include <string_view>

// The generated files compile data in with .incbin inside a read-only
// section, then hand the assembler back to the compiler's section: with
// ".previous" where the object format has a section stack (ELF), else by
// naming the compiler's text section (PE/COFF, whose generated files start
// there).
#if defined(_WIN32)
#define OV_INCBIN_SECTION ".section .rdata,\"dr\"\n"
#define OV_INCBIN_RETURN ".text\n"
#else
#define OV_INCBIN_SECTION ".section .rodata\n"
#define OV_INCBIN_RETURN ".previous\n"
#endif

namespace ov {
// One file of the launcher page's build output, compressed with Brotli.
// Byte-identical files share one stored copy.
struct BuiltInFile {
  std::string_view key;  // path from the build root, beginning with "/"
  std::span<const std::uint8_t> compressed;
};

// The table generated at build time from ui/dist (see cmake/builtin-files/embed_files.cpp).
std::span<const BuiltInFile> builtin_files();

// The 512x512 PNG used as the icon of the program's windows; empty when the
// build had no icon.
std::span<const std::uint8_t> launcher_icon_png();
}  // namespace ov
