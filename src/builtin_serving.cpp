#include "builtin_serving.hpp"

#include <brotli/decode.h>

#include <array>

#include "url.hpp"

namespace ov {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string builtin_key_for(std::string_view uri, const std::function<bool(std::string_view key)>& exists) {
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

  const std::array<std::string, 3> candidates = {"/" + name, "/" + name + ".html", "/" + name + "/index.html"};
  for (const auto& key : candidates)
    if (exists(key)) return key;
  return "/index.html";
}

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
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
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

webview::SchemeResponse serve_builtin(std::span<const BuiltInFile> table, std::string_view uri,
                                      std::string_view origin) {
  webview::SchemeResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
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
