/*
 * Turns the JSON an update endpoint answers with into a checked ReleaseManifest, picks one
 * download out of it, and builds the address that is asked in the first place. Reading goes from
 * the outside in: the document's shape and depth first, then the version, notes and date, then
 * either a map of platform entries or a single flat entry. Addresses pass through libcurl's URL
 * parser, both those in the manifest and the endpoint's own. Nothing is kept between calls, and
 * problems with the data come out as UpdateError.
 */
#include "update/manifest.hpp"

#include "unique_handle.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace ov::update {
namespace {

using nlohmann::json;

// Both integer kinds of the JSON library share one word, because signedness would mean nothing to
// the reader of an error message. The default covers the library's remaining kinds, such as
// binary.
const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A member, with null counting as absent.
const json* member(const json& object, const char* name) {
  // The pointer handed back leads into the caller's document, so it is good only as long as that
  // document lives unchanged.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null member gives nullopt and leaves the decision to the caller; a member of
// another type throws, so a number in `version` is reported as a wrong type and not as a missing
// field.
std::optional<std::string> text_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_string())
    throw UpdateError(std::string("invalid type: ") + type_name(*value) + ", expected a string for field `" + name + "`");
  return value->get<std::string>();
}

// Both fields are required. The address is normalised here, so a malformed one fails while the
// manifest is read; the signature is kept exactly as given.
PlatformEntry read_platform_entry(const std::string& key, const json& value) {
  if (!value.is_object())
    throw UpdateError(std::string("invalid type: ") + type_name(value) + ", expected a platform entry for `" + key + "`");
  auto url = text_member(value, "url");
  if (!url) throw UpdateError("missing field `url` in platform `" + key + "`");
  auto signature = text_member(value, "signature");
  if (!signature) throw UpdateError("missing field `signature` in platform `" + key + "`");
  return PlatformEntry{normalise_url(*url), *signature};
}

// Reads exactly `count` ASCII digits and moves `pos` past them only when all of them are good.
// Positions in messages count from 1. The callers ask for at most four digits, so the int cannot
// overflow.
int digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) throw UpdateError("premature end of input");
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') throw UpdateError("invalid character at position " + std::to_string(pos + i + 1) + ", expected a digit");
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Accepts any one character of `choices`, which must not be empty: the message names the first as
// the expected one, so "Tt" is reported as 'T'.
void expect(std::string_view text, std::size_t& pos, std::string_view choices) {
  if (pos >= text.size()) throw UpdateError("premature end of input");
  if (choices.find(text[pos]) == std::string_view::npos)
    throw UpdateError("invalid character at position " + std::to_string(pos + 1) + ", expected '" + std::string(1, choices[0]) + "'");
  ++pos;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be within 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, as an empty one would match at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string normalise_url(std::string_view url) {
  const UniqueHandle<CURLU*, curl_url_cleanup> parsed(curl_url());
  if (!parsed) throw UpdateError("out of memory");
  // libcurl wants a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0))
    throw UpdateError(std::string("invalid URL `") + text + "`: " + curl_url_strerror(rc));
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_URL, &out, 0))
    throw UpdateError(std::string("invalid URL `") + text + "`: " + curl_url_strerror(rc));
  // The text belongs to libcurl, so it is copied before curl_free gives it back.
  std::string result(out);
  curl_free(out);
  return result;
}

// Works in two passes: the shape is read from left to right, then the ranges of the date and time
// are checked. "2023-02-30T10:00:00Z" therefore passes the first pass and fails on the day,
// because February 2023 has 28. Only the offset's ranges are checked where it is read.
DateTime parse_rfc3339(std::string_view text) {
  DateTime d;
  std::size_t pos = 0;
  d.year = digits(text, pos, 4);
  expect(text, pos, "-");
  d.month = digits(text, pos, 2);
  expect(text, pos, "-");
  d.day = digits(text, pos, 2);
  expect(text, pos, "Tt");
  d.hour = digits(text, pos, 2);
  expect(text, pos, ":");
  d.minute = digits(text, pos, 2);
  expect(text, pos, ":");
  d.second = digits(text, pos, 2);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    std::uint32_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut off and not rounded.
      // Nine digits stay below 1,000,000,000, which fits 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) throw UpdateError("invalid character at position " + std::to_string(pos + 1) + ", expected a digit");
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with a count of 2, and seven more
    // factors of ten make 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    d.nanosecond = nanos;
  }
  if (pos >= text.size()) throw UpdateError("premature end of input");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else {
    const char sign = text[pos];
    expect(text, pos, "+-");
    const int hours = digits(text, pos, 2);
    expect(text, pos, ":");
    const int minutes = digits(text, pos, 2);
    if (hours > 23) throw UpdateError("the 'offset hour' component could not be parsed");
    if (minutes > 59) throw UpdateError("the 'offset minute' component could not be parsed");
    // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
    d.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  if (pos != text.size()) throw UpdateError("unexpected trailing characters");
  if (d.month < 1 || d.month > 12) throw UpdateError("the 'month' component could not be parsed");
  // The month has to be checked before this line, because days_in_month looks it up in a table.
  if (d.day < 1 || d.day > days_in_month(d.year, d.month)) throw UpdateError("the 'day' component could not be parsed");
  if (d.hour > 23) throw UpdateError("the 'hour' component could not be parsed");
  if (d.minute > 59) throw UpdateError("the 'minute' component could not be parsed");
  // 60 is let through for a leap second, whatever the minute.
  if (d.second > 60) throw UpdateError("the 'second' component could not be parsed");
  return d;
}

