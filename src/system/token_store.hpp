#pragma once
// The remembered session token: one entry in the desktop's secret service,
// found by a schema named after the application's identifier and the
// attribute "ov_desktop_session". The token never appears in an error text.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ov::host {

inline constexpr std::string_view kTokenAttribute = "ov_desktop_session";

class TokenStore {
 public:
  // `schema` names the entry; the program uses its identifier.
  explicit TokenStore(std::string schema);

  // The stored token, or nothing. An entry that does not hold UTF-8 text is
  // removed and reads as nothing. Throws bridge::CommandError.
  std::optional<std::string> load();
  // Replaces the entry; an empty token removes it. Returns once written.
  void save(std::string_view token);
  // Removes the entry if there is one.
  void clear();

  const std::string& schema() const { return schema_; }

 private:
  void clear_locked(const char* operation);
  std::string schema_;
  std::mutex mutex_;  // one read, write or removal at a time: the last write wins
};

}  // namespace ov::host
