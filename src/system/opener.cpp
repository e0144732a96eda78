/*
 * Handles the open_url command: reads its arguments, checks the address against a fixed list of
 * patterns, and only then hands it to the launcher callback. A refusal throws CommandError before
 * anything is launched.
 */
#include "system/opener.hpp"

#include <array>

#include "bridge/args.hpp"

namespace ov::host {

namespace {

constexpr std::array<std::string_view, 4> kScope = {"mailto:*", "tel:*", "http://*", "https://*"};

// '*' matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // On a mismatch the last star takes one more character and matching resumes just after it;
      // earlier stars need no retry.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover stars match nothing, so "tel:" alone fits "tel:*".
  return p == pattern.size();
}

}  // namespace

bool opener_scope_allows(std::string_view url) {
  for (auto pattern : kScope)
    if (glob_match(pattern, url)) return true;
  return false;
}

bridge::Json open_url(const bridge::Json& json, const UriLauncher& launch) {
  bridge::Args args("open_url", json);
  const std::string url = args.string("url");
  const auto with = args.optional_string("with");
  // Any "with" value is refused, even for an allowed address.
  if (!opener_scope_allows(url) || with)
    throw bridge::CommandError("Not allowed to open url " + url + (with ? " with " + *with : ""));
  launch(url);
  return nullptr;
}

}  // namespace ov::host
