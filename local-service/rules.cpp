/*
 * Holds the decisions the HTTP handlers rely on: which input is accepted, which rank a score
 * earns, where a redirect may go and which file a request path names. The functions share no
 * changing state, so they can be called from several threads at once. Refused input is reported
 * through false, an empty result or a fallback value, and the caller picks the HTTP answer. Apart
 * from update_file, which resolves paths on disk, results depend on the arguments alone.
 */
#include "rules.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>

namespace ov::local {
namespace {

// Unlike std::isalnum this does not depend on the locale, and bytes of non-ASCII letters simply
// give false.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// step is the number of points per rank. It must not be zero, because rank_for_score divides by
// it.
struct ModeRule {
  std::string_view id;
  int step;
};
// The four modes the local game plays have steps that spread a decent 30-second
// round over the middle ranks; the others share a default.
constexpr std::array<ModeRule, 11> kModes{{
    {"gridshot", 350},  {"flick", 250},      {"precision", 200}, {"tracking", 120},
    {"peek", 300},      {"flash", 300},      {"sixshot", 300},   {"strafepeek", 300},
    {"holdangle", 300}, {"retake", 300},     {"defend", 300},
}};

}  // namespace

// Only ASCII passes, so bytes and characters are the same count here. The avatar image relies on
// this character set when it puts the first letter into markup unescaped.
bool valid_nickname(std::string_view nickname) {
  if (nickname.size() < 3 || nickname.size() > 16) return false;
  return std::all_of(nickname.begin(), nickname.end(),
                     [](char c) { return ascii_alnum(c) || c == '_'; });
}

bool valid_email(std::string_view email) {
  if (email.size() > 254) return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const auto local = email.substr(0, at);
  const auto domain = email.substr(at + 1);
  // Three bytes is the shortest domain the later dot rules can accept, as in "a.b".
  if (local.empty() || local.size() > 64 || domain.size() < 3) return false;
  for (unsigned char c : local) {
    // The first comparison covers the space and the control characters below it. Bytes from 0x80
    // up pass, so a UTF-8 local part is accepted, while the domain must be ASCII.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' ||
        c == ',' || c == ';' || c == ':' || c == '\\' || c == '[' || c == ']')
      return false;
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.front() == '-' ||
      domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos)
    return false;
  return std::all_of(domain.begin(), domain.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '-'; });
}

bool strong_enough_password(std::string_view password) {
  std::size_t characters = 0;
  for (unsigned char c : password) {
    // In "contraseña" the ñ is the two bytes C3 B1; B1 masked with C0 gives 80 and is skipped, so
    // 11 bytes count as 10 characters.
    if ((c & 0xC0) != 0x80) ++characters;  // not a UTF-8 continuation byte
  }
  return characters >= 8;
}

bool known_mode(std::string_view mode_id) {
  return std::any_of(kModes.begin(), kModes.end(), [&](const ModeRule& m) { return m.id == mode_id; });
}

int rank_step(std::string_view mode_id) {
  for (const auto& m : kModes)
    if (m.id == mode_id) return m.step;
  // An id outside the table still gets a usable, non-zero step.
  return 300;
}

int rank_for_score(std::string_view mode_id, std::int64_t score) {
  if (score <= 0) return kLowestRank;
  // Integer division drops the remainder. For "gridshot" with step 350, a score of 349 stays at
  // rank 3, 3500 gives 3 + 10 = 13, and 8400 reaches 27.
  const std::int64_t rank = kLowestRank + score / rank_step(mode_id);
  // The cap is applied in 64 bits, before the cast, so a huge score cannot wrap around when
  // narrowed to int.
  return static_cast<int>(std::min<std::int64_t>(rank, kHighestRank));
}

std::string safe_next_path(std::string_view next) {
  if (next.empty() || next.front() != '/') return "/";
  // Browsers read "//host" and "/\host" as another host with the current scheme, not as a path
  // here.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  return std::string(next);
}

bool origin_allowed(std::string_view origin, const std::set<std::string>& extra_origins) {
  // A request without an Origin header arrives here as an empty string.
  if (origin.empty()) return false;
  return origin == kLauncherOrigin || origin == kWindowsLauncherOrigin || extra_origins.count(std::string(origin)) > 0;
}

std::optional<std::filesystem::path> update_file(const std::filesystem::path& folder,
                                                 std::string_view relative) {
  namespace fs = std::filesystem;
  if (folder.empty() || relative.empty() || relative.size() > 512) return std::nullopt;
  // Check every segment before touching the file system.
  std::size_t start = 0;
  // The comparison includes the end position so that a trailing slash is noticed: for "a/" the
  // last round starts at 2, finds an empty segment and refuses the path.
  while (start <= relative.size()) {
    const auto end = std::min(relative.find('/', start), relative.size());
    const auto segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.')
      return std::nullopt;
    for (unsigned char c : segment)
      if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  // canonical resolves symbolic links and fails for a path that does not exist. Root and file both
  // need this form, or the comparison below would mix resolved and unresolved names.
  const auto root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto file = fs::canonical(root / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  // Symbolic links inside the folder must not lead out of it.
  const auto rel = file.lexically_relative(root);
  // With root /srv/u, a link to /srv/other/x gives "../other/x", whose first part is "..", and is
  // refused.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string content_type_for(const std::filesystem::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".sig" || ext == ".txt" || ext == ".minisig") return "text/plain; charset=utf-8";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

std::string iso8601_utc(std::int64_t epoch_ms) {
  // The time is split into whole seconds and a remainder: 1500 gives second 1 and 500
  // milliseconds, printed as 00:00:01.500. The input must not be negative, or the remainder would
  // be negative too.
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, where gmtime would use a buffer shared between request
  // threads.
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(epoch_ms % 1000));
  return buf;
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    auto pair = header.substr(pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Splits at the first "=" only, so a value may itself contain "=". The name must match
    // exactly, and the first matching cookie wins.
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
    pos = end + 1;
  }
  return {};
}

}  // namespace ov::local
