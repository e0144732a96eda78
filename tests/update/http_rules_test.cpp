/*
 * Checks the HTTP client's rules that need no network: which header, length and proxy texts are
 * accepted, which hosts the extra authority covers, and how sizes, times and failures are worded.
 * Most tests walk a table of inputs and expected results, with the input printed on a mismatch.
 * They share no state and can run in any order. Many texts are compared in full, so changing a
 * message in the client means changing it here too.
 */
#include "update/http_client.hpp"

#include <gtest/gtest.h>

using namespace ov::update;

// A leading plus sign and leading zeros are accepted, so "+42" and "0042" both give 42. Anything
// else that is not purely ASCII digits, and a number above 2^64 - 1, gives no length instead of an
// error or a cut-off value.
TEST(HttpRules, ContentLengthIsKnownOnlyWhenItIsAPlainNumber) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"+42", 42},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // does not fit in 64 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12 34", std::nullopt},
      {"12a", std::nullopt},
      {"1e3", std::nullopt},
      {"12\x7f", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a digit, but not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
}

TEST(HttpRules, HeadersAndStatusTexts) {
  // A value may be empty and may hold tabs and bytes from 0x80 up. A name may use punctuation such
  // as "-", "_", "." and "~", but must not be empty.
  EXPECT_NO_THROW(validate_header("X-Custom_1.2~", "any value\twith tab \x80"));
  EXPECT_NO_THROW(validate_header("Accept", ""));
  for (const char* name : {"", "Bad Name", "Bad:Name", "Bad\r\nName", "\xc3\xa9"}) {
    try {
      validate_header(name, "v");
      ADD_FAILURE() << name;
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "invalid HTTP header name");
    }
  }
  // A line break in a value would start a new header line in the request, so it is refused, as are
  // the other control characters tried here and DEL.
  for (const char* value : {"a\r\nX-Injected: 1", "a\nb", "nul\x01", "del\x7f"}) {
    try {
      validate_header("X-Ok", value);
      ADD_FAILURE() << value;
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "failed to parse header value");
    }
  }
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  // A code without a known reason still gets a text, so callers need no special case for it.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");

  // Passing this check does not mean that each system's client can use the proxy: the WinHTTP
  // tests expect a socks5 address to fail there as unsupported.
  EXPECT_NO_THROW(validate_proxy("http://127.0.0.1:3128"));
  EXPECT_NO_THROW(validate_proxy("socks5h://proxy.test:1080"));
  EXPECT_THROW(validate_proxy("ftp://proxy.test"), UpdateError);
  EXPECT_THROW(validate_proxy("not a proxy"), UpdateError);
}

TEST(HttpRules, SizesAreWrittenAsPeopleReadThem) {
  // The largest unit that divides the size evenly is used, and nothing is rounded. 1536 * 1024
  // bytes would be 1.5 MiB, so it stays "1536 KiB", and one byte over 1 MiB is written out in
  // bytes.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1000, "1000 bytes"},     {1024, "1 KiB"},
               {1536 * 1024, "1536 KiB"}, {1u << 20, "1 MiB"}, {std::uint64_t{1} << 30, "1 GiB"},
               {(1u << 20) + 1, "1048577 bytes"}};
  for (const auto& c : cases) EXPECT_EQ(ov::update::describe_size(c.bytes), c.text);
}

// The development authority vouches for the service's host alone: the same
// host on any port, never a look-alike name, another host, or plain HTTP.
TEST(HttpRules, TheExtraAuthorityCoversOnlyTheServiceHost) {
  const struct {
    const char* origin;
    const char* url;
    bool covered;
  } cases[] = {
      {"https://localhost:8443", "https://localhost:8443/desktop/latest.json", true},
      {"https://localhost:8443", "https://LOCALHOST:9000/x", true},
      {"https://localhost:8443", "https://localhost/x", true},
      {"https://play.ostrevin.example", "https://Play.Ostrevin.Example/desktop/a.deb", true},
      {"https://[::1]:8443", "https://[::1]:8443/a", true},
      {"https://localhost:8443", "http://localhost:8443/a", false},
      {"https://localhost:8443", "https://localhost.evil.test/a", false},
      {"https://localhost:8443", "https://evil.test/?localhost", false},
      {"https://localhost:8443", "https://localhost@evil.test/a", false},
      {"https://localhost:8443", "https://127.0.0.1:8443/a", false},
      {"https://play.ostrevin.example", "https://cdn.play.ostrevin.example/a", false},
      {"https://play.ostrevin.example", "https://ostrevin.example/a", false},
      {"", "https://localhost/a", false},
      {"https://localhost:8443", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extra_authority_covers(c.origin, c.url), c.covered) << c.origin << " / " << c.url;
  }
}

// 1500 ms is not a whole number of seconds and stays in milliseconds, while 0 is written as "0 s".
TEST(HttpRules, DurationsAreWrittenInWholeSecondsWhenTheyAre) {
  const struct {
    std::uint64_t ms;
    const char* text;
  } cases[] = {{0, "0 s"}, {1, "1 ms"}, {999, "999 ms"}, {1000, "1 s"}, {1500, "1500 ms"}, {15'000, "15 s"},
               {60'001, "60001 ms"}};
  for (const auto& c : cases) EXPECT_EQ(describe_duration(c.ms), c.text) << c.ms;
}

// Both systems' clients fail with these texts; the page shows them and
// tests look for their beginnings.
TEST(HttpRules, FailedRequestsAreWordedTheSameOnEverySystem) {
  const std::string url = "https://localhost:8443/desktop/latest.json";
  // These limits give "2 KiB per second" and "1 s" in the expected text. The row with a default
  // TransferLimits pins the defaults as well: 1 KiB per second for 30 s.
  TransferLimits limits;
  limits.stall_bytes_per_second = 2048;
  limits.stall_seconds = 0;  // counts as 1
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {request_failure(url, "Connection refused"),
       "error sending request for url (https://localhost:8443/desktop/latest.json): Connection refused"},
      {body_failure(url, "Connection reset"),
       "error reading the response body from https://localhost:8443/desktop/latest.json: Connection reset"},
      {no_connection_detail(15'000, "Timeout was reached"),
       "no connection within 15 s: the server did not complete the connection and its TLS handshake (Timeout was "
       "reached)"},
      {no_connection_detail(250, "x"),
       "no connection within 250 ms: the server did not complete the connection and its TLS handshake (x)"},
      {stall_detail(limits, "12 bytes in the last window"),
       "the transfer stalled: less than 2 KiB per second arrived for 1 s, so it was given up (12 bytes in the last "
       "window)"},
      {stall_detail(TransferLimits{}, "y"),
       "the transfer stalled: less than 1 KiB per second arrived for 30 s, so it was given up (y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}
