// In an automation build a WebDriver session reaches the game window too: it
// is created during the session, so its web view is under automation as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../support/automation_build.hpp"
#include "../../support/webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kGameTitle = "Ostrevin — aim trainer (local)";

// Probes the loopback address once, with a new socket for each call. If no socket can be made,
// connect fails on the invalid descriptor and the answer is false, the same as for a port nobody
// listens on.
bool accepts_connections(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

TEST(GameWindowAutomation, SessionCanSwitchToTheGameWindow) {
  const std::string binary = ovtest::automation_setting("OSTREVIN_AUTOMATION_BINARY");
  if (binary.empty())
    GTEST_SKIP() << "no automation build (tests/e2e/prepare.py makes it; OSTREVIN_AUTOMATION_BINARY names another)";
  // The game window opens only web pages of https origins: the local service,
  // on the port and with the certificate the automation build trusts, serves one.
  const std::string service = ovtest::automation_setting("OSTREVIN_LOCAL_SERVICE");
  const std::string ca_dir = ovtest::automation_setting("OSTREVIN_E2E_CA_DIR");
  const std::string port = ovtest::automation_setting("OSTREVIN_E2E_PORT");
  if (service.empty() || ca_dir.empty() || port.empty())
    GTEST_SKIP() << "OSTREVIN_LOCAL_SERVICE, OSTREVIN_E2E_CA_DIR and OSTREVIN_E2E_PORT name no local service";
  // Declared before the driver, so it is destroyed after it: the page's server outlives the
  // session that shows the page.
  ovtest::Process game_site({service, "--port", port, "--dev-dir", ca_dir, "--db", ":memory:", "--quiet"},
                            ovtest::environment_with({}));
  bool listening = false;
  // Starting the process does not mean it listens yet. A hundred tries with 100 ms between them
  // allow about ten seconds.
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = accepts_connections(std::stoi(port));
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << "the local service did not start on port " << port;
  ovtest::WebDriver driver("ov-game-automation-");
  const json session = driver.new_session(binary, 90s);
  // An unanswered request gives null, which has no members to look up; it becomes an empty id and
  // fails the assertion below.
  const std::string id = session.is_object() ? session["value"].value("sessionId", "") : "";
  ASSERT_FALSE(id.empty()) << session.dump();
  const std::string at = "/session/" + id;
  // Noted while the launcher is the session's current window, so its handle can be told from the
  // new one later.
  const json launcher = driver.request("GET", at + "/window")["value"];

  // The driver appends its completion callback as the last script argument. Both outcomes of the
  // promise call it, so a refused window comes back as "error: ..." text instead of running into
  // the script timeout.
  const json open = {{"script", "const done = arguments[arguments.length - 1];"
                                "hostBridge.invoke('open_game_window', {bridgeUrl: "
                                "'https://localhost:" + port + "/', performanceMode: false})"
                                ".then(() => done('ok'), (e) => done('error: ' + e));"},
                     {"args", json::array()}};
  EXPECT_EQ(driver.request("POST", at + "/execute/async", &open)["value"], "ok");

  json handles;
  for (int i = 0; i < 100; ++i) {
    handles = driver.request("GET", at + "/window/handles")["value"];
    // Two handles end the wait, but the assertion below wants exactly two, so an additional window
    // fails the test.
    if (handles.is_array() && handles.size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
  // WebDriver promises no order for the handles, so the launcher is recognised by its value and
  // not by its position.
  for (const auto& handle : handles) {
    if (handle == launcher) continue;
    const json target = {{"handle", handle}};
    // Moves the session to the game window; without this the title requests below would still be
    // answered for the launcher.
    driver.request("POST", at + "/window", &target);
    std::string title;
    // The title may arrive after the window does, so it is asked for repeatedly. An answer that is
    // not a string, such as an error object, counts as an empty title and is tried again.
    for (int i = 0; i < 100 && title != kGameTitle; ++i) {
      const json answer = driver.request("GET", at + "/title")["value"];
      title = answer.is_string() ? answer.get<std::string>() : "";
      if (title != kGameTitle) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(title, kGameTitle);
  }
  driver.request("DELETE", at);
}

}  // namespace
