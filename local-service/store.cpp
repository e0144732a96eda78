/*
 * Keeps accounts, login sessions, game runs and best scores in an SQLite file. The constructor
 * opens the file and brings its schema up to date. After that, each public method takes the mutex,
 * prepares a short-lived Statement, binds its values and copies the rows into plain structs before
 * the lock is released. SQLite failures surface as StoreError, while a missing user or session
 * comes back as an empty optional. Recording a run touches two tables, so that method wraps its
 * work in a transaction.
 */
#include "store.hpp"

#include <sqlite3.h>

namespace ov::local {
namespace {

// One prepared statement, finalised on scope exit.
class Statement {
 public:
  // A throwing constructor skips the destructor, but nothing leaks here, since SQLite leaves stmt_
  // null when preparation fails.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass temporaries.
  // Parameter numbers start at 1, whereas the column numbers in integer() and text() start at 0.
  Statement& bind(int i, const std::string& v) {
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    // The text must be fetched before its byte count, because fetching may convert the value and
    // change its length. A NULL column becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Expects id, nickname, email and created_ms in four adjacent columns starting at `first`, so the
// SELECT lists that feed it must keep that order.
User user_from(const Statement& s, int first) {
  return User{s.integer(first), s.text(first + 1), s.text(first + 2), s.integer(first + 3)};
}

// These words are stored in sessions.kind and compared on lookup; changing one would stop existing
// sessions from matching.
const char* kind_name(SessionKind kind) { return kind == SessionKind::api ? "api" : "game"; }

}  // namespace

Store::Store(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message belongs to it,
    // so the text is copied before the handle is closed. The handle is null only if memory ran
    // out.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open database " + path + ": " + message);
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // SQLite applies this setting per connection; without it the ON DELETE CASCADE clauses below may
  // have no effect.
  exec("PRAGMA foreign_keys = ON");
  exec("PRAGMA journal_mode = WAL");
  exec(R"SQL(
    CREATE TABLE IF NOT EXISTS users(
      id INTEGER PRIMARY KEY,
      nickname TEXT NOT NULL COLLATE NOCASE UNIQUE,
      email TEXT NOT NULL COLLATE NOCASE UNIQUE,
      password_hash TEXT NOT NULL,
      created_ms INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS sessions(
      token_hash TEXT PRIMARY KEY,
      user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      kind TEXT NOT NULL,
      expires_ms INTEGER NOT NULL,
      parent_hash TEXT);
    CREATE TABLE IF NOT EXISTS runs(
      id INTEGER PRIMARY KEY,
      user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      mode_id TEXT NOT NULL,
      score INTEGER NOT NULL,
      rank_id INTEGER NOT NULL,
      at_ms INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS runs_by_mode ON runs(user_id, mode_id, at_ms);
    CREATE TABLE IF NOT EXISTS bests(
      user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      mode_id TEXT NOT NULL,
      score INTEGER NOT NULL,
      rank_id INTEGER NOT NULL,
      at_ms INTEGER NOT NULL,
      PRIMARY KEY(user_id, mode_id));
    CREATE TABLE IF NOT EXISTS recovery_requests(
      id INTEGER PRIMARY KEY,
      login TEXT NOT NULL,
      at_ms INTEGER NOT NULL);
  )SQL");
  // Databases made before game sessions were tied to the launcher's session.
  sqlite3_exec(db_, "ALTER TABLE sessions ADD COLUMN parent_hash TEXT", nullptr, nullptr, nullptr);
  // Has to follow the ALTER, since an older sessions table has no parent_hash until then. The
  // ALTER's result is ignored because it fails harmlessly when the column already exists, as in a
  // new database.
  exec("CREATE INDEX IF NOT EXISTS sessions_by_parent ON sessions(parent_hash)");
}

Store::~Store() { sqlite3_close(db_); }

// Does not lock: record_run calls it with the mutex already held, and locking a std::mutex again
// from the same thread is undefined.
void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw StoreError("database: " + message);
  }
}

Store::CreateResult Store::create_user(const std::string& nickname, const std::string& email,
                                       const std::string& password_hash, std::int64_t now_ms,
                                       User& out) {
  std::lock_guard lock(mutex_);
  {
    // The first column is 1 for a nickname match and 0 for a match on the address alone. If one
    // user has the nickname and another the address, the rows sort as 1, 0 and the answer is
    // nickname_taken.
    Statement taken(db_, "SELECT nickname = ?1 COLLATE NOCASE FROM users "
                         "WHERE nickname = ?1 OR email = ?2 ORDER BY 1 DESC LIMIT 1");
    taken.bind(1, nickname).bind(2, email);
    if (taken.step()) return taken.integer(0) ? CreateResult::nickname_taken : CreateResult::email_taken;
  }
  Statement insert(db_, "INSERT INTO users(nickname, email, password_hash, created_ms) "
                        "VALUES(?1, ?2, ?3, ?4)");
  insert.bind(1, nickname).bind(2, email).bind(3, password_hash).bind(4, now_ms);
  // If another process adds the same name after the check, the UNIQUE constraint makes this step
  // throw, and `out` stays untouched.
  insert.step();
  // The new rowid is the user's id, as id is an INTEGER PRIMARY KEY. The mutex keeps other threads
  // from inserting on this connection in between.
  out = User{sqlite3_last_insert_rowid(db_), nickname, email, now_ms};
  return CreateResult::created;
}

std::optional<Store::Credentials> Store::find_by_login(const std::string& login) {
  std::lock_guard lock(mutex_);
  // The columns are declared COLLATE NOCASE, so the comparison ignores case, though only for ASCII
  // letters.
  Statement s(db_, "SELECT id, nickname, email, created_ms, password_hash FROM users "
                   "WHERE nickname = ?1 OR email = ?1 LIMIT 1");
  s.bind(1, login);
  if (!s.step()) return std::nullopt;
  return Credentials{user_from(s, 0), s.text(4)};
}

std::optional<User> Store::find_by_id(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, nickname, email, created_ms FROM users WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return user_from(s, 0);
}

void Store::add_session(const std::string& token_hash, std::int64_t user_id, SessionKind kind,
                        std::int64_t expires_ms, const std::string& parent_hash) {
  std::lock_guard lock(mutex_);
  // NULLIF stores an empty parent as NULL, which equals nothing in SQL, so delete_session cannot
  // match such a row by its parent.
  Statement s(db_, "INSERT INTO sessions(token_hash, user_id, kind, expires_ms, parent_hash) "
                   "VALUES(?1, ?2, ?3, ?4, NULLIF(?5, ''))");
  s.bind(1, token_hash).bind(2, user_id).bind(3, std::string(kind_name(kind))).bind(4, expires_ms).bind(5, parent_hash);
  s.step();
}

std::optional<User> Store::session_user(const std::string& token_hash, SessionKind kind,
                                        std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  // The kind must match too, so a game token is refused where an api session is required. Expiry
  // is exclusive: with expires_ms 1000 the session holds at 999 and is gone at 1000.
  Statement s(db_, "SELECT u.id, u.nickname, u.email, u.created_ms FROM sessions s "
                   "JOIN users u ON u.id = s.user_id "
                   "WHERE s.token_hash = ?1 AND s.kind = ?2 AND s.expires_ms > ?3");
  s.bind(1, token_hash).bind(2, std::string(kind_name(kind))).bind(3, now_ms);
  if (!s.step()) return std::nullopt;
  return user_from(s, 0);
}

void Store::delete_session(const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  // One statement removes the session and its direct children together; an unknown hash deletes
  // nothing and is no error.
  Statement s(db_, "DELETE FROM sessions WHERE token_hash = ?1 OR parent_hash = ?1");
  s.bind(1, token_hash);
  s.step();
}

Best Store::record_run(std::int64_t user_id, const std::string& mode_id, std::int64_t score,
                       int rank_id, std::int64_t at_ms) {
  std::lock_guard lock(mutex_);
  // Takes the write lock up front, so any wait for another writer happens before the inserts. It
  // stands outside the try because a failed BEGIN leaves nothing to roll back.
  exec("BEGIN IMMEDIATE");
  try {
    Statement run(db_, "INSERT INTO runs(user_id, mode_id, score, rank_id, at_ms) VALUES(?1, ?2, ?3, ?4, ?5)");
    run.bind(1, user_id).bind(2, mode_id).bind(3, score).bind(4, std::int64_t{rank_id}).bind(5, at_ms);
    run.step();
    // The first run of a mode inserts the row. Later ones replace score, rank and time together,
    // and only on a strictly higher score: with a best of 500, another 500 keeps the old row and
    // 700 replaces it.
    Statement best(db_, "INSERT INTO bests(user_id, mode_id, score, rank_id, at_ms) VALUES(?1, ?2, ?3, ?4, ?5) "
                        "ON CONFLICT(user_id, mode_id) DO UPDATE SET score = excluded.score, "
                        "rank_id = excluded.rank_id, at_ms = excluded.at_ms "
                        "WHERE excluded.score > bests.score");
    best.bind(1, user_id).bind(2, mode_id).bind(3, score).bind(4, std::int64_t{rank_id}).bind(5, at_ms);
    best.step();
    // Reads the row back because the upsert may have kept the older best, which is then what the
    // caller gets.
    Statement read(db_, "SELECT mode_id, score, rank_id, at_ms FROM bests WHERE user_id = ?1 AND mode_id = ?2");
    read.bind(1, user_id).bind(2, mode_id);
    read.step();
    Best result{read.text(0), read.integer(1), static_cast<int>(read.integer(2)), read.integer(3)};
    exec("COMMIT");
    return result;
  } catch (...) {
    // Calls SQLite directly rather than through exec(), so a failing rollback cannot throw and
    // hide the original error.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Ranks modes by their highest run id, meaning the order of recording, not at_ms. If mode A's last
// run has id 7 and mode B's has id 9, B comes first.
std::vector<Best> Store::bests(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  // Most recently played mode first: the launcher opens on the first one.
  Statement s(db_, "SELECT b.mode_id, b.score, b.rank_id, b.at_ms FROM bests b WHERE b.user_id = ?1 "
                   "ORDER BY (SELECT max(r.id) FROM runs r WHERE r.user_id = b.user_id AND r.mode_id = b.mode_id) DESC");
  s.bind(1, user_id);
  std::vector<Best> out;
  while (s.step()) out.push_back(Best{s.text(0), s.integer(1), static_cast<int>(s.integer(2)), s.integer(3)});
  return out;
}

std::vector<Run> Store::history(std::int64_t user_id, const std::string& mode_id, int limit) {
  std::lock_guard lock(mutex_);
  // The inner query picks the newest rows and the outer one turns them round. With times 10, 20,
  // 30 and limit 2 it picks 30, 20 and returns 20, 30. The id settles equal times, and a negative
  // limit means no limit in SQLite.
  Statement s(db_, "SELECT at_ms, score, rank_id FROM ("
                   "  SELECT id, at_ms, score, rank_id FROM runs WHERE user_id = ?1 AND mode_id = ?2 "
                   "  ORDER BY at_ms DESC, id DESC LIMIT ?3) ORDER BY at_ms ASC, id ASC");
  s.bind(1, user_id).bind(2, mode_id).bind(3, std::int64_t{limit});
  std::vector<Run> out;
  while (s.step()) out.push_back(Run{s.integer(0), s.integer(1), static_cast<int>(s.integer(2))});
  return out;
}

// The login is stored as given, without checking that such a user exists.
void Store::record_recovery_request(const std::string& login, std::int64_t at_ms) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO recovery_requests(login, at_ms) VALUES(?1, ?2)");
  s.bind(1, login).bind(2, at_ms);
  s.step();
}

}  // namespace ov::local
