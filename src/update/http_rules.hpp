#pragma once
// The HTTP rules every system's client shares (update/http_rules.cpp): the
// limits, the checks of a caller's headers, Content-Length, status texts, the
// extra authority's reach, and the wording of a failed request. The page and
// the tests match these texts, so both clients build them here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::update {

// Limits that keep a dead or hostile server from holding a request, or the
// program's memory, for ever. The defaults are the program's; tests shrink them.
struct TransferLimits {
  std::uint64_t connect_timeout_ms = 15'000;  // connection and TLS handshake
  // A transfer slower than this many bytes per second for `stall_seconds` in a
  // row (waiting for the answer's head included) is given up.
  std::uint32_t stall_bytes_per_second = 1024;
  std::uint32_t stall_seconds = 30;
};

// Checks a caller's header; throws UpdateError("invalid HTTP header name") or
// UpdateError("failed to parse header value").
void validate_header(std::string_view name, std::string_view value);

// A Content-Length value: an optional "+" and decimal digits that fit in 64
// bits, all visible ASCII; anything else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Whether the extra authority may vouch for a connection to `url`: an https
// URL whose host is the host of `origin` (any port; letter case ignored), both
// read by url::origin_of. Anything that does not parse is not covered.
bool extra_authority_covers(std::string_view origin, std::string_view url);

// "404 Not Found"; unknown codes get "<unknown status code>".
std::string status_with_reason(long status);

// "1 MiB", "1 GiB", "1536 KiB", "100 bytes": a limit as people read it.
std::string describe_size(std::uint64_t bytes);

// "15 s" for whole seconds, else "1500 ms".
std::string describe_duration(std::uint64_t ms);

// The texts of a failed request. `detail` is the system's own account of it.
// "error sending request for url (URL): DETAIL": no answer's head arrived.
std::string request_failure(std::string_view url, std::string_view detail);
// "error reading the response body from URL: DETAIL": the body broke off.
std::string body_failure(std::string_view url, std::string_view detail);
// The connection and its TLS handshake were not up within `connect_ms`.
std::string no_connection_detail(std::uint64_t connect_ms, std::string_view detail);
// Less than the limits' bytes per second arrived for their seconds (at least 1).
std::string stall_detail(const TransferLimits& limits, std::string_view detail);

}  // namespace ov::update
