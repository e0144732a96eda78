/*
 * Splits and checks web addresses by plain character tests, independent of locale.
 * parses_as_absolute and origin_of start alike: cleaned makes an owned copy, split_scheme cuts off
 * the scheme, and the authority loses its credentials before valid_host_and_port judges it,
 * passing numeric hosts to the IPv4 helpers and bracketed ones to valid_ipv6. origin_of then takes
 * host and port apart without testing them again, so it depends on that check having passed.
 * scheme and in_origin work on the text as given, without cleaning it first. No state is kept
 * between calls.
 */
#include "url.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ov::url {

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). The range test is needed because the same bit
// would also change other characters, such as '[' (0x5B) into '{' (0x7B).
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string cleaned(std::string_view input) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
  // below 0x20 and be trimmed away.
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string scheme(std::string_view uri) {
  std::string scheme;
  for (char c : uri) {
    if (c == ':') return scheme;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A digit, '+', '-' or '.' counts only after a first letter, so "h2:x" gives "h2" while "2h:x"
    // gives nothing.
    if (!alpha && !(later && !scheme.empty())) return {};
    scheme += ascii_lower(c);
  }
  return {};
}

bool in_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || uri.size() < origin.size()) return false;
  if (!iequals(uri.substr(0, origin.size()), origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  // The character after the prefix must end the authority. Without this, an origin ending in
  // "host" would also hold addresses that go on with "hostel" or "host:8080".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers must check is_hex first. For letters, 'F' | 0x20 is 'f', which gives 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// '%' is not listed, so an opaque host may keep its percent escapes; forbidden_domain_code_point
// adds it for hosts that have already been decoded.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address as hosts may write it: decimal, 0x-hex, 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero. A lone "0" takes neither
  // prefix branch and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // The cap lies above the largest limit in ipv4_address (2^32), so a capped value is still
    // refused there. Capping after each digit keeps the next multiplication by up to 16 within 64
    // bits.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too large anyway
  }
  return value;
}

// A host's dot-separated labels, empty ones included.
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final label is stored too. "1.2." gives "1",
  // "2" and "", and an empty host gives one empty label, so callers can use back() without testing
  // for an empty result.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host must be an IPv4 address; one trailing dot is ignored. "1.09" counts as
// numeric because its last label is all digits, and then fails in ipv4_address since 9 is no octal
// digit, instead of passing as a name.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = labels_of(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // Otherwise only a 0x-prefixed number reads as one.
  return ipv4_number(last).has_value();
}

// The address a host that ends in a number stands for, or nothing when it is
// no valid IPv4 address.
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
  std::vector<std::string_view> parts = labels_of(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes that the earlier ones leave over: with four parts it must be
  // below 256, with one below 2^32. For "127.1" the limit is 2^24, and 1 + (127 << 24) gives
  // 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string dotted_decimal(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Walks the text once, counting 16-bit pieces; compress is -1 until a "::" is seen. A "::" takes
// one count itself, so at most seven pieces can stand beside it, and the total then need not reach
// eight. "1::2" ends at 3 and passes, "1:2" ends at 2 and fails.
bool valid_ipv6(std::string_view s) {
  int piece = 0, compress = -1;
  std::size_t p = 0;
  // Reading past the end gives NUL, which matches none of the characters looked for, so look-ahead
  // needs no bounds test.
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return false;
    if (s[p] == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && p < s.size() && is_hex(s[p])) ++p, ++length;
    if (at(p) == '.') {
      // Trailing IPv4 part: four decimal numbers without leading zeros.
      if (length == 0 || piece > 6) return false;
      // The hex loop has already consumed the first number's digits, so p steps back to read them
      // again as decimal. The tail fills two pieces, which is why at most six may precede it.
      p -= length;
      int seen = 0;
      while (p < s.size()) {
        int value = -1;
        if (seen > 0) {
          if (s[p] == '.' && seen < 4) ++p;
          else return false;
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          const int digit = s[p] - '0';
          if (value == -1) value = digit;
          else if (value == 0) return false;
          else value = value * 10 + digit;
          if (value > 255) return false;
          ++p;
        }
        ++seen;
        // Two decimal numbers make one 16-bit piece.
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end lacks its piece. "1::" passes this test, because the second
      // colon is still to come and is handled as compression.
      if (p == s.size()) return false;
    } else if (p < s.size()) {
      return false;
    }
    ++piece;
  }
  return compress != -1 ? true : piece == 8;
}

// An empty port passes, which covers both no port and a bare colon. Testing the range after each
// digit stops a long number before value can overflow.
bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// host[:port] of an authority, userinfo already removed.
bool valid_host_and_port(std::string_view hostport, bool special, bool allow_empty_host) {
  std::string_view host = hostport, port;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (!valid_port(port)) return false;
    // For "[]" this passes an empty string, which valid_ipv6 refuses because its count stays at 0.
    return valid_ipv6(host.substr(1, close - 1));
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!valid_port(port)) return false;
  if (host.empty()) return allow_empty_host && port.empty();
  if (!special) {
    return std::none_of(host.begin(), host.end(), [](char c) {
      return forbidden_host_code_point(static_cast<unsigned char>(c));
    });
  }
  // Decoding comes before the checks so that an escaped character is judged as what it stands for:
  // "a%2Fb" becomes "a/b" and is refused.
  const std::string domain = percent_decode(host);
  if (domain.empty()) return false;
  if (!is_valid_utf8(domain)) return false;
  for (char c : domain)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return false;
  std::string lowered;
  for (char c : domain) lowered += ascii_lower(c);
  if (ends_in_a_number(lowered)) return ipv4_address(lowered).has_value();
  return true;
}

