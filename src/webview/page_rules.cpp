#include "webview/page_rules.hpp"

namespace ov::webview {
namespace {

bool web_scheme(std::string_view scheme) { return scheme == "https" || scheme == "http"; }

}  // namespace

Verdict navigation_verdict(const PageRules& rules, std::string_view uri, std::string_view builtin_origin) {
  const std::string scheme = uri_scheme(uri);
  if (scheme == "about") return Verdict::Allow;
  if (rules.source == PageSource::Builtin) {
    if (in_origin(uri, builtin_origin)) return Verdict::Allow;
    return web_scheme(scheme) ? Verdict::HandOver : Verdict::Refuse;
  }
  if (scheme == "https") return Verdict::Allow;
  if (scheme == "http") return in_origin(uri, rules.plain_http_origin) ? Verdict::Allow : Verdict::Refuse;
  // Frames of a game may hold generated documents; the main frame's document
  // is checked again once it arrives (main_document_allowed).
  if (scheme == "data" || scheme == "blob") return Verdict::Allow;
  return Verdict::Refuse;  // the built-in scheme, file:, and anything unknown
}

bool main_document_allowed(const PageRules& rules, std::string_view uri, std::string_view builtin_origin) {
  const std::string scheme = uri_scheme(uri);
  if (scheme == "about") return true;
  if (rules.source == PageSource::Builtin) return in_origin(uri, builtin_origin);
  if (scheme == "https") return true;
  return scheme == "http" && in_origin(uri, rules.plain_http_origin);
}

Verdict new_window_verdict(std::string_view uri) {
  return web_scheme(uri_scheme(uri)) ? Verdict::HandOver : Verdict::Refuse;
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

bool CrashReloads::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= kMaxReloads) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace ov::webview
