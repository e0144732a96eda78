// In an automation build a WebDriver session reaches the game window too: it
// is created during the session, so its web view is under automation as well.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "../gui/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

json request(const std::string& method, const std::string& url, const json* body = nullptr,
             std::chrono::seconds timeout = 30s) {
  CURL* curl = curl_easy_init();
  std::string answer;
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return json();
  return json::parse(answer, nullptr, false);
}

TEST(GameWindowAutomation, SessionCanSwitchToTheGameWindow) {
  const char* binary = std::getenv("OSTREVIN_AUTOMATION_BINARY");
  if (!binary || !*binary) GTEST_SKIP() << "OSTREVIN_AUTOMATION_BINARY names no automation build";
  ovtest::Xvfb xvfb(1920, 1080);
  const auto home = ovtest::temp_dir("ov-game-automation-");
  const std::string base = "http://127.0.0.1:" + std::to_string(free_port());
  ovtest::Process driver({"WebKitWebDriver", "--port=" + base.substr(base.rfind(':') + 1)},
                         ovtest::environment_with({{"DISPLAY", xvfb.display()},
                                                   {"XDG_DATA_HOME", (home / "data").string()},
                                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                                   {"NO_AT_BRIDGE", "1"}}));
  for (int i = 0; i < 100 && request("GET", base + "/status", nullptr, 2s).is_null(); ++i)
    std::this_thread::sleep_for(100ms);

  const json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}}}}}}}};
  const json session = request("POST", base + "/session", &capabilities, 90s);
  const std::string id = session.is_object() ? session["value"].value("sessionId", "") : "";
  ASSERT_FALSE(id.empty()) << session.dump();
  const std::string at = base + "/session/" + id;
  const json launcher = request("GET", at + "/window")["value"];

  const json open = {{"script", "const done = arguments[arguments.length - 1];"
                                "hostBridge.invoke('open_game_window', {bridgeUrl: "
                                "'data:text/html,<title>game-under-automation</title>', performanceMode: false})"
                                ".then(() => done('ok'), (e) => done('error: ' + e));"},
                     {"args", json::array()}};
  EXPECT_EQ(request("POST", at + "/execute/async", &open)["value"], "ok");

  json handles;
  for (int i = 0; i < 100; ++i) {
    handles = request("GET", at + "/window/handles")["value"];
    if (handles.is_array() && handles.size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
  for (const auto& handle : handles) {
    if (handle == launcher) continue;
    const json target = {{"handle", handle}};
    request("POST", at + "/window", &target);
    std::string title;
    for (int i = 0; i < 100 && title != "game-under-automation"; ++i) {
      const json answer = request("GET", at + "/title")["value"];
      title = answer.is_string() ? answer.get<std::string>() : "";
      if (title != "game-under-automation") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(title, "game-under-automation");
  }
  request("DELETE", at);
  std::filesystem::remove_all(home);
}

}  // namespace
