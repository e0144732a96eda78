#include "update/package_marker.hpp"

#include "build_settings.hpp"

namespace ov::update {

namespace {

struct Marker {
  char bytes[kPackageKindMarkerPrefix.size() + kPackageKindFieldSize];
};

constexpr Marker make_marker() {
  static_assert(ov::build::kPackageKind.size() <= kPackageKindFieldSize, "OSTREVIN_PACKAGE_KIND is too long");
  Marker marker{};
  std::size_t at = 0;
  for (char c : kPackageKindMarkerPrefix) marker.bytes[at++] = c;
  for (char c : ov::build::kPackageKind) marker.bytes[at++] = c;
  return marker;
}

// volatile: the field is read from the file as it is on disk, after the
// packaging step may have changed it, never from a value the compiler folded
// in. Constant-initialised, so it lies in the file's read-only data as one
// contiguous run of bytes.
[[gnu::used]] const volatile Marker kMarker = make_marker();

}  // namespace

std::string package_kind_marker() {
  std::string kind;
  for (std::size_t i = kPackageKindMarkerPrefix.size(); i < sizeof kMarker.bytes; ++i) {
    const char c = kMarker.bytes[i];
    if (c == '\0') break;
    kind.push_back(c);
  }
  return kind;
}

}  // namespace ov::update