// A cleaned input's scheme (in lower case) and what follows its colon.
struct SchemeAndRest {
  std::string scheme;
  // A view into the text given to split_scheme, so that string must outlive this struct. Both
  // callers hold the cleaned copy in a local variable.
  std::string_view rest;
};

std::optional<SchemeAndRest> split_scheme(std::string_view input) {
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;
  SchemeAndRest out;
  for (std::size_t i = 0; i < colon; ++i) out.scheme += ascii_lower(input[i]);
  out.rest = input.substr(colon + 1);
  return out;
}

// The port a special scheme other than file implies; nothing for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // origin_of also relies on the empty answer to turn away schemes not listed here, file included.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The authority of a special scheme's address (file aside), credentials
// included: after any run of slashes, up to the path, query or fragment.
std::string_view special_authority(std::string_view rest) {
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] == '/' || rest[start] == '\\')) ++start;
  const std::string_view authority = rest.substr(start);
  return authority.substr(0, std::min(authority.size(), authority.find_first_of("/\\?#")));
}

}  // namespace

// Works in one pass and does not read its own output again: "%2541" becomes "%41", not "A". The
// result may hold any byte, NUL included, so checks belong after decoding.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parses_as_absolute(std::string_view raw) {
  const std::string input = cleaned(raw);
  const auto split = split_scheme(input);
  if (!split) return false;
  const std::string& scheme = split->scheme;
  const std::string_view rest = split->rest;

  const bool file = scheme == "file";
  const bool special = file || scheme == "http" || scheme == "https" || scheme == "ws" ||
                       scheme == "wss" || scheme == "ftp";
  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (file) {
    // Without two slashes a file address names no host, so nothing is left to check.
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return true;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/\\?#")));
    if (authority.empty()) return true;
    // "file://C:/…" names a drive, not a host.
    if (authority.size() == 2 && is_alpha(authority[0]) && (authority[1] == ':' || authority[1] == '|'))
      return true;
    if (authority.find(':') != std::string_view::npos && authority[0] != '[') return false;
    return valid_host_and_port(authority, true, true);
  }

  std::string_view authority;
  if (special) {
    authority = special_authority(rest);
  } else {
    if (!rest.starts_with("//")) return true;  // an opaque path
    authority = rest.substr(2);
    authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/?#")));
  }
  // The last '@' ends the credentials, so "a@b@host" leaves "host".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority = authority.substr(at + 1);
    if (authority.empty()) return false;  // credentials but no host
  }
  return valid_host_and_port(authority, special, !special);
}

std::optional<Origin> origin_of(std::string_view raw) {
  const std::string input = cleaned(raw);
  const auto split = split_scheme(input);
  if (!split) return std::nullopt;
  const auto standard_port = default_port(split->scheme);
  if (!standard_port) return std::nullopt;
  std::string_view authority = special_authority(split->rest);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || !valid_host_and_port(authority, true, false)) return std::nullopt;

  Origin origin;
  origin.scheme = split->scheme;
  std::string_view port;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    origin.host = ascii_lower(authority.substr(1, close - 1));
    port = authority.substr(close + 1);
    if (!port.empty()) port.remove_prefix(1);  // the ':'
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    origin.host = ascii_lower(percent_decode(authority.substr(0, colon)));
    if (ends_in_a_number(origin.host)) origin.host = dotted_decimal(*ipv4_address(origin.host));
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');  // valid_port checked it
    // Compared by value, so "080" with http is the default too and leaves port unset.
    if (value != *standard_port) origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

}  // namespace ov::url
