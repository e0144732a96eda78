// Settings of one service instance and the command line that fills them.
#pragma once
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ov::local {

struct ServiceOptions {
  std::string bind = "127.0.0.1";
  int port = 8443;  // 0 picks a free port
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string db_path;                  // ":memory:" for a throw-away database
  std::filesystem::path updates_dir;    // empty: no update is published
  std::set<std::string> extra_origins;  // besides the launcher's built-in origin
  int round_seconds = 30;
  // Account flags by nickname (lower case), for trying the launcher's screens.
  std::set<std::string> premium, admins, banned;
  // Fault modes for end-to-end tests of the launcher.
  std::chrono::milliseconds delay{0};
  bool garbage = false;
  // Not empty: update files (everything under /desktop/ but latest.json) are
  // answered only once this file exists, so a test can look at the launcher
  // in the middle of a download.
  std::filesystem::path hold_downloads;
  // An update file name under /desktop/ answered with a body that does not
  // end (until 4 GiB, or until the client gives up).
  std::string endless_download;
  // Not empty: a benchmark page (bench/play-feel) served at /bench/play-feel,
  // where "/" then leads too, so the game window reaches it through the
  // normal play flow; the page reports its figures back to
  // /bench/play-feel/state.
  std::filesystem::path bench_page;
  bool log = true;
  std::filesystem::path port_file;
  // Failed sign-ins per login within the window before "rate_limit".
  int login_failure_limit = 5;
  std::chrono::seconds login_failure_window{60};
  std::size_t max_body_bytes = 64 * 1024;
};

// The per-user development folder: $OSTREVIN_DEV_DIR, else
// ${XDG_DATA_HOME:-~/.local/share}/ostrevin-dev. tools/dev/dev-ca.sh uses the same.
std::filesystem::path default_dev_dir();

struct ParsedArgs {
  ServiceOptions options;
  bool help = false;
  std::string error;  // not empty: the command line is wrong
};
ParsedArgs parse_args(const std::vector<std::string>& args);
std::string usage_text();

// Only loopback addresses: this service has no business on a network.
bool loopback_address(const std::string& address);

}  // namespace ov::local
