/*
 * Looks up typed values in a command's JSON arguments. The typed getters go through find or
 * required, check the JSON type without converting, and report a mismatch through fail_type, which
 * throws. The optional getters treat null like an absent key, while string and u32 fail on it.
 * parse_channel_reference stands apart and returns nothing on bad input instead of throwing.
 */
#include "bridge/args.hpp"

#include <charconv>
#include <limits>

namespace ov::bridge {

std::string_view describe_json_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point number";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

const Json* Args::find(std::string_view key) const {
  // Arguments that are not an object, such as an array or null, count as having no keys, so the
  // required getters report the key as missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const Json& Args::required(std::string_view key) const {
  if (const Json* v = find(key)) return *v;
  throw CommandError("command " + std::string(command_) + " missing required key " +
                     std::string(key));
}

void Args::fail_type(std::string_view key, const Json& value, std::string_view expected) const {
  throw CommandError("invalid args `" + std::string(key) + "` for command `" +
                     std::string(command_) + "`: invalid type: " +
                     std::string(describe_json_type(value)) + ", expected " +
                     std::string(expected));
}

const Json& Args::value(std::string_view key) const { return required(key); }

std::string Args::string(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_string()) fail_type(key, v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<bool> Args::optional_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) fail_type(key, *v, "a boolean");
  return v->get<bool>();
}

namespace {
std::optional<std::uint32_t> as_u32(const Json& v) {
  // The library's is_number_integer is also true for unsigned values, so the unsigned case has to
  // be tested first; a number above the limit, such as 4294967296, then falls through to nullopt.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}
}  // namespace

std::uint32_t Args::u32(std::string_view key) const {
  const Json& v = required(key);
  if (auto n = as_u32(v)) return *n;
  // An integer out of range also ends up here, so -1 reads "invalid type: integer, expected a
  // u32".
  fail_type(key, v, "a u32");
}

std::optional<std::uint64_t> Args::optional_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Signed storage is accepted only from zero up, so the cast cannot wrap a negative into a huge
  // number.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  fail_type(key, *v, "a u64");
}

std::optional<std::uint32_t> parse_channel_reference(const Json& value) {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (!std::string_view(text).starts_with(kPrefix)) return std::nullopt;
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  std::uint32_t id = 0;
  // from_chars takes no sign or leading space for an unsigned id and reports overflow, and the end
  // check refuses trailing text: "__CHANNEL__:7" gives 7, "__CHANNEL__:7x" nothing.
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last) return std::nullopt;
  return id;
}

}  // namespace ov::bridge
