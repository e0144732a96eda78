/*
 * Turns a posted text into a call and a host value into a script for the page. Reading goes from
 * the outside in: size and secret first, then the header with page token and call number, then the
 * JSON body. A failure before the header is complete drops the message, while a later one is
 * rejected with an error, since by then the page and call to answer are known.
 */
#include "bridge/transport.hpp"

#include "bridge/page_script.hpp"

namespace ov::bridge {

bool valid_page_token(std::string_view token) {
  if (token.size() < 8 || token.size() > 64) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Scans bytes without parsing or recursing, so it can run on text that may not be valid JSON:
// {"a":["["]} gives 2, because the bracket inside the string is skipped. Surplus closing brackets
// leave the depth at 0 instead of wrapping it.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

ReadResult read_page_message(std::string_view body, std::string_view secret) {
  ReadResult result;
  // An empty secret has to be refused here, or a body starting with ":" would pass the comparison
  // below.
  if (body.size() > kMaxMessageBytes || secret.empty()) return result;
  if (body.size() <= secret.size() || body[secret.size()] != ':') return result;
  // Differences are gathered over the whole secret with no early exit, so the time taken does not
  // tell how many leading bytes matched.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    difference |= static_cast<unsigned char>(body[i] ^ secret[i]);
  if (difference != 0) return result;
  body.remove_prefix(secret.size() + 1);

  const auto newline = body.find('\n');
  if (newline == std::string_view::npos) return result;
  const std::string_view header = body.substr(0, newline);
  const auto colon = header.find(':');
  if (colon == std::string_view::npos) return result;
  const std::string_view token = header.substr(0, colon);
  const std::string_view number = header.substr(colon + 1);
  // Ten digits fit easily in 64 bits, so the sum below cannot overflow; 4294967296 is read
  // correctly and then dropped by the 32-bit limit.
  if (!valid_page_token(token) || number.empty() || number.size() > 10) return result;
  std::uint64_t id = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return result;
    id = id * 10 + static_cast<unsigned>(c - '0');
  }
  if (id > 0xFFFFFFFFu) return result;
  result.call.page = std::string(token);
  result.call.id = static_cast<std::uint32_t>(id);
  // From here on page and id are filled in, so an early return yields a Reject that can be
  // answered.
  result.kind = ReadResult::Kind::Reject;

  const std::string_view text = body.substr(newline + 1);
  // The JSON writer recurses on the native stack; refuse deep structures
  // before reading at all.
  if (json_nesting_depth(text) > kMaxNestingDepth) {
    result.error = "invalid message: nested too deeply";
    return result;
  }
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    result.error = "invalid message: not a JSON object";
    return result;
  }
  auto cmd = message.find("cmd");
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // first.
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty() ||
      cmd->get_ref<const std::string&>().size() > kMaxCommandBytes) {
    result.error = "invalid message: no command name";
    return result;
  }
  result.call.command = cmd->get<std::string>();
  auto args = message.find("args");
  // Missing args become an empty object; a value that is present is passed on whatever its type,
  // so handlers must check it.
  result.call.args = args == message.end() ? Json::object() : std::move(*args);
  result.kind = ReadResult::Kind::Call;
  return result;
}

std::string to_script_json(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string reply_script(std::string_view page, ReplyKind kind, std::uint32_t id,
                         const Json& value) {
  // Resolving call 7 with null gives window["R"]&&window["R"]("token",0,7,null); where R stands
  // for the receiver name. The first half makes the script do nothing in a page that has no
  // receiver.
  std::string script = "window[";
  script += to_script_json(std::string(kPageReceiver));
  script += "]&&window[";
  script += to_script_json(std::string(kPageReceiver));
  script += "](";
  script += to_script_json(std::string(page));
  script += ',';
  script += std::to_string(static_cast<int>(kind));
  script += ',';
  script += std::to_string(id);
  script += ',';
  script += to_script_json(value);
  script += ");";
  return script;
}

}  // namespace ov::bridge
