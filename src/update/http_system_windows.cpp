// The updater's HTTP on Windows: WinHTTP, with the behaviour of the Linux
// client (update/http_client.cpp): https only, redirects included (plain http
// only where the caller allows it), the connect time-out and stall limit, the
// body cap (decided from Content-Length when it tells, else as the bytes
// arrive), the caller's headers with Accept added when they hold none, and
// the program's User-Agent. Certificates are checked against the system's
// trust store.
#include "update/http_client.hpp"
#include "url.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "text_windows.hpp"

namespace ov::update {

namespace {

using Clock = std::chrono::steady_clock;

struct Internet {
  HINTERNET handle = nullptr;
  ~Internet() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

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

std::string describe_duration(std::uint64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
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

class WinHttpClient final : public HttpClient {
 public:
  ResponseHead get(const std::string& url, const HttpOptions& options, std::string_view accept,
                   const ChunkHandler& on_chunk) override;
};

ResponseHead WinHttpClient::get(const std::string& url, const HttpOptions& options, std::string_view accept,
                                const ChunkHandler& on_chunk) {
  const auto send_error = [&](const std::string& detail) {
    return HttpError("error sending request for url (" + url + "): " + detail);
  };
  const auto body_error = [&](const std::string& detail) {
    return HttpError("error reading the response body from " + url + ": " + detail);
  };

  // ---- The address ----
  const auto wide_url = windows::to_wide(url);
  if (!wide_url) throw send_error("the address is not UTF-8 text");
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(wide_url->c_str(), static_cast<DWORD>(wide_url->size()), 0, &parts))
    throw send_error("the address cannot be used: " + winhttp_message(GetLastError()));
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!https && !(options.allow_plain_http && parts.nScheme == INTERNET_SCHEME_HTTP))
    throw send_error("only https addresses are allowed");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // ---- Headers ----
  std::wstring header_block;
  bool has_accept = false;
  for (const auto& [name, value] : options.headers) {
    validate_header(name, value);
    if (url::iequals(name, "accept")) has_accept = true;
    header_block += windows::wide(name + ": " + value, "a request header") + L"\r\n";
  }
  if (!has_accept) header_block += windows::wide("Accept: " + std::string(accept), "the Accept header") + L"\r\n";

