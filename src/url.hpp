#pragma once
// Web addresses as the host reads them: one place for the small rules that
// the bridge, the engine layer, the game window and the built-in file server
// all rely on, so that they cannot come to disagree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::url {

// ASCII case folding; other bytes (UTF-8 included) stay as they are.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The input as the URL parser sees it: leading and trailing C0 controls and
// spaces dropped, tabs and newlines removed wherever they are.
std::string cleaned(std::string_view input);

// The address's scheme in lower case, or empty when it has none.
std::string scheme(std::string_view uri);

// Whether `uri` lies in `origin` ("scheme://host[:port]"): the origin,
// compared without regard to case since scheme and host are case-insensitive,
// followed by nothing, "/", "?" or "#". An empty origin holds nothing.
bool in_origin(std::string_view uri, std::string_view origin);

// Whether `input` parses as an absolute URL (no base) by the rules browsers
// follow. Checked: the cleaning above, the scheme, and for the special schemes
// (http, https, ws, wss, ftp, file) the host: percent-decoding, forbidden code
// points, IPv4 numbers and IPv6 syntax, and the port range; for other schemes
// an authority's opaque host and port. Not checked: international domain
// names are accepted as long as they hold no forbidden code point (no UTS 46
// mapping is done).
bool parses_as_absolute(std::string_view input);

// Where an address of a special scheme other than file (http, https, ws, wss,
// ftp) leads, read by the same rules as parses_as_absolute: the scheme in
// lower case; the host percent-decoded with its ASCII letters in lower case,
// an IPv4 address in dotted decimal, an IPv6 address without its brackets
// (otherwise as written); the port when one other than the scheme's default
// is written. Nothing when the address does not parse, has another scheme or
// has no host.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<Origin> origin_of(std::string_view input);

}  // namespace ov::url
