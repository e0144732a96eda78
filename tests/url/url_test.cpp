#include "url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using namespace ov::url;

TEST(Url, PercentDecoding) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("%e3%81%82"), "\xe3\x81\x82");
  EXPECT_EQ(percent_decode("50%"), "50%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%G1"), "%G1");
}

TEST(Url, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(ascii_lower("OsTrEvIn://LocalHost/PATH"), "ostrevin://localhost/path");
  EXPECT_EQ(ascii_lower("CAF\xc3\x89"), "caf\xc3\x89");  // UTF-8 bytes are left alone
  EXPECT_TRUE(iequals("Content-Length", "content-length"));
  EXPECT_FALSE(iequals("content-length", "content-lengt"));
  EXPECT_FALSE(iequals("\xc3\x89", "\xc3\xa9"));
}

TEST(Url, CleaningAndScheme) {
  EXPECT_EQ(cleaned(" \x01 ht\ttps://a\n.example/ \x1f"), "https://a.example/");
  EXPECT_EQ(cleaned("\x7f"), "\x7f");  // DEL is not a C0 control
  EXPECT_EQ(scheme("HTTPS://svc.example"), "https");
  EXPECT_EQ(scheme("web+app:x"), "web+app");
  EXPECT_EQ(scheme("1http://x"), "");
  EXPECT_EQ(scheme("/relative"), "");
  EXPECT_EQ(scheme("no-colon"), "");
}

TEST(Url, OriginMembershipIgnoresCaseOfSchemeAndHost) {
  struct Case {
    const char* uri;
    const char* origin;
    bool inside;
  } cases[] = {
      {"ostrevin://localhost", "ostrevin://localhost", true},
      {"ostrevin://localhost/index.html", "ostrevin://localhost", true},
      {"ostrevin://localhost?x", "ostrevin://localhost", true},
      {"ostrevin://localhost#x", "ostrevin://localhost", true},
      {"OSTREVIN://LOCALHOST/", "ostrevin://localhost", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080", true},
      {"ostrevin://localhost.evil/", "ostrevin://localhost", false},
      {"ostrevin://localhost:1/", "ostrevin://localhost", false},
      {"ostrevin://localhost@evil/", "ostrevin://localhost", false},
      {"http://127.0.0.1:80800/", "http://127.0.0.1:8080", false},
      {"ostrevin://local", "ostrevin://localhost", false},
      {"anything", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_origin(c.uri, c.origin), c.inside) << c.uri << " in " << c.origin;
}

TEST(Url, AbsoluteAddressesParseLikeBrowsers) {
  struct Case {
    const char* input;
    bool parses;
  } cases[] = {
      {"https://svc.example/api/auth/desktop-bridge?token=x&next=%2Fplay", true},
      {"  https://svc.example/ \n", true},
      {"ht\ttps://svc.example/", true},
      {"HTTPS://SVC.EXAMPLE", true},
      {"https:svc.example", true},          // special schemes ignore missing slashes
      {"https:\\\\svc.example\\x", true},
      {"https://user:pw@svc.example:8443/", true},
      {"https://svc.example:/", true},
      {"https://127.0.0.1:8443/", true},
      {"http://0x7f.1/", true},
      {"http://[::1]:80/", true},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", true},
      {"http://%41.example/", true},
      {"http://caf\xc3\xa9.example/", true},
      {"mailto:someone@example.test", true},
      {"about:blank", true},
      {"foo://", true},
      {"foo://host:1/x", true},
      {"file:///tmp/x", true},
      {"data:text/plain,hi", true},
      {"", false},
      {"   ", false},
      {"/api/auth/desktop-bridge", false},
      {"svc.example/path", false},
      {"not a url", false},
      {"1http://svc.example", false},
      {"https://", false},
      {"https:///", false},
      {"https://user@/", false},
      {"https://svc.example:65536/", false},
      {"https://svc.example:8x/", false},
      {"https://sv c.example/", false},
      {"https://svc%20.example/", false},
      {"https://svc.example%zz/", false},
      {"https://a<b/", false},
      {"http://1.2.3.256/", false},
      {"http://1.2.3.4.5/", false},
      {"http://09.1/", false},
      {"http://[::1/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://[1::2::3]/", false},
      {"http://[::1.2.3.04]/", false},
      {"http://[::1]x/", false},
      {"foo://a b/", false},
      {"foo://host:99999/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses_as_absolute(c.input), c.parses) << c.input;
}

// What the extra certificate authority's checks (libcurl's and the web
// engine's) read of an address: scheme, host and port.
TEST(Url, OriginsOfSpecialAddresses) {
  struct Case {
    const char* input;
    const char* scheme;  // null: no origin
    const char* host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"https://localhost:8443", "https", "localhost", 8443},
      {"https://LOCALHOST:8443/desktop/latest.json?x#y", "https", "localhost", 8443},
      {"HTTPS://Play.Ostrevin.Example/a.deb", "https", "play.ostrevin.example", std::nullopt},
      {"https://localhost:443/", "https", "localhost", std::nullopt},
      {"http://localhost:80/", "http", "localhost", std::nullopt},
      {"http://localhost:443/", "http", "localhost", 443},
      {"wss://example.test:8080", "wss", "example.test", 8080},
      {"https://localhost:/x", "https", "localhost", std::nullopt},
      {"https://user:pass@localhost@evil.test/a", "https", "evil.test", std::nullopt},
      {"https://local%68ost/", "https", "localhost", std::nullopt},
      {"https://127.1:8443/", "https", "127.0.0.1", 8443},
      {"https://0x7f000001/", "https", "127.0.0.1", std::nullopt},
      {"https://[::1]:8443/a", "https", "::1", 8443},
      {"https://[FE80::1]/", "https", "fe80::1", std::nullopt},
      {"  https://svc.example/ \n", "https", "svc.example", std::nullopt},
      {"https:\\\\svc.example\\a", "https", "svc.example", std::nullopt},
      {"https://evil.test/?localhost", "https", "evil.test", std::nullopt},
      {"https://", nullptr, nullptr, std::nullopt},
      {"https://user@/", nullptr, nullptr, std::nullopt},
      {"https://a b/", nullptr, nullptr, std::nullopt},
      {"https://host:99999/", nullptr, nullptr, std::nullopt},
      {"https://256.0.0.1/", nullptr, nullptr, std::nullopt},
      {"file:///etc/passwd", nullptr, nullptr, std::nullopt},
      {"ostrevin://localhost/index.html", nullptr, nullptr, std::nullopt},
      {"not a url", nullptr, nullptr, std::nullopt},
      {"", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto origin = origin_of(c.input);
    if (!c.scheme) {
      EXPECT_FALSE(origin) << c.input;
      continue;
    }
    ASSERT_TRUE(origin) << c.input;
    EXPECT_EQ(origin->scheme, c.scheme) << c.input;
    EXPECT_EQ(origin->host, c.host) << c.input;
    EXPECT_EQ(origin->port, c.port) << c.input;
  }
}
