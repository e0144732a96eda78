#pragma once
// Reading a command's arguments. Failures carry the texts pages rely on:
//   command <name> missing required key <key>
//   invalid args `<key>` for command `<name>`: <what is wrong>
// The description never repeats the value itself: it may be a secret.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace ov::bridge {

class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  // Any JSON value; a missing key fails, null is a value.
  const Json& value(std::string_view key) const;
  // The value or nullptr when the key is absent.
  const Json* find(std::string_view key) const;

  [[noreturn]] void fail_type(std::string_view key, const Json& value,
                              std::string_view expected) const;

 private:
  const Json& required(std::string_view key) const;
  std::string_view command_;
  const Json& args_;
};

// "null", "a boolean", "a string"… for error texts.
std::string_view describe_json_type(const Json& value);

// Parses "__CHANNEL__:<number>"; nothing for any other value.
std::optional<std::uint32_t> parse_channel_reference(const Json& value);

}  // namespace ov::bridge
