/*
 * Drives UpdaterService through its page commands against loopback servers and real signatures,
 * from the check of an endpoint to the hand-off of the installer. A check stores a pending update
 * in the page's resource table and returns its number; a download takes that number, reports
 * progress on a channel and yields a second number, and the install step uses both. The fixture
 * points TMPDIR at a directory of the test, so the tests can see what is left on disk. Installer
 * starts and program exits go to a recording platform, while the Linux tests run scripts and a
 * copied shell as real processes.
 */
#include "update/updater_service.hpp"

#include "../support/https_server.hpp"
#include "../support/loopback_port.hpp"
#include "../support/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace ov::update;
using namespace ov::testing;
using ov::bridge::CommandError;
using Json = nlohmann::json;

namespace {

// Keeps the messages in the order they were sent, so a test can check the sequence as well as the
// content.
struct RecordingChannel : ov::bridge::Channel {
  std::vector<Json> messages;
  bool ended = false;
  void send(const Json& payload) override { messages.push_back(payload); }
  void end() override { ended = true; }
};

// Writes down what would be started instead of starting it. exit_now returns here, so the test
// goes on after a hand-off and can compare the recorded status.
struct RecordingPlatform : InstallerPlatform {
  std::vector<std::string> opened;  // "file|parameters"
  std::vector<std::vector<std::string>> spawned;
  std::vector<int> exits;
  void shell_open(const std::filesystem::path& file, const std::string& parameters) override {
    opened.push_back(file.string() + "|" + parameters);
  }
  void spawn_detached(const std::vector<std::string>& argv) override { spawned.push_back(argv); }
  void exit_now(int status) override { exits.push_back(status); }
};

// The page's side of one web view: its resource table and one channel.
struct Page {
  // The callback in ctx captures the address of this Page, and ctx is built from the table
  // declared here. A Page therefore has to stay where it was made: in a copy, the callback would
  // still reach the old page's channel.
  ov::bridge::ResourceTable resources;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  ov::bridge::CallContext ctx{"main", resources, [this](const Json& argument) -> std::shared_ptr<ov::bridge::Channel> {
                                // One channel text is known. Another one raises the error that the
                                // argument test expects to see passed through unchanged.
                                if (argument != "__CHANNEL__:7") throw CommandError("not a channel");
                                return channel;
                              }};
};

// Gives the message of a CommandError, or an empty string when the call succeeds. Other exception
// types are not caught, so a command that lets one escape fails its test.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const CommandError& e) {
    return e.what();
  }
}

HttpResponse json_response(const std::string& body, int status = 200, const std::string& reason = "OK") {
  HttpResponse response;
  response.status = status;
  response.reason = reason;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body;
  return response;
}

HttpResponse status_only(int status, const std::string& reason) {
  HttpResponse response;
  response.status = status;
  response.reason = reason;
  // A 204 answer has no body by the HTTP standard; for other statuses the reason doubles as the
  // body.
  response.body = status == 204 ? "" : reason;
  return response;
}

// Certificates and keys are costly to make and are shared by the suite. The temporary directory,
// the recording platform, the page and the limits are ordinary members, so a test starts with
// fresh ones.
class Updater : public ::testing::Test {
 protected:
  // Runs before the first SetUp, while TMPDIR still has its outside value. The shared material
  // therefore lies outside the directories that tests inspect for leftovers.
  static void SetUpTestSuite() {
    material_ = new TempDir;
    certs_ = new TestCertificates(make_test_certificates(material_->path()));
    key_ = new MinisignKey(make_minisign_key(material_->path(), "maker"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete certs_;
    delete material_;
  }

  void SetUp() override {
    // Temporary places of the hand-off land in a directory of this test.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    // tmp_ is a member and exists by now. A TempDir made later in a test body lands inside it too,
    // which matters to tests that list its entries.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set is removed again instead of being left empty, so later tests see
    // the environment they would have seen without this one.
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // With other_name the server shows a certificate from the same test authority made out to a
  // different name, which leaves the host name as the one thing wrong with it.
  std::unique_ptr<LoopbackHttpsServer> serve(LoopbackHttpsServer::Handler handler, bool other_name = false) {
    return std::make_unique<LoopbackHttpsServer>(
        (other_name ? certs_->other_name_cert : certs_->server_cert).string(),
        (other_name ? certs_->other_name_key : certs_->server_key).string(), std::move(handler));
  }

  // A server that answers every request with `bytes`.
  std::unique_ptr<LoopbackHttpsServer> serve_bytes(std::string bytes) {
    // The handler owns its bytes, so the server does not depend on the caller's string staying
    // alive.
    return serve([bytes = std::move(bytes)](const HttpRequest&) {
      HttpResponse response;
      response.body = bytes;
      return response;
    });
  }

  UpdaterService service(std::vector<std::string> endpoints, PlatformIdentity platform = {"windows", "x86_64", "nsis"},
                         bool trust_test_ca = true, UpdaterSettings settings = {}) {
    settings.endpoints = std::move(endpoints);
    settings.pubkey = key_->pubkey_setting();
    UpdaterEnvironment environment;
    environment.platform = std::move(platform);
    environment.extra_ca_file = trust_test_ca ? certs_->ca.string() : "";
    // The origin has no port although the servers listen on ports chosen at run time: the
    // authority is tied to the host, so one value serves them all.
    environment.extra_ca_origin = "https://127.0.0.1";
    environment.installer_platform = platform_;
    environment.limits = limits_;
    environment.max_download_bytes = max_download_;
    environment.linux_system = linux_;
    return UpdaterService(settings, AppIdentity{"Ostrevin", "0.1.10", {}}, environment);
  }

  // A signed file and its signature text, as a release would publish them.
  struct Release {
    std::string bytes;
    std::string signature;
  };
  Release release(const std::string& bytes, const std::string& comment = {}, bool legacy = false) {
    // Counts across the whole process, since the files of different tests gather in the shared
    // directory and must not overwrite each other.
    static int counter = 0;
    const auto file = *material_ / ("release-" + std::to_string(++counter) + ".bin");
    write_file(file, bytes);
    return {bytes, key_->sign(file, comment, legacy)};
  }

  // An update found by an earlier check, to be fetched from `url`.
  std::shared_ptr<PendingUpdate> pending_update(const std::string& url, const std::string& signature) const {
    auto pending = std::make_shared<PendingUpdate>();
    pending->app_name = "Ostrevin";
    pending->version = "0.2.0";
    pending->download_url = url;
    pending->signature = signature;
    // A download is verified with the key stored in the pending update, not with the one in the
    // service. The Debian test relies on this when it puts another key here.
    pending->settings.pubkey = key_->pubkey_setting();
    return pending;
  }

  // The short manifest form, with one URL and signature at the top level instead of a `platforms`
  // object.
  static std::string flat_manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
  }

  // Any "<name>-…-updater-…" directories the hand-off left behind.
  std::vector<std::filesystem::path> temp_dirs() const {
    std::vector<std::filesystem::path> dirs;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      // The prefix picks out the hand-off's directories and passes over a TempDir that the test
      // itself made in the same place.
      if (e.path().filename().string().rfind("Ostrevin-", 0) == 0) dirs.push_back(e.path());
    }
    return dirs;
  }

  static TempDir* material_;
  static TestCertificates* certs_;
  static MinisignKey* key_;
  // Removed with the fixture after each test, so installers handed over in one test are not seen
  // by the next.
  TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<RecordingPlatform> platform_ = std::make_shared<RecordingPlatform>();
  Page page_;
  TransferLimits limits_;
  // Equals 1 GiB, far above what most tests send. The cap test lowers it to 32 MiB before it
  // builds a service.
  std::uint64_t max_download_ = std::uint64_t{1} << 30;
  LinuxSystem linux_;
};
TempDir* Updater::material_ = nullptr;
TestCertificates* Updater::certs_ = nullptr;
MinisignKey* Updater::key_ = nullptr;

}  // namespace

