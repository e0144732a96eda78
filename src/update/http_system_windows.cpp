// The updater's HTTP on Windows: WinHTTP's transfers behind the client of
// update/http_client.hpp, which says what they share with the Linux client.
// The body cap is decided from Content-Length when it tells, else as the
// bytes arrive; an extra certificate authority file is refused.
#include "update/http_client.hpp"
#include "url.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "text_windows.hpp"
#include "unique_handle.hpp"

namespace ov::update {

namespace {

using Clock = std::chrono::steady_clock;

// The session, the connection and the request are each closed once.
inline void close_internet(HINTERNET handle) noexcept { WinHttpCloseHandle(handle); }
using Internet = UniqueHandle<HINTERNET, close_internet>;

// WinHTTP's own codes (12000 and up) have their texts in its module; a
// WinHTTP without them (wine's) gets these.
const char* known_winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "The server's certificate is not valid or not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "The secure connection could not be made";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirect was not followed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The address's scheme is not supported";
    default: return nullptr;
  }
}

std::string winhttp_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                          FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer),
                                      0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  auto utf8 = windows::to_utf8(text);
  if ((!utf8 || utf8->empty()) && known_winhttp_text(code)) utf8 = known_winhttp_text(code);
  if (!utf8 || utf8->empty()) return windows::system_message(code);
  return *utf8 + " (WinHTTP error " + std::to_string(code) + ")";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int clamp_ms(std::uint64_t ms) { return static_cast<int>(std::clamp<std::uint64_t>(ms, 1, INT_MAX)); }

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// A proxy WinHTTP can use: an http:// proxy ("host:port" to WinHTTP), with
// optional credentials. Others (https, SOCKS) it cannot speak.
struct Proxy {
  std::wstring server;
  std::wstring user;
  std::wstring password;
};

Proxy read_proxy(const std::string& text) {
  const auto fail = [&](const std::string& why) { return UpdateError("invalid proxy `" + text + "`: " + why); };
  const auto separator = text.find("://");
  const std::string scheme = separator == std::string::npos ? std::string() : text.substr(0, separator);
  if (!url::iequals(scheme, "http"))
    throw fail("unsupported proxy scheme `" + scheme + "` (WinHTTP speaks to http proxies only)");
  const auto wide = windows::to_wide(text);
  if (!wide) throw fail("not UTF-8 text");
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength = 1;
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) {
    throw fail(winhttp_message(GetLastError()));
  }
  Proxy proxy;
  proxy.server = std::wstring(parts.lpszHostName, parts.dwHostNameLength) + L":" + std::to_wstring(parts.nPort);
  if (parts.dwUserNameLength) proxy.user.assign(parts.lpszUserName, parts.dwUserNameLength);
  if (parts.dwPasswordLength) proxy.password.assign(parts.lpszPassword, parts.dwPasswordLength);
  return proxy;
}

// The address as WinHTTP takes it.
struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Target read_target(const std::string& url, bool allow_plain_http) {
  const auto wide_url = windows::to_wide(url);
  if (!wide_url) throw HttpError(request_failure(url, "the address is not UTF-8 text"));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(wide_url->c_str(), static_cast<DWORD>(wide_url->size()), 0, &parts))
    throw HttpError(request_failure(url, "the address cannot be used: " + winhttp_message(GetLastError())));
  Target target;
  target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!target.https && !(allow_plain_http && parts.nScheme == INTERNET_SCHEME_HTTP))
    throw HttpError(request_failure(url, "only https addresses are allowed"));
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

// The caller's headers, each checked, with Accept added when they hold none.
std::wstring header_block(const HeaderList& headers, std::string_view accept) {
  std::wstring block;
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    validate_header(name, value);
    if (url::iequals(name, "accept")) has_accept = true;
    block += windows::wide(name + ": " + value, "a request header") + L"\r\n";
  }
  if (!has_accept) block += windows::wide("Accept: " + std::string(accept), "the Accept header") + L"\r\n";
  return block;
}

struct Handles {
  Internet session, connection, request;
};

// The session (with the caller's proxy), the connection and the GET request.
void open_handles(Handles& handles, const Target& target, const std::string& url, const HttpOptions& options,
                  const std::optional<Proxy>& proxy) {
  const std::wstring agent = windows::wide(options.user_agent, "the User-Agent");
  handles.session.reset(
      WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                  proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                  proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!handles.session) throw HttpError("error building the HTTP client: " + winhttp_message(GetLastError()));
  handles.connection.reset(WinHttpConnect(handles.session.get(), target.host.c_str(), target.port, 0));
  if (!handles.connection) throw HttpError(request_failure(url, winhttp_message(GetLastError())));
  handles.request.reset(WinHttpOpenRequest(handles.connection.get(), L"GET", target.path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            target.https ? WINHTTP_FLAG_SECURE : 0));
  if (!handles.request) throw HttpError(request_failure(url, winhttp_message(GetLastError())));
}

