/*
 * Serves accounts, game scores, pages, images and update files over HTTPS, with a Store keeping
 * accounts, sessions and runs. The constructor checks the files, opens the store, creates the
 * server and registers the handlers; bind() must then come before run(), while stop() may come
 * from another thread. A request passes the pre-routing handler, then its route, then the
 * post-routing handler. Sessions are random tokens: the client holds the token and the store is
 * given its hash. Handlers can run on several threads at once, so the attempt counters and the
 * benchmark state have locks, while options and badges stay unchanged after construction.
 */
#include "service.hpp"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "badges.hpp"
#include "game_page.hpp"
#include "rules.hpp"
#include "store.hpp"

namespace ov::local {

using nlohmann::json;
using httplib::Request;
using httplib::Response;

namespace {

// Thirty days are 2,592,000,000 ms, more than a 32-bit int holds, so the LL suffix is needed to
// multiply in 64 bits.
constexpr std::int64_t kApiSessionMs = 30LL * 24 * 3600 * 1000;
constexpr std::int64_t kGameSessionMs = 12LL * 3600 * 1000;
// A cookie's Max-Age is in seconds. This must stay equal to kGameSessionMs / 1000, so that the
// browser drops the cookie when the session ends.
constexpr int kGameSessionSeconds = 12 * 3600;
constexpr const char* kGameCookie = "ov_game_session";
// Tokens made by new_token are 43 characters long. Anything above this limit is turned away before
// it is hashed or looked up.
constexpr std::size_t kMaxTokenLength = 256;
constexpr int kDefaultHistoryLimit = 40;
constexpr int kMaxHistoryLimit = 100;

// Wall-clock time, because session expiry and run times are handed to the store and must keep
// their meaning after a restart. AttemptLimiter uses the steady clock instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Has to fold letters exactly as lower() in options.cpp does, since the results are looked up in
// the nickname sets filled there.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // A string of blanks only ends here; without this return, substr would be called with npos as
  // its start and throw.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// 32 random bytes become 43 characters of URL-safe base64 without padding, plus the closing zero
// byte. That alphabet needs no escaping in the bridge's query or in a cookie.
std::string new_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// Computes an unkeyed 32-byte BLAKE2b hash as 64 hex digits. It has no salt on purpose of lookup:
// the same token must always give the same text, and 256 random bits cannot be guessed from a word
// list as passwords can.
std::string token_hash(const std::string& token) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// crypto_pwhash_str picks a random salt and writes it, with the cost settings, into the result.
// The same password therefore gives a different string each time, and strings must be compared
// through password_matches, not with ==.
std::string hash_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // A non-zero result usually means the memory could not be had. The exception reaches the handler
  // set in install_filters, which answers 500.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool password_matches(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void send_json(Response& res, int status, const json& body) {
  res.status = status;
  // By default dump throws on text that is not valid UTF-8. With replace, bad bytes become U+FFFD,
  // which matters where request text is sent back, such as modeId in the history answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(Response& res, int status, const std::string& code) {
  send_json(res, status, json{{"ok", false}, {"error", code}});
}

// The error code a bare HTTP status stands for, when nothing more is known.
std::string code_for_status(int status) {
  // Used by the error handler for answers without a body. Statuses outside the list keep their
  // number, so 418 gives "http_418", while 503 gives "server_error".
  switch (status) {
    case 400: return "invalid_request";
    case 401: return "unauthorized";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 413: return "payload_too_large";
    case 414: return "uri_too_long";
    case 429: return "rate_limit";
    default: return status >= 500 ? "server_error" : "http_" + std::to_string(status);
  }
}

// Reads the body as a JSON object; answers the request itself when it is not one.
std::optional<json> read_object(const Request& req, Response& res) {
  // The last argument turns exceptions off; malformed input, an empty body included, comes back as
  // a discarded value instead.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    send_error(res, 400, "invalid_json");
    return std::nullopt;
  }
  // Valid JSON of another kind, such as [1] or "x", gets its own code, so that the member lookups
  // later always work on an object.
  if (!body.is_object()) {
    send_error(res, 400, "invalid_request");
    return std::nullopt;
  }
  return body;
}

