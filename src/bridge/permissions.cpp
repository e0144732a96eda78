/*
 * Decides whether a page's call may run, from the window's label, the page's origin class and the
 * command's name. call_permitted() tries the guest windows first, then the rule for host commands,
 * then the table, and refuses what none of them settles. The table is sorted when built and only
 * read afterwards, so lookups need no lock. The two message functions word the refusals a page
 * gets.
 */
#include "bridge/permissions.hpp"

#include <algorithm>

#include "names.hpp"
#include "url.hpp"

namespace ov::bridge {

// There is no third class for odd addresses: what is not in the built-in origin is Remote, and the
// standard table permits Remote pages nothing.
OriginClass classify_origin(std::string_view address) {
  // Not "ostrevin://localhost.evil", ":8080" or "@host"; the scheme and host
  // in any case, as URLs compare them.
  return url::in_origin(address, kBuiltinOrigin) ? OriginClass::Local : OriginClass::Remote;
}

namespace {

// Holds views of string literals only; standard_entries() copies them into the strings the table
// owns.
struct ServiceOperations {
  std::string_view service;
  std::vector<std::string_view> operations;
};

// Being listed here permits an operation but does not provide it: it still needs a handler added
// under the same full name.
std::vector<PermissionEntry> standard_entries() {
  const std::vector<ServiceOperations> services = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
        "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "maximize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_decorations",
        "set_focus", "set_fullscreen", "show", "theme", "title", "unminimize"}},
  };
  std::vector<PermissionEntry> entries;
  for (const auto& service : services) {
    for (auto operation : service.operations) {
      // "opener" and "open_url" give "plugin:opener|open_url", for local pages only. The game
      // window is named as well, but the guest rule in call_permitted() refuses it before the
      // entries are read.
      entries.push_back(PermissionEntry{
          "plugin:" + std::string(service.service) + "|" + std::string(operation), true,
          {std::string(kLauncherLabel), std::string(kGameLabel)}});
    }
  }
  return entries;
}

}  // namespace

// find() relies on this order. Give a command one entry only: find() returns a single match, and
// std::sort does not keep the order of equal ones.
PermissionTable::PermissionTable(std::vector<PermissionEntry> entries, std::vector<std::string> guest_windows)
    : entries_(std::move(entries)), guest_windows_(std::move(guest_windows)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.command < b.command; });
}

// Built on first use, which C++ makes once even with several threads, and kept until the program
// ends, so a bridge can hold a reference to it.
const PermissionTable& PermissionTable::standard() {
  static const PermissionTable table(standard_entries(), {std::string(kGameLabel)});
  return table;
}

const PermissionEntry* PermissionTable::find(std::string_view command) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), command,
                             [](const PermissionEntry& e, std::string_view c) { return e.command < c; });
  // lower_bound stops at the first entry not less than `command`, which may be another one:
  // "plugin:app|nam" lands on "plugin:app|name".
  if (it == entries_.end() || it->command != command) return nullptr;
  return &*it;
}

bool call_permitted(const PermissionTable& table, std::string_view command, std::string_view window_label,
                    OriginClass origin) {
  // A guest window (the game's) is refused everything, even should it ever
  // show a local page.
  if (std::find(table.guest_windows().begin(), table.guest_windows().end(), window_label) !=
      table.guest_windows().end())
    return false;
  // Host commands have no entry: any local page may call them, no remote one.
  if (!command.starts_with("plugin:") && origin == OriginClass::Local) return true;
  // Service operations come here, and so do host commands called by a remote page; those have no
  // entry and end in the refusal below.
  if (const PermissionEntry* entry = table.find(command)) {
    const bool window_ok = std::find(entry->windows.begin(), entry->windows.end(), window_label) !=
                           entry->windows.end();
    const bool origin_ok = !entry->local_only || origin == OriginClass::Local;
    if (window_ok && origin_ok) return true;
  }
  return false;
}

// Uses the same two constants as the page script, so a call refused in the page and one refused by
// the host read alike.
std::string not_allowed_message(std::string_view command) {
  std::string text(kRefusalPrefix);
  text += command;
  text += kRefusalSuffix;
  return text;
}

// Names a service operation without its service: "plugin:opener|open_url" gives "Command open_url
// not found". A host command, or a "plugin:" name without a bar, is shown whole.
std::string not_found_message(std::string_view command) {
  if (command.starts_with("plugin:")) {
    const auto bar = command.find('|');
    if (bar != std::string_view::npos) command = command.substr(bar + 1);
  }
  return "Command " + std::string(command) + " not found";
}

}  // namespace ov::bridge
