#include "update/http_client.hpp"
#include "url.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <climits>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>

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
  const std::function<void(const ResponseHead&, std::span<const std::uint8_t>)>* on_chunk = nullptr;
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

// The scheme and host of a URL as curl reads it (host in lower case), or
// nothing.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::pair<std::string, std::string>> out;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
    std::string h(host);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(scheme, std::move(h));
  }
  curl_free(scheme);
  curl_free(host);
  return out;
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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string describe_duration(std::uint64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void validate_proxy(std::string_view proxy) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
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

bool extra_authority_covers(std::string_view origin, std::string_view url) {
  global_init();
  const auto service = scheme_and_host(origin);
  const auto target = scheme_and_host(url);
  return service && target && target->first == "https" && service->second == target->second;
}

ResponseHead http_get(const std::string& url, const HttpOptions& options, std::string_view accept,
                      const std::function<void(const ResponseHead&, std::span<const std::uint8_t>)>& on_chunk) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("error building the HTTP client");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_accept = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError("out of memory");
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : options.headers) {
    validate_header(name, value);
    if (url::iequals(name, "accept")) has_accept = true;
    // curl sends an empty header only in the "Name;" form.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) append("Accept: " + std::string(accept));

  Transfer transfer;
  transfer.on_chunk = &on_chunk;
  transfer.curl = c;
  transfer.max_body = options.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};

  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Larger pieces mean fewer progress messages and copies for big downloads.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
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
  if (options.proxy) {
    validate_proxy(*options.proxy);
    curl_easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
  }
  const ExtraAuthority authority{&options.extra_ca_file, &options.extra_ca_origin};
  if (!options.extra_ca_file.empty() && !options.extra_ca_origin.empty()) {
    // Each connection loads the system store afresh, so the authority added
    // for the service never stays behind for another host.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &authority);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (transfer.too_large)
    throw BodyTooLargeError(*transfer.max_body, transfer.received ? std::nullopt : transfer.head.content_length);
  if (!transfer.head_known) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.head.status);
  if (transfer.stopped_for_status) return transfer.head;
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t total_us = 0, pretransfer_us = 0;
      curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
      curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      // The caller's own time limit keeps curl's text, which says so.
      const bool caller_limit = options.timeout_ms && static_cast<std::uint64_t>(total_us) / 1000 >= *options.timeout_ms;
      if (!caller_limit && pretransfer_us == 0) {
        detail = "no connection within " + describe_duration(options.limits.connect_timeout_ms) +
                 ": the server did not complete the connection and its TLS handshake (" + detail + ")";
      } else if (!caller_limit) {
        detail = "the transfer stalled: less than " + describe_size(options.limits.stall_bytes_per_second) +
                 " per second arrived for " + std::to_string(std::max<std::uint32_t>(options.limits.stall_seconds, 1)) +
                 " s, so it was given up (" + detail + ")";
      }
    }
    if (transfer.body_started) throw HttpError("error reading the response body from " + url + ": " + detail);
    throw HttpError("error sending request for url (" + url + "): " + detail);
  }
  return transfer.head;
}

}  // namespace ov::update