// A text member: absent or null reads as empty, any other type is refused.
bool text_member(const json& body, const char* name, std::string& out) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    out.clear();
    return true;
  }
  // A number such as 123 is not converted to text. The false result makes the routes answer 400.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string bearer_token(const Request& req) {
  const auto auth = req.get_header_value("Authorization");
  // The scheme name is compared without regard to case, and its 7 characters include the blank.
  // When the header is missing or uses another scheme, the X-Ostrevin-Session header is read
  // instead; an empty result means neither gave a token.
  if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ") return trim(auth.substr(7));
  return trim(req.get_header_value("X-Ostrevin-Session"));
}

json best_json(const Best& b) {
  return json{{"modeId", b.mode_id}, {"score", b.score}, {"rankId", b.rank_id}};
}

std::string avatar_svg(const User& user) {
  // Gives each account a steady colour: id 6 gives 402 % 360 = 42. Since 67 and 360 share no
  // factor, 360 consecutive ids get 360 different hues.
  const int hue = static_cast<int>((user.id * 67) % 360);
  // Nicknames are letters, digits and "_" only, so the initial needs no escaping.
  const char initial = user.nickname.empty() ? '?' : static_cast<char>(std::toupper(
                                                          static_cast<unsigned char>(user.nickname[0])));
  std::ostringstream svg;
  svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">)"
      << "<rect width=\"128\" height=\"128\" rx=\"64\" fill=\"hsl(" << hue << ",55%,42%)\"/>"
      << R"(<text x="64" y="84" font-family="sans-serif" font-size="64" font-weight="700" )"
      << R"(text-anchor="middle" fill="#f3f4f6">)" << initial << "</text></svg>";
  return svg.str();
}

// Loads the whole file into memory. No value means the file could not be opened; an empty file
// gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// premium and isAdmin come from the command line and not from the account record, so they can
// change with a restart. The avatar path is relative to this service and is answered by the route
// in install_page_routes.
json user_json(const ServiceOptions& opt, const User& u) {
  const auto key = lower(u.nickname);
  return json{{"id", u.id},
              {"nickname", u.nickname},
              {"email", u.email},
              {"premium", opt.premium.count(key) > 0},
              {"isAdmin", opt.admins.count(key) > 0},
              {"avatarUrl", "/avatars/" + std::to_string(u.id) + ".svg"},
              {"createdAt", iso8601_utc(u.created_ms)}};
}

// Asked again when an existing session is used, not just at login: a session kept in the database
// may be older than the start that added --ban.
bool banned(const ServiceOptions& opt, const User& u) { return opt.banned.count(lower(u.nickname)) > 0; }

// Returns the raw token, which is available only at this point because the store receives its
// hash. parent_token links the new session to the one it came from; when it is empty, the store
// gets an empty string and not the hash of one.
std::string start_session(Store& store, const User& u, SessionKind kind, std::int64_t lifetime_ms,
                          const std::string& parent_token = {}) {
  const auto token = new_token();
  store.add_session(token_hash(token), u.id, kind, now_ms() + lifetime_ms,
                    parent_token.empty() ? std::string() : token_hash(parent_token));
  return token;
}

// A missing, overlong, unknown or ended token all give no user, so callers answer 401 without
// telling them apart. The store is asked for an api session, which keeps the two kinds apart.
std::optional<User> api_user(Store& store, const Request& req) {
  const auto token = bearer_token(req);
  if (token.empty() || token.size() > kMaxTokenLength) return std::nullopt;
  return store.session_user(token_hash(token), SessionKind::api, now_ms());
}

// The game page signs in with the cookie the bridge set; scripts may use
// the launcher's session headers instead.
std::optional<User> game_user(Store& store, const Request& req) {
  // The headers win over the cookie. If they name no live session, the cookie is still tried.
  if (auto user = api_user(store, req)) return user;
  const auto token = cookie_value(req.get_header_value("Cookie"), kGameCookie);
  if (token.empty() || token.size() > kMaxTokenLength) return std::nullopt;
  return store.session_user(token_hash(token), SessionKind::game, now_ms());
}

// The signed-in user and their bests, as the launcher and the game both ask.
void send_profile(Store& store, const ServiceOptions& opt, Response& res, const std::optional<User>& user) {
  if (!user) return send_error(res, 401, "unauthorized");
  if (banned(opt, *user)) return send_error(res, 403, "banned");
  // Starts as an explicit array so that a user without runs gets [] and not null.
  json bests = json::array();
  for (const auto& b : store.bests(user->id)) bests.push_back(best_json(b));
  send_json(res, 200, json{{"ok", true}, {"user", user_json(opt, *user)}, {"bests", bests}});
}

}  // namespace

