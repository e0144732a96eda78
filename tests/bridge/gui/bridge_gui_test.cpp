// The bridge, its services and the game window in a real application: WebKitGTK
// pages on a private X server, the real secret service, a loopback site.
#include "harness.hpp"

#include "bridge/args.hpp"
#include "bridge/transport.hpp"

namespace {

using bridgetest::HostFixture;
using bridgetest::Json;
using namespace std::chrono_literals;

// Runs scripts in the launcher page of a running application and compares what the page saw with
// exact JSON. Except in the link test, control goes through run_in_launcher into the page, which
// calls the host and hands results back under a name with report. The C++ side waits for the name
// the script reports last before it reads the others with reports. The channel test also adds
// commands of its own to the bridge, to control what the host sends.
class Bridge : public HostFixture {};

// A command's outcome as the launcher page's helper reports it.
Json ok(Json value) { return {{"ok", std::move(value)}}; }
Json err(const std::string& text) { return {{"err", text}}; }

TEST_F(Bridge, LauncherPageGetsTheExactAnswers) {
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    Json expected;
  } cases[] = {
      {"missing key", "open_game_window", Json::object(),
       err("command open_game_window missing required key bridgeUrl")},
      {"wrong type", "open_game_window", {{"bridgeUrl", "x"}, {"performanceMode", "yes"}},
       err("invalid args `performanceMode` for command `open_game_window`: invalid type: string, expected a "
           "boolean")},
      {"token missing", "save_session_token", Json::object(),
       err("command save_session_token missing required key token")},
      {"unknown host command", "no_such_command", Json::object(), err("Command no_such_command not found")},
      {"not in the table", "plugin:window|minimize", Json::object(),
       err("Command plugin:window|minimize not allowed by ACL")},
      {"permitted, no such service", "plugin:window|unminimize", Json::object(),
       err("Command unminimize not found")},
      {"opener scope", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       err("Not allowed to open url file:///etc/passwd")},
      {"opener program", "plugin:opener|open_url", {{"url", "https://example.test/"}, {"with", "xterm"}},
       err("Not allowed to open url https://example.test/ with xterm")},
      {"no such resource", "plugin:resources|close", {{"rid", 4711}}, err("resource id 4711 is invalid")},
      {"no game window to close", "close_game_window", Json::object(), ok(nullptr)},
  };
  // Json::dump gives text that is also a JavaScript literal, so quotes in names and arguments come
  // out escaped. The first case becomes: await report("missing key", await
  // call("open_game_window", {})); and each line is awaited before the next one starts.
  std::string script;
  for (const auto& c : cases)
    script += "await report(" + Json(c.name).dump() + ", await call(" + Json(c.cmd).dump() + ", " + c.args.dump() +
              "));\n";
  script += "report('done', null);";
  run_in_launcher(script);
  ASSERT_TRUE(wait_for_report("done"));
  for (const auto& c : cases) {
    // Answers are looked up by name, so case names have to be unique: a repeated one would give
    // two entries and fail the count. The count is an ASSERT because got[0] needs an entry.
    auto got = reports(c.name);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.expected) << c.name;
  }
}

// The steps build on one another in the same store: the first clear removes what an earlier run
// may have left, so that the load after it has to find nothing.
TEST_F(Bridge, TokenCommandsRoundTripThroughTheSecretService) {
  run_in_launcher(R"(
    await report('clear', await call('clear_session_token'));
    await report('empty', await call('load_session_token'));
    await report('save', await call('save_session_token', { token: 'tok-\u00e9-1' }));
    await report('loaded', await call('load_session_token'));
    await report('save empty', await call('save_session_token', { token: '' }));
    await report('after empty', await call('load_session_token'));
    report('done', null);)");
  ASSERT_TRUE(wait_for_report("done"));
  EXPECT_EQ(reports("clear")[0], ok(nullptr));
  EXPECT_EQ(reports("empty")[0], ok(nullptr));
  EXPECT_EQ(reports("save")[0], ok(nullptr));
  // JavaScript resolves the escape in the raw script and the compiler the one here, so the check
  // takes a character outside ASCII to the store and back. EXPECT_TRUE keeps the loaded value out
  // of the failure text.
  EXPECT_TRUE(reports("loaded")[0] == ok("tok-\u00e9-1")) << "the saved token did not come back";
  EXPECT_EQ(reports("save empty")[0], ok(nullptr));
  EXPECT_EQ(reports("after empty")[0], ok(nullptr));
}

