// Accounts, sessions, runs and bests in one SQLite file. Every statement is
// parameterised; one connection shared behind a mutex (a development tool).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace ov::local {

struct User {
  std::int64_t id = 0;
  std::string nickname;
  std::string email;
  std::int64_t created_ms = 0;
};

struct Best {
  std::string mode_id;
  std::int64_t score = 0;
  int rank_id = 0;
  std::int64_t at_ms = 0;
};

struct Run {
  std::int64_t at_ms = 0;
  std::int64_t score = 0;
  int rank_id = 0;
};

enum class SessionKind { api, game };

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // Opens or creates the database (":memory:" for a throw-away one).
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  enum class CreateResult { created, email_taken, nickname_taken };
  CreateResult create_user(const std::string& nickname, const std::string& email,
                           const std::string& password_hash, std::int64_t now_ms, User& out);

  // By nickname or e-mail address, letter case ignored.
  struct Credentials {
    User user;
    std::string password_hash;
  };
  std::optional<Credentials> find_by_login(const std::string& login);
  std::optional<User> find_by_id(std::int64_t id);

  // Only a hash of the token is kept, so the file holds no usable session.
  // A game session names the launcher session it came from (`parent_hash`).
  void add_session(const std::string& token_hash, std::int64_t user_id, SessionKind kind,
                   std::int64_t expires_ms, const std::string& parent_hash = {});
  std::optional<User> session_user(const std::string& token_hash, SessionKind kind,
                                   std::int64_t now_ms);
  // Also ends the game sessions that came from it.
  void delete_session(const std::string& token_hash);

  // Stores the run and raises the mode's best when the score beats it.
  Best record_run(std::int64_t user_id, const std::string& mode_id, std::int64_t score,
                  int rank_id, std::int64_t at_ms);
  // Most recently played mode first.
  std::vector<Best> bests(std::int64_t user_id);
  // The newest `limit` runs of a mode, oldest first.
  std::vector<Run> history(std::int64_t user_id, const std::string& mode_id, int limit);

  void record_recovery_request(const std::string& login, std::int64_t at_ms);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace ov::local