// Counts failed attempts per key in a sliding window.
class AttemptLimiter {
 public:
  AttemptLimiter(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

  // Looks without recording anything. A caller that is turned away does not call failed(), so
  // tries during a block do not make it longer.
  bool blocked(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    prune(it->second);
    // With a limit of 5 in 60 seconds and failures at 0, 10, 20, 30 and 40 s, a try at 50 s is
    // blocked. At 61 s the first failure has dropped out, 4 are left and the key may try again.
    return static_cast<int>(it->second.size()) >= limit_;
  }
  void failed(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Keep memory bounded if someone sprays random logins at the service.
    if (failures_.size() > 10000) failures_.clear();
    auto& times = failures_[key];
    prune(times);
    times.push_back(Clock::now());
  }
  // Forgets the key's failures, so that mistakes before a successful login do not count against
  // the next one.
  void clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Must be called with mutex_ held; it does not lock, and locking the same std::mutex twice would
  // be an error. Times are appended in order, so the oldest is in front and the loop can stop at
  // the first one still inside the window.
  void prune(std::deque<Clock::time_point>& times) {
    const auto oldest = Clock::now() - window_;
    while (!times.empty() && times.front() < oldest) times.pop_front();
  }
  int limit_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

// Each check throws std::runtime_error with a message for the user, which main prints before it
// exits with 1. The certificate files are looked at before the server is created, so that a
// missing file gets a more helpful message than a failed load.
LocalService::LocalService(ServiceOptions options) : options_(std::move(options)) {
  // sodium_init returns 1 when the library was set up before, so only a negative value is a
  // failure. It has to come before the first token or password hash is made.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(options_.cert_file, ec) || !fs::is_regular_file(options_.key_file, ec))
    throw std::runtime_error("no server certificate at " + options_.cert_file.string() + " and " +
                             options_.key_file.string() +
                             "; create the development authority and certificate with tools/dev/dev-ca.sh");
  // ":memory:" is not a path and needs no folder. An error from create_directories is not reported
  // here; it shows up when the store fails to open its file.
  if (options_.db_path != ":memory:") {
    const auto parent = fs::path(options_.db_path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
  }
  try {
    store_ = std::make_unique<Store>(options_.db_path);
  } catch (const StoreError& e) {
    throw std::runtime_error(e.what());
  }
  server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
  if (!server_->is_valid())
    throw std::runtime_error("cannot load the server certificate " + options_.cert_file.string() +
                             " with its key " + options_.key_file.string());
  // Recovery requests and logins are counted separately under the same limits, so asking for
  // recovery does not use up sign-in tries.
  login_attempts_ = std::make_unique<AttemptLimiter>(options_.login_failure_limit, options_.login_failure_window);
  recovery_attempts_ = std::make_unique<AttemptLimiter>(options_.login_failure_limit, options_.login_failure_window);
  // The 25 badges are drawn once up front. Afterwards the map is only read, so the badge route
  // needs no lock.
  for (int rank = kLowestRank; rank <= kHighestRank; ++rank) badges_[rank] = rank_badge_png(rank);
  // Comes last because the handlers keep references to the store and the options, which must exist
  // by now and live as long as the server handles requests.
  install_routes();
}

// Without a call to run(), stop() returns at once; after run() has ended, run_finished_ keeps it
// from waiting.
LocalService::~LocalService() { stop(); }

int LocalService::bind() {
  int port = options_.port;
  if (port == 0) {
    // Gives the chosen port, or a negative number on failure. Both ways of binding turn failure
    // into 0, so that one check below covers them.
    port = server_->bind_to_any_port(options_.bind);
    if (port < 0) port = 0;
  } else if (!server_->bind_to_port(options_.bind, port)) {
    port = 0;
  }
  if (port == 0)
    throw std::runtime_error("cannot listen on " + options_.bind + ":" + std::to_string(options_.port) +
                             " (is another service using the port?)");
  // Written only after the bind succeeded, with the real port, so a test started with --port 0 can
  // read where to connect.
  if (!options_.port_file.empty()) {
    std::ofstream out(options_.port_file, std::ios::trunc);
    out << port << "\n";
  }
  return port;
}

void LocalService::run() {
  // run() sets its flag before it reads stop_requested_, and stop() sets its flag before it reads
  // run_called_. Whichever comes first, at least one side notices the other: either the loop is
  // not entered, or stop() waits for it and ends it. Swapping these lines could lose a stop
  // request.
  run_called_ = true;
  if (!stop_requested_) server_->listen_after_bind();
  // Also set when the loop was skipped; otherwise the wait in stop() would never end.
  run_finished_ = true;
}

void LocalService::stop() {
  stop_requested_ = true;
  // Nothing is listening yet. A later run() sees stop_requested_ and returns without entering the
  // loop.
  if (!server_ || !run_called_) return;
  // The server ignores stop() until its loop has started.
  while (!server_->is_running() && !run_finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

void LocalService::install_routes() {
  install_filters();
  install_auth_routes();
  install_history_routes();
  install_game_routes();
  install_page_routes();
  install_update_routes();
  install_bench_routes();
}

// Limits, the cross-origin rules, the test switches and the error answers
// every route shares.
void LocalService::install_filters() {
  auto& svr = *server_;
  // Lambdas that capture this reference by reference refer to options_ itself, not to this local
  // name, so they stay valid after the method returns. The route methods below depend on the same
  // rule.
  const ServiceOptions& opt = options_;

  // A larger body is refused by the library with 413, which the error handler below turns into
  // "payload_too_large". The default limit is 65536 bytes.
  svr.set_payload_max_length(opt.max_body_bytes);
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(10, 0);

  svr.set_pre_routing_handler([&opt](const Request& req, Response& res) {
    // Preflights are answered before the delay and garbage switches, so fault tests affect the
    // real requests and not the browser's permission check. The Access-Control-Allow-Origin header
    // is added by the post-routing handler.
    if (req.method == "OPTIONS") {
      const auto origin = req.get_header_value("Origin");
      if (!origin_allowed(origin, opt.extra_origins)) {
        send_error(res, 403, "origin_not_allowed");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", std::string(kAllowedRequestHeaders));
      res.set_header("Access-Control-Max-Age", "600");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Sleeps on the thread that serves this request, so many delayed requests at once can keep the
    // server's threads occupied.
    if (opt.delay.count() > 0) std::this_thread::sleep_for(opt.delay);
    // rfind with position 0 is a prefix test. Pages, badges and avatars stay intact, so the
    // launcher and game can still load them during the test.
    if (opt.garbage && (req.path.rfind("/api/", 0) == 0 || req.path.rfind("/desktop/", 0) == 0)) {
      // Status and content type claim a normal JSON answer, so a client notices the fault only
      // when it parses the body.
      res.status = 200;
      res.set_content("<html>\x01\x02 this is not JSON {{{", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.set_post_routing_handler([&opt](const Request& req, Response& res) {
    const auto origin = req.get_header_value("Origin");
    // Sends back the one origin that asked instead of "*". No Access-Control-Allow-Credentials
    // header goes with it, so a cross-origin page has to send its token in a request header and
    // cannot rely on the cookie.
    if (origin_allowed(origin, opt.extra_origins)) res.set_header("Access-Control-Allow-Origin", origin);
    // Set even when the origin is not allowed, because the answer differs by origin and a cache
    // must not reuse it for another one.
    res.set_header("Vary", "Origin");
    if (req.path.rfind("/api/", 0) == 0) res.set_header("Cache-Control", "no-store");
  });

  svr.set_error_handler([](const Request&, Response& res) {
    // An answer that already has a body, such as a route's own JSON error or the bridge's HTML
    // page, is left alone. An unknown path arrives here empty with 404 and becomes "not_found".
    if (res.body.empty()) send_error(res, res.status, code_for_status(res.status));
  });

  svr.set_exception_handler([&opt](const Request& req, Response& res, std::exception_ptr ep) {
    try {
      // Rethrowing is the way to reach the message inside an exception_ptr. The text goes to the
      // log only, and the client sees the general code below.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      if (opt.log) std::fprintf(stderr, "error in %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    } catch (...) {
    }
    send_error(res, 500, "server_error");
  });

  if (opt.log) {
    // The path only: the bridge's query carries a session token.
    svr.set_logger([](const Request& req, const Response& res) {
      std::fprintf(stdout, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
      // Output to a pipe or file is buffered in blocks, so without the flush a test reading the
      // log would see lines late.
      std::fflush(stdout);
    });
  }
}

// Accounts and sessions, and the desktop bridge by which the launcher's
// session signs the game page in.
void LocalService::install_auth_routes() {
  auto& svr = *server_;
  Store& store = *store_;
  const ServiceOptions& opt = options_;

  svr.Post("/api/auth/login", [this, &store, &opt](const Request& req, Response& res) {
    const auto body = read_object(req, res);
    if (!body) return;
    std::string login, password;
    if (!text_member(*body, "login", login) || !text_member(*body, "password", password))
      return send_error(res, 400, "invalid_request");
    login = trim(login);
    // Answered without counting a failure, because there is no complete attempt to check.
    if (login.empty() || password.empty()) return send_error(res, 401, "invalid_credentials");
    // The lower-case key makes different spellings of one login share a single count.
    const auto key = lower(login);
    // Checked before the password, because verifying a password is slow and uses much memory by
    // design.
    if (login_attempts_->blocked(key)) return send_error(res, 429, "rate_limit");
    const auto found = store.find_by_login(login);
    // An unknown login and a wrong password count alike and get the same answer, so the reply does
    // not say which of the two was wrong.
    if (!found || !password_matches(found->password_hash, password)) {
      login_attempts_->failed(key);
      return send_error(res, 401, "invalid_credentials");
    }
    // Comes after the password check, so only someone who knows the password learns that the
    // account is banned.
    if (banned(opt, found->user)) return send_error(res, 403, "banned");
    login_attempts_->clear(key);
    const auto token = start_session(store, found->user, SessionKind::api, kApiSessionMs);
    send_json(res, 200, json{{"ok", true}, {"sessionToken", token}, {"user", user_json(opt, found->user)}});
  });

  svr.Post("/api/auth/register", [&store, &opt](const Request& req, Response& res) {
    const auto body = read_object(req, res);
    if (!body) return;
    std::string nickname, email, password;
    if (!text_member(*body, "nickname", nickname) || !text_member(*body, "email", email) ||
        !text_member(*body, "password", password))
      return send_error(res, 400, "invalid_request");
    email = trim(email);
    // The nickname is not trimmed as the email is; blanks around it make it invalid here.
    if (!valid_nickname(nickname)) return send_error(res, 400, "invalid_nickname");
    if (!valid_email(email)) return send_error(res, 400, "invalid_email");
    if (!strong_enough_password(password)) return send_error(res, 400, "weak_password");
    User user;
    // The password is hashed before create_user can report a taken name, so the cheap checks above
    // come first. create_user fills user, which is used only after the created case.
    switch (store.create_user(nickname, email, hash_password(password), now_ms(), user)) {
      case Store::CreateResult::nickname_taken: return send_error(res, 409, "nickname_taken");
      case Store::CreateResult::email_taken: return send_error(res, 409, "email_taken");
      case Store::CreateResult::created: break;
    }
    const auto token = start_session(store, user, SessionKind::api, kApiSessionMs);
    send_json(res, 200, json{{"ok", true}, {"sessionToken", token}, {"user", user_json(opt, user)}});
  });

  svr.Post("/api/auth/forgot", [this, &store](const Request& req, Response& res) {
    const auto body = read_object(req, res);
    if (!body) return;
    std::string login;
    if (!text_member(*body, "login", login)) return send_error(res, 400, "invalid_request");
    login = trim(login);
    // 254 is also the longest address valid_email accepts.
    if (login.empty() || login.size() > 254) return send_error(res, 400, "invalid_request");
    const auto key = lower(login);
    if (recovery_attempts_->blocked(key)) return send_error(res, 429, "rate_limit");
    recovery_attempts_->failed(key);  // every request counts towards the limit
    store.record_recovery_request(login, now_ms());
    // Same answer whether or not the account exists.
    send_json(res, 200, json{{"ok", true}});
  });

  svr.Get("/api/auth/me", [&store, &opt](const Request& req, Response& res) {
    send_profile(store, opt, res, api_user(store, req));
  });

  svr.Post("/api/auth/logout", [&store](const Request& req, Response& res) {
    const auto token = bearer_token(req);
    // Only the token's form is checked, not whether it names a live session, so signing out twice
    // succeeds both times.
    if (token.empty() || token.size() > kMaxTokenLength) return send_error(res, 401, "unauthorized");
    store.delete_session(token_hash(token));
    send_json(res, 200, json{{"ok", true}});
  });

  // The desktop bridge: the launcher's session signs the game page in.
  svr.Get("/api/auth/desktop-bridge", [&store, &opt](const Request& req, Response& res) {
    // The address of this request contains the session token. The header, set before either
    // outcome is known, tells the browser not to pass that address on as the referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    const auto token = req.get_param_value("token");
    std::optional<User> user;
    if (!token.empty() && token.size() <= kMaxTokenLength)
      user = store.session_user(token_hash(token), SessionKind::api, now_ms());
    if (!user || banned(opt, *user)) {
      // Never leave an earlier account's game session behind a failed sign-in.
      res.set_header("Set-Cookie", std::string(kGameCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
      // This answer is shown in a window, so it is a readable page instead of the JSON that the
      // other routes send.
      res.status = 401;
      res.set_content(
          "<!doctype html><meta charset=utf-8><title>Ostrevin</title>"
          "<body style=\"font-family:sans-serif;background:#0b0d12;color:#f3f4f6;padding:3em\">"
          "<h1>Sign-in link not valid</h1><p id=\"bridge-error\">The session is unknown or has ended. "
          "Close this window and sign in again in the launcher.</p>",
          "text/html; charset=utf-8");
      return;
    }
    // Signing out in the launcher ends this game session too.
    const auto game_token = start_session(store, *user, SessionKind::game, kGameSessionMs, token);
    // HttpOnly hides the cookie from page scripts, Secure limits it to HTTPS, and SameSite=Lax
    // keeps it out of POST requests started by other sites. Max-Age is 43200 seconds, the lifetime
    // of the stored session.
    res.set_header("Set-Cookie", std::string(kGameCookie) + "=" + game_token + "; Path=/; Max-Age=" +
                                     std::to_string(kGameSessionSeconds) + "; HttpOnly; Secure; SameSite=Lax");
    // Only a path on this service: "next" comes from the address and must not
    // send a signed-in user elsewhere.
    res.set_redirect(safe_next_path(req.get_param_value("next")), 302);
  });
}

// The launcher's chart of a mode's past runs.
void LocalService::install_history_routes() {
  auto& svr = *server_;
  Store& store = *store_;
  const ServiceOptions& opt = options_;

  svr.Get("/api/me/history", [&store, &opt](const Request& req, Response& res) {
    const auto user = api_user(store, req);
    if (!user) return send_error(res, 401, "unauthorized");
    if (banned(opt, *user)) return send_error(res, 403, "banned");
    const auto mode = req.get_param_value("modeId");
    // Only the length is checked here, so an id that known_mode would refuse still reaches the
    // store.
    if (mode.empty() || mode.size() > 64) return send_error(res, 400, "invalid_request");
    int limit = kDefaultHistoryLimit;
    if (req.has_param("limit")) {
      const auto text = req.get_param_value("limit");
      // A limit that is present but empty is an error, while an absent one means 40. Six digits at
      // most keep std::stoi in range.
      if (text.empty() || text.size() > 6 ||
          !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return send_error(res, 400, "invalid_request");
      // Numbers outside the range are moved to its edge and not refused: 0 becomes 1 and 500
      // becomes 100.
      limit = std::clamp(std::stoi(text), 1, kMaxHistoryLimit);
    }
    json points = json::array();
    for (const auto& run : store.history(user->id, mode, limit))
      points.push_back(json{{"at", iso8601_utc(run.at_ms)}, {"score", run.score}, {"rankId", run.rank_id}});
    send_json(res, 200, json{{"ok", true}, {"modeId", mode}, {"points", points}});
  });
}

// The web game's own API.
void LocalService::install_game_routes() {
  auto& svr = *server_;
  Store& store = *store_;
  const ServiceOptions& opt = options_;

  svr.Get("/api/game/me", [&store, &opt](const Request& req, Response& res) {
    send_profile(store, opt, res, game_user(store, req));
  });

  svr.Post("/api/game/score", [&store, &opt](const Request& req, Response& res) {
    // A cookie travels with requests other sites start; only this site's own
    // pages (or scripts without an Origin) may record a score.
    const auto origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "https://" + req.get_header_value("Host"))
      return send_error(res, 403, "origin_not_allowed");
    // An HTML form cannot send this content type, and a cross-origin script needs a preflight for
    // it. The prefix test lets "application/json; charset=utf-8" through.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return send_error(res, 415, "unsupported_media_type");
    const auto user = game_user(store, req);
    if (!user) return send_error(res, 401, "unauthorized");
    if (banned(opt, *user)) return send_error(res, 403, "banned");
    const auto body = read_object(req, res);
    if (!body) return;
    std::string mode;
    if (!text_member(*body, "modeId", mode)) return send_error(res, 400, "invalid_request");
    if (!known_mode(mode)) return send_error(res, 400, "invalid_mode");
    const auto score_it = body->find("score");
    if (score_it == body->end() || !score_it->is_number()) return send_error(res, 400, "invalid_score");
    const double raw = score_it->get<double>();
    // The negated form also refuses NaN, for which both comparisons are false. It must come before
    // the cast below, which is undefined for values that do not fit.
    if (!(raw >= 0 && raw <= static_cast<double>(kMaxScore))) return send_error(res, 400, "invalid_score");
    // Adding 0.5 before the cast rounds to the nearest whole number, since raw is not negative:
    // 1234.5 gives 1235, and the maximum stays 1000000.
    const auto score = static_cast<std::int64_t>(raw + 0.5);
    // The rank is computed here from the score; a rank sent by the client is not read.
    const int rank = rank_for_score(mode, score);
    // Taken once, so the stored run and the answer carry the same time.
    const auto at = now_ms();
    const auto best = store.record_run(user->id, mode, score, rank, at);
    send_json(res, 200, json{{"ok", true},
                             {"run", json{{"modeId", mode}, {"at", iso8601_utc(at)}, {"score", score}, {"rankId", rank}}},
                             {"best", best_json(best)}});
  });
}

// The game page, the Premium page, rank badges and avatars.
void LocalService::install_page_routes() {
  auto& svr = *server_;
  Store& store = *store_;
  const ServiceOptions& opt = options_;

  svr.Get("/", [&opt](const Request& req, Response& res) {
    if (!opt.bench_page.empty()) {
      // The play flow's query goes along, so the page sees it came that way.
      std::string target = "/bench/play-feel";
      // target still holds the raw query, so "/?a=1" leads to "/bench/play-feel?a=1".
      if (const auto q = req.target.find('?'); q != std::string::npos) target += req.target.substr(q);
      return res.set_redirect(target, 302);
    }
    // The page text is a view, so it is copied before the placeholders in it are replaced.
    std::string page(game_page_html());
    const std::string placeholder = "__ROUND_SECONDS__";
    for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at))
      page.replace(at, placeholder.size(), std::to_string(opt.round_seconds));
    // The round length is written into the page and may differ after a restart, so a kept copy
    // could show an old value.
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
  });

  // The launcher's Premium dialog opens this page in the user's browser.
  svr.Get("/premium", [](const Request&, Response& res) {
    res.set_content(
        "<!doctype html><meta charset=utf-8><title>Ostrevin Premium</title>"
        "<body style=\"font-family:sans-serif;background:#0b0d12;color:#f3f4f6;padding:3em\">"
        "<h1>Ostrevin Premium</h1><p>This local development service sells nothing. Start it with "
        "<code>--premium NICKNAME</code> to try an account as Premium.</p>",
        "text/html; charset=utf-8");
  });

  // Three digits at most keep std::stoi in range. An id outside 3 to 27 is not in the map and gets
  // 404.
  svr.Get(R"(/assets/ranks/(\d{1,3})\.png)", [this](const Request& req, Response& res) {
    const auto it = badges_.find(std::stoi(req.matches[1].str()));
    if (it == badges_.end()) return send_error(res, 404, "not_found");
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_content(it->second, "image/png");
  });

  svr.Get(R"(/avatars/(\d{1,12})\.svg)", [&store](const Request& req, Response& res) {
    // Twelve digits always fit the 64-bit result of std::stoll. The route asks for no session, so
    // a plain image element can load the picture.
    const auto user = store.find_by_id(std::stoll(req.matches[1].str()));
    if (!user) return send_error(res, 404, "not_found");
    res.set_content(avatar_svg(*user), "image/svg+xml");
  });
}

// The play-feel benchmark's page and the figures it reports: the last state
// posted is kept in memory for the benchmark to read.
void LocalService::install_bench_routes() {
  auto& svr = *server_;
  const ServiceOptions& opt = options_;
  // Without a benchmark page these routes are not registered at all, and their paths answer 404
  // like any unknown one.
  if (opt.bench_page.empty()) return;
  // The three state handlers share ownership through copies of this pointer, so the mutex and text
  // live as long as the handlers do.
  auto state = std::make_shared<std::pair<std::mutex, std::string>>();
  svr.Get("/bench/play-feel", [&opt](const Request&, Response& res) {
    // Read again for each request, so an edited page shows up without a restart.
    std::ifstream in(opt.bench_page, std::ios::binary);
    if (!in) return send_error(res, 404, "not_found");
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
  });
  svr.Post("/bench/play-feel/state", [state](const Request& req, Response& res) {
    const std::lock_guard<std::mutex> lock(state->first);
    // The body is kept as it came, without parsing, and replaces the previous one.
    state->second = req.body;
    res.status = 204;
  });
  svr.Get("/bench/play-feel/state", [state](const Request&, Response& res) {
    const std::lock_guard<std::mutex> lock(state->first);
    res.set_header("Cache-Control", "no-store");
    // Empty means nothing was posted or the state was deleted; posting an empty body looks the
    // same to a reader.
    if (state->second.empty()) return send_error(res, 404, "not_found");
    res.set_content(state->second, "application/json");
  });
  svr.Delete("/bench/play-feel/state", [state](const Request&, Response& res) {
    const std::lock_guard<std::mutex> lock(state->first);
    state->second.clear();
    res.status = 204;
  });
}

// Updates: a plain folder, with switches that hold or stretch a download
// for tests.
void LocalService::install_update_routes() {
  auto& svr = *server_;
  const ServiceOptions& opt = options_;

  svr.Get(R"(/desktop/(.+))", [&opt](const Request& req, Response& res) {
    const std::string relative = req.matches[1].str();
    // Tested before the update folder is searched, so the endless file need not exist, and the
    // switch also works without --updates.
    if (!opt.endless_download.empty() && relative == opt.endless_download) {
      // The library calls this provider again and again until it ends. The count lives inside the
      // mutable lambda, so each download has its own. Chunked transfer announces no length, so the
      // client cannot tell the size beforehand.
      res.set_chunked_content_provider("application/octet-stream", [sent = std::uint64_t{0}](std::size_t,
                                                                                           httplib::DataSink& sink) mutable {
        static const std::string piece(1 << 20, 'x');
        // 4 GiB are 4096 pieces of 1 MiB. The 64-bit type is needed because 4 << 30 does not fit a
        // 32-bit int.
        if (sent >= (std::uint64_t{4} << 30)) {
          sink.done();
          return true;
        }
        sent += piece.size();
        // A failed write, as when the client has gone, returns false and ends the transfer.
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    const auto file = update_file(opt.updates_dir, relative);
    if (!file) {
      // Nothing published means "no update", not a broken endpoint.
      if (relative == "latest.json") {
        res.status = 204;
        return;
      }
      return send_error(res, 404, "not_found");
    }
    // latest.json is not held, so a client can still learn of an update and start the download
    // that then waits.
    if (!opt.hold_downloads.empty() && relative != "latest.json") {
      // Held for a test; a test that never lets go must not keep the
      // connection forever.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      std::error_code ec;
      // An error while looking counts as "not there yet", so the wait goes on. It checks about 20
      // times a second and occupies this request's thread meanwhile.
      while (!std::filesystem::exists(opt.hold_downloads, ec)) {
        if (std::chrono::steady_clock::now() > give_up) return send_error(res, 503, "held");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    const auto data = read_file(*file);
    // The file may have been removed since update_file found it, above all after a long hold.
    if (!data) return send_error(res, 404, "not_found");
    res.set_header("Cache-Control", "no-store");
    res.set_content(*data, content_type_for(*file));
  });
}

}  // namespace ov::local
