#include "webview/script_dialog.hpp"

#include "webview/page_rules.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ov::webview;

TEST(ScriptDialog, EachKindSaysWhoAsksAndOffersItsButtons) {
  struct Case {
    ScriptDialogKind kind;
    const char* heading;
    const char* message;
    const char* accept;
    const char* cancel;
    bool field;
  } cases[] = {
      {ScriptDialogKind::Alert, "https://game.example says", "hello", "OK", "", false},
      {ScriptDialogKind::Confirm, "https://game.example says", "hello", "OK", "Cancel", false},
      {ScriptDialogKind::Prompt, "https://game.example says", "hello", "OK", "Cancel", true},
      // The page's own words never head a question about leaving.
      {ScriptDialogKind::BeforeUnload, "Leave https://game.example?", "Changes you made may not be saved.", "Leave",
       "Stay", false},
  };
  for (const auto& c : cases) {
    const auto text = script_dialog_text(PageRules{}, c.kind, "https://user:pw@Game.Example/play?token=secret#x", "hello");
    EXPECT_EQ(text.title, "https://game.example");
    EXPECT_EQ(text.heading, c.heading);
    EXPECT_EQ(text.message, c.message);
    EXPECT_EQ(text.accept, c.accept);
    EXPECT_EQ(text.cancel, c.cancel);
    EXPECT_EQ(text.text_field, c.field);
  }
}

TEST(ScriptDialog, LongOrBrokenMessagesAreCutAndRepaired) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain", 10, "plain"},
      {"abcdef", 3, "abc\u2026"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},          // characters, not bytes
      {"a\xff" "b", 10, "a\uFFFD" "b"},                         // a stray byte
      {"\xc3", 10, "\uFFFD"},                                    // a cut sequence
      {"\xed\xa0\x80", 10, "\uFFFD\uFFFD\uFFFD"},                // a surrogate is not UTF-8
      {"\xf0\x9f\x8e\xaf!", 1, "\xf0\x9f\x8e\xaf\u2026"},       // four bytes, one character
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_text(c.in, c.max), c.out) << c.in;
  const std::string long_message(5000, 'x');
  const auto text = script_dialog_text(PageRules{}, ScriptDialogKind::Alert, "about:blank", long_message);
  EXPECT_EQ(text.message, std::string(kDialogMessageChars, 'x') + "\u2026");
  EXPECT_EQ(text.title, "about:");
}

// In a guest window a dialog may come from a frame of another site: it is
// not headed as the service's, and a prompt (which asks the player to type,
// say, a password) is answered as cancelled without being shown.
TEST(ScriptDialog, DialogsInGuestWindowsCannotPassForTheService) {
  const char* service = "https://play.ostrevin.example/game?token=secret";
  const PageRules launcher{};
  const PageRules game{PageSource::Web, "", false};
  PageRules confined = game;
  confined.confined_origin = "https://play.ostrevin.example";
  struct Case {
    const PageRules* rules;
    ScriptDialogKind kind;
    bool shown;
    const char* title;
    const char* heading;
  } cases[] = {
      {&game, ScriptDialogKind::Alert, true, "https://play.ostrevin.example, or a site shown inside it",
       "https://play.ostrevin.example, or a site shown inside it, says"},
      {&game, ScriptDialogKind::Confirm, true, "https://play.ostrevin.example, or a site shown inside it",
       "https://play.ostrevin.example, or a site shown inside it, says"},
      {&game, ScriptDialogKind::Prompt, false, "", ""},
      {&confined, ScriptDialogKind::Prompt, false, "", ""},
      // Leaving is about the window's own page, whichever frame asks.
      {&game, ScriptDialogKind::BeforeUnload, true, "https://play.ostrevin.example",
       "Leave https://play.ostrevin.example?"},
      // Built-in pages have no frames: they are named as they are.
      {&launcher, ScriptDialogKind::Alert, true, "https://play.ostrevin.example", "https://play.ostrevin.example says"},
      {&launcher, ScriptDialogKind::Prompt, true, "https://play.ostrevin.example", "https://play.ostrevin.example says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const ScriptDialogText text = script_dialog_text(*c.rules, c.kind, service, "hello");
    EXPECT_EQ(text.shown, c.shown);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.heading, c.heading);
  }
}
