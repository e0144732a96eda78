// Updater work that hangs on the network must not hold up the other host
// commands: the real bridge and services, a real web page calling them, and
// a loopback HTTPS server that stalls every download.
#include "harness.hpp"

#include "../../support/https_server.hpp"
#include "../../support/update_fixtures.hpp"

namespace {

using bridgetest::HostFixture;
using bridgetest::Json;
using namespace ov::testing;
using namespace std::chrono_literals;

// Points the updater at two loopback servers. The endpoint answers the update check at once with a
// manifest, and the manifest's url leads to the second server, whose handler waits on the gate. A
// check thus completes while any download hangs until the gate opens.
class UpdaterLane : public HostFixture {
 protected:
  // Runs before SetUp, which is when the base fixture passes updater_ to the services.
  UpdaterLane() {
    const auto certs = make_test_certificates(material_.path());
    stalling_ = std::make_unique<LoopbackHttpsServer>(certs.server_cert.string(), certs.server_key.string(),
                                                      [this](const HttpRequest&) {
                                                        // Holds each request here until the gate opens. The
                                                        // 404 that follows ends the download with an error
                                                        // the test can recognise.
                                                        gate_.wait();
                                                        HttpResponse response;
                                                        response.status = 404;
                                                        response.reason = "Not Found";
                                                        return response;
                                                      });
    endpoint_ = std::make_unique<LoopbackHttpsServer>(
        certs.server_cert.string(), certs.server_key.string(), [this](const HttpRequest&) {
          HttpResponse response;
          // Evaluated per request, when stalling_ already exists and its port is known.
          response.body = Json{{"version", "0.2.0"}, {"url", stalling_->url("/setup.exe")}, {"signature", "c2ln"}}.dump();
          return response;
        });
    ov::update::UpdaterSettings settings;
    settings.endpoints = {endpoint_->url("/latest.json")};
    ov::update::UpdaterEnvironment environment;
    environment.platform = {"windows", "x86_64", "nsis"};
    // The servers' certificates are made for this run, so the updater is given the authority that
    // issued them.
    environment.extra_ca_file = certs.ca.string();
    environment.extra_ca_origin = "https://127.0.0.1";
    updater_ = std::make_shared<ov::update::UpdaterService>(settings, ov::update::AppIdentity{}, environment);
  }
  // Runs before the members are destroyed, so a test that stopped early still releases handlers
  // waiting on the gate.
  ~UpdaterLane() override { gate_.open(); }

  // Members are destroyed in reverse order: the servers go first, while the gate their handlers
  // use and the certificate directory still exist.
  TempDir material_;
  Gate gate_;
  std::unique_ptr<LoopbackHttpsServer> stalling_, endpoint_;
};

// The script awaits the check but not the four downloads, so the token call goes out while all of
// them are pending.
TEST_F(UpdaterLane, StalledDownloadsLeaveTheTokenStoreAnswering) {
  run_in_launcher(R"(
    const check = await call('plugin:updater|check', {});
    await report('checked', check);
    for (let i = 0; i < 4; i++) {
      const id = hostBridge.transformCallback(() => {});
      call('plugin:updater|download_and_install', { rid: check.ok.rid, onEvent: '__CHANNEL__:' + id })
        .then((outcome) => report('download', outcome));
    }
    await report('token', await call('load_session_token'));)");
  ASSERT_TRUE(wait_for_report("checked"));
  // The script reads check.ok.rid next, so a failed check is caught here with its error instead of
  // surfacing later as a token that never came.
  ASSERT_TRUE(reports("checked")[0].contains("ok")) << reports("checked")[0];
  ASSERT_TRUE(wait_for_report("token", 1)) << "the token store did not answer while downloads stalled";
  EXPECT_TRUE(reports("token")[0].contains("ok")) << reports("token")[0];
  // Still stalled when the token came back: it did not wait for them.
  EXPECT_TRUE(reports("download").empty());

  gate_.open();
  // Each of the four must finish with an outcome of its own; the longer limit leaves time for all
  // of them.
  ASSERT_TRUE(pump_until([&] { return reports("download").size() == 4; }, 60s));
  for (const auto& outcome : reports("download"))
    EXPECT_EQ(outcome.value("err", ""), "`Download request failed with status: 404 Not Found`");
}

}  // namespace
