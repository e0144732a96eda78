// Reads arbitrary bytes as messages posted by a page, then reads their
// arguments the way the host's commands do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/args.hpp"
#include "bridge/permissions.hpp"
#include "bridge/transport.hpp"
#include "game/rules.hpp"
#include "system/opener.hpp"
#include "webview/page_rules.hpp"

namespace {

constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff";

// The launcher's rules and a game window's, with and without a loopback service.
const ov::webview::PageRules kRules[] = {
    {},
    {ov::webview::PageSource::Web, "", false},
    {ov::webview::PageSource::Web, "http://127.0.0.1:8080", false},
};

void read_arguments(const ov::bridge::Invocation& call) {
  using ov::bridge::Args;
  using ov::bridge::CommandError;
  const Args args(call.command, call.args);
  for (const char* key : {"bridgeUrl", "token", "url", "event", "with"}) {
    try {
      const std::string text = args.string(key);
      (void)ov::game::game_window_address(text, "https://svc.example");
      (void)ov::game::game_window_address(text, "http://127.0.0.1:8080");
      (void)ov::host::opener_scope_allows(text);
      (void)ov::bridge::classify_origin(text);
      // The engine layer's verdicts on an address a page asks for.
      for (const ov::webview::PageRules& rules : kRules) {
        (void)ov::webview::navigation_verdict(rules, text, "ostrevin://localhost", {false, true, true});
        (void)ov::webview::main_document_allowed(rules, text, "ostrevin://localhost");
      }
      (void)ov::webview::new_window_verdict(text);
      (void)ov::webview::loggable_address(text);
    } catch (const CommandError&) {
    }
  }
  for (const char* key : {"performanceMode", "restartAfterInstall"}) {
    try {
      (void)args.optional_bool(key);
    } catch (const CommandError&) {
    }
  }
  for (const char* key : {"rid", "handler", "eventId"}) {
    try {
      (void)args.u32(key);
    } catch (const CommandError&) {
    }
  }
  if (const auto* channel = args.find("onEvent")) (void)ov::bridge::parse_channel_reference(*channel);
  // The host writes arguments back into answers (events carry payloads).
  (void)ov::bridge::reply_script(call.page, ov::bridge::ReplyKind::Callback, call.id, call.args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses whether the message carries the run's secret, so
  // that most inputs get past that check and some test it.
  const bool with_secret = (data[0] & 1) == 0;
  std::string body;
  if (with_secret) body.append(kSecret).append(":");
  body.append(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto read = ov::bridge::read_page_message(body, kSecret);
  switch (read.kind) {
    case ov::bridge::ReadResult::Kind::Drop:
      break;
    case ov::bridge::ReadResult::Kind::Reject:
      (void)ov::bridge::reply_script(read.call.page, ov::bridge::ReplyKind::Reject, read.call.id, read.error);
      break;
    case ov::bridge::ReadResult::Kind::Call: {
      const auto& table = ov::bridge::PermissionTable::standard();
      for (auto origin : {ov::bridge::OriginClass::Local, ov::bridge::OriginClass::Remote})
        if (!ov::bridge::call_permitted(table, read.call.command, "main", origin))
          (void)ov::bridge::not_allowed_message(read.call.command);
      (void)ov::bridge::not_found_message(read.call.command);
      read_arguments(read.call);
      break;
    }
  }
  return 0;
}
