// The local development service, exercised over real HTTPS on loopback with a
// throw-away certificate authority made by tools/dev/dev-ca.sh.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "options.hpp"
#include "rules.hpp"
#include "service.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ov::local::LocalService;
using ov::local::ServiceOptions;

namespace {

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "ov-local-service-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// One service instance running on its own thread.
class RunningService {
 public:
  explicit RunningService(ServiceOptions options) : service_(std::move(options)) {
    port_ = service_.bind();
    thread_ = std::thread([this] { service_.run(); });
  }
  ~RunningService() {
    service_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  LocalService service_;
  int port_ = 0;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  json body;
  httplib::Headers headers;
  std::string raw;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LocalServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as the service's main() does
    dir_ = make_temp_dir();
    const std::string command = "bash '" + std::string(OSTREVIN_SOURCE_DIR) + "/tools/dev/dev-ca.sh' '" +
                                (dir_ / "ca").string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "tools/dev/dev-ca.sh failed";
    write_file(dir_ / "updates/latest.json", R"({"version":"0.2.0","url":"x","signature":"y"})");
    write_file(dir_ / "updates/files/app.bin", std::string("MZ\0\x01payload", 11));
    write_file(dir_ / "secret.txt", "outside the update folder");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "updates/link.txt");
    service_ = new RunningService(options());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    fs::remove_all(dir_);
  }

  static ServiceOptions options() {
    ServiceOptions o;
    o.port = 0;
    o.cert_file = dir_ / "ca/server.pem";
    o.key_file = dir_ / "ca/server.key";
    o.db_path = (dir_ / "service.sqlite3").string();
    o.updates_dir = dir_ / "updates";
    o.round_seconds = 7;
    o.premium = {"vip_user"};
    o.banned = {"banned_user"};
    o.login_failure_limit = 3;
    o.log = false;
    return o;
  }

  static std::unique_ptr<httplib::SSLClient> client(int port) {
    auto cli = std::make_unique<httplib::SSLClient>("localhost", port);
    cli->set_ca_cert_path((dir_ / "ca/ca.pem").c_str());
    cli->enable_server_certificate_verification(true);
    cli->set_connection_timeout(5);
    cli->set_read_timeout(10);
    return cli;
  }

  static Reply to_reply(const httplib::Result& r) {
    Reply out;
    if (!r) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.headers = r->headers;
    out.raw = r->body;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  static Reply get(const std::string& path, httplib::Headers headers = {}, int port = 0) {
    auto cli = client(port ? port : service_->port());
    return to_reply(cli->Get(path.c_str(), headers));
  }
  static Reply post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                    const char* type = "application/json", int port = 0) {
    auto cli = client(port ? port : service_->port());
    // No type: a bare POST without body or Content-Type, as the launcher's sign-out sends.
    if (!type) return to_reply(cli->Post(path, headers));
    return to_reply(cli->Post(path, headers, body, type));
  }
  static httplib::Headers session(const std::string& token) {
    return {{"Authorization", "Bearer " + token}, {"X-Ostrevin-Session", token},
            {"X-Ostrevin-Client", "desktop/0.1.10"}, {"Accept", "application/json"}};
  }
  static Reply register_user(const std::string& nickname, const std::string& email,
                             const std::string& password = "correct horse") {
    return post("/api/auth/register",
                json{{"nickname", nickname}, {"email", email}, {"password", password}}.dump());
  }
  static std::string token_of(const std::string& nickname) {
    auto r = register_user(nickname, nickname + "@example.com");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("sessionToken", "");
  }
  static Reply post_score(const std::string& token, const json& body) {
    return post("/api/game/score", body.dump(), session(token));
  }

  static void expect_error(const Reply& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.raw;
    ASSERT_TRUE(r.body.is_object()) << r.raw;
    EXPECT_EQ(r.body.value("ok", true), false) << r.raw;
    EXPECT_EQ(r.body.value("error", ""), code) << r.raw;
  }

