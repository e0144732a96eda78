#pragma once
// What the program's own dialog for a page's alert, confirm, prompt or
// leave-page question says, the same with every engine: it names the page's
// origin and nothing the page chose beyond its message (an engine's own
// dialog shows the whole address, which a long one pushes out of sight).
// The engine does not say which frame opened a dialog, and a guest window's
// page may embed other sites: there a dialog is headed so that it cannot pass
// for the service's own, and a prompt, the one that asks the player to type
// something, is not shown at all but answered as cancelled. Built-in pages
// have no frames.
#include <string>
#include <string_view>

namespace ov::webview {

struct PageRules;

enum class ScriptDialogKind { Alert, Confirm, Prompt, BeforeUnload };

struct ScriptDialogText {
  bool shown = true;    // false: answered at once as cancelled, nothing shown
  std::string title;    // the dialog window's title: the origin
  std::string heading;  // "<origin> says", or "Leave <origin>?"
  std::string message;  // the page's message, cut and made valid UTF-8
  std::string accept;   // "OK" or "Leave"
  std::string cancel;   // "Cancel" or "Stay"; empty: an alert has one button
  bool text_field = false;
};

// At most this many characters of a page's message are shown.
inline constexpr std::size_t kDialogMessageChars = 1000;

// `page_uri` is the committed address of the page of a window with `rules`.
ScriptDialogText script_dialog_text(const PageRules& rules, ScriptDialogKind kind, std::string_view page_uri,
                                    std::string_view message);

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, cut after `max_chars` characters with "…" appended.
std::string shown_text(std::string_view text, std::size_t max_chars);

}  // namespace ov::webview
