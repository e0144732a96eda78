#pragma once
// A WebDriver client for the automation tests: WebKitWebDriver on an X server
// and a home folder of its own, and JSON requests to it.
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "loopback_port.hpp"

namespace ovtest {

class WebDriver {
 public:
  using Json = nlohmann::json;

  // Starts the driver and waits up to about ten seconds for it to answer.
  explicit WebDriver(const std::string& home_prefix) : xvfb_(1920, 1080), home_(temp_dir(home_prefix)) {
    using namespace std::chrono_literals;
    const int port = ov::testing::unused_loopback_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
        environment_with({{"DISPLAY", xvfb_.display()},
                          {"XDG_DATA_HOME", (home_ / "data").string()},
                          {"XDG_CACHE_HOME", (home_ / "cache").string()},
                          {"NO_AT_BRIDGE", "1"}}));
    for (int i = 0; i < 100 && request("GET", "/status", nullptr, 2s).is_null(); ++i)
      std::this_thread::sleep_for(100ms);
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver() {
    process_.reset();
    std::filesystem::remove_all(home_);
  }

  // One request to `path` below the driver's address; null when the driver
  // does not answer in time.
  Json request(const std::string& method, const std::string& path, const Json* body = nullptr,
               std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    CURL* curl = curl_easy_init();
    std::string answer;
    const std::string url = base_ + path;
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
    if (code != CURLE_OK) return Json();
    return Json::parse(answer, nullptr, false);
  }

  // Asks for a session of the program `binary`.
  Json new_session(const std::string& binary, std::chrono::seconds timeout) const {
    const Json capabilities = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}}}}}}}};
    return request("POST", "/session", &capabilities, timeout);
  }

 private:
  static size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  Xvfb xvfb_;
  std::filesystem::path home_;
  std::string base_;
  std::unique_ptr<Process> process_;
};

}  // namespace ovtest
