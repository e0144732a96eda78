#pragma once
// Which page may call which command. Only pages served from the built-in
// launcher files may call anything; the game window shows a remote site and is
// refused everything, the host's own commands included.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::bridge {

enum class OriginClass { Local, Remote };

// Classifies a page by the address its web view has committed, as the engine
// reports it. Only "ostrevin://localhost" followed by a path, query, fragment
// or nothing at all is local; everything else (other hosts, a port, user
// information, an empty or unparsable address) is remote.
OriginClass classify_origin(std::string_view committed_url);

struct PermissionEntry {
  std::string command;  // "plugin:" + service + "|" + operation
  bool local_only = true;
  std::vector<std::string> windows;  // window labels allowed to call it
};

class PermissionTable {
 public:
  // The table the program is built with: one entry per service operation.
  static const PermissionTable& standard();

  explicit PermissionTable(std::vector<PermissionEntry> entries, std::vector<std::string> guest_windows = {});
  const PermissionEntry* find(std::string_view command) const;
  std::span<const PermissionEntry> entries() const { return entries_; }
  // Windows refused every call whatever their page: the standard table names
  // the game window.
  const std::vector<std::string>& guest_windows() const { return guest_windows_; }

 private:
  std::vector<PermissionEntry> entries_;  // sorted by command
  std::vector<std::string> guest_windows_;
};

// Decides one call before any argument is read: true when it may go on to
// its handler; a call that may not is rejected with not_allowed_message.
bool call_permitted(const PermissionTable& table, std::string_view command, std::string_view window_label,
                    OriginClass origin);

// The refusal text of a call that may not run: "Command " + name + " not
// allowed by ACL".
inline constexpr std::string_view kRefusalPrefix = "Command ";
inline constexpr std::string_view kRefusalSuffix = " not allowed by ACL";
std::string not_allowed_message(std::string_view command);

// The text for a permitted call that no one handles; for a service command the
// name is the operation after "|".
std::string not_found_message(std::string_view command);

}  // namespace ov::bridge
