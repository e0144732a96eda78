// End-to-end automation: WebKitWebDriver drives an automation build and is
// refused by a default build.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "support.hpp"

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

// One WebDriver request; nothing when the driver does not answer in time.
std::optional<json> request(const std::string& method, const std::string& url, const json* body,
                            std::chrono::seconds timeout) {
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
  if (code != CURLE_OK) return std::nullopt;
  return json::parse(answer, nullptr, false);
}

class WebDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* automation = std::getenv("OSTREVIN_AUTOMATION_BINARY");
    if (!automation || !*automation)
      GTEST_SKIP() << "OSTREVIN_AUTOMATION_BINARY names no automation build (tools/run-tests.sh sets it)";
    automation_binary_ = automation;
    xvfb_ = std::make_unique<ovtest::Xvfb>(1920, 1080);
    home_ = ovtest::temp_dir("ov-webdriver-");
    const int port = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    driver_ = std::make_unique<ovtest::Process>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
        ovtest::environment_with({{"DISPLAY", xvfb_->display()},
                                  {"XDG_DATA_HOME", (home_ / "data").string()},
                                  {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                  {"NO_AT_BRIDGE", "1"}}));
    for (int i = 0; i < 100 && !request("GET", base_ + "/status", nullptr, 2s); ++i)
      std::this_thread::sleep_for(100ms);
  }
  void TearDown() override {
    driver_.reset();
    xvfb_.reset();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  std::optional<json> new_session(const std::string& binary, std::chrono::seconds timeout) {
    const json capabilities = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}}}}}}}};
    return request("POST", base_ + "/session", &capabilities, timeout);
  }

  std::string automation_binary_;
  std::unique_ptr<ovtest::Xvfb> xvfb_;
  std::filesystem::path home_;
  std::string base_;
  std::unique_ptr<ovtest::Process> driver_;
};

TEST_F(WebDriverTest, AutomationBuildServesASessionOnTheLauncher) {
  const auto session = new_session(automation_binary_, 90s);
  ASSERT_TRUE(session) << "no answer from the driver";
  const std::string id = (*session)["value"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << session->dump();
  EXPECT_EQ((*session)["value"]["capabilities"]["browserName"], "Ostrevin");
  EXPECT_EQ((*session)["value"]["capabilities"]["browserVersion"], "0.1.10");

  const auto title = request("GET", base_ + "/session/" + id + "/title", nullptr, 30s);
  ASSERT_TRUE(title);
  EXPECT_EQ((*title)["value"], "Ostrevin");
  const auto url = request("GET", base_ + "/session/" + id + "/url", nullptr, 30s);
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)["value"], "ostrevin://localhost/index.html");
  request("DELETE", base_ + "/session/" + id, nullptr, 30s);
}

TEST_F(WebDriverTest, DefaultBuildRefusesAutomation) {
  const auto session = new_session(std::string(OSTREVIN_BINARY_DIR) + "/ostrevin", 15s);
  // The driver either reports the failure or keeps waiting: no session either way.
  if (session) {
    EXPECT_EQ((*session)["value"].value("sessionId", ""), "") << session->dump();
  }
}

}  // namespace
