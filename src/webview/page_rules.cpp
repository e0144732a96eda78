/*
 * Turns a window's PageRules and an address into plain answers: whether a navigation, document,
 * new window or permission goes through, how an address may be written in a log or dialog, and
 * which content-filter rules confine a window. A navigation is judged without knowing its frame,
 * so what it lets pass for frames is narrowed by a second check on the main document. The
 * functions work from their arguments alone; CrashReloads is the one part that keeps state between
 * calls.
 */
#include "webview/page_rules.hpp"

#include <algorithm>
#include <vector>

namespace ov::webview {
namespace {

bool web_scheme(std::string_view scheme) { return scheme == "https" || scheme == "http"; }

}  // namespace

// The first matching test decides, so the order matters: the confined origin is tested before the
// general https rule, which would otherwise admit every https site.
Verdict navigation_verdict(const PageRules& rules, std::string_view uri, std::string_view builtin_origin,
                           const NavigationCause& cause) {
  const std::string scheme = uri_scheme(uri);
  if (scheme == "about") return Verdict::Allow;
  if (rules.source == PageSource::Builtin) {
    if (in_origin(uri, builtin_origin)) return Verdict::Allow;
    // All three conditions are needed: a clicked link whose server then redirects is refused at
    // the redirect, not handed over.
    const bool user_asked = cause.link_clicked && cause.user_gesture && !cause.redirect;
    return web_scheme(scheme) && user_asked ? Verdict::HandOver : Verdict::Refuse;
  }
  // Only http and https are settled here; data and blob addresses in a confined window go on to
  // the tests below.
  if (web_scheme(scheme) && !rules.confined_origin.empty())
    return in_origin(uri, rules.confined_origin) ? Verdict::Allow : Verdict::Refuse;
  if (scheme == "https") return Verdict::Allow;
  if (scheme == "http") return in_origin(uri, rules.plain_http_origin) ? Verdict::Allow : Verdict::Refuse;
  // Frames of a game may hold generated documents; the main frame's document
  // is checked again once it arrives (main_document_allowed).
  if (scheme == "data" || scheme == "blob") return Verdict::Allow;
  return Verdict::Refuse;  // the built-in scheme, file:, and anything unknown
}

// Stricter than navigation_verdict: data and blob addresses pass there but yield false here, with
// or without a confined origin.
bool main_document_allowed(const PageRules& rules, std::string_view uri, std::string_view builtin_origin) {
  const std::string scheme = uri_scheme(uri);
  if (scheme == "about") return true;
  if (rules.source == PageSource::Builtin) return in_origin(uri, builtin_origin);
  // A confined origin replaces both rules below, so plain_http_origin has no effect while it is
  // set.
  if (!rules.confined_origin.empty()) return web_scheme(scheme) && in_origin(uri, rules.confined_origin);
  if (scheme == "https") return true;
  return scheme == "http" && in_origin(uri, rules.plain_http_origin);
}

Verdict new_window_verdict(std::string_view uri) {
  return web_scheme(uri_scheme(uri)) ? Verdict::HandOver : Verdict::Refuse;
}

bool permission_granted(const PageRules& rules, PermissionKind kind) {
  return rules.source == PageSource::Web && kind == PermissionKind::PointerLock;
}

const char* permission_name(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::PointerLock: return "pointer lock";
    case PermissionKind::Geolocation: return "location";
    case PermissionKind::Notifications: return "notifications";
    case PermissionKind::UserMedia: return "camera, microphone or screen";
    case PermissionKind::DeviceInfo: return "media device names";
    case PermissionKind::MediaKeySystem: return "protected media";
    case PermissionKind::WebsiteDataAccess: return "another site's storage";
    case PermissionKind::Clipboard: return "clipboard";
    case PermissionKind::MediaPlugins: return "media plug-ins";
    case PermissionKind::Other: break;
  }
  return "unknown permission";
}

Colour first_paint_background(const PageRules& rules) {
  // The launcher page's "--bg0".
  if (rules.source == PageSource::Builtin) return {0x09, 0x0b, 0x0c};
  return {0, 0, 0};
}

std::string loggable_address(std::string_view uri) {
  const std::string scheme = uri_scheme(uri);
  if (scheme.empty()) return "(not an address)";
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return scheme + ":";
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return scheme + "://" + std::string(rest);
}

std::optional<PermissionKind> permission_kind_named(std::string_view name) {
  struct Named {
    std::string_view name;
    PermissionKind kind;
  };
  static constexpr Named kNames[] = {
      {"geolocation", PermissionKind::Geolocation},
      {"notifications", PermissionKind::Notifications},
      {"push", PermissionKind::Notifications},
      {"camera", PermissionKind::UserMedia},
      {"microphone", PermissionKind::UserMedia},
      {"display-capture", PermissionKind::UserMedia},
      {"speaker-selection", PermissionKind::DeviceInfo},
      {"clipboard-read", PermissionKind::Clipboard},
      {"storage-access", PermissionKind::WebsiteDataAccess},
      {"top-level-storage-access", PermissionKind::WebsiteDataAccess},
  };
  for (const auto& n : kNames)
    if (n.name == name) return n.kind;
  return std::nullopt;
}

std::string dialog_origin(std::string_view uri) {
  // Host names are case-insensitive; show them as browsers do.
  return url::ascii_lower(loggable_address(uri));
}

namespace {

// The origin's text as a literal in the engine's URL filter syntax.
std::string filter_literal(std::string_view text) {
  // The filter reads its pattern as a regular expression; an unescaped dot in a host name would
  // match any character.
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$|()[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Second layer of escaping, over filter_literal's: the pattern "a\.b" must stand in the JSON as
// "a\\.b".
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string confinement_filter_rules(std::string_view origin) {
  // Addresses as the engine writes them: scheme and host in lower case, the
  // scheme's default port left out.
  std::string normal = url::ascii_lower(origin);
  const std::string scheme = uri_scheme(normal);
  const std::string default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && normal.ends_with(default_port))
    normal.resize(normal.size() - default_port.size());
  // Skips the scheme and "://". The min keeps substr from throwing when the origin is shorter than
  // that.
  const std::string authority = normal.substr(std::min(normal.size(), scheme.size() + 3));
  const std::string socket_scheme = scheme == "https" ? "wss" : scheme == "http" ? "ws" : "";

  std::vector<std::string> allowed;
  if (!scheme.empty() && !authority.empty()) {
    allowed.push_back("^" + filter_literal(normal + "/"));
    if (!socket_scheme.empty()) allowed.push_back("^" + filter_literal(socket_scheme + "://" + authority + "/"));
  }
  for (const char* local : {"data:", "blob:", "about:"}) allowed.push_back("^" + std::string(local));

  // Everything is blocked, then what may load is let through again.
  std::string rules = R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}})";
  // These entries must follow the block entry, since each cancels only the rules before it.
  for (const auto& pattern : allowed)
    rules += R"(,{"trigger":{"url-filter":)" + json_string(pattern) + R"(},"action":{"type":"ignore-previous-rules"}})";
  return rules + "]";
}

// Times are kept oldest first, so calls must pass non-decreasing times. After reloads at 0, 10 and
// 20 seconds, one at 30 is refused and not recorded; at 60 the first has expired and a reload is
// allowed again.
bool CrashReloads::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= kMaxReloads) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace ov::webview