  static inline fs::path dir_;
  static inline RunningService* service_ = nullptr;
};

TEST_F(LocalServiceTest, RegisterSignInPlayAndReadFigures) {
  auto reg = register_user("Alice_1", "alice@example.com", "s3cret-pass");
  ASSERT_EQ(reg.status, 200) << reg.raw;
  EXPECT_EQ(reg.body["ok"], true);
  EXPECT_FALSE(reg.body["sessionToken"].get<std::string>().empty());
  EXPECT_EQ(reg.body["user"]["nickname"], "Alice_1");

  // Sign-in by e-mail address or nickname, letter case ignored; each gives a new session.
  auto by_mail = post("/api/auth/login", R"({"login":"ALICE@example.com","password":"s3cret-pass"})");
  ASSERT_EQ(by_mail.status, 200) << by_mail.raw;
  auto login = post("/api/auth/login", R"({"login":"alice_1","password":"s3cret-pass"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = login.body["sessionToken"];
  EXPECT_NE(token, reg.body["sessionToken"].get<std::string>());

  auto me = get("/api/auth/me", session(token));
  ASSERT_EQ(me.status, 200) << me.raw;
  const auto& user = me.body["user"];
  EXPECT_EQ(user["nickname"], "Alice_1");
  EXPECT_EQ(user["email"], "alice@example.com");
  EXPECT_EQ(user["premium"], false);
  EXPECT_EQ(user["isAdmin"], false);
  EXPECT_EQ(me.body["bests"], json::array());
  const std::string avatar = user["avatarUrl"];
  ASSERT_EQ(avatar.rfind("/avatars/", 0), 0u) << avatar;
  auto picture = get(avatar);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.header("Content-Type"), "image/svg+xml");
  EXPECT_NE(picture.raw.find(">A</text>"), std::string::npos) << picture.raw;

  // Three gridshot runs and one flick run: the best keeps the highest score.
  const std::pair<int, int> runs[] = {{1000, 1000}, {4200, 4200}, {2500, 4200}};  // score, best after it
  for (const auto& [score, best] : runs) {
    auto run = post_score(token, {{"modeId", "gridshot"}, {"score", score}});
    ASSERT_EQ(run.status, 200) << run.raw;
    EXPECT_EQ(run.body["run"]["score"], score);
    EXPECT_EQ(run.body["best"]["score"], best);
  }
  ASSERT_EQ(post_score(token, {{"modeId", "flick"}, {"score", 0}}).status, 200);

  me = get("/api/auth/me", session(token));
  ASSERT_EQ(me.status, 200);
  const auto& bests = me.body["bests"];
  ASSERT_EQ(bests.size(), 2u) << bests.dump();
  EXPECT_EQ(bests[0]["modeId"], "flick");  // most recently played first
  const auto& gridshot = bests[1];
  EXPECT_EQ(gridshot["modeId"], "gridshot");
  EXPECT_EQ(gridshot["score"], 4200);
  EXPECT_EQ(gridshot["rankId"], ov::local::rank_for_score("gridshot", 4200));

  auto history = get("/api/me/history?modeId=gridshot&limit=40", session(token));
  ASSERT_EQ(history.status, 200) << history.raw;
  const auto& points = history.body["points"];
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0]["score"], 1000);  // oldest first
  EXPECT_EQ(points[2]["score"], 2500);
  for (const auto& p : points) {
    const std::string at = p["at"];
    EXPECT_EQ(at.size(), 24u) << at;  // 2026-01-31T18:00:00.000Z
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_TRUE(p["rankId"].is_number_integer());
  }
  auto newest_two = get("/api/me/history?modeId=gridshot&limit=2", session(token));
  ASSERT_EQ(newest_two.body["points"].size(), 2u);
  EXPECT_EQ(newest_two.body["points"][0]["score"], 4200);
  EXPECT_EQ(get("/api/me/history?modeId=tracking&limit=40", session(token)).body["points"], json::array());

  // Session headers work on their own, either of the two.
  EXPECT_EQ(get("/api/auth/me", {{"X-Ostrevin-Session", token}}).status, 200);
  EXPECT_EQ(get("/api/auth/me", {{"Authorization", "Bearer " + token}}).status, 200);

  // Sign-out ends that session only.
  auto logout = post("/api/auth/logout", "", session(token), nullptr);
  EXPECT_EQ(logout.status, 200) << logout.raw;
  expect_error(get("/api/auth/me", session(token)), 401, "unauthorized");
  EXPECT_EQ(get("/api/auth/me", session(by_mail.body["sessionToken"])).status, 200);
}