// Only the year and the offset are checked here; the other fields are written as they stand, so
// they should come from parse_rfc3339 or be equally in range.
std::string format_rfc3339(const DateTime& d) {
  if (d.year < 0 || d.year > 9999 || d.offset_minutes <= -24 * 60 || d.offset_minutes >= 24 * 60)
    throw UpdateError("Failed to format date");
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                d.second);
  std::string out = buffer;
  if (d.nanosecond) {
    // All nine digits are written and the trailing zeros taken off: 250,000,000 becomes
    // ".250000000" and then ".25". The value is not zero here, so a digit is left to stop the
    // loop.
    std::snprintf(buffer, sizeof buffer, ".%09u", d.nanosecond);
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (d.offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing. For -30 the hours are 0, which could not carry the
    // minus, so it is written separately: "-00:30".
    const int offset = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", d.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
    out += buffer;
  }
  return out;
}

// Keeps its own stack of containers still to visit, each with its level. With a limit of 1, {"a":
// []} is too deep: the object is level 1 and the empty array level 2. Plain values add no level.
bool nested_deeper_than(const json& document, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&document, 1}};
  while (!todo.empty()) {
    const auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *value) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Either the whole manifest is good or it throws; a partly filled one is never returned. Members
// that are not asked for here are ignored.
ReleaseManifest read_release_manifest(const json& document) {
  if (!document.is_object())
    throw UpdateError(std::string("invalid type: ") + type_name(document) + ", expected a release manifest object");
  if (nested_deeper_than(document, kMaxManifestDepth))
    throw UpdateError("the release JSON nests arrays and objects more than " + std::to_string(kMaxManifestDepth) +
                      " levels deep");
  ReleaseManifest manifest;

  auto version = text_member(document, "version");
  // `name` stands in for a version that is absent or null, but not for one of the wrong type,
  // which has thrown already.
  if (!version) version = text_member(document, "name");
  if (!version) throw UpdateError("missing field `version`");
  try {
    manifest.version = parse_semver(strip_leading_v(*version));
  } catch (const SemVerError& e) {
    // Callers are promised UpdateError, so the version parser's own exception is translated.
    throw UpdateError(e.what());
  }

  manifest.notes = text_member(document, "notes");
  if (auto date = text_member(document, "pub_date")) {
    try {
      manifest.pub_date = parse_rfc3339(*date);
    } catch (const UpdateError& e) {
      throw UpdateError(std::string("invalid value for `pub_date`: ") + e.what());
    }
  }

  // A `platforms` object decides the shape, even an empty one: the top-level `url` and `signature`
  // are then not looked at. A null `platforms` counts as absent and leads to the flat shape.
  if (const json* platforms = member(document, "platforms")) {
    if (!platforms->is_object())
      throw UpdateError(std::string("invalid type: ") + type_name(*platforms) + ", expected a map for field `platforms`");
    std::map<std::string, PlatformEntry> entries;
    // Every entry is read, not just this machine's, so one broken entry for another platform fails
    // the whole manifest.
    for (const auto& [key, value] : platforms->items()) entries.emplace(key, read_platform_entry(key, value));
    manifest.platforms = std::move(entries);
  } else {
    auto url = text_member(document, "url");
    if (!url) throw UpdateError("the `url` field was not set on the updater response");
    auto signature = text_member(document, "signature");
    if (!signature) throw UpdateError("the `signature` field was not set on the updater response");
    manifest.flat = PlatformEntry{normalise_url(*url), *signature};
  }
  return manifest;
}

PlatformEntry select_platform_entry(const ReleaseManifest& manifest, const std::optional<std::string>& custom_target,
                                  const PlatformIdentity& platform) {
  // A flat manifest has a single download, so it is returned without regard to the custom target
  // or the platform.
  if (!manifest.platforms) return manifest.flat;
  const auto& entries = *manifest.platforms;
  // A custom target is matched exactly and has no fallback: when its key is missing this throws
  // and does not try the platform's own keys.
  if (custom_target) {
    if (auto it = entries.find(*custom_target); it != entries.end()) return it->second;
    throw UpdateError("the platform `" + *custom_target + "` was not found in the response `platforms` object");
  }
  // The most specific key goes first and the first match wins: os "linux", arch "x86_64" and kind
  // "deb" try "linux-x86_64-deb", then "linux-x86_64". Without a known package kind only the
  // second is tried.
  std::vector<std::string> candidates;
  const std::string base = platform.os + "-" + platform.arch;
  if (platform.package_kind != "unknown" && !platform.package_kind.empty())
    candidates.push_back(base + "-" + platform.package_kind);
  candidates.push_back(base);
  for (const auto& key : candidates) {
    if (auto it = entries.find(key); it != entries.end()) return it->second;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + candidates[i] + "\"";
  }
  list += "]";
  throw UpdateError("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

std::string encode_version_for_url(std::string_view version) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a signed char a non-ASCII byte would be negative, miss the range
  // check and index outside the digits. "1.2.0+5" comes out as "1.2.0%2B5".
  for (unsigned char c : version) {
    if (c <= 0x1F || c == '+' || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string expand_endpoint_url(std::string_view endpoint, const SemVer& current_version, std::string_view target,
                              std::string_view arch, std::string_view package_kind) {
  // Normalising may leave the braces of a placeholder plain or percent-encoded, so both spellings
  // are replaced below. The filled-in address is normalised once more, which also refuses one that
  // the inserted values have made invalid.
  std::string url = normalise_url(endpoint);
  const std::string version = encode_version_for_url(current_version.to_string());
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", package_kind);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{bundle_type}}", package_kind);
  return normalise_url(url);
}

}  // namespace ov::update
