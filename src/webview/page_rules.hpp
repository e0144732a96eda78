#pragma once
// What a window's web view may show and do, as plain data, and the decisions
// the engine layer takes from it for every window. Nothing here touches the
// engine, so each rule is tested without a display.
#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "url.hpp"

namespace ov::webview {

enum class PageSource {
  Builtin,  // only the built-in files (the launcher)
  Web,      // remote https pages (the service's site in the game window)
};

struct PageRules {
  PageSource source = PageSource::Builtin;
  // Web windows: the one plain-http origin allowed besides https, e.g. a
  // loopback service in development ("http://127.0.0.1:8080"); empty: none.
  std::string plain_http_origin;
  // Whether pages in this window may reach the host at all. A guest window is
  // refused every call whatever address it shows.
  bool host_calls = true;
};

enum class Verdict {
  Allow,
  Refuse,
  HandOver,  // refuse here, open with the desktop's default browser instead
};

// The address rules the engine layer shares with the rest of the host.
using url::in_origin;
inline std::string uri_scheme(std::string_view uri) { return url::scheme(uri); }

// A navigation of any frame in a window with `rules` (links, scripts, forms,
// redirects, history). Engine-internal "about:" documents stay allowed: they
// carry no powers of their own.
Verdict navigation_verdict(const PageRules& rules, std::string_view uri, std::string_view builtin_origin);

// The document a window's main frame is about to show, once its response has
// arrived: a Web window shows only https (or its plain-http origin) documents
// and its own blank pages, never built-in, file or data documents.
bool main_document_allowed(const PageRules& rules, std::string_view uri, std::string_view builtin_origin);

// A request for a new window: web addresses go to the default browser, the
// rest is dropped. Pages never get a web view of their own.
Verdict new_window_verdict(std::string_view uri);

// What a refusal log line may say about an address: its scheme and host only,
// never a path or query (a bridge address carries a sign-in token).
std::string loggable_address(std::string_view uri);

// A crashed web process is reloaded at most kMaxReloads times in any window of
// kWindow, so a page that crashes every time does not loop, while a launcher
// that runs for days still comes back from an occasional crash.
class CrashReloads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};
  // Whether a reload may happen at `now`; records it when it may.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace ov::webview