// Redirects, the proxy's credentials and the certificate checks.
void set_request_options(HINTERNET request, const Target& target, const std::string& url, const HttpOptions& options,
                         const std::optional<Proxy>& proxy) {
  // Redirects: WinHTTP follows them itself, at most 10, and never from https
  // to plain http unless the caller allows plain http at all.
  DWORD policy = options.allow_plain_http ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                          : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD redirects = 10;
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  if (proxy && !proxy->user.empty()) {
    // WinHTTP copies the credentials; its parameter is not const all the same.
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxy->user.data()),
                     static_cast<DWORD>(proxy->user.size()));
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(proxy->password.data()),
                     static_cast<DWORD>(proxy->password.size()));
  }
  DWORD security = 0;
  if (options.accept_invalid_certs)
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  if (options.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (security && target.https) WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  // A development authority beside the system's would need a chain check of
  // our own after the handshake; Windows development machines trust it
  // through the user's root store instead.
  if (!options.extra_ca_file.empty() && target.https)
    throw HttpError(request_failure(url, "an extra certificate authority file is not supported on Windows; add the "
                                         "authority to the user's trusted root certificates instead"));
}

// The request's clock: the connect and stall limits (each at least 1), the
// caller's time limit, and how a wait that ran out is told apart. Without
// these a server that accepts and then says nothing holds the request (and
// the thread running it) until the program ends.
class Timing {
 public:
  Timing(const TransferLimits& limits, std::optional<std::uint64_t> timeout_ms)
      : connect_ms(std::max<std::uint64_t>(limits.connect_timeout_ms, 1)),
        stall_seconds(std::max<std::uint32_t>(limits.stall_seconds, 1)),
        stall_ms(std::uint64_t{stall_seconds} * 1000),
        start_(Clock::now()) {
    if (timeout_ms) deadline_ = start_ + std::chrono::milliseconds(std::max<std::uint64_t>(*timeout_ms, 1));
  }

  const std::uint64_t connect_ms;
  const std::uint32_t stall_seconds;
  const std::uint64_t stall_ms;

  // Each wait is capped by the caller's time limit, when there is one.
  int limited(std::uint64_t ms) const {
    if (!deadline_) return clamp_ms(ms);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return clamp_ms(std::min<std::uint64_t>(ms, left > 0 ? static_cast<std::uint64_t>(left) : 1));
  }

  // WinHTTP's waits: resolving, connecting and sending within the connect
  // limit, receiving within `receive_ms`.
  void set_timeouts(HINTERNET request, std::uint64_t receive_ms) const {
    WinHttpSetTimeouts(request, limited(connect_ms), limited(connect_ms), limited(connect_ms), limited(receive_ms));
  }

  // The wait for the answer's head has a time-out of its own; it also bounds
  // the TLS handshake in some WinHTTPs, so it starts at the connect limit.
  void set_head_timeout(HINTERNET request, std::uint64_t ms) const {
    DWORD value = static_cast<DWORD>(limited(ms));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
  }

  // Timers end a little early or late; a wait that ended within this of the
  // caller's deadline ended because of it.
  bool caller_time_is_up() const { return deadline_ && Clock::now() + std::chrono::milliseconds(50) >= *deadline_; }

  // A wait that ran out: WinHTTP's own code, the socket's, or (for a TLS
  // handshake that never got an answer) a channel error after the whole wait.
  static bool ran_out(DWORD code, Clock::time_point since, std::uint64_t limit_ms) {
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return true;
    return code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
           Clock::now() - since + std::chrono::milliseconds(50) >= std::chrono::milliseconds(limit_ms);
  }

  // The caller's own time limit ran out (in the words libcurl uses for it).
  std::string caller_limit_detail() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return "operation timed out after " + std::to_string(elapsed) + " milliseconds (the caller's limit)";
  }

 private:
  Clock::time_point start_;
  std::optional<Clock::time_point> deadline_;
};

// Sends the request and waits for the answer's head: the connection within
// the connect limit, then the head within the stall limit.
void send_and_wait_for_head(HINTERNET request, const std::wstring& headers, const Timing& timing,
                            const std::string& url, const HttpOptions& options) {
  timing.set_timeouts(request, timing.connect_ms);
  timing.set_head_timeout(request, timing.connect_ms);
  Clock::time_point phase = Clock::now();
  if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    const DWORD code = GetLastError();
    if (Timing::ran_out(code, phase, timing.connect_ms)) {
      if (timing.caller_time_is_up()) throw HttpError(request_failure(url, timing.caller_limit_detail()));
      throw HttpError(request_failure(url, no_connection_detail(timing.connect_ms, winhttp_message(code))));
    }
    throw HttpError(request_failure(url, winhttp_message(code)));
  }
  timing.set_timeouts(request, timing.stall_ms);
  timing.set_head_timeout(request, timing.stall_ms);
  phase = Clock::now();
  if (!WinHttpReceiveResponse(request, nullptr)) {
    const DWORD code = GetLastError();
    if (Timing::ran_out(code, phase, timing.stall_ms)) {
      if (timing.caller_time_is_up()) throw HttpError(request_failure(url, timing.caller_limit_detail()));
      throw HttpError(request_failure(url, stall_detail(options.limits, winhttp_message(code))));
    }
    if (code == ERROR_WINHTTP_REDIRECT_FAILED)
      throw HttpError(request_failure(
          url, std::string(options.allow_plain_http ? "" : "a redirect to a plain http address is refused, ") +
                   "at most 10 redirects are followed (" + winhttp_message(code) + ")"));
    throw HttpError(request_failure(url, winhttp_message(code)));
  }
}