// Follows one check from the endpoint's answer to the metadata for the page and the record kept on
// this side. The signature is stored as it came; a check does not verify it, because there is no
// file yet.
TEST_F(Updater, CheckReturnsMetadataAndKeepsThePendingUpdate) {
  auto server = serve([](const HttpRequest&) {
    return json_response(R"({"version":"v1.2.0","notes":"Faster start","pub_date":"2025-01-31T18:00:00.250+01:00",
      "url":"https://downloads.test/Ostrevin-setup.exe","signature":"c2ln","extra":{"kept":[1,2]}})");
  });
  auto updater = service({server->url("/desktop/latest.json")});
  const Json metadata = updater.check(Json::object(), page_.ctx);
  EXPECT_EQ(metadata["currentVersion"], "0.1.10");
  // The leading `v` is dropped for display and comparison, while rawJson below keeps the
  // endpoint's own spelling.
  EXPECT_EQ(metadata["version"], "1.2.0");
  // The fraction loses its trailing zero, .250 becoming .25, and the offset stays +01:00 instead
  // of being converted to UTC.
  EXPECT_EQ(metadata["date"], "2025-01-31T18:00:00.25+01:00");
  EXPECT_EQ(metadata["body"], "Faster start");
  EXPECT_EQ(metadata["rawJson"]["extra"], Json::parse(R"({"kept":[1,2]})"));
  EXPECT_EQ(metadata["rawJson"]["version"], "v1.2.0");

  // The number in the metadata is the key of the record in the page's table. Later commands
  // receive just this number, so the URL and signature do not come back from the page.
  const auto pending = page_.resources.get<PendingUpdate>(metadata["rid"].get<std::uint32_t>());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->download_url, "https://downloads.test/Ostrevin-setup.exe");
  EXPECT_EQ(pending->signature, "c2ln");
  EXPECT_EQ(pending->app_name, "Ostrevin");
  EXPECT_TRUE(pending->restart_after_install);

  // The request the endpoint saw.
  const auto request = server->requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/desktop/latest.json");
  EXPECT_EQ(request.header("user-agent"), "ostrevin-updater/0.1.10");
  EXPECT_EQ(request.header("accept"), "application/json");

  // Several checks give several independent records.
  const Json again = updater.check(Json::object(), page_.ctx);
  EXPECT_NE(again["rid"], metadata["rid"]);
}

TEST_F(Updater, CheckSendsTheCallersHeadersAndFillsTheEndpointTemplate) {
  auto server = serve([](const HttpRequest&) { return status_only(204, "No Content"); });
  // The template names the version placeholder in percent-encoded braces, as a URL parser would
  // write them; both spellings have to be filled. With this platform the result is
  // /u/linux/x86_64/0.1.10?k=deb.
  auto updater = service({server->url("/u/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D?k={{bundle_type}}")},
                         {"linux", "x86_64", "deb"});
  // Headers may come as a list of pairs, as here, or as an object, as further down. The caller's
  // Accept replaces the default `application/json`.
  EXPECT_EQ(updater.check(Json{{"headers", Json::array({Json::array({"X-Channel", "beta"}),
                                                        Json::array({"Accept", "text/plain"})})}},
                          page_.ctx),
            nullptr);
  // A target given by the caller replaces the operating system in the template; the architecture,
  // version and bundle type stay as they were.
  EXPECT_EQ(updater.check(Json{{"target", "custom"}}, page_.ctx), nullptr);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/u/linux/x86_64/0.1.10?k=deb");
  EXPECT_EQ(requests[0].header("x-channel"), "beta");
  EXPECT_EQ(requests[0].header("accept"), "text/plain");
  EXPECT_EQ(requests[1].target, "/u/custom/x86_64/0.1.10?k=deb");

  EXPECT_EQ(failure_of([&] { updater.check(Json{{"headers", {{"Bad Name", "x"}}}}, page_.ctx); }),
            "invalid HTTP header name");
  // A line break in a value would start a header line of its own, so the value is refused as a
  // whole.
  EXPECT_EQ(failure_of([&] { updater.check(Json{{"headers", {{"X-Ok", "a\r\nInjected: 1"}}}}, page_.ctx); }),
            "failed to parse header value");
  EXPECT_NE(failure_of([&] { updater.check(Json{{"proxy", "not a proxy"}}, page_.ctx); }), "");
  // Still the two requests from above: the bad name, the bad value and the bad proxy were refused
  // before anything was sent.
  EXPECT_EQ(server->requests().size(), 2u);
}

// Wrong arguments must give the same texts as they do for other commands. The rows also fix an
// order: with both an unknown channel and an unknown rid the channel is reported, and with two
// unknown numbers the install names updateRid first.
TEST_F(Updater, ArgumentsFailLikeEveryOtherCommandsBeforeAnyRequest) {
  auto server = serve([](const HttpRequest&) { return status_only(204, "No Content"); });
  auto updater = service({server->url("/")});
  const std::string channel = "__CHANNEL__:7";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string failure;
  };
  // The calls are stored and run later in the loop. They hold references to updater, page_ and
  // channel, which therefore have to outlive the table.
  const std::vector<Case> cases = {
      {"timeout as text", [&] { updater.check(Json{{"timeout", "soon"}}, page_.ctx); },
       "invalid args `timeout` for command `check`: invalid type: string, expected a u64"},
      {"negative timeout", [&] { updater.check(Json{{"timeout", -1}}, page_.ctx); },
       "invalid args `timeout` for command `check`: invalid type: integer, expected a u64"},
      {"proxy as number", [&] { updater.check(Json{{"proxy", 5}}, page_.ctx); },
       "invalid args `proxy` for command `check`: invalid type: integer, expected a string"},
      {"target as flag", [&] { updater.check(Json{{"target", true}}, page_.ctx); },
       "invalid args `target` for command `check`: invalid type: boolean, expected a string"},
      {"headers as text", [&] { updater.check(Json{{"headers", "X-A: b"}}, page_.ctx); },
       "invalid args `headers` for command `check`: invalid type: string, expected name/value pairs"},
      {"header without value", [&] { updater.check(Json{{"headers", Json::array({Json::array({"X-A"})})}}, page_.ctx); },
       "invalid args `headers` for command `check`: invalid type: sequence, expected a name/value pair"},
      {"download without rid", [&] { updater.download(Json{{"onEvent", channel}}, page_.ctx); },
       "command download missing required key rid"},
      {"download without channel", [&] { updater.download(Json{{"rid", 1}}, page_.ctx); },
       "command download missing required key onEvent"},
      {"download to no channel", [&] { updater.download(Json{{"rid", 1}, {"onEvent", "elsewhere"}}, page_.ctx); },
       "not a channel"},
      {"download of nothing", [&] { updater.download(Json{{"rid", 99}, {"onEvent", channel}}, page_.ctx); },
       "resource id 99 is invalid"},
      {"install with a text rid", [&] { updater.install(Json{{"updateRid", "1"}, {"bytesRid", 2}}, page_.ctx); },
       "invalid args `updateRid` for command `install`: invalid type: string, expected a u32"},
      {"install of nothing", [&] { updater.install(Json{{"updateRid", 41}, {"bytesRid", 42}}, page_.ctx); },
       "resource id 41 is invalid"},
      {"install without anything", [&] { updater.download_and_install(Json::object(), page_.ctx); },
       "command download_and_install missing required key rid"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.call), c.failure) << c.what;
  EXPECT_TRUE(server->requests().empty());
}