TEST_F(Bridge, EventsReachListenersUntilTheyUnlisten) {
  // The four pings differ only in n. The first is broadcast and the third is addressed to main, so
  // both arrive; the second goes to game, and the fourth comes after the listener is gone. The
  // pause before the last report gives a wrongly delivered ping time to show up.
  run_in_launcher(R"(
    const seen = [];
    const ping = hostBridge.transformCallback((e) => seen.push(e));
    const pong = hostBridge.transformCallback((e) => report('pong', e));
    const id = await hostBridge.invoke('plugin:event|listen', { event: 'ping', target: { kind: 'Any' }, handler: ping });
    await hostBridge.invoke('plugin:event|listen', { event: 'pong', target: { kind: 'AnyLabel', label: 'main' }, handler: pong });
    await hostBridge.invoke('plugin:event|emit', { event: 'ping', payload: { n: 1 } });
    await hostBridge.invoke('plugin:event|emit_to', { target: { kind: 'AnyLabel', label: 'game' }, event: 'ping', payload: { n: 2 } });
    await hostBridge.invoke('plugin:event|emit_to', { target: { kind: 'AnyLabel', label: 'main' }, event: 'ping', payload: { n: 3 } });
    hostEventRegistry.unregisterListener('ping', id);
    await hostBridge.invoke('plugin:event|unlisten', { event: 'ping', eventId: id });
    await hostBridge.invoke('plugin:event|emit', { event: 'ping', payload: { n: 4 } });
    await hostBridge.invoke('plugin:event|emit', { event: 'pong', payload: null });
    await report('id', id);
    await report('bad name', await call('plugin:event|emit', { event: 'no spaces' }));
    await report('bad target', await call('plugin:event|listen', { event: 'x', target: { kind: 'Window' }, handler: 1 }));
    await new Promise((r) => setTimeout(r, 200));
    report('seen', seen);)");
  ASSERT_TRUE(wait_for_report("seen"));
  const Json id = reports("id")[0];
  ASSERT_TRUE(id.is_number_unsigned());
  EXPECT_EQ(reports("seen")[0], Json::array({{{"event", "ping"}, {"payload", {{"n", 1}}}, {"id", id}},
                                             {{"event", "ping"}, {"payload", {{"n", 3}}}, {"id", id}}}));
  ASSERT_EQ(reports("pong").size(), 1u);
  EXPECT_EQ(reports("pong")[0]["payload"], nullptr);
  EXPECT_TRUE(reports("bad name")[0].contains("err"));
  EXPECT_TRUE(reports("bad target")[0].contains("err"));
}

