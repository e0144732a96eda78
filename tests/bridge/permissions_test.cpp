/*
 * Pins down which bridge calls are allowed and how refusals are worded. The standard table lists
 * service operations, classify_origin sorts a page's URL into local or remote, and call_permitted
 * combines command name, window label and origin class into a decision. The tests take these in
 * turn and end with the texts a caller receives. No remote case is allowed, whatever the command
 * or window.
 */
#include "bridge/permissions.hpp"

#include <gtest/gtest.h>
#include <cctype>

#include <map>
#include <set>

#include "names.hpp"

using namespace ov::bridge;

// Adding or removing an operation means changing the total in two places and the count of its
// service below; those counts add up to the same 109.
TEST(PermissionTable, HoldsOneLocalEntryPerServiceOperation) {
  const auto& table = PermissionTable::standard();
  EXPECT_EQ(table.entries().size(), 109u);
  std::map<std::string, int> per_service;
  std::set<std::string> names;
  for (const auto& entry : table.entries()) {
    EXPECT_TRUE(entry.local_only) << entry.command;
    // Vector comparison, so the order of the labels matters as well.
    EXPECT_EQ(entry.windows, (std::vector<std::string>{"main", "game"})) << entry.command;
    ASSERT_TRUE(entry.command.starts_with("plugin:")) << entry.command;
    const auto bar = entry.command.find('|');
    // Guards the substr below, whose length would be meaningless without a bar.
    ASSERT_NE(bar, std::string::npos);
    // Skips the 7 characters of "plugin:" and stops at the bar: in plugin:window|unminimize the
    // bar is at 13, which leaves the 6 characters of "window".
    ++per_service[entry.command.substr(7, bar - 7)];
    names.insert(entry.command);
  }
  // The set merges equal commands, so it matches the entry count only when none repeats.
  EXPECT_EQ(names.size(), 109u) << "duplicate entries";
  const std::map<std::string, int> expected = {
      {"app", 8},  {"event", 4},   {"image", 5},     {"menu", 22},    {"opener", 2},  {"path", 8},
      {"process", 2}, {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 5}, {"window", 36}};
  // Whole-map equality also fails on a service that is not expected, not just on a wrong count.
  EXPECT_EQ(per_service, expected);
}

// A plain prefix match would not do. In the local cases the origin is followed by nothing, a
// slash, a question mark or a hash. Appending .example lengthens the host, :8080 changes the port,
// and @evil.example turns the origin's host into user information for another host.
TEST(OriginClass, OnlyTheBuiltInFileOriginIsLocal) {
  // The built-in origin differs by engine (a scheme of its own, or a host
  // under "localhost"); the same cases hold for either.
  const std::string local(ov::kBuiltinOrigin);
  std::string shouted = local;
  // The cast keeps the argument in the range toupper is defined for, even where char is signed.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    OriginClass expected;
  } cases[] = {
      {local + "/index.html", OriginClass::Local},
      {local, OriginClass::Local},
      {local + "/", OriginClass::Local},
      {local + "?x=1", OriginClass::Local},
      {local + "#top", OriginClass::Local},
      {local + ".example/index.html", OriginClass::Remote},
      {local + ":8080/index.html", OriginClass::Remote},
      {local + "@evil.example/", OriginClass::Remote},
      {"ostrevin://other/index.html", OriginClass::Remote},
      {"http://localhost/index.html", OriginClass::Remote},
      {"https://localhost:8443/", OriginClass::Remote},
      {"https://ostrevin.localhost/", OriginClass::Remote},
      {"about:blank", OriginClass::Remote},
      {"", OriginClass::Remote},
      // Scheme and host are case-insensitive in URLs: the same origin.
      {shouted + "/", OriginClass::Local},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_origin(c.url), c.expected) << c.url;
}

// Host commands need no table entry: an unknown name from a local window passes here and fails
// later as not found. Service operations must be listed, so plugin:nothing|here is refused even
// from main. The game window is refused in every case, local origin included, although the table's
// entries name it; being listed there is not enough.
TEST(PermissionCheck, DecidesByNameWindowAndOrigin) {
  const auto& table = PermissionTable::standard();
  const std::string refused = " not allowed by ACL";
  struct Case {
    const char* command;
    const char* window;
    OriginClass origin;
    bool allowed;
  } cases[] = {
      {"open_game_window", "main", OriginClass::Local, true},
      {"load_session_token", "other", OriginClass::Local, true},  // host commands: any local window
      {"load_session_token", "game", OriginClass::Local, false},  // ...but never the guest window
      {"no_such_command", "main", OriginClass::Local, true},     // reaches "not found"
      {"open_game_window", "game", OriginClass::Remote, false},
      {"load_session_token", "main", OriginClass::Remote, false},
      {"no_such_command", "game", OriginClass::Remote, false},
      {"plugin:event|listen", "main", OriginClass::Local, true},
      {"plugin:event|listen", "game", OriginClass::Remote, false},
      {"plugin:window|unminimize", "main", OriginClass::Local, true},
      {"plugin:window|minimize", "main", OriginClass::Local, false},
      {"plugin:opener|open_url", "other", OriginClass::Local, false},
      {"plugin:opener|open_url", "game", OriginClass::Local, false},
      {"plugin:event|listen", "game", OriginClass::Local, false},
      {"plugin:nothing|here", "main", OriginClass::Local, false},
      {"plugin:", "main", OriginClass::Local, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_permitted(table, c.command, c.window, c.origin), c.allowed) << c.command << " from " << c.window;
    // What the bridge rejects a refused call with.
    if (!c.allowed) {
      // The refusal keeps the full command name, prefix included, unlike the not-found text tested
      // below.
      EXPECT_EQ(not_allowed_message(c.command), "Command " + std::string(c.command) + refused);
    }
  }
}

// For a service command the text names just the part after the bar.
TEST(PermissionCheck, NotFoundNamesTheOperationOfServiceCommands) {
  EXPECT_EQ(not_found_message("no_such_command"), "Command no_such_command not found");
  EXPECT_EQ(not_found_message("plugin:window|unminimize"), "Command unminimize not found");
}
