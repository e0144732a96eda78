// The service's rules as plain functions: input checks, ranks, the bridge's
// redirect target, CORS and update-folder paths. No I/O here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ov::local {

inline constexpr int kLowestRank = 3;
inline constexpr int kHighestRank = 27;

// The built-in origins of the launcher page: WebKitGTK's scheme, and the
// host under "localhost" that WebView2 serves the same files from.
inline constexpr std::string_view kLauncherOrigin = "ostrevin://localhost";
inline constexpr std::string_view kWindowsLauncherOrigin = "http://ostrevin.localhost";

// Request headers the launcher page sends cross-origin (they force a preflight).
inline constexpr std::string_view kAllowedRequestHeaders =
    "Accept, Content-Type, Authorization, X-Ostrevin-Client, X-Ostrevin-Session";

bool valid_nickname(std::string_view nickname);
bool valid_email(std::string_view email);
// Counts characters, not bytes: "Mínimo 8 caracteres".
bool strong_enough_password(std::string_view password);

// Every training mode the launcher knows by name.
bool known_mode(std::string_view mode_id);
// Points per rank step of a mode; the game's scoring differs per mode.
int rank_step(std::string_view mode_id);
// Rank 3 (lowest) to 27 reached by a score in a mode.
int rank_for_score(std::string_view mode_id, std::int64_t score);
inline constexpr std::int64_t kMaxScore = 1'000'000;

// Where the desktop bridge may send the signed-in page: only a path on this
// service. Anything else (other hosts, "//host", backslashes, control
// characters, a missing value) gives "/".
std::string safe_next_path(std::string_view next);

// The Origin header values whose pages may call the REST API.
bool origin_allowed(std::string_view origin, const std::set<std::string>& extra_origins);

// A file below the update folder named by a request path below "/desktop/",
// or none when the path leaves the folder or names no regular file.
std::optional<std::filesystem::path> update_file(const std::filesystem::path& folder,
                                                 std::string_view relative);
std::string content_type_for(const std::filesystem::path& file);

// Milliseconds since the epoch as an ISO 8601 UTC date-time with milliseconds.
std::string iso8601_utc(std::int64_t epoch_ms);

// Value of one cookie in a Cookie header, or empty.
std::string cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace ov::local
