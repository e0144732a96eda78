#pragma once
// The updater's HTTPS client (libcurl): its own User-Agent, the caller's
// headers, optional time limit and proxy, certificate and host-name checks on,
// the system trust store plus an optional extra CA file.
#include "update/manifest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::update {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Limits that keep a dead or hostile server from holding a request, or the
// program's memory, for ever. The defaults are the program's; tests shrink them.
struct TransferLimits {
  std::uint64_t connect_timeout_ms = 15'000;  // connection and TLS handshake
  // A transfer slower than this many bytes per second for `stall_seconds` in a
  // row (waiting for the answer's head included) is given up.
  std::uint32_t stall_bytes_per_second = 1024;
  std::uint32_t stall_seconds = 30;
};

struct HttpOptions {
  std::string user_agent;
  HeaderList headers;
  std::optional<std::uint64_t> timeout_ms;
  TransferLimits limits;
  // A 2xx body longer than this fails with BodyTooLargeError: at once when its
  // Content-Length says so, else as soon as the bytes pass it.
  std::optional<std::uint64_t> max_body_bytes;
  std::optional<std::string> proxy;
  std::string extra_ca_file;
  bool allow_plain_http = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// Checks a caller's header; throws UpdateError("invalid HTTP header name") or
// UpdateError("failed to parse header value").
void validate_header(std::string_view name, std::string_view value);

// Throws UpdateError when the text is not a proxy URL the client can use.
void validate_proxy(std::string_view proxy);

// A Content-Length value: an optional "+" and decimal digits that fit in 64
// bits, all visible ASCII; anything else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; unknown codes get "<unknown status code>".
std::string status_with_reason(long status);

// The failure of a request (no connection, TLS, time limit, receive error).
struct HttpError : UpdateError {
  using UpdateError::UpdateError;
};

// A body over HttpOptions::max_body_bytes. Not an HttpError: the server did
// answer, with something no caller may keep.
struct BodyTooLargeError : UpdateError {
  BodyTooLargeError(std::uint64_t limit, std::optional<std::uint64_t> announced);
  std::uint64_t limit;
  std::optional<std::uint64_t> announced;  // the Content-Length, when it gave it away
};

// "1 MiB", "1 GiB", "1536 KiB", "100 bytes": a limit as people read it.
std::string describe_size(std::uint64_t bytes);

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Sends GET (with Accept: `accept` unless the caller's headers hold one).
// `on_chunk` receives every piece of a 2xx body as it arrives; the body of
// any other status is not received. Answers the final response's head.
// Throws HttpError (its text names a connect time-out or a stall as such) or
// BodyTooLargeError; exceptions from `on_chunk` stop the transfer and pass
// through unchanged.
ResponseHead http_get(const std::string& url, const HttpOptions& options, std::string_view accept,
                      const std::function<void(const ResponseHead&, std::span<const std::uint8_t>)>& on_chunk);

// The updater's view of HTTP: get() behaves as http_get above. Each system
// has its client (libcurl on Linux, update/http_system_<system>.cpp); tests
// may put their own in the updater's environment.
class HttpClient {
 public:
  using ChunkHandler = std::function<void(const ResponseHead&, std::span<const std::uint8_t>)>;
  virtual ~HttpClient() = default;
  virtual ResponseHead get(const std::string& url, const HttpOptions& options, std::string_view accept,
                           const ChunkHandler& on_chunk) = 0;
};

// This system's client.
std::shared_ptr<HttpClient> system_http_client();

}  // namespace ov::update
