#pragma once
// The installer format this program file was packaged as. The file carries a
// fixed-size field behind a unique prefix; the packaging step overwrites the
// field in the finished executable (tools/release/set-package-kind.py), so one build
// can be shipped as several kinds without being compiled again. A build starts
// out with the kind of its OSTREVIN_PACKAGE_KIND setting.
#include <cstddef>
#include <string>
#include <string_view>

namespace ov::update {

// The packaging tool looks for exactly one copy of this prefix in the file.
inline constexpr std::string_view kPackageKindMarkerPrefix = "OSTREVIN-PACKAGE-KIND:";
// The field after it: the kind's text, padded with NUL bytes.
inline constexpr std::size_t kPackageKindFieldSize = 16;

// The field's text, up to its first NUL byte (not yet checked against the
// known kinds: normalise_package_kind does that).
std::string package_kind_marker();

}  // namespace ov::update