// A 204 or a body that is not JSON ends the check at once. A failed connection, an error status or
// a manifest with a missing field lets it go on to the next endpoint, and the error is reported
// just when no later endpoint gives an answer.
TEST_F(Updater, EndpointsAreTriedInOrder) {
  const std::string good = flat_manifest("0.2.0", "https://d.test/a.exe", "c2ln");
  auto ok = serve([&](const HttpRequest&) { return json_response(good); });
  auto no_content = serve([](const HttpRequest&) { return status_only(204, "No Content"); });
  auto missing = serve([](const HttpRequest&) { return status_only(404, "Not Found"); });
  auto broken = serve([](const HttpRequest&) { return status_only(500, "Internal Server Error"); });
  auto unreadable = serve([](const HttpRequest&) { return json_response(R"({"version":"0.2.0","url":"https://d.test/a"})"); });
  auto not_json = serve([](const HttpRequest&) { return json_response("<html>maintenance</html>"); });
  // A port with no listener refuses the connection at once, so the row does not have to wait for a
  // time limit.
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
  const std::string signature_missing = "the `signature` field was not set on the updater response";

  // When several endpoints fail, the first two kinds of failure do not weigh the same: an
  // unreachable server followed by a 404 still reports the connection error, since an error status
  // does not replace an error already held.
  struct Case {
    std::vector<std::string> endpoints;
    std::string outcome;  // "update", "none", or the start of the failure message
  } cases[] = {
      {{ok->url("/")}, "update"},
      {{no_content->url("/"), ok->url("/")}, "none"},  // 204 ends the check at once
      {{missing->url("/"), broken->url("/"), ok->url("/")}, "update"},
      {{missing->url("/")}, "Could not fetch a valid release JSON from the remote"},
      {{unreachable}, "error sending request for url (" + unreachable + "): "},
      {{unreachable, ok->url("/")}, "update"},
      {{unreachable, missing->url("/")}, "error sending request for url"},  // the last error stays
      {{unreadable->url("/"), ok->url("/")}, "update"},  // the error is forgotten
      {{unreadable->url("/"), missing->url("/")}, signature_missing},
      {{not_json->url("/"), ok->url("/")}, "error decoding response body: "},  // ends at once
      {{}, "Updater does not have any endpoints set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Each row gets its own service with its own endpoint list, while the servers are shared and
    // keep counting requests over the whole table.
    auto updater = service(c.endpoints);
    std::string outcome;
    try {
      const Json result = updater.check(Json::object(), page_.ctx);
      outcome = result.is_null() ? "none" : "update";
    } catch (const CommandError& e) {
      outcome = e.what();
    }
    // Compares the beginning only, because some messages end in a detail from the network or JSON
    // library. rfind with position 0 looks at the start and nowhere else.
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
  }
  // The four are the rows where `ok` stands alone, after 404 and 500, after the unreachable
  // address, and after the manifest without a signature.
  EXPECT_EQ(ok->requests().size(), 4u);  // never asked after a 204 or a body that is not JSON
}

TEST_F(Updater, DecidesByVersionAndPlatform) {
  // The handler reads this variable by reference at the time of the request, so one server can
  // serve a different manifest for each row.
  std::string document;
  auto server = serve([&](const HttpRequest&) { return json_response(document); });
  auto updater = service({server->url("/latest.json")});
  // Has no entry for windows-x86_64-nsis, so the lookup has to fall back to windows-x86_64.
  const std::string entries =
      R"({"windows-x86_64":{"url":"https://d.test/plain.exe","signature":"UA=="},
          "linux-x86_64":{"url":"https://d.test/l","signature":"TA=="}})";
  // The running version is 0.1.10. Its own beta counts as older, 0.1.11-beta.1 as newer, and build
  // metadata alone makes 0.1.10+build.2 an update. The 0.0.1 row has no entry for this platform
  // and reports that, although the version is older: the platform is looked up before the version
  // can end the check.
  struct Case {
    std::string document;
    std::string outcome;
  } cases[] = {
      {R"({"version":"0.1.10","url":"https://d.test/a","signature":"s"})", "none"},
      {R"({"version":"0.1.11-beta.1","url":"https://d.test/a","signature":"s"})", "0.1.11-beta.1"},
      {R"({"version":"0.1.10-beta.1","url":"https://d.test/a","signature":"s"})", "none"},
      {R"({"version":"0.1.10+build.2","url":"https://d.test/a","signature":"s"})", "0.1.10+build.2"},
      {R"({"version":"0.2.0","platforms":)" + entries + "}", "0.2.0 https://d.test/plain.exe"},
      {R"({"version":"0.0.1","platforms":{"linux-x86_64":{"url":"https://d.test/l","signature":"TA=="}}})",
       R"(None of the fallback platforms `["windows-x86_64-nsis", "windows-x86_64"]` were found in the response `platforms` object)"},
      {R"({"version":"0.2.0","notes":null,"pub_date":null,"url":"https://d.test/a","signature":"s"})", "0.2.0 null null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    document = c.document;
    std::string outcome;
    try {
      const Json result = updater.check(Json::object(), page_.ctx);
      if (result.is_null()) {
        outcome = "none";
      } else {
        outcome = result["version"].get<std::string>();
        const auto pending = page_.resources.get<PendingUpdate>(result["rid"].get<std::uint32_t>());
        // The expected text decides how much is compared: the URL is added when the row names one,
        // and date and body when it expects null. The other rows look at the version alone.
        if (c.outcome.find("https") != std::string::npos) outcome += " " + pending->download_url;
        if (c.outcome.find("null") != std::string::npos) outcome += " " + result["date"].dump() + " " + result["body"].dump();
      }
    } catch (const CommandError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Three services ask for the same manifest, so the only differences are the trusted authority and
// the name in the certificate.
TEST_F(Updater, CertificateAndHostNameChecksStayOn) {
  const std::string good = flat_manifest("0.2.0", "https://d.test/a.exe", "c2ln");
  auto server = serve([&](const HttpRequest&) { return json_response(good); });
  auto wrong_name = serve([&](const HttpRequest&) { return json_response(good); }, true);

  auto trusting = service({server->url("/latest.json")});
  EXPECT_FALSE(trusting.check(Json::object(), page_.ctx).is_null());
  // Without the test CA only the system store is trusted, which does not know it.
  auto untrusting = service({server->url("/latest.json")}, {"windows", "x86_64", "nsis"}, false);
  EXPECT_NE(failure_of([&] { untrusting.check(Json::object(), page_.ctx); }).find("error sending request"), std::string::npos);
  // A certificate from the trusted CA but for another name.
  auto misnamed = service({wrong_name->url("/latest.json")});
  EXPECT_NE(failure_of([&] { misnamed.check(Json::object(), page_.ctx); }).find("error sending request"), std::string::npos);
  // The handshake fails first, so the handler never receives a request, not even its path or
  // headers.
  EXPECT_TRUE(wrong_name->requests().empty());
}

// The extra authority is the service's, trusted for its host alone: a server
// of another host with a certificate from it is refused, reached directly or
// through a redirect from the service; the service's own host still works.
TEST_F(Updater, TheExtraAuthorityIsTrustedOnlyForTheServiceHost) {
  const std::string good = flat_manifest("0.2.0", "https://d.test/a.exe", "c2ln");
  auto other_host = serve([&](const HttpRequest&) { return json_response(good); });
  auto redirecting = serve([&](const HttpRequest&) {
    HttpResponse response = status_only(302, "Found");
    response.headers.push_back({"Location", other_host->url("/latest.json")});  // 127.0.0.1
    return response;
  });
  auto make = [&](const std::string& endpoint) {
    UpdaterSettings settings;
    settings.endpoints = {endpoint};
    settings.pubkey = key_->pubkey_setting();
    UpdaterEnvironment environment;
    environment.platform = {"windows", "x86_64", "nsis"};
    environment.extra_ca_file = certs_->ca.string();
    environment.extra_ca_origin = "https://localhost:8443";  // the service; its certificate names localhost too
    return UpdaterService(settings, AppIdentity{"Ostrevin", "0.1.10", {}}, environment);
  };
  // The second argument of url() sets the host name in the address. The port differs from 8443 in
  // the origin, which must not matter.
  auto service_host = make(other_host->url("/latest.json", "localhost"));
  EXPECT_FALSE(service_host.check(Json::object(), page_.ctx).is_null());
  auto direct = make(other_host->url("/latest.json"));
  EXPECT_NE(failure_of([&] { direct.check(Json::object(), page_.ctx); }).find("error sending request"), std::string::npos);
  auto redirected = make(redirecting->url("/latest.json", "localhost"));
  EXPECT_NE(failure_of([&] { redirected.check(Json::object(), page_.ctx); }).find("error sending request"),
            std::string::npos);
  // Shows that the redirect was really reached. Without this, a failure on the first hop would
  // look the same as a refusal on the second.
  EXPECT_EQ(redirecting->requests().size(), 1u);
  EXPECT_EQ(other_host->requests().size(), 1u);  // only the service host's own request got through
}

TEST_F(Updater, DownloadAndInstallHandsAVerifiedInstallerOver) {
  // Two bytes for `MZ` and 300000 more give the 300002 expected as the content length below.
  const Release setup = release("MZ" + std::string(300000, 'n'));
  struct Case {
    bool content_length;
    // Null when the server does not announce a length; the page then still gets a Started event
    // but cannot work out a percentage.
    Json expected_length;
  } cases[] = {{true, 300002}, {false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length);
    Page page;
    auto server = serve([&](const HttpRequest& request) {
      if (request.target == "/latest.json")
        return json_response(flat_manifest("0.2.0", "https://127.0.0.1:" + std::to_string(0) + "/x", setup.signature));
      HttpResponse response;
      response.body = setup.bytes;
      response.send_content_length = c.content_length;
      return response;
    });
    // The manifest names this server's download address.
    auto manifest_server = serve([&](const HttpRequest&) {
      // The address is read when the request arrives, at which point the download server is
      // already running and has its port.
      return json_response(flat_manifest("0.2.0", server->url("/Ostrevin-setup.exe"), setup.signature));
    });
    auto updater = service({manifest_server->url("/latest.json")});
    const Json metadata = updater.check(Json::object(), page.ctx);
    // The platform object belongs to the fixture and lives through both rows, so its records are
    // cleared; the page is new for each row.
    platform_->opened.clear();
    platform_->exits.clear();

    EXPECT_EQ(updater.download_and_install(Json{{"rid", metadata["rid"]}, {"onEvent", "__CHANNEL__:7"}}, page.ctx),
              nullptr);

    const auto& events = page.channel->messages;
    ASSERT_GE(events.size(), 3u);
    // Started comes first and carries the length, and Finished comes last. What lies between has
    // to be Progress.
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", c.expected_length}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::uint64_t received = 0;
    // Skips the first and the last event. The number of Progress messages depends on timing, so
    // the test adds up their lengths instead of counting them.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, setup.bytes.size());
    EXPECT_TRUE(page.channel->ended);

    const auto request = server->requests().at(0);
    EXPECT_EQ(request.header("accept"), "application/octet-stream");
    EXPECT_EQ(request.header("user-agent"), "ostrevin-updater/0.1.10");

    ASSERT_EQ(platform_->opened.size(), 1u);
    const std::string opened = platform_->opened[0];
    // The recorded text is `file|parameters`, so the part before the first bar is the path and the
    // rest is the command line.
    const std::filesystem::path file = opened.substr(0, opened.find('|'));
    EXPECT_EQ(opened.substr(opened.find('|') + 1), "/P /UPDATE /R /ARGS");
    EXPECT_EQ(file.filename(), "Ostrevin-0.2.0-installer.exe");
    // The file lies two levels down: the test's temporary directory, then a directory of this
    // update named Ostrevin-0.2.0-updater- with a varying end, then the installer.
    EXPECT_EQ(file.parent_path().parent_path(), tmp_.path());
    EXPECT_EQ(file.parent_path().filename().string().rfind("Ostrevin-0.2.0-updater-", 0), 0u);
    EXPECT_EQ(read_file(file), setup.bytes);
    // Status 0 is recorded once: the program ends after it has handed over, which leaves its files
    // free for the installer.
    EXPECT_EQ(platform_->exits, std::vector<int>{0});
  }
}

// The manifest comes from a secure endpoint and names the download together
// with its signature, so the download itself may be plain HTTP: a changed
// file fails the signature check. The check's own answer must stay on HTTPS,
// redirects included.
TEST_F(Updater, TheDownloadMayUsePlainHttpTheCheckMayNot) {
  const Release setup = release("MZ plain download");
  struct Case {
    const char* name;
    // Both rows use the signature of the first body. The second row therefore stands for a file
    // that was replaced on an unprotected connection.
    std::string body;
    bool installed;
  } cases[] = {{"signed file", setup.bytes, true}, {"changed on the way", "MZ other bytes!!", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    platform_->opened.clear();
    auto plain = LoopbackHttpsServer::plain([&](const HttpRequest&) {
      HttpResponse response;
      response.body = c.body;
      return response;
    });
    auto manifest = serve([&](const HttpRequest&) {
      return json_response(flat_manifest("0.2.0", plain->url("/setup.exe"), setup.signature));
    });
    auto updater = service({manifest->url("/latest.json")});
    const Json metadata = updater.check(Json::object(), page.ctx);
    const Json args{{"rid", metadata["rid"]}, {"onEvent", "__CHANNEL__:7"}};
    // The first row leaves its installer directory behind for the installer to use, so the second
    // row compares counts instead of expecting an empty place.
    const auto places_before = temp_dirs().size();
    if (c.installed) {
      EXPECT_EQ(updater.download_and_install(args, page.ctx), nullptr);
      ASSERT_EQ(platform_->opened.size(), 1u);
    } else {
      EXPECT_EQ(failure_of([&] { updater.download_and_install(args, page.ctx); }), "The signature verification failed");
      EXPECT_TRUE(platform_->opened.empty());
      EXPECT_EQ(temp_dirs().size(), places_before);
    }
    // The changed file was fetched as well. It is refused after the transfer by its signature, not
    // beforehand because of the scheme.
    EXPECT_EQ(plain->requests().size(), 1u);
  }

  auto plain_manifest = LoopbackHttpsServer::plain(
      [&](const HttpRequest&) { return json_response(flat_manifest("0.2.0", "http://d.test/a.exe", setup.signature)); });
  auto redirecting = serve([&](const HttpRequest&) {
    HttpResponse response = status_only(302, "Found");
    response.headers.push_back({"Location", plain_manifest->url("/latest.json")});
    return response;
  });
  auto updater = service({redirecting->url("/latest.json")});
  EXPECT_FALSE(failure_of([&] { updater.check(Json::object(), page_.ctx); }).empty());
  // The redirect from HTTPS to HTTP is refused before it is followed: the plain server sees no
  // request.
  EXPECT_TRUE(plain_manifest->requests().empty());
}

// Runs failures at different points of a download and compares how far the events got. Started is
// sent with the first bytes, so an error status gives no events and an empty body gives Finished
// alone.
TEST_F(Updater, DownloadFailuresLeaveNothingOnDisk) {
  const Release setup = release("MZ real installer");
  // Signed properly, so the row with the empty body gets past the signature and fails on the
  // installer format instead.
  const Release empty = release("");
  struct Case {
    const char* name;
    HttpResponse response;
    std::string signature;
    std::vector<std::string> events;  // event names in order
    std::string message;              // start of the failure
  } cases[] = {
      {"404", status_only(404, "Not Found"), setup.signature, {},
       "`Download request failed with status: 404 Not Found`"},
      {"503", status_only(503, "Down for maintenance"), setup.signature, {},
       "`Download request failed with status: 503 Service Unavailable`"},
      {"tampered", [] { HttpResponse r; r.body = "MZ fake installer"; return r; }(), setup.signature,
       {"Started", "Progress", "Finished"}, "The signature verification failed"},
      {"empty body", HttpResponse{}, empty.signature, {"Finished"}, "invalid updater binary format"},
      {"cut short", [&] { HttpResponse r; r.body = setup.bytes; r.declared_length = 1000; return r; }(),
       setup.signature, {"Started", "Progress"}, "error reading the response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    auto server = serve([&](const HttpRequest&) { return c.response; });
    // Puts the record straight into the table, as a check would have done. The endpoint given to
    // the service below is therefore never asked.
    const auto rid = page.resources.add(pending_update(server->url("/setup.exe"), c.signature));
    auto updater = service({"https://unused.test/"});
    const std::string message = failure_of(
        [&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page.ctx); });
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    std::vector<std::string> names;
    for (const auto& e : page.channel->messages) names.push_back(e["event"]);
    // A receive error may come after any number of pieces.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, c.events);
    EXPECT_TRUE(temp_dirs().empty());
    // No exit was asked for: after a failure the running version has to stay usable.
    EXPECT_TRUE(platform_->exits.empty());
    // The pending update is unchanged: the same rid can be tried again.
    EXPECT_TRUE(page.resources.get<PendingUpdate>(rid));
  }
}

namespace {

// The directory iterator opens a descriptor of its own, which is counted too. That does not
// disturb a comparison of two results, since both include it.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// The kernel's high-water mark of this process's resident memory, in KiB.
std::uint64_t peak_resident_kib() {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // The line reads `VmHWM:`, spaces, a number and `kB`. Six characters are the name; stoull
    // skips the spaces and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace

// The download goes into a file without a name: while it arrives and after a
// failed check the temporary folder holds nothing at all, and the descriptor
// is closed again. Both signature kinds (over the hash, over the raw bytes).
TEST_F(Updater, AFailedCheckLeavesNoFileAndNoDescriptor) {
  const std::string installer = "MZ" + std::string(600000, 'i');
  std::string tampered = installer;
  // Flips one bit at index 300001 of 600002, in the half sent second. The length stays the same,
  // so nothing but the content can give the change away.
  tampered[tampered.size() / 2] ^= 0x01;
  const Release prehashed = release(installer);
  const Release legacy = release(installer, {}, /*legacy=*/true);
  const Release for_020 = release(installer, "timestamp:1\tversion:0.2.0");
  // Bodies are held as pointers because the two large strings are used by several rows. They are
  // declared above and outlive the table.
  struct Case {
    const char* name;
    const std::string* body;
    std::string signature;
    std::string version;
    std::string message;  // empty: installed
  } cases[] = {
      {"prehashed, intact", &installer, prehashed.signature, "0.2.0", ""},
      {"legacy, intact", &installer, legacy.signature, "0.2.0", ""},
      {"prehashed, changed byte", &tampered, prehashed.signature, "0.2.0", "The signature verification failed"},
      {"legacy, changed byte", &tampered, legacy.signature, "0.2.0", "The signature verification failed"},
      {"signed for another version", &installer, for_020.signature, "0.3.0", "The update was signed for version 0.2.0"},
      {"signature unreadable", &installer, "bm90IGEgc2lnbmF0dXJl", "0.2.0", "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    platform_->opened.clear();
    // A marker that must be replaced by the handler. If the handler did not run, the comparison
    // with an empty list would fail instead of passing by accident.
    std::vector<std::string> seen_while_arriving = {"(not looked)"};
    // Taken before the server and the updater exist. The inner block destroys both again, so the
    // second count shows what the update itself left open.
    const std::size_t descriptors_before = open_descriptors();
    std::string message;
    {
      auto server = serve([&](const HttpRequest&) {
        HttpResponse response;
        response.declared_length = c.body->size();
        response.stream = [&](const std::function<bool(std::string_view)>& write) {
          const std::string_view body = *c.body;
          write(body.substr(0, body.size() / 2));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client has taken the first half
          // Looks while half of the body has arrived. A download kept under a name in the
          // temporary folder would show up here.
          seen_while_arriving = entries_of(tmp_.path());
          write(body.substr(body.size() / 2));
        };
        return response;
      });
      auto pending = pending_update(server->url("/setup.exe"), c.signature);
      // Stands for the version the endpoint announced. Setting 0.3.0 against a signature for 0.2.0
      // gives the row its version error although the bytes are intact.
      pending->version = c.version;
      const auto rid = page.resources.add(pending);
      auto updater = service({"https://unused.test/"});
      message = failure_of(
          [&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page.ctx); });
    }
    EXPECT_EQ(seen_while_arriving, std::vector<std::string>{});
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
      ASSERT_EQ(platform_->opened.size(), 1u);
      const std::filesystem::path file = platform_->opened[0].substr(0, platform_->opened[0].find('|'));
      EXPECT_EQ(read_file(file), installer);
      // The handed-over file can be read and written by its owner and by nobody else, so other
      // users cannot change it before the installer starts.
      EXPECT_EQ(std::filesystem::status(file).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      // A successful hand-off leaves its directory for the installer. It is removed here so that
      // the check for an empty folder holds for both outcomes.
      std::filesystem::remove_all(file.parent_path());
    } else {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_TRUE(platform_->opened.empty());
    }
    EXPECT_EQ(entries_of(tmp_.path()), std::vector<std::string>{});
    EXPECT_EQ(open_descriptors(), descriptors_before);
  }
}

// The download is never held in memory: a 256 MiB update (signed by the real
// minisign, sent from a file by the loopback server) moves this process's
// peak resident memory by far less than its size.
TEST_F(Updater, ALargeDownloadKeepsMemoryFlat) {
  constexpr std::size_t kSize = std::size_t{256} << 20;
  TempDir source_dir;
  const auto source = source_dir / "large.exe";
  {
    std::ofstream out(source, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t at = 0; at < kSize; at += piece.size()) {
      // Writes one byte in each 4096-byte page, taken from the page's number, so the pieces differ
      // from one another without the cost of filling 256 MiB.
      for (std::size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>((at + i) >> 12);
      // The installer format is told by the first bytes, so the file starts like a Windows
      // program.
      if (at == 0) piece[0] = 'M', piece[1] = 'Z';
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  const std::string signature = key_->sign(source, "timestamp:1\tversion:0.2.0");
  // The server runs inside this process, so its memory counts as well. It streams from the file in
  // 64 KiB pieces, since a whole body held here would spoil the measurement.
  auto server = serve([&](const HttpRequest&) {
    HttpResponse response;
    response.declared_length = kSize;
    response.stream = [&](const std::function<bool(std::string_view)>& write) {
      std::ifstream in(source, std::ios::binary);
      std::string piece(std::size_t{64} << 10, '\0');
      // The last read may come up short and set the stream to failed although it delivered bytes;
      // gcount() keeps that remainder from being lost.
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        // write returns false once the client has gone, and sending the rest would be pointless.
        if (!write(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) return;
      }
    };
    return response;
  });
  const auto rid = page_.resources.add(pending_update(server->url("/large.exe"), signature));
  auto updater = service({"https://unused.test/"});

  write_file("/proc/self/clear_refs", "5");  // resets the high-water mark
  const std::uint64_t before_kib = peak_resident_kib();
  // Downloads without installing, so the peak covers the transfer and the checking that goes with
  // it, not the copy made for the installer.
  const Json bytes_rid = updater.download(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page_.ctx);
  const std::uint64_t peak_kib = peak_resident_kib();
  const auto downloaded = page_.resources.get<DownloadedUpdate>(bytes_rid.get<std::uint32_t>());
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->file.size(), kSize);
  // The limit is 65536 KiB, or 64 MiB, a quarter of the file. A download held in memory would need
  // at least 262144 KiB.
  EXPECT_LT(peak_kib, 64u << 10) << "peak resident KiB (" << before_kib << " KiB at the start)";
}

TEST_F(Updater, DownloadThenInstallAnArchive) {
  // A ZIP holding both kinds: the one listed first is started.
  TempDir zip_dir;
  write_file(zip_dir / "Ostrevin_0.2.0_x64_en-US.msi", "msi");
  write_file(zip_dir / "Ostrevin_0.2.0_x64-setup.exe", "MZ");
  std::string zip;
  {
    // Packed with libarchive through the test's own helper in installer_test;
    // here a stored archive made by hand keeps this file independent.
    archive* writer = archive_write_new();
    std::vector<char> buffer(1 << 16);
    std::size_t used = 0;
    archive_write_set_format_zip(writer);
    // libarchive keeps `used` up to date while it writes into the buffer, so both have to stay in
    // place until the writer is closed.
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const char* name : {"Ostrevin_0.2.0_x64_en-US.msi", "Ostrevin_0.2.0_x64-setup.exe"}) {
      const std::string content = read_file(zip_dir / name);
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, name);
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size has to be known before the header is written, because the data that follows is
      // measured against it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      archive_write_header(writer, entry);
      archive_write_data(writer, content.data(), content.size());
      archive_entry_free(entry);
    }
    // Closing writes the archive's closing directory, so `used` is complete only after this call
    // and the bytes are copied out below.
    archive_write_close(writer);
    archive_write_free(writer);
    zip.assign(buffer.data(), used);
  }
  const Release bundle = release(zip);
  auto server = serve_bytes(bundle.bytes);
  auto pending = pending_update(server->url("/bundle.zip"), bundle.signature);
  // Set to arguments that a restart would pass on. The install below asks for no restart.
  pending->program_args = {"--from", "a b"};
  const auto rid = page_.resources.add(pending);
  auto updater = service({"https://unused.test/"});

  const Json bytes_rid = updater.download(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}, {"headers", {{"X-Try", "2"}}}}, page_.ctx);
  EXPECT_EQ(server->requests().at(0).header("x-try"), "2");
  // The two commands are separate: after the download nothing has been started yet, and the bytes
  // are kept behind the returned number.
  EXPECT_TRUE(platform_->opened.empty());
  EXPECT_TRUE(temp_dirs().empty());  // downloading alone writes nothing
  // Takes both numbers, the update for its name and version and the bytes for the content. With
  // restartAfterInstall false the installer switches lose the `/R /ARGS` part seen in the hand-off
  // test.
  updater.install(Json{{"updateRid", rid}, {"bytesRid", bytes_rid}, {"restartAfterInstall", false}}, page_.ctx);

  ASSERT_EQ(platform_->opened.size(), 1u);
  const std::string opened = platform_->opened[0];
  const std::filesystem::path file = opened.substr(0, opened.find('|'));
  std::string first;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    first = e.path().filename();
    break;
  }
  EXPECT_EQ(file.filename(), first);
  if (first.ends_with(".exe")) {
    EXPECT_EQ(opened.substr(opened.find('|') + 1), "/P /UPDATE");
  } else {
    EXPECT_EQ(opened, "msiexec.exe|/i \"" + file.string() + "\" /passive /promptrestart");
  }
  EXPECT_EQ(platform_->exits, std::vector<int>{0});
}

// A program argument the NSIS installer would read as switches of its own
// stops the hand-off before anything of the update is written; the Windows
// Installer package takes the same arguments.
TEST_F(Updater, ArgumentsTheNsisInstallerWouldMisreadStopTheHandOff) {
  // Both rows use the same arguments and a valid signature, so the kind of installer alone decides
  // between refusal and hand-off.
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // empty: handed over
  } cases[] = {
      {"NSIS installer", "MZ installer",
       "the update cannot be handed to its installer with this program's argument `x\" /S \"y`: it holds a double "
       "quote (\"), which the installer would read as the end of the argument; start the program without it to "
       "update"},
      {"Windows Installer package", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1package", 15), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    platform_->opened.clear();
    platform_->exits.clear();
    const Release setup = release(c.bytes);
    auto server = serve_bytes(setup.bytes);
    auto pending = pending_update(server->url("/setup"), setup.signature);
    // Put between quotes on a command line, this argument would end at its own quote, and `/S`
    // would then stand alone as a switch.
    pending->program_args = {"--ok", "x\" /S \"y"};
    const auto rid = page.resources.add(pending);
    auto updater = service({"https://unused.test/"});
    const std::string message =
        failure_of([&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page.ctx); });
    EXPECT_EQ(message, c.message);
    if (*c.message) {
      EXPECT_TRUE(platform_->opened.empty());
      EXPECT_TRUE(platform_->exits.empty());
      EXPECT_EQ(entries_of(tmp_.path()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(platform_->opened.size(), 1u);
      // Clears the installer directory that a successful hand-off leaves in the test's temporary
      // folder.
      for (const auto& dir : temp_dirs()) std::filesystem::remove_all(dir);
    }
  }
}

namespace {

// A shell script at `path`, executable.
void make_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // Sets read, write and execute for the owner, since a newly written file cannot be expected to
  // be executable.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

// The package goes to the system through pkexec, the install step and apt
// (stand-ins for pkexec, dpkg-query and apt, the test build of the real
// install step, all by absolute path, never through PATH); this version keeps
// running, with the reason, whenever that does not end in an installed
// package. The package reaches the install step only as an open file, and the
// step installs its own checked copy: a process of the user that rewrites the
// file during the password prompt gets the update refused, not its own
// package installed.
TEST_F(Updater, DebianPackagesAreCheckedThenInstalledOrTheReasonReported) {
  TempDir tools;
  const auto log = tools / "calls";
  // Decoys first in PATH: they must never run.
  std::filesystem::create_directory(tools / "decoys");
  for (const char* name : {"pkexec", "apt-get", "dpkg-query", "sh"})
    make_script(tools / "decoys" / name, "echo decoy >> " + log.string());
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The old PATH stays behind the decoys because the scripts themselves still need tools such as
  // cat and cp. The decoys write `decoy` into the log, so a lookup through PATH would show up as a
  // wrong call list.
  setenv("PATH", ((tools / "decoys").string() + ":" + old_path).c_str(), 1);

  // The install step trusts only the key it was built with (the development
  // key in its test build), and only a version signed into the signature.
  const MinisignKey maker = development_minisign_key(OSTREVIN_SOURCE_DIR);
  int signed_count = 0;
  auto signed_by_maker = [&](const std::string& bytes, const std::string& comment) {
    // A number in the name keeps the signed files apart, since several packages are made in the
    // same folder.
    const auto file = tools / ("signed-" + std::to_string(++signed_count) + ".deb");
    write_file(file, bytes);
    return Release{bytes, maker.sign(file, comment)};
  };
  const std::string for_020 = "timestamp:1\tversion:0.2.0";
  const Release good = signed_by_maker(make_deb(tools.path(), "ostrevin", "0.2.0", "amd64"), for_020);
  const Release any_arch = signed_by_maker(make_deb(tools.path(), "ostrevin", "0.2.0", "all"), for_020);
  // This package and the next two are signed correctly and claim version 0.2.0 in the signature.
  // Each has one wrong field inside, so the refusal has to come from reading the package itself.
  const Release other_name = signed_by_maker(make_deb(tools.path(), "ostrevin-tools", "0.2.0", "amd64"), for_020);
  const Release other_version = signed_by_maker(make_deb(tools.path(), "ostrevin", "0.2.1", "amd64"), for_020);
  const Release other_arch = signed_by_maker(make_deb(tools.path(), "ostrevin", "0.2.0", "arm64"), for_020);
  // The same bytes as the good package, signed without a version field. Only the signature's
  // comment separates it from the row that installs.
  const Release unversioned = signed_by_maker(good.bytes, "timestamp:1");
  // What a hostile process of the user puts in place while the prompt is up:
  // a real package of ours, signed too, but not the one verified.
  write_file(tools / "swap.deb", other_version.bytes);

  // apt records what it was given and which bytes it would have installed.
  make_script(tools / "apt-get", "echo \"apt-get $*\" >> " + log.string() + "; for last; do :; done; cp \"$last\" " +
                                     (tools / "installed.deb").string() + "; exit ${OV_TEST_APT_STATUS:-0}");
  make_script(tools / "dpkg-query", "printf 'installed %s\\n' \"$OV_TEST_INSTALLED\"");
  // Logs the program it was given and then becomes that program, so the real install step runs
  // with the rights of the test's user.
  make_script(tools / "pkexec-runs", "echo \"pkexec $1\" >> " + log.string() + "; exec \"$@\"");
  // Does the same, but first overwrites the open package through standard input, which is how the
  // package is passed along. The install step then reads other bytes than the ones that were
  // verified.
  make_script(tools / "pkexec-swapped", "echo \"pkexec $1\" >> " + log.string() + "; cat " +
                                            (tools / "swap.deb").string() + " > /proc/self/fd/0; exec \"$@\"");
  make_script(tools / "pkexec-dismissed", "echo pkexec >> " + log.string() + "; exit 126");
  make_script(tools / "pkexec-refused", "echo pkexec >> " + log.string() + "; exit 127");
  setenv("OV_TEST_APT_GET", (tools / "apt-get").c_str(), 1);
  setenv("OV_TEST_DPKG_QUERY", (tools / "dpkg-query").c_str(), 1);
  const std::string helper = OSTREVIN_TEST_UPDATE_HELPER;
  const std::string apt_call = "apt-get install -y --no-remove PACKAGE";

  // The expected calls show how far an update got. An empty list means a refusal before the
  // password prompt, pkexec alone a stop at the prompt or in the install step, and pkexec with apt
  // a completed attempt.
  struct Case {
    const char* name;
    const Release* package;
    std::string pkexec;   // stand-in name in `tools`
    int apt_status;
    std::string message;  // part of the failure; empty: installed
    std::vector<std::string> calls;
    std::string installed = "0.1.10";
  } cases[] = {
      {"installed", &good, "pkexec-runs", 0, "", {"pkexec " + helper, apt_call}},
      {"for every architecture", &any_arch, "pkexec-runs", 0, "", {"pkexec " + helper, apt_call}},
      {"file changed during the prompt", &good, "pkexec-swapped", 0,
       "The update was refused: the package changed after it was verified", {"pkexec " + helper}},
      {"prompt dismissed", &good, "pkexec-dismissed", 0, "the password prompt was dismissed", {"pkexec"}},
      {"not authorised", &good, "pkexec-refused", 0, "administrator rights were not granted", {"pkexec"}},
      {"apt refuses", &good, "pkexec-runs", 100, "`" + (tools / "apt-get").string() + "` ended with status 100",
       {"pkexec " + helper, apt_call}},
      {"pkexec missing", &good, "no-such-pkexec", 0, "is not on this system", {}},
      {"another package", &other_name, "pkexec-runs", 0, "the package is `ostrevin-tools`, not this program", {}},
      {"another version", &other_version, "pkexec-runs", 0,
       "the package is version 0.2.1, but the update endpoint announced version 0.2.0", {}},
      {"another machine", &other_arch, "pkexec-runs", 0, "built for `arm64`, not for this machine (`amd64`)", {}},
      {"no version signed", &unversioned, "pkexec-runs", 0,
       "its signature does not name the version it was signed for", {}},
      {"installed already", &good, "pkexec-runs", 0,
       "The update was refused: it is not newer than the version installed on this system.", {"pkexec " + helper},
       "0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the recorded package are files shared by the rows. Without removing them, the
    // calls of an earlier row would be counted again.
    std::filesystem::remove(log);
    std::filesystem::remove(tools / "installed.deb");
    platform_->spawned.clear();
    platform_->exits.clear();
    setenv("OV_TEST_APT_STATUS", std::to_string(c.apt_status).c_str(), 1);
    setenv("OV_TEST_INSTALLED", c.installed.c_str(), 1);
    // Taken over when service() is called below, so the tools have to be set first. One row names
    // a script that was never made, to stand for a system without pkexec.
    linux_.pkexec = tools / c.pkexec;
    linux_.apt_get = tools / "apt-get";
    linux_.install_helper = helper;
    auto server = serve_bytes(c.package->bytes);
    auto pending = pending_update(server->url("/ostrevin_0.2.0_amd64.deb"), c.package->signature);
    pending->settings.pubkey = maker.pubkey_setting();
    pending->program_args = {"--x"};
    const auto rid = page_.resources.add(pending);
    auto updater = service({"https://unused.test/"}, {"linux", "x86_64", "deb"});
    const std::string message =
        failure_of([&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page_.ctx); });

    std::vector<std::string> calls;
    if (std::filesystem::exists(log)) {
      std::istringstream in(read_file(log));
      for (std::string line; std::getline(in, line);) calls.push_back(line);
    }
    // The package's path is the last argument: the install step's own copy,
    // named by nothing its caller said.
    for (auto& call : calls) {
      // The install step copies the package to a path that changes from run to run. The path is
      // replaced by a fixed word so that the line can be compared, after its file name has been
      // checked.
      if (!call.starts_with("apt-get")) continue;
      const std::filesystem::path package = call.substr(call.rfind(' ') + 1);
      EXPECT_EQ(package.filename(), "ostrevin.deb");
      call = call.substr(0, call.rfind(' ') + 1) + "PACKAGE";
    }
    EXPECT_EQ(calls, c.calls);
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
      // Compares the bytes that apt received, not just the fact that it was called.
      EXPECT_EQ(read_file(tools / "installed.deb"), c.package->bytes);
      ASSERT_EQ(platform_->spawned.size(), 1u);  // the new version, started again
      EXPECT_EQ(platform_->spawned[0].back(), "--x");
      EXPECT_EQ(platform_->exits, std::vector<int>{0});
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      if (c.apt_status == 0) EXPECT_FALSE(std::filesystem::exists(tools / "installed.deb"));
      EXPECT_TRUE(platform_->spawned.empty());
      EXPECT_TRUE(platform_->exits.empty());  // this version keeps running
    }
    // Neither this program nor the install step left a file behind (the
    // stand-ins' folder is the only one there).
    EXPECT_EQ(entries_of(tmp_.path()), std::vector<std::string>{tools.path().filename()});
  }
  // The environment belongs to the whole process, so PATH is put back and the test variables are
  // removed before the next test.
  setenv("PATH", old_path.c_str(), 1);
  for (const char* name : {"OV_TEST_APT_STATUS", "OV_TEST_INSTALLED", "OV_TEST_APT_GET", "OV_TEST_DPKG_QUERY"})
    unsetenv(name);
}

// An AppImage is replaced in one step with the previous file kept beside it
// until the new version reports that it is up; one that does not start is
// rolled back. The "new version" here is a copy of the system shell, told by
// its arguments what to do.
TEST_F(Updater, AppImageUpdatesRollBackWhenTheNewVersionDoesNotStart) {
  const Release shell = release(read_file("/bin/sh"));
  // The literal is split because a hexadecimal escape takes as many digits as follow it, and the
  // `E` of ELF would be read as one of them.
  const std::string old_bytes = "\x7f" "ELF old appimage";
  TempDir install_dir;

  // The first two rows succeed by writing to the descriptor whose number the new process finds in
  // its environment. The third ends without a report, and the last two have no usable file to
  // replace.
  struct Case {
    const char* name;
    std::string layout;  // "file", "link" (APPIMAGE is a link to the file), "dangling", "directory"
    std::vector<std::string> args;
    std::string message;  // part of the failure; empty: updated
  } cases[] = {
      {"reports it is up", "file", {"-c", "printf 1 > /proc/self/fd/$OSTREVIN_UPDATE_STARTED_FD"}, ""},
      {"started through a link", "link", {"-c", "printf 1 > /proc/self/fd/$OSTREVIN_UPDATE_STARTED_FD"}, ""},
      {"ends at once", "file", {"-c", "exit 3"}, "the new version did not start (it ended with status 3)"},
      {"link to nothing", "dangling", {}, "is a symbolic link that leads nowhere"},
      {"not a file", "directory", {}, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->exits.clear();
    const auto dir = install_dir / c.name;
    // The real file gets a folder of its own, so the listing below shows leftovers beside it
    // without the link, which is placed one level higher.
    std::filesystem::create_directories(dir / "real");
    const auto file = dir / "real" / "Ostrevin.AppImage";
    auto appimage = file;
    if (c.layout == "directory") {
      std::filesystem::create_directory(file);
    } else if (c.layout != "dangling") {
      write_file(file, old_bytes);
    }
    if (c.layout == "link" || c.layout == "dangling") {
      appimage = dir / "Ostrevin.AppImage";
      // For the dangling row the target was not written, so the link points at a name that does
      // not exist.
      std::filesystem::create_symlink(file, appimage);
    }
    // An AppImage learns its own path from this variable, which is how the updater finds the file
    // to replace. It is removed right after the call so that it does not reach other tests.
    setenv("APPIMAGE", appimage.c_str(), 1);
    auto server = serve_bytes(shell.bytes);
    auto pending = pending_update(server->url("/Ostrevin.AppImage"), shell.signature);
    // The arguments of the running program are passed to the new version, which is a shell here
    // and runs them as a command.
    pending->program_args = c.args;
    const auto rid = page_.resources.add(pending);
    auto updater = service({"https://unused.test/"}, {"linux", "x86_64", "appimage"});
    const std::string message =
        failure_of([&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page_.ctx); });
    unsetenv("APPIMAGE");

    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "real")) left.push_back(e.path().filename());
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
      // For the link row as well, the new bytes have to be in the real file behind the link.
      EXPECT_EQ(read_file(file), shell.bytes);
      EXPECT_EQ(platform_->exits, std::vector<int>{0});
      EXPECT_EQ(left, std::vector<std::string>{"Ostrevin.AppImage"});  // the previous one is gone once the new is up
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_TRUE(platform_->exits.empty());
      if (c.layout == "file") {
        // After the failed start the old content is back under its own name, and neither the new
        // file nor the kept copy lies beside it.
        EXPECT_EQ(read_file(file), old_bytes);
        EXPECT_EQ(left, std::vector<std::string>{"Ostrevin.AppImage"});
      }
    }
    if (c.layout == "link") {
      // The link itself must survive. Replacing it with a file would leave the real file on the
      // old version.
      EXPECT_TRUE(std::filesystem::is_symlink(appimage));
    }
  }
}

TEST_F(Updater, TimeLimitsApplyOnlyWhenGiven) {
  const Release setup = release("MZ slow installer");
  auto slow = serve([&](const HttpRequest& request) {
    // Six times the limit of 200 ms used below, which leaves a wide margin on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (request.target == "/latest.json") return json_response(R"({"version":"0.2.0","url":"https://d.test/a","signature":"s"})");
    HttpResponse response;
    response.body = setup.bytes;
    return response;
  });
  auto updater = service({slow->url("/latest.json")});
  const std::string timed_out = failure_of([&] { updater.check(Json{{"timeout", 200}}, page_.ctx); });
  EXPECT_EQ(timed_out.rfind("error sending request", 0), 0u) << timed_out;
  EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;
  // No limit unless asked: the slow answer is waited for.
  const Json metadata = updater.check(Json::object(), page_.ctx);
  ASSERT_FALSE(metadata.is_null());

  // The table hands out a shared record, so the changes made here are seen by the download that
  // follows under the same number. That lets one check serve for both the metadata and a real
  // signed file.
  auto pending = page_.resources.get<PendingUpdate>(metadata["rid"].get<std::uint32_t>());
  pending->download_url = slow->url("/setup.exe");
  pending->signature = setup.signature;
  const std::string download_failure = failure_of([&] {
    updater.download_and_install(Json{{"rid", metadata["rid"]}, {"onEvent", "__CHANNEL__:7"}, {"timeout", 200}},
                                 page_.ctx);
  });
  EXPECT_NE(download_failure.find("timed out"), std::string::npos) << download_failure;
  EXPECT_TRUE(platform_->exits.empty());
}

// A server that says nothing, or stops saying anything, is given up with a
// text that names the stall; a request never waits for ever.
TEST_F(Updater, SilentAndStalledServersAreGivenUp) {
  // Long enough for a real handshake on a busy machine, short for a test.
  limits_.connect_timeout_ms = 2000;
  // A stall is a rate below 1 KiB per second over this period, so one second is enough to trigger
  // it. Both limits must be set before service() copies them.
  limits_.stall_seconds = 1;
  // Declared before the servers, so it outlives the handlers that wait on it.
  Gate gate;
  // Accepts connections (the kernel does) but never speaks TLS.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then writes the real
  // port back into the same structure for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel completes TCP connections by itself. No accept follows, so the client
  // connects and then waits in vain for an answer to its TLS greeting.
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";

  auto head_then_nothing = serve([&](const HttpRequest&) {
    HttpResponse response;
    response.declared_length = 5000;
    // Sends two of the 5000 announced bytes and then holds the connection open. The client can
    // tell this from a finished transfer only by the missing data.
    response.stream = [&](const auto& write) {
      write("MZ");
      gate.wait();
    };
    return response;
  });
  auto no_head = serve([&](const HttpRequest&) {
    gate.wait();
    return status_only(404, "Not Found");
  });

  // The silent socket is tried with both commands and fails on the connect limit, because the TLS
  // handshake counts as part of connecting. The other two servers finish the handshake, so the
  // stall limit applies to them.
  struct Case {
    std::string url;
    bool download;
    std::string message;
  } cases[] = {
      {silent_url, false, "no connection within 2 s"},
      {silent_url, true, "no connection within 2 s"},
      {no_head->url("/latest.json"), false, "the transfer stalled: less than 1 KiB per second arrived for 1 s"},
      {head_then_nothing->url("/setup.exe"), true, "the transfer stalled: less than 1 KiB per second arrived for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Page page;
    std::string message;
    if (c.download) {
      // The signature is a filler: the transfer is given up before there is anything to verify.
      const auto rid = page.resources.add(pending_update(c.url, "c2ln"));
      auto updater = service({"https://unused.test/"});
      message = failure_of([&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page.ctx); });
    } else {
      auto updater = service({c.url});
      message = failure_of([&] { updater.check(Json::object(), page.ctx); });
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_TRUE(platform_->exits.empty());
  }
  // Lets the waiting handlers return, so the servers can finish when they go out of scope.
  gate.open();
  ::close(silent);
}

// Nothing a server sends can make the program hold more than the caps: the
// check's answer (1 MiB) and the download (a build setting, small here).
TEST_F(Updater, AnswersOverTheCapsFailBeforeTheyFillMemory) {
  // Equals 32 MiB, the limit named in the messages below. It is set first because service() copies
  // it into the environment.
  max_download_ = std::uint64_t{32} << 20;
  // Writes `total` bytes (or until the client goes), in 64 KiB pieces.
  auto endless = [](std::uint64_t total) {
    return [total](const std::function<bool(std::string_view)>& write) {
      const std::string piece(64 << 10, '{');
      // The loop has no body: sending and counting both happen in its head. A false result from
      // write means that the client has hung up, and ends it.
      for (std::uint64_t sent = 0; sent < total && write(piece); sent += piece.size()) {
      }
    };
  };
  // Ends by itself only far past the caps, so a missing cap shows as a failure, not a hang.
  constexpr std::uint64_t kFarPast = std::uint64_t{512} << 20;
  struct Case {
    const char* name;
    bool download;
    // With a value the answer can be refused by its Content-Length; without one the limit has to
    // be noticed while the bytes arrive. The manifest row announces 1048577 bytes, one more than 1
    // MiB.
    std::optional<std::size_t> declared;
    std::string message;
  } cases[] = {
      {"manifest that says it is too long", false, (1u << 20) + 1,
       "the update endpoint's answer is too large for a release manifest: the answer is 1048577 bytes long, more "
       "than the limit of 1 MiB"},
      {"manifest without end", false, std::nullopt,
       "the update endpoint's answer is too large for a release manifest: the answer went past the limit of 1 MiB and "
       "was stopped"},
      {"download that says it is too long", true, std::size_t{3} << 30,
       "the update download is larger than this program accepts: the answer is 3 GiB long, more than the limit of "
       "32 MiB"},
      {"download without end", true, std::nullopt,
       "the update download is larger than this program accepts: the answer went past the limit of 32 MiB and was "
       "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    auto server = serve([&](const HttpRequest&) {
      HttpResponse response;
      response.declared_length = c.declared;
      response.stream = endless(kFarPast);
      return response;
    });
    // The peak resident size from here on (the kernel's high-water mark, reset).
    write_file("/proc/self/clear_refs", "5");
    std::string message;
    if (c.download) {
      const auto rid = page.resources.add(pending_update(server->url("/setup.exe"), "c2ln"));
      auto updater = service({"https://unused.test/"});
      message = failure_of([&] { updater.download_and_install(Json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, page.ctx); });
    } else {
      auto updater = service({server->url("/latest.json")});
      message = failure_of([&] { updater.check(Json::object(), page.ctx); });
    }
    // The text has to match in full, as it tells the user which limit applied and whether the
    // answer was refused on its announced size or stopped on the way.
    EXPECT_EQ(message, c.message);
    std::uint64_t peak_kib = 0;
    {
      std::istringstream status(read_file("/proc/self/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) peak_kib = std::stoull(line.substr(6));
      }
    }
    // The bound is 32768 KiB for the cap plus 65536 KiB for the program itself, 96 MiB in total.
    // Taking in the 512 MiB that the server is ready to send would go far beyond it.
    EXPECT_LT(peak_kib, (max_download_ >> 10) + (64u << 10)) << "peak resident KiB";
    if (c.declared) {
      // Refused on its head: no byte of the body was taken.
      EXPECT_TRUE(page.channel->messages.empty());
    }
    EXPECT_TRUE(temp_dirs().empty());
  }
}

// The version the signature was made for is checked against the version the
// endpoint announces, as the check passed it on.
TEST_F(Updater, AnUpdateSignedForAnotherVersionIsRefused) {
  const Release signed_020 = release("MZ release 0.2.0", "timestamp:1700000000\tfile:setup.exe\tversion:0.2.0");
  // Both rows offer the same bytes and the same valid signature. The version in the manifest is
  // the only difference.
  struct Case {
    std::string announced;
    std::string message;
  } cases[] = {
      {"0.2.0", ""},
      {"0.3.0",
       "The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0. The endpoint response "
       "may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    Page page;
    platform_->opened.clear();
    auto download = serve_bytes(signed_020.bytes);
    auto endpoint = serve([&](const HttpRequest&) {
      return json_response(flat_manifest(c.announced, download->url("/setup.exe"), signed_020.signature));
    });
    auto updater = service({endpoint->url("/latest.json")});
    const Json metadata = updater.check(Json::object(), page.ctx);
    // The check passes in both rows, since it does not look into the signature. The mismatch comes
    // out when the update is downloaded and installed.
    ASSERT_EQ(metadata["version"], c.announced);
    const auto places_before = temp_dirs().size();
    const std::string message = failure_of([&] {
      updater.download_and_install(Json{{"rid", metadata["rid"]}, {"onEvent", "__CHANNEL__:7"}}, page.ctx);
    });
    EXPECT_EQ(message, c.message);
    // One installer start for the matching version and none for the other.
    EXPECT_EQ(platform_->opened.size(), c.message.empty() ? 1u : 0u);
    if (!c.message.empty()) {
      EXPECT_EQ(temp_dirs().size(), places_before);  // nothing on disk
    }
  }
}

// Deeply nested documents are refused as manifests before they are kept or
// written back to the page; the reader itself never recurses.
TEST_F(Updater, DeeplyNestedManifestsAreRefused) {
  std::string document;
  auto server = serve([&](const HttpRequest&) { return json_response(document); });
  auto updater = service({server->url("/latest.json")});
  // With levels 64 this gives the document, 62 opening brackets and one empty list: 1 + 62 + 1 =
  // 64. The argument has to be at least 2, or the subtraction would wrap around.
  auto nested = [](std::size_t levels) {
    // The document is level 1, so "extra" holds levels - 1 more.
    return R"({"version":"0.2.0","url":"https://d.test/a.exe","signature":"c2ln","extra":)" +
           std::string(levels - 2, '[') + "[]" + std::string(levels - 2, ']') + "}";
  };
  const std::string refused = "the release JSON nests arrays and objects more than 64 levels deep";
  // The values 64 and 65 lie on either side of the limit. The third is deep enough to exhaust the
  // stack of a reader that calls itself for each level.
  struct Case {
    std::size_t levels;
    std::string outcome;
  } cases[] = {{64, "update"}, {65, refused}, {100000, refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    document = nested(c.levels);
    std::string outcome;
    try {
      const Json metadata = updater.check(Json::object(), page_.ctx);
      // Written out as the page receives it, and read back unchanged.
      const std::string answer = metadata.dump();
      // Goes through text and back, as on the way to the page, so an accepted manifest is shown to
      // survive that trip with its nesting intact.
      EXPECT_EQ(Json::parse(answer)["rawJson"], Json::parse(document));
      outcome = "update";
    } catch (const CommandError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}
