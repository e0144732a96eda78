#include "webview/error_page.hpp"

#include "names.hpp"
#include "url.hpp"

namespace ov::webview {
namespace {

std::string escape_html(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
          out += "&#x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += ';';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

bool web_address(std::string_view address) {
  const std::string scheme = url::scheme(address);
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::string error_page(std::string_view address, bool retry) {
  const std::string link = retry && web_address(address)
                               ? "<p><a href=\"" + escape_html(address) + "\">Try again</a></p>"
                               : std::string();
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" OV_PRODUCT_NAME "</title><style>"
         "html{color-scheme:dark;background:#0d1016;color:#e6e8ee;font:16px system-ui,sans-serif}"
         "body{display:grid;place-content:center;min-height:90vh;text-align:center;margin:0}"
         "h1{font-size:1.4em;font-weight:600}p{color:#9aa3b2}a{color:#e6e8ee}</style></head><body>"
         "<h1>This page could not be loaded</h1><p>" +
         escape_html(address) + "</p><p>Check your connection, then close this window and try again.</p>" +
         link + "</body></html>";
}

}  // namespace ov::webview