TEST_F(LocalServiceTest, DesktopBridgeSignsTheGamePageInAndRedirectsOnlyWithinTheService) {
  const auto token = token_of("bridge_user");
  ASSERT_EQ(post_score(token, {{"modeId", "precision"}, {"score", 900}}).status, 200);

  auto cli = client(service_->port());
  auto r = cli->Get(("/api/auth/desktop-bridge?token=" + token + "&next=%2F%3Fdesktop%3D1").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/?desktop=1");
  const auto cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite="), std::string::npos) << cookie;
  const auto pair = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(pair.rfind("ov_game_session=", 0), 0u);
  EXPECT_EQ(cookie.find(token), std::string::npos) << "the game must get its own session";

  // The game page's own calls run on that cookie.
  auto me = get("/api/game/me", {{"Cookie", pair}});
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["user"]["nickname"], "bridge_user");
  const std::string own_origin = "https://localhost:" + std::to_string(service_->port());
  auto saved = post("/api/game/score", R"({"modeId":"tracking","score":1234})",
                    {{"Cookie", pair}, {"Origin", own_origin}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["best"]["score"], 1234);
  // A page elsewhere cannot record scores with the cookie, nor does the
  // cookie count as a REST session.
  expect_error(post("/api/game/score", R"({"modeId":"tracking","score":99999})",
                    {{"Cookie", pair}, {"Origin", "https://evil.example"}}),
               403, "origin_not_allowed");
  expect_error(post("/api/game/score", R"({"modeId":"tracking","score":1})", {{"Cookie", pair}},
                    "text/plain"),
               415, "unsupported_media_type");
  expect_error(get("/api/auth/me", {{"Cookie", pair}}), 401, "unauthorized");

  struct Case {
    std::string next;
    std::string location;
  };
  const Case cases[] = {
      {"&next=%2F%3Fdesktop%3D1", "/?desktop=1"},
      {"&next=%2Fplay%2Fflick", "/play/flick"},
      {"&next=https%3A%2F%2Fevil.example%2F", "/"},
      {"&next=%2F%2Fevil.example", "/"},
      {"&next=%2F%5Cevil.example", "/"},
      {"&next=javascript%3Aalert(1)", "/"},
      {"&next=%2F%0D%0ASet-Cookie%3A%20x%3D1", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    auto hop = cli->Get(("/api/auth/desktop-bridge?token=" + token + c.next).c_str());
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->status, 302) << c.next;
    EXPECT_EQ(hop->get_header_value("Location"), c.location) << c.next;
  }

  // Signing out in the launcher signs the game out as well.
  ASSERT_EQ(post("/api/auth/logout", "", session(token), nullptr).status, 200);
  expect_error(get("/api/game/me", {{"Cookie", pair}}), 401, "unauthorized");

  // An unknown token signs nobody in and drops an earlier game session.
  for (const auto& bad : std::vector<std::string>{"not-a-session", "", std::string(5000, 'x')}) {
    auto refused = cli->Get(("/api/auth/desktop-bridge?token=" + bad + "&next=%2F").c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->has_header("Location"));
    EXPECT_NE(refused->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  }
}

TEST_F(LocalServiceTest, RegistrationRefusalsCarryTheCodesTheLauncherKnows) {
  ASSERT_EQ(register_user("Taken_Nick", "taken@example.com").status, 200);
  struct Case {
    json body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {{{"nickname", "ab"}, {"email", "x1@example.com"}, {"password", "long enough"}}, 400, "invalid_nickname"},
      {{{"nickname", "seventeen_chars_x"}, {"email", "x2@example.com"}, {"password", "long enough"}}, 400, "invalid_nickname"},
      {{{"nickname", "bad nick"}, {"email", "x3@example.com"}, {"password", "long enough"}}, 400, "invalid_nickname"},
      {{{"nickname", "nick'--"}, {"email", "x4@example.com"}, {"password", "long enough"}}, 400, "invalid_nickname"},
      {{{"nickname", "fine_nick"}, {"email", "no-at-sign"}, {"password", "long enough"}}, 400, "invalid_email"},
      {{{"nickname", "fine_nick"}, {"email", "a@b@example.com"}, {"password", "long enough"}}, 400, "invalid_email"},
      {{{"nickname", "fine_nick"}, {"email", "a@localhost"}, {"password", "long enough"}}, 400, "invalid_email"},
      {{{"nickname", "fine_nick"}, {"email", "a b@example.com"}, {"password", "long enough"}}, 400, "invalid_email"},
      {{{"nickname", "fine_nick"}, {"email", "ok@example.com"}, {"password", "short77"}}, 400, "weak_password"},
      // Seven accented letters are fourteen bytes but only seven characters.
      {{{"nickname", "fine_nick"}, {"email", "ok@example.com"}, {"password", "ééééééé"}}, 400, "weak_password"},
      {{{"nickname", "TAKEN_nick"}, {"email", "other@example.com"}, {"password", "long enough"}}, 409, "nickname_taken"},
      {{{"nickname", "other_nick"}, {"email", "TAKEN@example.com"}, {"password", "long enough"}}, 409, "email_taken"},
      {{{"nickname", 42}, {"email", "ok@example.com"}, {"password", "long enough"}}, 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_error(post("/api/auth/register", c.body.dump()), c.status, c.code);
  }
  // Eight accented letters are enough.
  EXPECT_EQ(register_user("accented", "accented@example.com", "éééééééé").status, 200);
}

TEST_F(LocalServiceTest, SignInRefusals) {
  ASSERT_EQ(register_user("limited", "limited@example.com", "right password").status, 200);
  ASSERT_EQ(register_user("banned_user", "banned@example.com", "right password").status, 200);
  ASSERT_EQ(register_user("bystander", "bystander@example.com", "right password").status, 200);

  expect_error(post("/api/auth/login", R"({"login":"nobody","password":"whatever1"})"), 401, "invalid_credentials");
  expect_error(post("/api/auth/login", R"({"login":"","password":""})"), 401, "invalid_credentials");
  expect_error(post("/api/auth/login", R"({"login":"banned_user","password":"right password"})"), 403, "banned");
  // A wrong password for a banned account does not reveal the ban.
  expect_error(post("/api/auth/login", R"({"login":"banned_user","password":"wrong"})"), 401, "invalid_credentials");

  for (int i = 0; i < 3; ++i)
    expect_error(post("/api/auth/login", R"({"login":"limited","password":"wrong"})"), 401, "invalid_credentials");
  // Over the limit even the right password waits; other accounts are not affected.
  expect_error(post("/api/auth/login", R"({"login":"LIMITED","password":"right password"})"), 429, "rate_limit");
  EXPECT_EQ(post("/api/auth/login", R"({"login":"bystander","password":"right password"})").status, 200);

  // Recovery answers the same whether or not the account exists.
  auto known = post("/api/auth/forgot", R"({"login":"limited"})");
  auto unknown = post("/api/auth/forgot", R"({"login":"nobody_at_all"})");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.raw, unknown.raw);
  expect_error(post("/api/auth/forgot", R"({"login":"  "})"), 400, "invalid_request");
}

TEST_F(LocalServiceTest, PremiumFlagComesFromTheCommandLine) {
  auto r = register_user("VIP_user", "vip@example.com");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["user"]["premium"], true);
}

TEST_F(LocalServiceTest, GarbageIsRefusedWithACodeAndTheServiceKeepsRunning) {
  const auto token = token_of("garbage_test");
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"cut-off JSON", "/api/auth/login", R"({"login":)", 400, "invalid_json"},
      {"not JSON at all", "/api/auth/login", "\x01\x02\xff garbage", 400, "invalid_json"},
      {"invalid UTF-8 in a string", "/api/auth/login", "{\"login\":\"\xc3\x28\",\"password\":\"x\"}", 400, "invalid_json"},
      {"a list", "/api/auth/login", "[1,2,3]", 400, "invalid_request"},
      {"a bare string", "/api/auth/register", R"("hello")", 400, "invalid_request"},
      {"number for a text", "/api/auth/login", R"({"login":5,"password":"x"})", 400, "invalid_request"},
      {"object for a text", "/api/auth/forgot", R"({"login":{"$ne":null}})", 400, "invalid_request"},
      {"empty body", "/api/auth/register", "", 400, "invalid_json"},
      {"deeply nested", "/api/auth/login", std::string(20000, '[') + std::string(20000, ']'), 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(post(c.path, c.body), c.status, c.code);
  }

  const json bad_scores[] = {
      {{"modeId", "gridshot"}},
      {{"modeId", "gridshot"}, {"score", "100"}},
      {{"modeId", "gridshot"}, {"score", -1}},
      {{"modeId", "gridshot"}, {"score", 1e300}},
      {{"modeId", "gridshot"}, {"score", nullptr}},
  };
  for (const auto& body : bad_scores) expect_error(post_score(token, body), 400, "invalid_score");
  expect_error(post_score(token, {{"modeId", "no_such_mode"}, {"score", 10}}), 400, "invalid_mode");
  expect_error(post_score(token, {{"modeId", "'; DROP TABLE runs; --"}, {"score", 10}}), 400, "invalid_mode");
  expect_error(post_score(token, {{"modeId", 7}, {"score", 10}}), 400, "invalid_request");

  // A body over the limit is refused before it is read.
  expect_error(post("/api/auth/login", std::string(200 * 1024, 'x')), 413, "payload_too_large");

  // Tokens that name no session.
  for (const auto& bad : std::vector<std::string>{"unknown", std::string(300, 'a'), "\x01\x02"})
    expect_error(get("/api/auth/me", session(bad)), 401, "unauthorized");
  expect_error(get("/api/auth/me"), 401, "unauthorized");
  expect_error(get("/api/me/history?modeId=gridshot&limit=40"), 401, "unauthorized");
  expect_error(post("/api/auth/logout", "", {}, nullptr), 401, "unauthorized");

  expect_error(get("/api/me/history?limit=40", session(token)), 400, "invalid_request");
  expect_error(get("/api/me/history?modeId=gridshot&limit=abc", session(token)), 400, "invalid_request");
  expect_error(get("/api/me/history?modeId=gridshot&limit=-5", session(token)), 400, "invalid_request");
  // Query text reaches SQL only as a bound value.
  auto odd = get("/api/me/history?modeId=x%27%20OR%20%271%27%3D%271&limit=40", session(token));
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body["points"], json::array());

  expect_error(get("/api/no/such/endpoint"), 404, "not_found");
  expect_error(post("/api/auth/me", "{}", session(token)), 404, "not_found");

  // Still answering, data intact.
  EXPECT_EQ(get("/api/auth/me", session(token)).status, 200);
}