// The final answer's status and Content-Length. A redirect WinHTTP did not
// follow, to plain http, is refused as the Linux client refuses it, not
// passed on as a status.
ResponseHead read_head(HINTERNET request, const std::string& url, const HttpOptions& options) {
  ResponseHead head;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    throw HttpError(request_failure(url, winhttp_message(GetLastError())));
  head.status = static_cast<long>(status);
  if (const auto length = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
    const auto text = windows::to_utf8(*length);
    head.content_length = text ? parse_content_length(trim(*text)) : std::nullopt;
  }
  if (head.status >= 300 && head.status <= 399 && !options.allow_plain_http) {
    if (const auto location = query_header(request, WINHTTP_QUERY_LOCATION)) {
      const auto text = windows::to_utf8(*location).value_or("");
      if (text.size() >= 5 && url::iequals(std::string_view(text).substr(0, 5), "http:"))
        throw HttpError(request_failure(url, "redirect to a plain http address refused: " + text));
    }
  }
  return head;
}

// A wait for the body that failed: the caller's limit, a stall, or WinHTTP's error.
HttpError body_wait_failure(DWORD code, Clock::time_point since, const Timing& timing, const std::string& url,
                            const HttpOptions& options) {
  if (Timing::ran_out(code, since, timing.stall_ms))
    return HttpError(body_failure(url, timing.caller_time_is_up() ? timing.caller_limit_detail()
                                                                  : stall_detail(options.limits, winhttp_message(code))));
  return HttpError(body_failure(url, winhttp_message(code)));
}

// Hands a 2xx body to `on_chunk` piece by piece, under the body cap, the
// stall limit and the caller's time limit.
void read_body(HINTERNET request, const ResponseHead& head, const Timing& timing, const std::string& url,
               const HttpOptions& options, const HttpClient::ChunkHandler& on_chunk) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t received = 0;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  for (;;) {
    timing.set_timeouts(request, timing.stall_ms);
    DWORD available = 0;
    const Clock::time_point phase = Clock::now();
    if (!WinHttpQueryDataAvailable(request, &available))
      throw body_wait_failure(GetLastError(), phase, timing, url, options);
    if (available == 0) break;
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(std::min<std::size_t>(available, buffer.size())),
                         &read))
      throw body_wait_failure(GetLastError(), phase, timing, url, options);
    if (read == 0) break;
    received += read;
    if (options.max_body_bytes && received > *options.max_body_bytes)
      throw BodyTooLargeError(*options.max_body_bytes, std::nullopt);
    on_chunk(head, std::span<const std::uint8_t>(buffer.data(), read));

    // A trickle counts as a stall too: less than the limit's bytes over a
    // whole window of `stall_seconds`.
    window_bytes += read;
    const auto now = Clock::now();
    if (now - window_start >= std::chrono::seconds(timing.stall_seconds)) {
      if (window_bytes < std::uint64_t{options.limits.stall_bytes_per_second} * timing.stall_seconds)
        throw HttpError(body_failure(url, stall_detail(options.limits, std::to_string(window_bytes) +
                                                                         " bytes in the last window")));
      window_start = now;
      window_bytes = 0;
    }
    if (timing.caller_time_is_up()) throw HttpError(body_failure(url, timing.caller_limit_detail()));
  }
}

class WinHttpClient final : public HttpClient {
 public:
  ResponseHead get(const std::string& url, const HttpOptions& options, std::string_view accept,
                   const ChunkHandler& on_chunk) override {
    const Target target = read_target(url, options.allow_plain_http);
    const std::wstring headers = header_block(options.headers, accept);
    std::optional<Proxy> proxy;
    if (options.proxy) proxy = read_proxy(*options.proxy);
    Handles handles;
    open_handles(handles, target, url, options, proxy);
    set_request_options(handles.request.get(), target, url, options, proxy);

    const Timing timing(options.limits, options.timeout_ms);
    send_and_wait_for_head(handles.request.get(), headers, timing, url, options);
    const ResponseHead head = read_head(handles.request.get(), url, options);
    if (head.status < 200 || head.status > 299) return head;
    if (options.max_body_bytes && head.content_length && *head.content_length > *options.max_body_bytes)
      throw BodyTooLargeError(*options.max_body_bytes, head.content_length);
    read_body(handles.request.get(), head, timing, url, options, on_chunk);
    return head;
  }
};

}  // namespace

std::shared_ptr<HttpClient> system_http_client() {
  static const auto client = std::make_shared<WinHttpClient>();
  return client;
}

void validate_proxy(std::string_view proxy) { read_proxy(std::string(proxy)); }

}  // namespace ov::update
