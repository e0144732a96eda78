// The token store against the real secret service (gnome-keyring in the
// private D-Bus session the test scripts start). Tokens here are made up, and
// no assertion prints one.
#include "system/token_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/command.hpp"

// Saves, loads and clears tokens through TokenStore, and goes around it with direct libsecret
// calls where a test must plant a bad entry or see whether one is left. Both routes meet because
// they use the same schema name and the same attribute value. The failure case needs a session bus
// that cannot be reached, so it runs in a second process with a changed environment, and the
// parent judges it by its exit code.
extern char** environ;

namespace {

using ov::host::TokenStore;

// Names the schema after the running test, such as com.ostrevin.test.EmptyTokenClears, so tests do
// not share an entry. Call it only while a test is running, since there is no current test info
// otherwise.
std::string schema_for_test() {
  return std::string("com.ostrevin.test.") + testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Writes an entry the way another (broken) writer could have left it.
void store_raw(const std::string& schema_name, const void* bytes, std::size_t size, const char* content_type) {
  SecretSchema schema{};
  schema.name = schema_name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"ov_desktop_session", SECRET_SCHEMA_ATTRIBUTE_STRING};
  SecretValue* value = secret_value_new(static_cast<const gchar*>(bytes), static_cast<gssize>(size), content_type);
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "damaged", value, nullptr, &error,
                                                "ov_desktop_session", "current", nullptr))
      << (error ? error->message : "");
  secret_value_unref(value);
}

// Asks libsecret directly because load() gives no value both for a missing entry and for a damaged
// one. A lookup that fails also counts as no entry.
bool raw_entry_exists(const std::string& schema_name) {
  SecretSchema schema{};
  schema.name = schema_name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"ov_desktop_session", SECRET_SCHEMA_ATTRIBUTE_STRING};
  SecretValue* value =
      secret_password_lookup_binary_sync(&schema, nullptr, nullptr, "ov_desktop_session", "current", nullptr);
  if (value) secret_value_unref(value);
  return value != nullptr;
}

class TokenStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run under tests/harness/run_in_session.py: the tests need the private secret service";
    // Removes what an interrupted earlier run may have left under the same schema name.
    store_.clear();
  }
  void TearDown() override { store_.clear(); }
  TokenStore store_{schema_for_test()};
};

TEST_F(TokenStoreTest, SaveLoadReplaceAndClear) {
  EXPECT_FALSE(store_.load().has_value());
  const std::string first = "tok-1-\xc3\xa9\xe2\x9c\x93";
  const std::string second(4096, 'z');
  store_.save(first);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on failure, and with
  // them the token.
  EXPECT_TRUE(store_.load() == first) << "the saved token did not come back";
  store_.save(second);
  EXPECT_TRUE(store_.load() == second) << "saving did not replace the token";
  // A second store over the same entry sees the same token (as after a restart).
  EXPECT_TRUE(TokenStore(schema_for_test()).load() == second);
  store_.clear();
  EXPECT_FALSE(store_.load().has_value());
  store_.clear();  // nothing stored: still fine
}

TEST_F(TokenStoreTest, EmptyTokenClears) {
  store_.save("tok-2");
  store_.save("");
  EXPECT_FALSE(store_.load().has_value());
  // Proves that the entry itself is gone, not merely that an empty text reads as no token.
  EXPECT_FALSE(raw_entry_exists(schema_for_test()));
}

TEST_F(TokenStoreTest, EntriesOfOtherIdentifiersStayApart) {
  TokenStore other(schema_for_test() + ".other");
  store_.save("tok-3");
  EXPECT_FALSE(other.load().has_value());
  // Clearing the longer identifier must leave the entry of the shorter one, its prefix, in place.
  other.clear();
  EXPECT_TRUE(store_.load() == std::optional<std::string>("tok-3"));
}

TEST_F(TokenStoreTest, DamagedEntryIsRemovedAndReadsAsNone) {
  // Not valid UTF-8, as the byte 0xff never occurs in it.
  const unsigned char garbage[] = {0xff, 0xfe, 0x00, 0x80, 0xc3};
  store_raw(schema_for_test(), garbage, sizeof garbage, "application/octet-stream");
  ASSERT_TRUE(raw_entry_exists(schema_for_test()));
  EXPECT_FALSE(store_.load().has_value());
  EXPECT_FALSE(raw_entry_exists(schema_for_test())) << "the damaged entry was left behind";
  store_.save("tok-4");
  EXPECT_TRUE(store_.load() == std::optional<std::string>("tok-4"));
}

// Runs in a child process whose session bus address leads nowhere.
TEST(TokenStoreUnavailable, DISABLED_ChildWithoutSecretService) {
  TokenStore store(schema_for_test());
  const std::string token = "tok-must-not-leak";
  int failures = 0;
  // Counts only calls that throw CommandError. One that returns normally adds nothing, so the
  // total of 4 at the end catches it.
  auto expect_failure = [&](const char* operation, auto&& call) {
    try {
      call();
    } catch (const ov::bridge::CommandError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(operation), std::string::npos) << text;
      EXPECT_EQ(text.find(token), std::string::npos);
      ++failures;
    }
  };
  expect_failure("read", [&] { store.load(); });
  expect_failure("store", [&] { store.save(token); });
  // Saving an empty token is a removal, so its error must name that operation and not "store".
  expect_failure("remove", [&] { store.save(""); });
  expect_failure("remove", [&] { store.clear(); });
  EXPECT_EQ(failures, 4);
}

TEST(TokenStoreUnavailable, EveryCommandFailsNamingTheOperation) {
  std::vector<std::string> env;
  // Drops the inherited address, whose name with the equals sign is 25 characters long, so that
  // the child finds only the dead one added below.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 25) != "DBUS_SESSION_BUS_ADDRESS=") env.emplace_back(*e);
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ov-no-bus");
  // Built once env is complete, because these pointers lead into its strings and a later insertion
  // could move them.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=TokenStoreUnavailable.DISABLED_ChildWithoutSecretService";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

}  // namespace