TEST_F(Bridge, ChannelMessagesReachTheHandlerInOrder) {
  // Delivers channel messages in a scrambled order, as a transport that does
  // not keep order could, with one more after the end.
  services_->bridge().add_command("test_channel_scrambled", [this](const Json& args, ov::bridge::CallContext& ctx) -> Json {
    const auto channel = ov::bridge::parse_channel_reference(args.at("onEvent"));
    // Index 2 has to wait for 0 and 1, and 3 is the end marker, so index 4 lies past the end and
    // must not reach the handler.
    const std::vector<Json> messages = {{{"index", 2}, {"message", "c"}}, {{"index", 0}, {"message", "a"}},
                                        {{"index", 3}, {"end", true}},   {{"index", 1}, {"message", "b"}},
                                        {{"index", 4}, {"message", "late"}}};
    for (const auto& m : messages) {
      // One task per message makes each a separate delivery. The label and the finished script are
      // captured by value, so the task does not depend on ctx, which belongs to the call.
      services_->bridge().post([this, label = ctx.window_label,
                                script = ov::bridge::reply_script(ctx.page, ov::bridge::ReplyKind::Channel,
                                                                  *channel, m)] {
        app_->window(label)->evaluate_script(script);
      });
    }
    return nullptr;
  });
  services_->bridge().add_command("test_channel_send", [](const Json& args, ov::bridge::CallContext& ctx) -> Json {
    auto channel = ctx.channel(args.at("onEvent"));
    for (int i = 0; i < 50; ++i) channel->send(i);
    channel->end();
    // Sent after the end, so the page must not see it; the expected list stops at the end marker.
    channel->send("after end");
    return nullptr;
  });
  run_in_launcher(R"(
    for (const cmd of ['test_channel_scrambled', 'test_channel_send']) {
      const got = [];
      let ended;
      const finished = new Promise((r) => (ended = r));
      const id = hostBridge.transformCallback((m) => { got.push(m); if ('end' in m) ended(); });
      await hostBridge.invoke(cmd, { onEvent: '__CHANNEL__:' + id });
      await finished;
      await new Promise((r) => setTimeout(r, 200));
      await report(cmd, got);
    }
    report('bad channel', await call('test_channel_send', { onEvent: 'not a channel' }));)");
  ASSERT_TRUE(wait_for_report("bad channel"));
  EXPECT_EQ(reports("test_channel_scrambled")[0],
            Json::array({{{"index", 0}, {"message", "a"}}, {{"index", 1}, {"message", "b"}},
                         {{"index", 2}, {"message", "c"}}, {{"index", 3}, {"end", true}}}));
  Json expected = Json::array();
  for (int i = 0; i < 50; ++i) expected.push_back({{"index", i}, {"message", i}});
  // The end marker takes the next index after the 50 messages numbered 0 to 49, so it is 50.
  expected.push_back({{"index", 50}, {"end", true}});
  EXPECT_EQ(reports("test_channel_send")[0], expected);
  EXPECT_TRUE(reports("bad channel")[0].contains("err"));
}

// The posts include text that is not JSON and a single message of 20,971,520 characters. Nothing
// awaits them, so the call made afterwards shows whether the bridge still answers.
TEST_F(Bridge, MalformedMessagesAreDroppedOrRejected) {
  // Posted straight to the message handler, past the page script.
  run_in_launcher(R"(
    const post = (text) => window.webkit.messageHandlers.ostrevin.postMessage(text);
    post('not json');
    post('');
    post('x'.repeat(20 * 1024 * 1024));
    post('a:b:c\n{}');
    await report('survived', true);
    await report('unknown callback', await call('plugin:event|emit', { event: 'nobody-listens', payload: 1 }));
    report('done', null);)");
  ASSERT_TRUE(wait_for_report("done"));
  EXPECT_EQ(reports("unknown callback")[0], ok(nullptr));
}

TEST_F(Bridge, LinkScriptOpensExternalLinksFromTheLauncher) {
  // The record of opened addresses is a file that may hold lines from an earlier test, and one of
  // those could end the wait below too early.
  std::filesystem::remove(opened_file());
  const std::string before = app_->window("main")->committed_url();
  app_->window("main")->evaluate_script("document.getElementById('ext').click();");
  ASSERT_TRUE(pump_until([] { return opened_urls().find("from-launcher") != std::string::npos; }, 15s))
      << "the default handler was not started";
  // Comparing the whole record, not just searching it, also fails if the link was opened twice or
  // its query was lost.
  EXPECT_EQ(opened_urls(), "https://example.test/from-launcher?x=1\n");
  // A wrong navigation may commit only some time after the click, so the loop runs on before the
  // address is compared.
  pump_for(300ms);
  EXPECT_EQ(app_->window("main")->committed_url(), before) << "the launcher page navigated away";
}

}  // namespace
