/*
 * Turns the command line into a ServiceOptions value and supplies the default folder and help
 * text. The arguments are read once from left to right, and the first mistake ends the walk with a
 * message in ParsedArgs::error instead of an exception. Certificate, key and database paths are
 * worked out only after the walk, so --dev-dir counts wherever it stands. After an error those
 * paths are still unset, so a caller must look at help and error before it uses the options.
 */
#include "options.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>

namespace ov::local {
namespace {

// Takes plain decimal digits only, so a sign, a blank or "0x10" is refused. On failure out keeps
// its earlier value, which leaves the option's default in place.
bool parse_int(const std::string& text, int low, int high, int& out) {
  // Nine digits give at most 999999999, which fits an int, so std::stoi below cannot throw for
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(text);
  if (value < low || value > high) return false;
  out = value;
  return true;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// A variable that is set but empty counts as unset, so each step falls through to the next. With
// no HOME either, the folder ends up below the current directory.
std::filesystem::path default_dev_dir() {
  if (const char* dir = std::getenv("OSTREVIN_DEV_DIR"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return std::filesystem::path(data) / "ostrevin-dev";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local/share/ostrevin-dev";
}

// Understands numeric addresses only. inet_pton resolves no names, so "localhost" gives false.
bool loopback_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string usage_text() {
  // The defaults quoted in this text repeat the initialisers in ServiceOptions and the file names
  // at the end of parse_args, so they have to be changed together.
  return R"(Usage: ostrevin-local-service [options]

Local HTTPS stand-in of the Ostrevin service for development and tests.

  --port N            port to listen on (default 8443; 0 picks a free one)
  --bind ADDR         loopback address to listen on (default 127.0.0.1)
  --dev-dir DIR       development folder (default $OSTREVIN_DEV_DIR or
                      ~/.local/share/ostrevin-dev); holds server.pem,
                      server.key and service.sqlite3
  --cert FILE         server certificate chain (default DIR/server.pem)
  --key FILE          server private key (default DIR/server.key)
  --db FILE           SQLite database (default DIR/service.sqlite3;
                      ":memory:" keeps nothing)
  --updates DIR       folder served under /desktop/ (latest.json and the
                      update files); without it /desktop/latest.json
                      answers 204 (no update)
  --allow-origin O    also accept REST calls from page origin O (repeatable);
                      ostrevin://localhost and
                      http://ostrevin.localhost are always accepted
  --round-seconds N   length of a game round, 3 to 300 (default 30)
  --premium NICK      report this account as Premium (repeatable)
  --admin NICK        report this account as administrator (repeatable)
  --ban NICK          refuse this account with "banned" (repeatable)
  --delay-ms N        answer every request N ms late (fault testing)
  --endless-download NAME
                      answer /desktop/NAME with a body that never ends
                      (it stops at 4 GiB or when the client gives up)
  --garbage           answer REST and update requests with a body that is
                      not JSON (fault testing)
  --hold-downloads F   answer requests for update files (not latest.json)
                      only once file F exists (fault testing)
  --bench-page FILE   benchmarks only: serve FILE at /bench/play-feel and
                      send / there (the game window then loads it)
  --port-file FILE    write the port there once listening
  --quiet             no request log
  --help              this text
)";
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  auto& o = parsed.options;
  std::filesystem::path dev_dir = default_dev_dir();
  std::filesystem::path cert, key;
  std::string db;
  // Tells "--db was not given" from "--db was given an empty value"; for the certificate and key,
  // an empty path simply means the default.
  bool have_db = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Takes the next argument whatever it looks like, so "--port --quiet" reads "--quiet" as the
    // port. It moves i forward, which keeps the loop from treating the value as a flag, while the
    // flag reference still names the option for messages.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        parsed.error = flag + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    // Parsing goes on after --help, so a later mistake can set error as well; main looks at help
    // first and prints the usage text in that case.
    if (flag == "--help" || flag == "-h") {
      parsed.help = true;
    } else if (flag == "--garbage") {
      o.garbage = true;
    } else if (flag == "--quiet") {
      o.log = false;
    } else if (flag == "--port") {
      if (!value(v)) return parsed;
      if (!parse_int(v, 0, 65535, o.port)) parsed.error = "--port needs a number from 0 to 65535";
    } else if (flag == "--bind") {
      if (!value(v)) return parsed;
      if (!loopback_address(v)) parsed.error = "--bind accepts only a loopback address (127.x.x.x or ::1)";
      o.bind = v;
    } else if (flag == "--dev-dir") {
      if (!value(v)) return parsed;
      dev_dir = v;
    } else if (flag == "--cert") {
      if (!value(v)) return parsed;
      cert = v;
    } else if (flag == "--key") {
      if (!value(v)) return parsed;
      key = v;
    } else if (flag == "--db") {
      if (!value(v)) return parsed;
      db = v;
      have_db = true;
    } else if (flag == "--updates") {
      if (!value(v)) return parsed;
      o.updates_dir = v;
    } else if (flag == "--endless-download") {
      if (!value(v)) return parsed;
      // The name is later compared with everything after "/desktop/", and a slash is refused here,
      // so only a file directly under that path can be chosen.
      if (v.empty() || v.find('/') != std::string::npos) parsed.error = "--endless-download needs a file name";
      o.endless_download = v;
    } else if (flag == "--allow-origin") {
      if (!value(v)) return parsed;
      // An empty value fails the "://" test first, so back() is not called on an empty string. A
      // trailing slash is refused because origins are compared as whole strings and a browser
      // sends none.
      if (v.find("://") == std::string::npos || v.back() == '/')
        parsed.error = "--allow-origin needs an origin such as http://localhost:5173";
      o.extra_origins.insert(v);
    } else if (flag == "--round-seconds") {
      if (!value(v)) return parsed;
      if (!parse_int(v, 3, 300, o.round_seconds)) parsed.error = "--round-seconds needs a number from 3 to 300";
    } else if (flag == "--premium" || flag == "--admin" || flag == "--ban") {
      // Nicknames are stored in lower case because the service folds an account's nickname the
      // same way before it looks in these sets.
      if (!value(v)) return parsed;
      (flag == "--premium" ? o.premium : flag == "--admin" ? o.admins : o.banned).insert(lower(v));
    } else if (flag == "--delay-ms") {
      if (!value(v)) return parsed;
      int ms = 0;
      if (!parse_int(v, 0, 600000, ms)) parsed.error = "--delay-ms needs a number from 0 to 600000";
      o.delay = std::chrono::milliseconds(ms);
    } else if (flag == "--hold-downloads") {
      if (!value(v)) return parsed;
      o.hold_downloads = v;
    } else if (flag == "--bench-page") {
      if (!value(v)) return parsed;
      o.bench_page = v;
    } else if (flag == "--port-file") {
      if (!value(v)) return parsed;
      o.port_file = v;
    } else {
      parsed.error = "unknown option " + flag;
    }
    // The branches above may store a refused value, such as a bad --bind address, before they get
    // here. This one check stops the walk, so the first error is the one reported.
    if (!parsed.error.empty()) return parsed;
  }
  o.cert_file = cert.empty() ? dev_dir / "server.pem" : cert;
  o.key_file = key.empty() ? dev_dir / "server.key" : key;
  o.db_path = have_db ? db : (dev_dir / "service.sqlite3").string();
  return parsed;
}

}  // namespace ov::local