TEST_F(LocalServiceTest, CorsAllowsTheLauncherOriginWithItsHeaders) {
  auto cli = client(service_->port());
  auto preflight = [&](const std::string& origin, const std::string& method) {
    httplib::Request req;
    req.method = "OPTIONS";
    req.path = "/api/auth/login";
    req.headers = {{"Origin", origin},
                   {"Access-Control-Request-Method", method},
                   {"Access-Control-Request-Headers",
                    "accept,authorization,content-type,x-ostrevin-client,x-ostrevin-session"}};
    return cli->send(req);
  };
  for (const char* method : {"GET", "POST"}) {
    auto r = preflight("ostrevin://localhost", method);
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 200);
    EXPECT_LT(r->status, 300);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "ostrevin://localhost");
    EXPECT_NE(r->get_header_value("Access-Control-Allow-Methods").find(method), std::string::npos);
    const auto allowed = r->get_header_value("Access-Control-Allow-Headers");
    for (const char* h : {"Accept", "Content-Type", "Authorization", "X-Ostrevin-Client", "X-Ostrevin-Session"})
      EXPECT_NE(allowed.find(h), std::string::npos) << h;
  }
  auto foreign = preflight("https://evil.example", "POST");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // Actual answers, including errors, carry the origin so the page can read the code.
  auto ok = post("/api/auth/forgot", R"({"login":"someone"})", {{"Origin", "ostrevin://localhost"}});
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "ostrevin://localhost");
  auto refused = get("/api/auth/me", {{"Origin", "ostrevin://localhost"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "ostrevin://localhost");
  auto too_big = post("/api/auth/login", std::string(200 * 1024, 'x'), {{"Origin", "ostrevin://localhost"}});
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.header("Access-Control-Allow-Origin"), "ostrevin://localhost");
  EXPECT_TRUE(get("/api/auth/me", {{"Origin", "https://evil.example"}}).header("Access-Control-Allow-Origin").empty());
}

