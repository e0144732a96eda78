// The token store on the system's data-protection facility. Under wine the
// facility protects with a fixed key rather than one derived from the user's
// logon secret, so these tests prove the code path (round trip, replacement,
// damaged entries, removal, error texts), not that another user could not
// read the entry. Tokens here are made up, and no assertion prints one.
#include "system/token_store.hpp"
#include "system/token_store_windows.hpp"

#include <windows.h>
#include <dpapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/command.hpp"
#include "../support/windows_child.hpp"

namespace fs = std::filesystem;

namespace {

using ov::host::TokenStore;

std::string identifier_for_test() {
  return std::string("com.ostrevin.test.") + testing::UnitTest::GetInstance()->current_test_info()->name();
}

class WindowsTokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ov::host::token_entry_file(identifier_for_test());
    fs::remove_all(file_.parent_path());
  }
  void TearDown() override { fs::remove_all(file_.parent_path()); }

  void write_entry(const std::string& bytes) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << bytes;
  }
  // Bytes protected the way the store does, but with another entropy or text.
  static std::string protect(const std::string& plain, const std::string& entropy) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, L"test", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return bytes;
  }
  std::string entropy() const { return identifier_for_test() + std::string(1, '\0') + "ov_desktop_session"; }

  fs::path file_;
};

TEST_F(WindowsTokenStore, KeepsReplacesAndRemovesTheOneEntry) {
  EXPECT_EQ(file_.parent_path().parent_path(), fs::path(*ov::test::variable(L"LOCALAPPDATA")));
  EXPECT_EQ(file_.filename(), "ov_desktop_session");

  TokenStore store(identifier_for_test());
  EXPECT_EQ(store.load(), std::nullopt);
  const std::string token = "tok-1.ação✓-" + std::string(600, 'x');
  store.save(token);
  EXPECT_TRUE(store.load() == token);
  // Protected, never the text itself, and one file only (no temporary left).
  const std::string stored = ov::test::read_file(file_);
  EXPECT_EQ(stored.find("tok-1"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);

  // A new store object (as after a restart) reads the same entry.
  EXPECT_TRUE(TokenStore(identifier_for_test()).load() == token);
  // Another identifier neither sees it nor unprotects its bytes.
  EXPECT_EQ(TokenStore(identifier_for_test() + ".other").load(), std::nullopt);

  store.save("tok-2");
  EXPECT_TRUE(store.load() == std::string("tok-2"));
  store.save("");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(store.load(), std::nullopt);
  store.save("tok-3");
  store.clear();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_NO_THROW(store.clear());
}

TEST_F(WindowsTokenStore, DamagedEntryReadsAsNoneAndIsRemoved) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"bytes that were never protected", "not a protected blob at all"},
      {"protected for another identifier", protect("tok-x", "com.ostrevin.other" + std::string(1, '\0') + "ov_desktop_session")},
      {"protected without entropy", protect("tok-x", "")},
      {"not UTF-8 inside", protect("\xff\xfe tok", entropy())},
      {"an empty token inside", protect("", entropy())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_entry(c.bytes);
    TokenStore store(identifier_for_test());
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_FALSE(fs::exists(file_));
  }
  // The check above is not just failing on everything:
  write_entry(protect("tok-ok", entropy()));
  EXPECT_TRUE(TokenStore(identifier_for_test()).load() == std::string("tok-ok"));
}

// Only the system's word that the bytes are invalid removes the entry; a
// failure that may pass (the service not answering, memory, a key out of
// reach for now) keeps it for the next start.
TEST(WindowsTokenStoreRule, OnlyInvalidDataCountsAsDamaged) {
  struct Case {
    const char* what;
    unsigned long code;
    bool damaged;
  } cases[] = {
      {"the data is invalid", ERROR_INVALID_DATA, true},
      {"bad data (cryptographic provider)", static_cast<unsigned long>(NTE_BAD_DATA), true},
      {"the service is unavailable", RPC_S_SERVER_UNAVAILABLE, false},
      {"the call to the service failed", RPC_S_CALL_FAILED, false},
      {"the service is busy", RPC_S_SERVER_TOO_BUSY, false},
      {"not enough memory", ERROR_NOT_ENOUGH_MEMORY, false},
      {"out of memory (provider)", static_cast<unsigned long>(NTE_NO_MEMORY), false},
      {"the key is not valid in this state", static_cast<unsigned long>(NTE_BAD_KEY_STATE), false},
      {"access denied", ERROR_ACCESS_DENIED, false},
      {"a timeout", ERROR_TIMEOUT, false},
      {"the parameter is wrong", ERROR_INVALID_PARAMETER, false},
      {"no error code at all", ERROR_SUCCESS, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ov::host::unprotect_failure_means_damaged(c.code), c.damaged) << c.what << " (" << c.code << ")";
}

TEST_F(WindowsTokenStore, FailuresNameTheOperationNeverTheToken) {
  TokenStore store(identifier_for_test());
  // The entry's place taken by a folder: it can be neither read nor replaced
  // nor removed as a file.
  fs::create_directories(file_ / "inside");
  struct Case {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"Failed to read the session token: ", [&] { store.load(); }},
      {"Failed to store the session token: ", [&] { store.save("tok-secret-value"); }},
      {"Failed to remove the session token: ", [&] { store.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ov::bridge::CommandError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(c.operation, 0), 0u) << text;
      EXPECT_GT(text.size(), std::string(c.operation).size()) << "the system's reason is missing";
      EXPECT_EQ(text.find("tok-secret"), std::string::npos);
    }
  }
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
}

}  // namespace
