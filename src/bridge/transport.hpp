#pragma once
// The private wire format between the injected page script and the host.
//
// Page to host (the engine's message channel, App::page_message_poster; one text per call):
//   <secret> ":" <page token> ":" <call number> "\n" {"cmd": <name>, "args": <JSON>}
// The secret is drawn once per run and handed only to top-level documents'
// copy of the page script; messages without it (posted by frames inside a
// page, which the engine cannot tell apart) are dropped.
// The header stays outside the JSON so that a call whose body cannot be read
// is still answered with an error instead of leaving the page waiting.
// The page token is a random text the injected script draws once per page; the
// host repeats it in every answer so that a page never acts on answers, events
// or channel messages meant for an earlier page of the same web view.
//
// Host to page: the host evaluates a call of the page script's private
// receiver (see page_script.hpp) with the page token, a kind and a JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace ov::bridge {

inline constexpr std::size_t kMaxMessageBytes = 16u << 20;  // 16 MiB
inline constexpr std::size_t kMaxNestingDepth = 128;
inline constexpr std::size_t kMaxCommandBytes = 256;

struct Invocation {
  std::string page;
  std::uint32_t id = 0;
  std::string command;
  Json args;
};

struct ReadResult {
  enum class Kind {
    Call,    // a well-formed call
    Reject,  // answerable (page and id known) but unusable: answer `error`
    Drop,    // nothing to answer to: ignore
  };
  Kind kind = Kind::Drop;
  Invocation call;  // page and id are set for Call and Reject
  std::string error;
};

// Reads one message as a page posted it. Never throws.
ReadResult read_page_message(std::string_view body, std::string_view secret);

// A page token: 8 to 64 characters of [A-Za-z0-9_-].
bool valid_page_token(std::string_view token);

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_nesting_depth(std::string_view text);

enum class ReplyKind { Resolve = 0, Reject = 1, Callback = 2, Channel = 3 };

// The script that hands one value to the page (kinds: see ReplyKind). `id` is
// the call number for Resolve/Reject, else the callback number.
std::string reply_script(std::string_view page, ReplyKind kind, std::uint32_t id,
                         const Json& value);

// JSON text that is also a safe JavaScript expression (ASCII only, so no
// line separators; invalid UTF-8 from the host is replaced, never thrown on).
std::string to_script_json(const Json& value);

}  // namespace ov::bridge