  // ---- Session, connection, request ----
  std::optional<Proxy> proxy;
  if (options.proxy) proxy = read_proxy(*options.proxy);
  const std::wstring agent = windows::wide(options.user_agent, "the User-Agent");
  Internet session{WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                               proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.handle) throw HttpError("error building the HTTP client: " + winhttp_message(GetLastError()));
  Internet connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
  if (!connection.handle) throw send_error(winhttp_message(GetLastError()));
  Internet request{WinHttpOpenRequest(connection.handle, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.handle) throw send_error(winhttp_message(GetLastError()));

  // Redirects: WinHTTP follows them itself, at most 10, and never from https
  // to plain http unless the caller allows plain http at all.
  DWORD policy = options.allow_plain_http ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                          : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD redirects = 10;
  WinHttpSetOption(request.handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  if (proxy && !proxy->user.empty()) {
    WinHttpSetOption(request.handle, WINHTTP_OPTION_PROXY_USERNAME, proxy->user.data(),
                     static_cast<DWORD>(proxy->user.size()));
    WinHttpSetOption(request.handle, WINHTTP_OPTION_PROXY_PASSWORD, proxy->password.data(),
                     static_cast<DWORD>(proxy->password.size()));
  }
  DWORD security = 0;
  if (options.accept_invalid_certs)
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  if (options.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (security && https) WinHttpSetOption(request.handle, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  // A development authority beside the system's would need a chain check of
  // our own after the handshake; Windows development machines trust it
  // through the user's root store instead.
  if (!options.extra_ca_file.empty() && https)
    throw send_error("an extra certificate authority file is not supported on Windows; add the authority to the "
                     "user's trusted root certificates instead");

  // ---- Limits ----
  // Without these a server that accepts and then says nothing holds the
  // request (and the thread running it) until the program ends.
  const std::uint64_t connect_ms = std::max<std::uint64_t>(options.limits.connect_timeout_ms, 1);
  const std::uint32_t stall_seconds = std::max<std::uint32_t>(options.limits.stall_seconds, 1);
  const std::uint64_t stall_ms = std::uint64_t{stall_seconds} * 1000;
  const Clock::time_point start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      options.timeout_ms ? std::optional(start + std::chrono::milliseconds(std::max<std::uint64_t>(*options.timeout_ms, 1)))
                         : std::nullopt;
  // Each wait is capped by the caller's time limit, when there is one.
  const auto limited = [&](std::uint64_t ms) {
    if (!deadline) return clamp_ms(ms);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return clamp_ms(std::min<std::uint64_t>(ms, left > 0 ? static_cast<std::uint64_t>(left) : 1));
  };
  // Timers end a little early or late; a wait that ended within this of the
  // caller's deadline ended because of it.
  const auto caller_time_is_up = [&] { return deadline && Clock::now() + std::chrono::milliseconds(50) >= *deadline; };
  // A wait that ran out: WinHTTP's own code, the socket's, or (for a TLS
  // handshake that never got an answer) a channel error after the whole wait.
  const auto ran_out = [&](DWORD code, Clock::time_point since, std::uint64_t limit_ms) {
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return true;
    return code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
           Clock::now() - since + std::chrono::milliseconds(50) >= std::chrono::milliseconds(limit_ms);
  };
  const auto timed_out = [&](const std::string& what_waited) {
    return "operation timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             Clock::now() - start).count()) +
           " milliseconds (" + what_waited + ")";
  };
  const auto stalled = [&](const std::string& detail) {
    return "the transfer stalled: less than " + describe_size(options.limits.stall_bytes_per_second) +
           " per second arrived for " + std::to_string(stall_seconds) + " s, so it was given up (" + detail + ")";
  };

  // The wait for the answer's head has a time-out of its own; it also bounds
  // the TLS handshake in some WinHTTPs, so it starts at the connect limit.
  const auto set_head_timeout = [&](std::uint64_t ms) {
    DWORD value = static_cast<DWORD>(limited(ms));
    WinHttpSetOption(request.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
  };

  // ---- Send and wait for the head ----
  WinHttpSetTimeouts(request.handle, limited(connect_ms), limited(connect_ms), limited(connect_ms), limited(connect_ms));
  set_head_timeout(connect_ms);
  Clock::time_point phase = Clock::now();
  if (!WinHttpSendRequest(request.handle, header_block.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    const DWORD code = GetLastError();
    if (ran_out(code, phase, connect_ms)) {
      if (caller_time_is_up()) throw send_error(timed_out("the caller's limit"));
      throw send_error("no connection within " + describe_duration(connect_ms) +
                       ": the server did not complete the connection and its TLS handshake (" +
                       winhttp_message(code) + ")");
    }
    throw send_error(winhttp_message(code));
  }
  WinHttpSetTimeouts(request.handle, limited(connect_ms), limited(connect_ms), limited(connect_ms), limited(stall_ms));
  set_head_timeout(stall_ms);
  phase = Clock::now();
  if (!WinHttpReceiveResponse(request.handle, nullptr)) {
    const DWORD code = GetLastError();
    if (ran_out(code, phase, stall_ms)) {
      if (caller_time_is_up()) throw send_error(timed_out("the caller's limit"));
      throw send_error(stalled(winhttp_message(code)));
    }
    if (code == ERROR_WINHTTP_REDIRECT_FAILED)
      throw send_error(std::string(options.allow_plain_http ? "" : "a redirect to a plain http address is refused, ") +
                       "at most 10 redirects are followed (" + winhttp_message(code) + ")");
    throw send_error(winhttp_message(code));
  }

  ResponseHead head;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    throw send_error(winhttp_message(GetLastError()));
  head.status = static_cast<long>(status);
  if (const auto length = query_header(request.handle, WINHTTP_QUERY_CONTENT_LENGTH)) {
    const auto text = windows::to_utf8(*length);
    head.content_length = text ? parse_content_length(trim(*text)) : std::nullopt;
  }
  // A redirect WinHTTP did not follow: one to plain http is refused as the
  // Linux client refuses it, not passed on as a status.
  if (head.status >= 300 && head.status <= 399 && !options.allow_plain_http) {
    if (const auto location = query_header(request.handle, WINHTTP_QUERY_LOCATION)) {
      const auto text = windows::to_utf8(*location).value_or("");
      if (text.size() >= 5 && url::iequals(std::string_view(text).substr(0, 5), "http:"))
        throw send_error("redirect to a plain http address refused: " + text);
    }
  }
  if (head.status < 200 || head.status > 299) return head;
  if (options.max_body_bytes && head.content_length && *head.content_length > *options.max_body_bytes)
    throw BodyTooLargeError(*options.max_body_bytes, head.content_length);

  // ---- The body ----
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t received = 0;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  for (;;) {
    WinHttpSetTimeouts(request.handle, limited(connect_ms), limited(connect_ms), limited(connect_ms),
                       limited(stall_ms));
    DWORD available = 0;
    phase = Clock::now();
    if (!WinHttpQueryDataAvailable(request.handle, &available)) {
      const DWORD code = GetLastError();
      if (ran_out(code, phase, stall_ms))
        throw body_error(caller_time_is_up() ? timed_out("the caller's limit") : stalled(winhttp_message(code)));
      throw body_error(winhttp_message(code));
    }
    if (available == 0) break;
    DWORD read = 0;
    if (!WinHttpReadData(request.handle, buffer.data(),
                         static_cast<DWORD>(std::min<std::size_t>(available, buffer.size())), &read)) {
      const DWORD code = GetLastError();
      if (ran_out(code, phase, stall_ms))
        throw body_error(caller_time_is_up() ? timed_out("the caller's limit") : stalled(winhttp_message(code)));
      throw body_error(winhttp_message(code));
    }
    if (read == 0) break;
    received += read;
    if (options.max_body_bytes && received > *options.max_body_bytes)
      throw BodyTooLargeError(*options.max_body_bytes, std::nullopt);
    on_chunk(head, std::span<const std::uint8_t>(buffer.data(), read));

    // A trickle counts as a stall too: less than the limit's bytes over a
    // whole window of `stall_seconds`.
    window_bytes += read;
    const auto now = Clock::now();
    if (now - window_start >= std::chrono::seconds(stall_seconds)) {
      if (window_bytes < std::uint64_t{options.limits.stall_bytes_per_second} * stall_seconds)
        throw body_error(stalled(std::to_string(window_bytes) + " bytes in the last window"));
      window_start = now;
      window_bytes = 0;
    }
    if (caller_time_is_up()) throw body_error(timed_out("the caller's limit"));
  }
  return head;
}

}  // namespace

std::shared_ptr<HttpClient> system_http_client() {
  static const auto client = std::make_shared<WinHttpClient>();
  return client;
}

void validate_proxy(std::string_view proxy) { read_proxy(std::string(proxy)); }

}  // namespace ov::update
