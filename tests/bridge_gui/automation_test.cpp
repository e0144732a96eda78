// In an automation build a WebDriver session reaches the game window too: it
// is created during the session, so its web view is under automation as well.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(GameWindowAutomation, SessionCanSwitchToTheGameWindow) {
  const char* binary = std::getenv("OSTREVIN_AUTOMATION_BINARY");
  if (!binary || !*binary) GTEST_SKIP() << "OSTREVIN_AUTOMATION_BINARY names no automation build";
  ovtest::WebDriver driver("ov-game-automation-");
  const json session = driver.new_session(binary, 90s);
  const std::string id = session.is_object() ? session["value"].value("sessionId", "") : "";
  ASSERT_FALSE(id.empty()) << session.dump();
  const std::string at = "/session/" + id;
  const json launcher = driver.request("GET", at + "/window")["value"];

  const json open = {{"script", "const done = arguments[arguments.length - 1];"
                                "hostBridge.invoke('open_game_window', {bridgeUrl: "
                                "'data:text/html,<title>game-under-automation</title>', performanceMode: false})"
                                ".then(() => done('ok'), (e) => done('error: ' + e));"},
                     {"args", json::array()}};
  EXPECT_EQ(driver.request("POST", at + "/execute/async", &open)["value"], "ok");

  json handles;
  for (int i = 0; i < 100; ++i) {
    handles = driver.request("GET", at + "/window/handles")["value"];
    if (handles.is_array() && handles.size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
  for (const auto& handle : handles) {
    if (handle == launcher) continue;
    const json target = {{"handle", handle}};
    driver.request("POST", at + "/window", &target);
    std::string title;
    for (int i = 0; i < 100 && title != "game-under-automation"; ++i) {
      const json answer = driver.request("GET", at + "/title")["value"];
      title = answer.is_string() ? answer.get<std::string>() : "";
      if (title != "game-under-automation") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(title, "game-under-automation");
  }
  driver.request("DELETE", at);
}

}  // namespace
