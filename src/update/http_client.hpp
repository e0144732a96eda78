#pragma once
// The updater's HTTP client, the same on every system: GET over https (plain
// http only where the caller allows it; redirects followed, at most 10, never
// from https to http unless allowed), the system's trust store with
// certificate and host-name checks on (unless the caller turns them off), the
// program's User-Agent, the caller's headers with an Accept added when they
// hold none, an optional proxy and time limit, the connect time-out and stall
// limit (TransferLimits), the body cap, and the rules and failure texts of
// update/http_rules.hpp. Each system has its own transfers: libcurl on Linux
// (update/http_client.cpp), WinHTTP on Windows (update/http_system_windows.cpp).
#include "update/http_rules.hpp"
#include "update/update_error.hpp"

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

struct HttpOptions {
  std::string user_agent;
  HeaderList headers;
  std::optional<std::uint64_t> timeout_ms;
  TransferLimits limits;
  // A 2xx body longer than this fails with BodyTooLargeError: at once when its
  // Content-Length says so, else as soon as the bytes pass it.
  std::optional<std::uint64_t> max_body_bytes;
  std::optional<std::string> proxy;
  // A development authority, trusted besides the system store only for
  // connections to the host of `extra_ca_origin` (the service's), whatever
  // the redirects (extra_authority_covers); for every other host it counts
  // for nothing. Linux only: on Windows an https request with one fails (the
  // authority belongs in the user's root store there).
  std::string extra_ca_file;
  std::string extra_ca_origin;
  bool allow_plain_http = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// Throws UpdateError when the text is not a proxy URL this system's client
// can use (libcurl: http, https and SOCKS; WinHTTP: http only).
void validate_proxy(std::string_view proxy);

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

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// The updater's view of HTTP. get() sends GET (with Accept: `accept` unless
// the caller's headers hold one); `on_chunk` receives every piece of a 2xx
// body as it arrives; the body of any other status is not received. Answers
// the final response's head. Throws HttpError (request_failure or
// body_failure, naming a connect time-out or a stall as such) or
// BodyTooLargeError; exceptions from `on_chunk` stop the transfer and pass
// through unchanged. Tests may put their own client in the updater's
// environment.
class HttpClient {
 public:
  using ChunkHandler = std::function<void(const ResponseHead&, std::span<const std::uint8_t>)>;
  virtual ~HttpClient() = default;
  virtual ResponseHead get(const std::string& url, const HttpOptions& options, std::string_view accept,
                           const ChunkHandler& on_chunk) = 0;
};

// This system's client.
std::shared_ptr<HttpClient> system_http_client();

#ifndef _WIN32
// libcurl's transfer, which the Linux client's get() is.
ResponseHead http_get(const std::string& url, const HttpOptions& options, std::string_view accept,
                      const HttpClient::ChunkHandler& on_chunk);
#endif

}  // namespace ov::update
