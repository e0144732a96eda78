/*
 * Checks the text protocol between a page and the host in both directions. An incoming message is
 * the secret, a page token and a call number, separated by colons, then a newline and a JSON
 * object with cmd and optional args. Reading it gives a call, a rejection or a silent drop.
 * Replies go out as a script that calls a receiver in the page. The last tests cover how a command
 * takes typed values from its arguments and how errors are worded.
 */
#include "bridge/transport.hpp"

#include <gtest/gtest.h>

#include "bridge/args.hpp"
#include "bridge/page_script.hpp"

using namespace ov::bridge;
using Kind = ReadResult::Kind;

namespace {
const std::string kSecret = "5ec2e75ec2e75ec2e75ec2e75ec2e7aa";
const std::string kPage = "0123456789abcdef";

// Supplies a correct secret, so the cases that use it vary only what comes after the first colon.
ReadResult read(const std::string& body) { return read_page_message(kSecret + ":" + body, kSecret); }
}

// The parsed page token and call number are the same pair that reply_script takes to address its
// answer.
TEST(PageMessage, ReadsAWellFormedCall) {
  auto r = read(kPage + ":7\n{\"cmd\":\"open_game_window\",\"args\":{\"bridgeUrl\":\"x\"}}");
  ASSERT_EQ(r.kind, Kind::Call);
  EXPECT_EQ(r.call.page, kPage);
  EXPECT_EQ(r.call.id, 7u);
  EXPECT_EQ(r.call.command, "open_game_window");
  EXPECT_EQ(r.call.args, Json({{"bridgeUrl", "x"}}));

  // Leaving out args gives an empty object rather than null, so commands can look up keys without
  // a special case.
  auto no_args = read(kPage + ":1\n{\"cmd\":\"close_game_window\"}");
  ASSERT_EQ(no_args.kind, Kind::Call);
  EXPECT_EQ(no_args.call.args, Json::object());
}

// The first check shows that the body is acceptable, so the drops below are due to the secret
// alone.
TEST(PageMessage, DropsMessagesWithoutTheSecret) {
  const std::string body = kPage + ":7\n{\"cmd\":\"load_session_token\"}";
  EXPECT_EQ(read_page_message(kSecret + ":" + body, kSecret).kind, Kind::Call);
  std::string wrong = kSecret;
  // Same length and different only in the last character, so a comparison that stops early would
  // accept it.
  wrong.back() = 'b';
  EXPECT_EQ(read_page_message(wrong + ":" + body, kSecret).kind, Kind::Drop);
  EXPECT_EQ(read_page_message(body, kSecret).kind, Kind::Drop);
  // Here the secret is right but the colon after it is missing.
  EXPECT_EQ(read_page_message(kSecret + body, kSecret).kind, Kind::Drop);
  // An empty expected secret must match nothing; otherwise a message that merely starts with a
  // colon would get through.
  EXPECT_EQ(read_page_message(":" + body, "").kind, Kind::Drop);
}

