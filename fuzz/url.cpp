// The shared address helpers on arbitrary bytes: nothing may crash, and the
// helpers must agree with one another (a broken agreement traps).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url.hpp"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace ov::url;

  const std::string lowered = ascii_lower(input);
  require(lowered.size() == input.size());
  require(iequals(input, lowered));
  require(ascii_lower(lowered) == lowered);

  const std::string decoded = percent_decode(input);
  require(decoded.size() <= input.size());

  const std::string clean = cleaned(input);
  require(cleaned(clean) == clean);
  require(parses_as_absolute(input) == parses_as_absolute(clean));

  // An address with an origin parses, and its cleaned text has the same one.
  if (const auto origin = origin_of(input)) {
    require(parses_as_absolute(input));
    require(origin->scheme == scheme(clean) && !origin->host.empty());
    require(ascii_lower(origin->host) == origin->host);
    const auto again = origin_of(clean);
    require(again && again->host == origin->host && again->port == origin->port);
  }

  const std::string found = scheme(input);
  require(found == ascii_lower(found));
  require(found.empty() || iequals(input.substr(0, found.size()), found));

  // The input's first line as an origin, the rest as an address.
  const std::size_t newline = input.find('\n');
  const std::string_view origin = input.substr(0, newline);
  const std::string_view address = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const bool inside = in_origin(address, origin);
  require(inside == in_origin(ascii_lower(address), ascii_lower(origin)));
  if (inside) require(iequals(address.substr(0, origin.size()), origin));
  if (!origin.empty()) require(in_origin(origin, origin));
  return 0;
}
