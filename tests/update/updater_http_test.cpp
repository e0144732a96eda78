// The updater reaches the network only through the HTTP client in its
// environment: a stand-in client sees every request and decides every answer.
#include "update/updater_service.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ov::update;
using Json = nlohmann::json;

namespace {

// Answers from a table and notes the calls in order, so a test can count requests without a
// socket. A failing connection is noted too, because `asked` grows before the table is searched.
struct StandInHttp : HttpClient {
  struct Answer {
    long status = 200;
    std::string body;
  };
  std::map<std::string, Answer> answers;  // by URL; any other URL fails to connect
  std::vector<std::string> asked;         // "URL accept user-agent"

  ResponseHead get(const std::string& url, const HttpOptions& options, std::string_view accept,
                   const ChunkHandler& on_chunk) override {
    asked.push_back(url + " " + std::string(accept) + " " + options.user_agent);
    const auto it = answers.find(url);
    if (it == answers.end()) throw HttpError("error sending request for url (" + url + ")");
    const ResponseHead head{it->second.status, it->second.body.size()};
    // The body is handed over in one piece and only for a 2xx status. An error body such as `oops`
    // is held back, though its length still stands in the returned head.
    if (head.status >= 200 && head.status <= 299 && !it->second.body.empty())
      on_chunk(head, {reinterpret_cast<const std::uint8_t*>(it->second.body.data()), it->second.body.size()});
    return head;
  }
};

const std::string kManifest =
    R"({"version":"0.2.0","notes":"n","platforms":{"windows-x86_64":{"url":"https://h.test/a.exe","signature":"s"}}})";

}  // namespace

// Each row runs one check against two endpoints, where a URL absent from the row's table fails to
// connect. The number of requests shows where the check stopped: a 204 ends it after one, while a
// 500 or a failed connection leads on to the second endpoint.
TEST(UpdaterHttp, ChecksGoThroughTheEnvironmentsClient) {
  struct Case {
    const char* name;
    std::map<std::string, StandInHttp::Answer> answers;
    Json expected_version;  // null: no update
    std::size_t requests;
  } cases[] = {
      {"the first endpoint answers", {{"https://a.test/windows/0.1.10", {200, kManifest}}}, "0.2.0", 1},
      {"no update", {{"https://a.test/windows/0.1.10", {204, ""}}}, nullptr, 1},
      {"the second endpoint after a failed connection", {{"https://b.test/windows", {200, kManifest}}}, "0.2.0", 2},
      {"the second endpoint after an error status",
       {{"https://a.test/windows/0.1.10", {500, "oops"}}, {"https://b.test/windows", {200, kManifest}}}, "0.2.0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<StandInHttp>();
    http->answers = c.answers;
    UpdaterSettings settings;
    settings.endpoints = {"https://a.test/{{target}}/{{current_version}}", "https://b.test/{{target}}"};
    UpdaterEnvironment environment;
    environment.platform = {"windows", "x86_64", "nsis"};
    environment.http = http;
    UpdaterService service(settings, AppIdentity{"Ostrevin", "0.1.10", {}}, environment);

    ov::bridge::ResourceTable resources;
    ov::bridge::CallContext ctx{"main", resources, nullptr};
    const Json answer = service.check(Json::object(), ctx);
    // Without an update the answer is null and has no key to read, so it is compared as it stands.
    EXPECT_EQ(answer.is_null() ? Json(nullptr) : answer["version"], c.expected_version);
    ASSERT_EQ(http->asked.size(), c.requests);
    // The template was filled with the platform and the running version, and the program's name
    // appears in lower case in the user agent.
    EXPECT_EQ(http->asked[0], "https://a.test/windows/0.1.10 application/json ostrevin-updater/0.1.10");
  }
}
