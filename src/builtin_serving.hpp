#pragma once
// Answers the launcher window's requests from the compiled-in file table.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "builtin_files.hpp"
#include "webview/app.hpp"

namespace ov {

// The table key that answers a request address: query and fragment cut, one
// trailing "/" removed, percent-decoded, then the name, name + ".html",
// name + "/index.html" and finally "/index.html" tried in that order.
std::string builtin_key_for(std::string_view uri, const std::function<bool(std::string_view key)>& exists);

// Media type by file name extension; scripts are text/javascript.
std::string_view content_type_for(std::string_view key);

// The file's bytes as built, or nothing if the stored data is damaged.
std::optional<std::string> decompress_builtin(std::span<const std::uint8_t> compressed);

const BuiltInFile* find_builtin(std::span<const BuiltInFile> table, std::string_view key);

// The full answer: status, content type, the page origin's CORS header, body.
webview::SchemeResponse serve_builtin(std::span<const BuiltInFile> table, std::string_view uri,
                                      std::string_view origin);

}  // namespace ov