TEST_F(LocalServiceTest, UpdateFolderIsServedAndNothingOutsideIt) {
  auto manifest = get("/desktop/latest.json");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.header("Content-Type"), "application/json");
  EXPECT_EQ(manifest.body["version"], "0.2.0");
  auto file = get("/desktop/files/app.bin");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.raw, std::string("MZ\0\x01payload", 11));

  for (const char* path : {"/desktop/../secret.txt", "/desktop/%2e%2e/secret.txt", "/desktop/files/../../secret.txt",
                           "/desktop/link.txt", "/desktop/files", "/desktop/missing.bin", "/desktop/%2Fetc%2Fpasswd"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.raw.find("outside the update folder"), std::string::npos) << path;
  }
}

TEST_F(LocalServiceTest, NoPublishedUpdateMeansNoContent) {
  auto o = options();
  o.updates_dir.clear();
  o.db_path = ":memory:";
  RunningService bare(o);
  EXPECT_EQ(get("/desktop/latest.json", {}, bare.port()).status, 204);
  EXPECT_EQ(get("/desktop/app.bin", {}, bare.port()).status, 404);
}

TEST_F(LocalServiceTest, RankBadgesGamePageAndAvatars) {
  for (int rank : {3, 15, 27}) {
    auto badge = get("/assets/ranks/" + std::to_string(rank) + ".png");
    ASSERT_EQ(badge.status, 200) << rank;
    EXPECT_EQ(badge.header("Content-Type"), "image/png");
    EXPECT_EQ(badge.raw.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  EXPECT_NE(get("/assets/ranks/3.png").raw, get("/assets/ranks/27.png").raw);
  for (const char* path : {"/assets/ranks/2.png", "/assets/ranks/28.png", "/assets/ranks/0.png", "/assets/ranks/x.png"})
    EXPECT_EQ(get(path).status, 404) << path;
  EXPECT_EQ(get("/avatars/999999.svg").status, 404);
  EXPECT_EQ(get("/premium").status, 200);  // the launcher's Premium dialog links there

  auto page = get("/?desktop=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.raw.find("const ROUND_SECONDS = 7;"), std::string::npos);
  for (const char* mode : {"data-mode=\"gridshot\"", "data-mode=\"flick\"", "data-mode=\"precision\"", "data-mode=\"tracking\""})
    EXPECT_NE(page.raw.find(mode), std::string::npos) << mode;
}

TEST_F(LocalServiceTest, AccountsAndScoresSurviveARestart) {
  auto o = options();
  o.db_path = (dir_ / "restart.sqlite3").string();
  std::string token;
  {
    RunningService first(o);
    auto r = post("/api/auth/register", R"({"nickname":"keeper","email":"keeper@example.com","password":"long enough"})",
                  {}, "application/json", first.port());
    ASSERT_EQ(r.status, 200);
    token = r.body["sessionToken"];
    auto s = post("/api/game/score", R"({"modeId":"flick","score":777})", session(token), "application/json",
                  first.port());
    ASSERT_EQ(s.status, 200);
  }
  RunningService second(o);
  auto me = get("/api/auth/me", session(token), second.port());
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["bests"][0]["score"], 777);
  EXPECT_EQ(post("/api/auth/login", R"({"login":"keeper","password":"long enough"})", {}, "application/json",
                 second.port()).status, 200);
  // The database holds neither the password nor the session token.
  std::ifstream db(o.db_path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find("long enough"), std::string::npos);
  EXPECT_EQ(content.find(token), std::string::npos);
}

TEST_F(LocalServiceTest, ConcurrentScoresKeepTheHighestBest) {
  const auto token = token_of("parallel");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto cli = client(service_->port());
        auto r = cli->Post("/api/game/score", session(token),
                          json{{"modeId", "sixshot"}, {"score", t * 100 + i}}.dump(), "application/json");
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto me = get("/api/auth/me", session(token));
  ASSERT_EQ(me.body["bests"].size(), 1u);
  EXPECT_EQ(me.body["bests"][0]["score"], 304);
  EXPECT_EQ(get("/api/me/history?modeId=sixshot&limit=100", session(token)).body["points"].size(), 20u);
}

TEST_F(LocalServiceTest, FaultModesForLauncherTests) {
  auto o = options();
  o.db_path = ":memory:";
  o.garbage = true;
  RunningService garbage(o);
  auto r = get("/api/auth/me", {}, garbage.port());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.is_discarded()) << r.raw;
  EXPECT_TRUE(get("/desktop/latest.json", {}, garbage.port()).body.is_discarded());

  o.garbage = false;
  o.delay = std::chrono::milliseconds(400);
  RunningService slow(o);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/desktop/latest.json", {}, slow.port()).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

TEST_F(LocalServiceTest, HeldDownloadsAnswerOnlyOnceReleased) {
  auto o = options();
  o.db_path = ":memory:";
  o.hold_downloads = dir_ / "release-downloads";
  RunningService held(o);
  using Clock = std::chrono::steady_clock;
  auto download = std::async(std::launch::async, [&] {
    auto reply = get("/desktop/files/app.bin", {}, held.port());
    return std::make_pair(reply, Clock::now());
  });
  // The manifest is never held: a launcher must find the update it then downloads.
  EXPECT_EQ(get("/desktop/latest.json", {}, held.port()).body["version"], "0.2.0");
  const auto released = Clock::now();
  write_file(o.hold_downloads, "");
  const auto [reply, answered] = download.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, std::string("MZ\0\x01payload", 11));
  EXPECT_GE(answered, released) << "the download was answered before it was released";
}

TEST_F(LocalServiceTest, StartFailsWithAHelpfulMessageWithoutACertificate) {
  auto o = options();
  o.cert_file = dir_ / "nowhere/server.pem";
  try {
    LocalService service(o);
    FAIL() << "started without a certificate";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tools/dev/dev-ca.sh"), std::string::npos) << e.what();
  }
}

// ---- Plain rules ----

TEST(LocalServiceRules, CommandLine) {
  auto parsed = ov::local::parse_args({"--port", "0", "--db", ":memory:", "--updates", "/tmp/u", "--premium", "Bob",
                                       "--dev-dir", "/tmp/dev", "--allow-origin", "http://localhost:5173",
                                       "--hold-downloads", "/tmp/go"});
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_EQ(parsed.options.port, 0);
  EXPECT_EQ(parsed.options.db_path, ":memory:");
  EXPECT_EQ(parsed.options.cert_file, fs::path("/tmp/dev/server.pem"));
  EXPECT_EQ(parsed.options.bind, "127.0.0.1");
  EXPECT_EQ(parsed.options.hold_downloads, fs::path("/tmp/go"));
  EXPECT_TRUE(parsed.options.premium.count("bob"));
  EXPECT_TRUE(ov::local::origin_allowed("http://localhost:5173", parsed.options.extra_origins));
  EXPECT_TRUE(ov::local::origin_allowed("ostrevin://localhost", {}));
  EXPECT_TRUE(ov::local::origin_allowed("http://ostrevin.localhost", {}));
  EXPECT_FALSE(ov::local::origin_allowed("https://ostrevin.localhost", {}));
  EXPECT_FALSE(ov::local::origin_allowed("http://ostrevin.localhost:8080", {}));
  EXPECT_FALSE(ov::local::origin_allowed("null", {}));

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--bind", "0.0.0.0"}, {"--bind", "192.168.1.2"}, {"--port", "70000"}, {"--port"},
           {"--round-seconds", "1"}, {"--frobnicate"}, {"--allow-origin", "*"}, {"--hold-downloads"}}) {
    EXPECT_FALSE(ov::local::parse_args(bad).error.empty()) << bad[0];
  }
  EXPECT_TRUE(ov::local::parse_args({"--bind", "::1"}).error.empty());
  EXPECT_TRUE(ov::local::parse_args({"--bind", "127.0.0.2"}).error.empty());
}

