#pragma once
// Semantic Versioning 2.0.0: reading, writing and ordering versions.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;     // dot-separated identifiers
  std::vector<std::string> build_metadata;  // dot-separated identifiers

  std::string to_string() const;
  // All five parts equal, build metadata included.
  bool operator==(const SemVer&) const = default;
};

struct SemVerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strict Semantic Versioning 2.0.0 syntax; throws SemVerError.
SemVer parse_semver(std::string_view text);

// Drops every leading lower-case "v".
std::string_view strip_leading_v(std::string_view text);

// Precedence only (build metadata ignored): <0, 0, >0.
int compare_precedence(const SemVer& a, const SemVer& b);

// Precedence, then build metadata (absent lowest) to break ties.
int compare_versions(const SemVer& a, const SemVer& b);

}  // namespace ov::update
