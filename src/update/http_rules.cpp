// The HTTP rules every system's client shares (update/http_rules.hpp), and
// the size limit's error. The transfers themselves are the system's
// (http_client.cpp on Linux, http_system_windows.cpp on Windows).
#include "update/http_rules.hpp"
#include "update/http_client.hpp"
#include "update/update_error.hpp"
#include "url.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <iterator>

namespace ov::update {
namespace {

// The characters HTTP allows in a header name. Taking an unsigned char matters: std::isalnum is
// undefined for negative values, which a plain char above 0x7F could give.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The text depends on whether the length was known beforehand: with 3145728 announced and a limit
// of 1048576 it reads "the answer is 3 MiB long, more than the limit of 1 MiB"; without an
// announcement it says the answer was stopped on the way.
BodyTooLargeError::BodyTooLargeError(std::uint64_t limit_, std::optional<std::uint64_t> announced_)
    : UpdateError(announced_ ? "the answer is " + describe_size(*announced_) + " long, more than the limit of " +
                                   describe_size(limit_)
                             : "the answer went past the limit of " + describe_size(limit_) + " and was stopped"),
      limit(limit_),
      announced(announced_) {}

// Exact, without rounding: a unit is used only when it divides the size evenly, so 1536 stays
// "1536 bytes" while 1048576 becomes 1024 KiB and then "1 MiB".
std::string describe_size(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024 || bytes % 1024 != 0) return std::to_string(bytes) + " bytes";
  std::uint64_t value = bytes / 1024;
  std::size_t unit = 0;
  // The first test keeps `unit` inside the table, so 2^50 bytes end as "1024 TiB". `value` starts
  // at 1 or more, because sizes below 1024 have already returned.
  while (unit + 1 < std::size(units) && value % 1024 == 0) {
    value /= 1024;
    ++unit;
  }
  return std::to_string(value) + " " + units[unit];
}

// Whole seconds are shown as such, anything else in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string describe_duration(std::uint64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// For a transfer that failed before any 2xx body data came; body_failure covers the time after
// that.
std::string request_failure(std::string_view url, std::string_view detail) {
  return "error sending request for url (" + std::string(url) + "): " + std::string(detail);
}

std::string body_failure(std::string_view url, std::string_view detail) {
  return "error reading the response body from " + std::string(url) + ": " + std::string(detail);
}

// `detail` is the transfer library's own text, kept in brackets so that the underlying cause is
// not lost.
std::string no_connection_detail(std::uint64_t connect_ms, std::string_view detail) {
  return "no connection within " + describe_duration(connect_ms) +
         ": the server did not complete the connection and its TLS handshake (" + std::string(detail) + ")";
}

std::string stall_detail(const TransferLimits& limits, std::string_view detail) {
  // The seconds are raised to at least 1, just as set_limits does for curl, so the message names
  // the limit that was really in force.
  return "the transfer stalled: less than " + describe_size(limits.stall_bytes_per_second) + " per second arrived for " +
         std::to_string(std::max<std::uint32_t>(limits.stall_seconds, 1)) + " s, so it was given up (" +
         std::string(detail) + ")";
}

// Asked for each connection, so a redirect to another host gets false. Only the hosts are
// compared, and the target must be https; if either text yields no origin, the answer is false
// too.
bool extra_authority_covers(std::string_view origin, std::string_view url) {
  const auto service = url::origin_of(origin);
  const auto target = url::origin_of(url);
  return service && target && target->scheme == "https" && service->host == target->host;
}

// An empty name is refused, an empty value is not. Refusing control characters keeps a CR or LF in
// a value from starting another header line; tab and bytes from 0x80 up pass.
void validate_header(std::string_view name, std::string_view value) {
  if (name.empty()) throw UpdateError("invalid HTTP header name");
  for (unsigned char c : name) {
    if (!is_tchar(c)) throw UpdateError("invalid HTTP header name");
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw UpdateError("failed to parse header value");
  }
}

// Expects the surrounding blanks to be trimmed already, as on_header does. One leading plus is
// tolerated, so "+42" gives 42, but "++42", "4 2" and an empty text give nothing. The body cap
// then rests on counting the bytes received.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Looks the code up in a fixed table, so the text does not depend on what the server sent as its
// reason: 404 gives "404 Not Found".
std::string status_with_reason(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // A code outside the table still keeps its number, as in "299 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace ov::update
