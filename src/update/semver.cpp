/*
 * Reads version texts into their parts under strict syntax rules, writes them back and orders
 * them. Parsing cuts the text into core, pre-release and build metadata and checks each piece; a
 * breach throws SemVerError, so no half-read version is returned. Ordering works in layers: the
 * three numbers, then the pre-release, then, for the full order, the build metadata, with both
 * lists going through the same identifier comparison.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace ov::update {
namespace {

// An empty text does not count as a number, so parse_number needs no separate check for a missing
// part.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::uint64_t parse_number(std::string_view s, const char* part) {
  if (!all_digits(s)) throw SemVerError(std::string("invalid ") + part + " version number");
  if (s.size() > 1 && s[0] == '0') throw SemVerError(std::string("invalid leading zero in ") + part + " version number");
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: with
    // 1844674407370955161 read so far, a next digit 5 still fits and gives the largest 64-bit
    // value, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) throw SemVerError(std::string("value of ") + part + " version number exceeds 64 bits");
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> parse_identifiers(std::string_view s, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also catches a trailing dot: for "a." the next start equals the length, where substr still
    // answers an empty view instead of throwing.
    if (id.empty()) throw SemVerError(std::string("empty identifier segment in ") + what);
    if (!identifier_chars(id)) throw SemVerError(std::string("unexpected character in ") + what);
    // Build metadata may keep leading zeros, so "+007" passes where "-007" is refused; "-0" and
    // "-0a" are both accepted.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      throw SemVerError("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers by value, others as ASCII text, numeric below others,
// a shorter list below a longer one with the same beginning.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Compare by value without overflow: strip leading zeros, then length, then digits.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // With the leading zeros gone, more digits mean a larger number, so "2" sorts below "10"
      // although it is greater as text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      // Same value written differently (only possible in build metadata).
      if (int c = a[i].compare(b[i])) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build_metadata.empty()) out += "+" + join(build_metadata);
  return out;
}

SemVer parse_semver(std::string_view text) {
  if (text.empty()) throw SemVerError("empty string, expected a semver version");
  SemVer v;
  std::string_view rest = text;
  std::string_view build;
  // The plus sign is handled first because build metadata may hold hyphens: in "1.0.0+a-b" a
  // search for the hyphen first would find a pre-release that is not there.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    v.build_metadata = parse_identifiers(build, false);
  }
  std::string_view core = rest;
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    v.pre_release = parse_identifiers(rest.substr(dash + 1), true);
  }
  const auto dot1 = core.find('.');
  if (dot1 == std::string_view::npos) throw SemVerError("unexpected end of input while parsing minor version number");
  const auto dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) throw SemVerError("unexpected end of input while parsing patch version number");
  v.major = parse_number(core.substr(0, dot1), "major");
  v.minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  v.patch = parse_number(core.substr(dot2 + 1), "patch");
  return v;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  // A pre-release sorts below the same version without one.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  // Here both lists are empty, which compares equal, or neither is. The length rule alone would
  // put an empty list lowest, the opposite of what a release needs.
  return compare_identifiers(a.pre_release, b.pre_release);
}

int compare_versions(const SemVer& a, const SemVer& b) {
  if (int c = compare_precedence(a, b)) return c;
  if (a.build_metadata.empty() != b.build_metadata.empty()) return a.build_metadata.empty() ? -1 : 1;
  return compare_identifiers(a.build_metadata, b.build_metadata);
}

}  // namespace ov::update
