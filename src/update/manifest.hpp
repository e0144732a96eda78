#pragma once
// What an update endpoint publishes, how it is read, and how the endpoint's
// address and this platform's download are chosen.
#include "update/platform.hpp"
#include "update/semver.hpp"
#include "update/update_error.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov::update {

// An RFC 3339 date-time as it was given (offset kept).
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
};

// Throws UpdateError with the date parser's message.
DateTime parse_rfc3339(std::string_view text);
// Throws UpdateError("Failed to format date") when the date has no RFC 3339 form.
std::string format_rfc3339(const DateTime& date);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Present: the "static" shape; absent: the "flat" shape with `flat`.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  PlatformEntry flat;
};

// How deep a manifest may nest arrays and objects (the document itself is
// level 1). Copying a document and writing it back out both recurse, so a
// deeper one is refused before it is kept anywhere.
inline constexpr std::size_t kMaxManifestDepth = 64;

// True when `document` nests arrays and objects deeper than `limit` levels.
// Walks without recursion, so any depth is safe to ask about.
bool nested_deeper_than(const nlohmann::json& document, std::size_t limit);

// Reads an endpoint's JSON document; throws UpdateError with the reader's
// message (also for a document nested deeper than kMaxManifestDepth).
ReleaseManifest read_release_manifest(const nlohmann::json& document);

// The download for this platform; throws UpdateError.
PlatformEntry select_platform_entry(const ReleaseManifest& manifest,
                                  const std::optional<std::string>& custom_target,
                                  const PlatformIdentity& platform);

// Percent-encodes control bytes, "+", DEL and non-ASCII bytes.
std::string encode_version_for_url(std::string_view version);

// Fills the endpoint's {{current_version}}, {{target}}, {{arch}} and
// {{bundle_type}} (plain or percent-encoded); throws UpdateError with the URL
// parser's message.
std::string expand_endpoint_url(std::string_view endpoint, const SemVer& current_version,
                              std::string_view target, std::string_view arch,
                              std::string_view package_kind);

// Parses an absolute URL and writes it back in normal form; throws
// UpdateError with the parser's message.
std::string normalise_url(std::string_view url);

}  // namespace ov::update
