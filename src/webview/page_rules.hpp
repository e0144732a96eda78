#pragma once
// What a window's web view may show and do, as plain data, and the decisions
// the engine layer takes from it for every window. Nothing here touches the
// engine, so each rule is tested without a display.
#include <chrono>
#include <deque>
#include <optional>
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
  // Web windows: when set, every document of the window (any frame) must lie
  // in this origin, e.g. while web pages run without the engine's sandbox.
  std::string confined_origin;
};

enum class Verdict {
  Allow,
  Refuse,
  HandOver,  // refuse here, open with the desktop's default browser instead
};

// The address rules the engine layer shares with the rest of the host.
using url::in_origin;
inline std::string uri_scheme(std::string_view uri) { return url::scheme(uri); }

// What the engine says about how a navigation came about.
struct NavigationCause {
  bool redirect = false;      // the server's answer to an earlier request
  bool link_clicked = false;  // a link was followed
  bool user_gesture = false;  // the user's own click or key started it
};

// A navigation of any frame in a window with `rules` (links, scripts, forms,
// redirects, history). Engine-internal "about:" documents stay allowed: they
// carry no powers of their own. An address goes to the default browser only
// when the user followed a link to it: a script, a meta refresh or a redirect
// could otherwise send the user's browser anywhere without a click.
Verdict navigation_verdict(const PageRules& rules, std::string_view uri, std::string_view builtin_origin,
                           const NavigationCause& cause);

// The document a window's main frame is about to show, once its response has
// arrived: a Web window shows only https (or its plain-http origin) documents
// and its own blank pages, never built-in, file or data documents.
bool main_document_allowed(const PageRules& rules, std::string_view uri, std::string_view builtin_origin);

// A request for a new window: web addresses go to the default browser, the
// rest is dropped. Pages never get a web view of their own.
Verdict new_window_verdict(std::string_view uri);

// What a page asks the engine to let it use.
enum class PermissionKind {
  PointerLock,        // the game aims with a locked pointer
  Geolocation,
  Notifications,
  UserMedia,          // camera, microphone, screen capture
  DeviceInfo,         // the names of those devices
  MediaKeySystem,     // protected media
  WebsiteDataAccess,  // storage under another site
  Clipboard,          // reading the clipboard without a paste by the user
  MediaPlugins,       // installing codecs
  Other,              // anything an engine adds later
};

// Whether a window grants a page's request. No window asks the player: a
// game window grants pointer lock, which the game needs, and nothing else;
// the launcher needs nothing.
bool permission_granted(const PageRules& rules, PermissionKind kind);

// The permission's name in a refusal log line.
const char* permission_name(PermissionKind kind);

// The kind a Permissions API name (navigator.permissions.query) asks about,
// so that a page is told "denied" for what it would be refused; nothing for
// names whose answer the engine's own rules give (e.g. "clipboard-write").
std::optional<PermissionKind> permission_kind_named(std::string_view name);

// What a refusal log line may say about an address: its scheme and host only,
// never a path or query (a bridge address carries a sign-in token).
std::string loggable_address(std::string_view uri);

// How a script dialog names the page that opened it: the origin of its
// address (scheme, host and port), never its path, query or user name; a
// document without a web origin is named by its scheme ("about:").
std::string dialog_origin(std::string_view uri);

// The rule list (the engine's content-blocker JSON) that lets a confined
// window's pages load nothing but what lies in `origin` (documents, pictures,
// media, scripts, styles, fonts, fetches, and sockets to the same host and
// port), and `data:`, `blob:` and `about:` addresses, which reach no one.
std::string confinement_filter_rules(std::string_view origin);

// The colour a window's web view shows before its page paints the first
// frame: the launcher page's own background, and black behind a game, so
// that no white flashes up while a page loads.
struct Colour {
  unsigned char red = 0, green = 0, blue = 0;
};
Colour first_paint_background(const PageRules& rules);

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