// The header decides between the two outcomes. If page token or call number cannot be read, there
// is no call to answer and the message is dropped. Once both are readable, bad JSON or a bad
// command name is rejected with an error text. Size is the exception: the last case has a good
// header but exceeds kMaxMessageBytes, and is dropped.
TEST(PageMessage, DropsOrRejectsMalformedMessages) {
  const std::string deep(200, '[');
  struct Case {
    std::string body;
    Kind kind;
  } cases[] = {
      {"", Kind::Drop},
      {"not json at all", Kind::Drop},
      {"{\"cmd\":\"x\"}", Kind::Drop},                      // no header
      {"short:1\n{\"cmd\":\"x\"}", Kind::Drop},             // page token too short
      {kPage + "!:1\n{\"cmd\":\"x\"}", Kind::Drop},         // bad token character
      {kPage + ":\n{\"cmd\":\"x\"}", Kind::Drop},           // no call number
      {kPage + ":-1\n{\"cmd\":\"x\"}", Kind::Drop},
      {kPage + ":4294967296\n{\"cmd\":\"x\"}", Kind::Drop},  // over 32 bits
      {kPage + ":12345678901\n{}", Kind::Drop},
      {kPage + ":1\nnot json", Kind::Reject},
      {kPage + ":1\n[1,2]", Kind::Reject},
      {kPage + ":1\n{\"args\":{}}", Kind::Reject},
      {kPage + ":1\n{\"cmd\":5}", Kind::Reject},
      {kPage + ":1\n{\"cmd\":\"\"}", Kind::Reject},
      {kPage + ":1\n{\"cmd\":\"" + std::string(300, 'a') + "\"}", Kind::Reject},
      {kPage + ":1\n{\"cmd\":\"x\",\"args\":" + deep + "}", Kind::Reject},
      {kPage + ":1\n{\"cmd\":\"\\ud800\"}", Kind::Reject},   // lone surrogate
      {kPage + ":1\n{\"cmd\":\"\xff\"}", Kind::Reject},       // not UTF-8
      {kPage + ":1\n" + std::string(kMaxMessageBytes, ' '), Kind::Drop},
  };
  for (const auto& c : cases) {
    auto r = read(c.body);
    // Cut to 80 characters because the oversized case would flood the failure output.
    EXPECT_EQ(r.kind, c.kind) << c.body.substr(0, 80);
    if (r.kind == Kind::Reject) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(PageMessage, NestingDepthIgnoresBracketsInStrings) {
  // Object, array, object gives 3; the six brackets inside the string add nothing.
  EXPECT_EQ(json_nesting_depth(R"({"a":[1,{"b":"[[[[{{"}]})"), 3u);
  // The first string holds an escaped quote and a bracket. The second is one escaped backslash, so
  // the quote after it does end the string; reading it as escaped would hide the inner array and
  // give 1 instead of 2.
  EXPECT_EQ(json_nesting_depth(R"(["\"[", "\\", []])"), 2u);
  // Unmatched closing brackets must not take the count below zero.
  EXPECT_EQ(json_nesting_depth("]]]]"), 0u);
}

TEST(ReplyScript, CallsThePrivateReceiverWithAsciiJson) {
  const auto script = reply_script(kPage, ReplyKind::Reject, 9, Json("line\u2028sep \"q\""));
  // The && makes the script do nothing in a page that lacks the receiver. The 1 stands for a
  // rejection and the 9 is the call number. U+2028 is written as an escape, which keeps the script
  // ASCII.
  EXPECT_EQ(script, "window[\"" + std::string(kPageReceiver) + "\"]&&window[\"" +
                        std::string(kPageReceiver) + "\"](\"" + kPage +
                        "\",1,9,\"line\\u2028sep \\\"q\\\"\");");
  // Host-made text that is not UTF-8 is replaced, not thrown on.
  EXPECT_NO_THROW(reply_script(kPage, ReplyKind::Resolve, 1, Json(std::string("\xff\xfe"))));
}

// Each accessor checks both presence and type. The texts are compared word for word, and the type
// error names the kind of value found, not the value "yes" itself.
TEST(Args, MissingAndWrongTypeTexts) {
  const Json args = {{"performanceMode", "yes"}, {"token", 5}, {"rid", -1}, {"flag", nullptr}};
  Args a("open_game_window", args);
  try {
    a.string("bridgeUrl");
    // Reached only if nothing was thrown; it fails the test and returns.
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "command open_game_window missing required key bridgeUrl");
  }
  try {
    a.optional_bool("performanceMode");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `performanceMode` for command `open_game_window`: invalid type: "
                 "string, expected a boolean");
  }
  EXPECT_THROW(a.string("token"), CommandError);
  // A negative number is refused rather than wrapped to a large unsigned one.
  EXPECT_THROW(a.u32("rid"), CommandError);
  // For optional keys an explicit null counts the same as an absent key.
  EXPECT_EQ(a.optional_bool("flag"), std::nullopt);
  EXPECT_EQ(a.optional_bool("absent"), std::nullopt);

  // Arguments that are not an object have no keys.
  Args not_object("save_session_token", Json::array({"x"}));
  EXPECT_THROW(not_object.string("token"), CommandError);
}

TEST(Args, WrongTypeTextNeverRepeatsTheValue) {
  // Wrapping the token in an array makes the type check fail while the value is still there to be
  // leaked.
  const Json args = {{"token", Json::array({"s3cret-value"})}};
  try {
    Args("save_session_token", args).string("token");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

// The updater test builds such references as the prefix plus a callback number. Everything after
// the prefix must be digits, and at least one is needed.
TEST(Args, ChannelReferences) {
  EXPECT_EQ(parse_channel_reference(Json("__CHANNEL__:42")), 42u);
  EXPECT_EQ(parse_channel_reference(Json("__CHANNEL__:")), std::nullopt);
  EXPECT_EQ(parse_channel_reference(Json("__CHANNEL__:4x")), std::nullopt);
  // Larger than 4294967295, the 32-bit maximum, and refused instead of truncated.
  EXPECT_EQ(parse_channel_reference(Json("__CHANNEL__:99999999999")), std::nullopt);
  EXPECT_EQ(parse_channel_reference(Json(42)), std::nullopt);
}
