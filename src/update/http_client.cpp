// The updater's HTTP on Linux: libcurl's transfers behind the client of
// update/http_client.hpp.
#include "update/http_client.hpp"
#include "unique_handle.hpp"
#include "url.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <csignal>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace ov::update {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with CURLOPT_NOSIGNAL (worker threads), so curl does not
    // shield writes to a socket the peer has closed: that must not end the
    // program. Only a default disposition is replaced.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

struct Transfer {
  const HttpClient::ChunkHandler* on_chunk = nullptr;
  CURL* curl = nullptr;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  bool too_large = false;
  ResponseHead head;
  bool head_known = false;
  bool stopped_for_status = false;
  bool body_started = false;
  std::exception_ptr error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim answer) starts afresh.
    transfer->head.content_length.reset();
    return length;
  }
  if (line.empty()) {
    // The end of a head: a 2xx body that says it is too long is refused
    // before any of it is read.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299 && transfer->max_body && transfer->head.content_length &&
        *transfer->head.content_length > *transfer->max_body) {
      transfer->too_large = true;
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && url::iequals(line.substr(0, colon), "content-length")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->head.content_length = parse_content_length(value);
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->head_known) {
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->head.status);
    transfer->head_known = true;
  }
  if (transfer->head.status < 200 || transfer->head.status > 299) {
    transfer->stopped_for_status = true;
    return 0;
  }
  transfer->body_started = true;
  transfer->received += length;
  if (transfer->max_body && transfer->received > *transfer->max_body) {
    transfer->too_large = true;
    return 0;
  }
  try {
    (*transfer->on_chunk)(transfer->head, std::span(reinterpret_cast<const std::uint8_t*>(data), length));
  } catch (...) {
    transfer->error = std::current_exception();
    return 0;
  }
  return length;
}

struct ExtraAuthority {
  const std::string* file;
  const std::string* origin;
};

// Called for every TLS connection the transfer makes, redirects included: the
// transfer's current URL is the one being connected to.
CURLcode add_extra_ca(CURL* curl, void* ssl_ctx, void* user) {
  const auto* authority = static_cast<const ExtraAuthority*>(user);
  char* current = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
      !extra_authority_covers(*authority->origin, current))
    return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, authority->file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

using HeaderSlist = UniqueHandle<curl_slist*, curl_slist_free_all>;

// The caller's headers, each checked, with Accept added when they hold none.
HeaderSlist request_headers(const HeaderList& caller, std::string_view accept) {
  HeaderSlist headers;
  bool has_accept = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError("out of memory");
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : caller) {
    validate_header(name, value);
    if (url::iequals(name, "accept")) has_accept = true;
    // curl sends an empty header only in the "Name;" form.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) append("Accept: " + std::string(accept));
  return headers;
}

// The request itself: a GET of `url` over the allowed protocols, redirects
// followed, its head and body handed to `transfer`.
void set_request(CURL* c, const std::string& url, const HttpOptions& options, curl_slist* headers,
                 Transfer& transfer, char* error_buffer) {
  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Larger pieces mean fewer progress messages and copies for big downloads.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (options.proxy) {
    validate_proxy(*options.proxy);
    curl_easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
  }
}

// The connect time-out, the stall limit and the caller's time limit.
void set_limits(CURL* c, const HttpOptions& options) {
  // Without these a server that accepts and then says nothing holds the
  // request (and the thread running it) until the program ends.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::clamp<std::uint64_t>(options.limits.connect_timeout_ms, 1, LONG_MAX)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.limits.stall_bytes_per_second));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::uint32_t>(options.limits.stall_seconds, 1)));
  if (options.timeout_ms) {
    const auto ms = static_cast<long>(std::min<std::uint64_t>(std::max<std::uint64_t>(*options.timeout_ms, 1), LONG_MAX));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  }
}

// Certificate and host-name checks, and the development authority for the
// service's host alone (`authority` must outlive the transfer).
void set_trust(CURL* c, const HttpOptions& options, const ExtraAuthority& authority) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  if (!options.extra_ca_file.empty() && !options.extra_ca_origin.empty()) {
    // Each connection loads the system store afresh, so the authority added
    // for the service never stays behind for another host.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &authority);
  }
}

// curl's account of a failed transfer; a time-out that was not the caller's
// own limit says which of the program's limits ran out.
std::string failure_detail(CURL* c, CURLcode rc, const char* error_buffer, const HttpOptions& options) {
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  if (rc != CURLE_OPERATION_TIMEDOUT) return detail;
  curl_off_t total_us = 0, pretransfer_us = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  // The caller's own time limit keeps curl's text, which says so.
  const bool caller_limit = options.timeout_ms && static_cast<std::uint64_t>(total_us) / 1000 >= *options.timeout_ms;
  if (caller_limit) return detail;
  if (pretransfer_us == 0) return no_connection_detail(options.limits.connect_timeout_ms, detail);
  return stall_detail(options.limits, detail);
}

// What the caller hears of a finished transfer: the final head, or the error
// that ended it.
ResponseHead outcome(CURL* c, CURLcode rc, Transfer& transfer, const std::string& url, const HttpOptions& options,
                     const char* error_buffer) {
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (transfer.too_large)
    throw BodyTooLargeError(*transfer.max_body, transfer.received ? std::nullopt : transfer.head.content_length);
  if (!transfer.head_known) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.head.status);
  if (transfer.stopped_for_status) return transfer.head;
  if (rc != CURLE_OK) {
    const std::string detail = failure_detail(c, rc, error_buffer, options);
    if (transfer.body_started) throw HttpError(body_failure(url, detail));
    throw HttpError(request_failure(url, detail));
  }
  return transfer.head;
}

}  // namespace

void validate_proxy(std::string_view proxy) {
  global_init();
  const UniqueHandle<CURLU*, curl_url_cleanup> parsed(curl_url());
  const std::string text(proxy);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME))
    throw UpdateError("invalid proxy `" + text + "`: " + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    throw UpdateError("invalid proxy `" + text + "`: no scheme");
  const std::string s(scheme);
  curl_free(scheme);
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (s == known) return;
  }
  throw UpdateError("invalid proxy `" + text + "`: unsupported proxy scheme `" + s + "`");
}

ResponseHead http_get(const std::string& url, const HttpOptions& options, std::string_view accept,
                      const HttpClient::ChunkHandler& on_chunk) {
  global_init();
  const UniqueHandle<CURL*, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) throw HttpError("error building the HTTP client");
  CURL* c = curl.get();
  const HeaderSlist headers = request_headers(options.headers, accept);

  Transfer transfer;
  transfer.on_chunk = &on_chunk;
  transfer.curl = c;
  transfer.max_body = options.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const ExtraAuthority authority{&options.extra_ca_file, &options.extra_ca_origin};
  set_request(c, url, options, headers.get(), transfer, error_buffer);
  set_limits(c, options);
  set_trust(c, options, authority);

  const CURLcode rc = curl_easy_perform(c);
  return outcome(c, rc, transfer, url, options, error_buffer);
}

}  // namespace ov::update
