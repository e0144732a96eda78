/*
 * Answers a page request from the table of compressed files. The address is turned into a table
 * key, the entry is found and decompressed, and the response gets a media type from the key's
 * extension plus a content policy naming the service origin. An address that matches no file is
 * answered with the launcher document, so an error status is left for a missing document or data
 * that does not decompress.
 */
#include "builtin_serving.hpp"

#include <brotli/decode.h>

#include <array>

#include "content_policy.hpp"
#include "url.hpp"

namespace ov {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string builtin_key_for(std::string_view uri, const std::function<bool(std::string_view key)>& exists) {
  // Query and fragment are cut before decoding, so an encoded %3F or %23 stays part of the file
  // name instead of ending it.
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path = uri;
  if (const auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    const auto path_start = uri.find('/', scheme_end + 3);
    path = path_start == std::string_view::npos ? std::string_view() : uri.substr(path_start);
  }
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = url::percent_decode(path);
  const std::string name =
      decoded.empty() ? "index.html" : (decoded.front() == '/' ? decoded.substr(1) : decoded);

  // For "play" the keys are /play, /play.html and /play/index.html. An exact match comes first, so
  // a request for a real file such as /app.js is not diverted to a page.
  const std::array<std::string, 3> candidates = {"/" + name, "/" + name + ".html", "/" + name + "/index.html"};
  for (const auto& key : candidates)
    if (exists(key)) return key;
  // Returned without asking exists, so the caller still has to handle a table that lacks this key.
  return "/index.html";
}

// The dot is part of each extension, so "x.mjs" does not match ".js" and the order of the table
// does not matter. Matching is case-sensitive: "/A.PNG" is served as application/octet-stream.
std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},          {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".json", "application/json"}, {".map", "application/json"},  {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (const auto& kind : kinds)
    if (ends_with(key, kind.extension)) return kind.type;
  return "application/octet-stream";
}

std::optional<std::string> decompress_builtin(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  // Starting with this value enters the loop even for empty input. Each round drains one buffer of
  // up to 64 KiB, and the loop ends on success, on an error, or when the decoder wants input that
  // is not there.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  // Truncated data ends asking for more input and fails the first test; extra bytes after a
  // complete stream fail the second.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

const BuiltInFile* find_builtin(std::span<const BuiltInFile> table, std::string_view key) {
  for (const auto& file : table)
    if (file.key == key) return &file;
  return nullptr;
}

namespace {

// Empty text is refused, which makes a missing scheme, host or port number fail in
// plain_origin_source.
bool made_of(std::string_view text, std::string_view punctuation, bool letters = true) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(letters && letter) && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Whether the text is a plain scheme://host[:port] source, so that a build
// setting cannot add sources or directives to the policy.
bool plain_origin_source(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme_end + 3);
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!made_of(host.substr(colon + 1), "", false)) return false;
    host = host.substr(0, colon);
  }
  return made_of(origin.substr(0, scheme_end), "+.-") && made_of(host, ".-");
}

}  // namespace

// The leading space belongs to the inserted text, so a refused origin leaves no stray gap where
// the placeholder stood.
std::string builtin_content_policy(std::string_view service_origin) {
  // 'self' is the built-in origin: the policy only ever travels with its files.
  // A service origin that is not a plain source is left out rather than
  // trusted in part: the page then cannot reach the service, which shows.
  const std::string service = plain_origin_source(service_origin) ? " " + std::string(service_origin) : "";
  constexpr std::string_view kPlace = "{service}";
  std::string policy(kContentPolicyTemplate);
  // The search resumes behind the inserted text, so that text is not scanned again.
  for (std::size_t at = policy.find(kPlace); at != std::string::npos; at = policy.find(kPlace, at + service.size()))
    policy.replace(at, kPlace.size(), service);
  return policy;
}

webview::SchemeResponse serve_builtin(std::span<const BuiltInFile> table, std::string_view uri,
                                      std::string_view origin, std::string_view service_origin) {
  webview::SchemeResponse response;
  // Both headers are set before the file is looked up, so the 500 answer carries them as well.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  response.headers.emplace_back("Content-Security-Policy", builtin_content_policy(service_origin));
  // The key may be the fallback rather than one that was found, hence the second lookup and its
  // null check.
  const std::string key =
      builtin_key_for(uri, [&](std::string_view candidate) { return find_builtin(table, candidate) != nullptr; });
  const BuiltInFile* file = find_builtin(table, key);
  std::optional<std::string> body = file ? decompress_builtin(file->compressed) : std::nullopt;
  if (!body) {
    // Only a build without the launcher document, or damaged data, gets here.
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "The built-in launcher files are damaged.";
    return response;
  }
  response.status = 200;
  response.content_type = std::string(content_type_for(key));
  response.body = std::move(*body);
  return response;
}

}  // namespace ov
