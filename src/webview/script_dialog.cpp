/*
 * Builds the wording of a script dialog from the window's rules, the kind of question and the
 * page's address and message. script_dialog_text picks the wording and sends the page's message
 * through shown_text, which steps over it one UTF-8 sequence at a time with sequence_length. No
 * state is shared, so calls may come in any order.
 */
#include "webview/script_dialog.hpp"

#include "webview/page_rules.hpp"

namespace ov::webview {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds check makes a sequence cut off by the end of the text malformed: E2 82 AC gives 3,
  // but E2 82 alone gives 0. byte(0) has no such check, so callers must not pass an empty text.
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string shown_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    // Tested only while text remains, so a text of exactly max_chars gets no ellipsis: with a
    // limit of 2, "ab" stays "ab" and "abc" becomes "ab…". A replaced byte counts as one
    // character.
    if (chars == max_chars) {
      out += "\u2026";
      break;
    }
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      out += "\uFFFD";
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
    ++chars;
  }
  return out;
}

ScriptDialogText script_dialog_text(const PageRules& rules, ScriptDialogKind kind, std::string_view page_uri,
                                    std::string_view message) {
  const std::string origin = dialog_origin(page_uri);
  ScriptDialogText text;
  text.title = origin;
  // Leaving concerns the window's own page, whichever frame asks.
  if (kind == ScriptDialogKind::BeforeUnload) {
    // The page's own text is not shown here: it could make the question
    // say anything.
    text.heading = "Leave " + origin + "?";
    text.message = "Changes you made may not be saved.";
    text.accept = "Leave";
    text.cancel = "Stay";
    return text;
  }
  if (!rules.host_calls) {
    if (kind == ScriptDialogKind::Prompt) return ScriptDialogText{.shown = false};
    text.title = origin + ", or a site shown inside it";
    text.heading = text.title + ", says";
  } else {
    text.heading = origin + " says";
  }
  text.message = shown_text(message, kDialogMessageChars);
  text.accept = "OK";
  if (kind != ScriptDialogKind::Alert) text.cancel = "Cancel";
  text.text_field = kind == ScriptDialogKind::Prompt;
  return text;
}

}  // namespace ov::webview