TEST(LocalServiceRules, RanksStayWithinTheNamedRange) {
  using ov::local::rank_for_score;
  EXPECT_EQ(rank_for_score("gridshot", 0), 3);
  EXPECT_EQ(rank_for_score("gridshot", 349), 3);
  EXPECT_EQ(rank_for_score("gridshot", 350), 4);
  EXPECT_EQ(rank_for_score("gridshot", ov::local::kMaxScore), 27);
  EXPECT_EQ(rank_for_score("unknown", 600), 5);
}

}  // namespace

// The play-feel benchmark's page reaches the game window through the normal
// play flow: with a page given, "/" leads there with its query, and the page's
// figures are kept for the benchmark; without one, none of it exists.
TEST_F(LocalServiceTest, BenchPageIsServedOnlyWhenGivenAndKeepsItsLastState) {
  write_file(dir_ / "bench/page.html", "<!doctype html><title>play-feel</title>");
  ServiceOptions o = options();
  o.db_path = ":memory:";
  o.bench_page = dir_ / "bench/page.html";
  RunningService bench(o);
  auto cli = client(bench.port());
  auto root = cli->Get("/?desktop=1");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/bench/play-feel?desktop=1");
  auto page = cli->Get("/bench/play-feel?desktop=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>play-feel</title>");
  EXPECT_EQ(get("/bench/play-feel/state", {}, bench.port()).status, 404);
  EXPECT_EQ(post("/bench/play-feel/state", R"({"state":"warm"})", {}, "application/json", bench.port()).status, 204);
  EXPECT_EQ(post("/bench/play-feel/state", R"({"state":"done","fps":59.9})", {}, "application/json", bench.port()).status,
            204);
  auto state = get("/bench/play-feel/state", {}, bench.port());
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, json({{"state", "done"}, {"fps", 59.9}}));
  auto cleared = cli->Delete("/bench/play-feel/state");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(get("/bench/play-feel/state", {}, bench.port()).status, 404);

  // The ordinary service: the game at "/", no benchmark route.
  auto game = client(service_->port())->Get("/?desktop=1");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->status, 200);
  EXPECT_NE(game->body.find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(get("/bench/play-feel", {}, service_->port()).status, 404);
  EXPECT_EQ(post("/bench/play-feel/state", "{}", {}, "application/json", service_->port()).status, 404);
}
