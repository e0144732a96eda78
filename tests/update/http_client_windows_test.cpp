// The updater's WinHTTP client against loopback servers the test script
// starts (tests/update/http_test_server.py, on tests/harness/https.py):
// plain http through the caller's allow_plain_http switch, and https with a
// test authority that the script's prefix trusts (added to the user's root
// store below; on a real machine that would ask first, which is why only a
// throw-away prefix may run these). Skipped when the servers are not there.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "../support/windows_child.hpp"
#include "text_windows.hpp"
#include "update/http_client.hpp"

using namespace ov::update;

namespace {

// An unset variable and text that cannot be converted both end as an empty string, which SetUp
// takes as the sign that the servers are not there.
std::string port(const wchar_t* name) {
  return ov::windows::to_utf8(ov::test::variable(name).value_or(L"")).value_or("");
}

class WinHttp : public ::testing::Test {
 protected:
  // Runs once, before the fixture's first test. Without the variable it returns early and trusted_
  // stays false, which SetUp reports only when servers are running.
  static void SetUpTestSuite() {
    const auto ca = ov::test::variable(L"OSTREVIN_TEST_CA_PEM");
    if (!ca) return;
    const std::string pem = ov::test::read_file(std::filesystem::path(*ca));
    DWORD size = 0;
    // With no output buffer the call only reports the decoded size. The buffer is then made that
    // large and the second call fills it with the certificate's binary form, which the root store
    // takes.
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                         nullptr, nullptr);
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                             nullptr, nullptr))
      trusted_ = CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), size);
  }
  // The order of the checks matters: a run without servers has no test authority either, so it
  // must be skipped before the assertion on trusted_ could fail it. Both macros return from here,
  // and the test body is then not run.
  void SetUp() override {
    http_ = "http://127.0.0.1:" + port(L"OSTREVIN_TEST_HTTP_PORT");
    https_ = "https://localhost:" + port(L"OSTREVIN_TEST_HTTPS_PORT");
    silent_ = "https://127.0.0.1:" + port(L"OSTREVIN_TEST_SILENT_PORT");
    if (port(L"OSTREVIN_TEST_HTTP_PORT").empty()) GTEST_SKIP() << "no test servers (tests/wine/unit.py starts them)";
    ASSERT_TRUE(trusted_) << "the test authority could not be added to the user's root store";
    options_.user_agent = "ostrevin-test/0.1.10";
    // The short limits keep the failure tests quick, and expected texts depend on them: 1000 ms
    // here is the "no connection within 1 s" of the case without a TLS answer.
    options_.limits.connect_timeout_ms = 1000;
    options_.limits.stall_seconds = 1;
  }

  struct Result {
    ResponseHead head;
    std::string body;
    // Counts the receiver's calls, so 0 means that no part of the body was handed over.
    int chunks = 0;
  };
  // Collects the body through the receiver and returns it with the head. When the client throws,
  // the partial result is lost with the exception, so a test that needs to know what arrived
  // before a failure must call the client itself.
  Result get(const std::string& url, const HttpOptions& options, std::string_view accept = "application/octet-stream") {
    Result result;
    result.head = system_http_client()->get(url, options, accept, [&](const ResponseHead&, std::span<const std::uint8_t> chunk) {
      result.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      ++result.chunks;
    });
    return result;
  }
  // Works on a copy, so options_ keeps its own setting and tests can use it to check that plain
  // http is refused.
  HttpOptions plain() const {
    HttpOptions options = options_;
    options.allow_plain_http = true;
    return options;
  }

  // Static because SetUpTestSuite sets it before there is a fixture object.
  static inline bool trusted_ = false;
  std::string http_, https_, silent_;
  HttpOptions options_;
};

TEST_F(WinHttp, ReceivesBodiesWithAndWithoutTheirLength) {
  struct Case {
    std::string url;
    bool plain;
    std::size_t size;
    // Empty where the answer names no length, as with a chunked body; the client must then report
    // none rather than the number of bytes it counted.
    std::optional<std::uint64_t> content_length;
  } cases[] = {
      {https_ + "/small", false, 11, 11},
      {http_ + "/small", true, 11, 11},
      {http_ + "/no-length", true, 5000, std::nullopt},
      {http_ + "/chunked", true, 6000, std::nullopt},
      {https_ + "/chunked", false, 6000, std::nullopt},
      // A redirect from https to https is followed.
      {https_ + "/redirect-to-https", false, 11, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result r = get(c.url, c.plain ? plain() : options_);
    EXPECT_EQ(r.head.status, 200);
    EXPECT_EQ(r.body.size(), c.size);
    EXPECT_EQ(r.head.content_length, c.content_length);
  }
}

TEST_F(WinHttp, SendsTheUserAgentAndAcceptUnlessTheCallerHasOne) {
  // The server answers with a JSON object of the headers it received, read here by their
  // lower-case names.
  auto sent = [&](const HttpOptions& options) { return nlohmann::json::parse(get(https_ + "/headers", options).body); };
  const auto plain_request = sent(options_);
  EXPECT_EQ(plain_request["user-agent"], "ostrevin-test/0.1.10");
  EXPECT_EQ(plain_request["accept"], "application/octet-stream");

  HttpOptions options = options_;
  // "ACCEPT" must replace the default Accept header although its case differs, and the letters
  // outside ASCII must come back unchanged.
  options.headers = {{"ACCEPT", "application/json"}, {"X-Client", "ostrevin ação"}};
  const auto with_headers = sent(options);
  EXPECT_EQ(with_headers["accept"], "application/json");
  EXPECT_EQ(with_headers["x-client"], "ostrevin ação");

  // A name with a space must fail as an UpdateError. A JSON parse error from a strange answer
  // would be another type and would not satisfy the check.
  options.headers = {{"Bad Name", "x"}};
  EXPECT_THROW(sent(options), UpdateError);
}

TEST_F(WinHttp, NonSuccessStatusEndsWithoutReadingTheBody) {
  // A 404 comes back as a normal result, not as an exception, so callers have to look at the
  // status themselves.
  const Result r = get(https_ + "/status/404", options_);
  EXPECT_EQ(r.head.status, 404);
  EXPECT_EQ(r.chunks, 0);
}

TEST_F(WinHttp, FailuresSayWhatHappened) {
  // Asks for at least 1024 bytes per second over 2 s, so a body that keeps arriving, but too
  // slowly, still counts as stalled.
  HttpOptions slow = plain();
  slow.limits.stall_seconds = 2;
  slow.limits.stall_bytes_per_second = 1024;
  HttpOptions limited = plain();
  // The stall limit is raised to 30 s so that the caller's limit of 700 ms is the one that ends
  // the request.
  limited.limits.stall_seconds = 30;
  limited.timeout_ms = 700;
  // Goes with an https address in the table, so the proxy is the reason for the failure and not
  // the rule against plain http.
  HttpOptions socks = options_;
  socks.proxy = "socks5://127.0.0.1:1080";
  struct Case {
    const char* what;
    std::string url;
    HttpOptions options;
    std::string message;  // part of the error text
  } cases[] = {
      {"plain http not allowed", http_ + "/small", options_, "only https addresses are allowed"},
      {"redirect from https to http", https_ + "/redirect-to-http", options_, "redirect to a plain http address"},
      {"endless redirects", http_ + "/redirect-loop", plain(), "at most 10 redirects are followed"},
      {"no TLS answer", silent_ + "/", options_, "no connection within 1 s"},
      {"no head", http_ + "/stall-head", plain(), "the transfer stalled"},
      {"body stops", http_ + "/stall-body", plain(), "error reading the response body"},
      {"body trickles", http_ + "/trickle", slow, "the transfer stalled"},
      {"the caller's time limit", http_ + "/stall-body", limited, "timed out"},
      {"a proxy WinHTTP cannot use", https_ + "/small", socks, "unsupported proxy scheme"},
      {"nobody listens", "https://127.0.0.1:1/", options_, "error sending request for url (https://127.0.0.1:1/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      get(c.url, c.options);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      // Only a part of the text is compared, and the whole message is printed on a mismatch. An
      // exception of another type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(WinHttp, TheBodyCapHoldsWithOrWithoutContentLength) {
  HttpOptions options = plain();
  // The cap is 1 MiB. An announced length of 2 MiB must be reported in the error as 2097152;
  // without an announcement the error carries no length.
  options.max_body_bytes = 1 << 20;
  // Longer than the fixture's 1 s, so that a slow server does not end the transfer as stalled
  // before the cap does.
  options.limits.stall_seconds = 30;
  try {
    get(http_ + "/big-announced", options);
    ADD_FAILURE() << "no error";
  } catch (const BodyTooLargeError& e) {
    EXPECT_EQ(e.announced, std::optional<std::uint64_t>(2 << 20));
  }
  std::size_t delivered = 0;
  try {
    // Calls the client directly because the count has to outlive the exception.
    system_http_client()->get(http_ + "/big-unannounced", options, "*/*",
                              [&](const ResponseHead&, std::span<const std::uint8_t> chunk) { delivered += chunk.size(); });
    ADD_FAILURE() << "no error";
  } catch (const BodyTooLargeError& e) {
    EXPECT_EQ(e.announced, std::nullopt);
  }
  // The receiver may get up to 1048576 bytes and not one more, even though the excess shows only
  // while the body arrives.
  EXPECT_LE(delivered, std::size_t{1} << 20);
}

TEST_F(WinHttp, TheReceiversExceptionStopsTheTransferUnchanged) {
  // Not derived from std::exception, so a client that caught and wrapped the receiver's exceptions
  // would not pass it on as this type.
  struct Stop {};
  EXPECT_THROW(system_http_client()->get(http_ + "/chunked", plain(), "*/*",
                                         [](const ResponseHead&, std::span<const std::uint8_t>) { throw Stop{}; }),
               Stop);
}

}  // namespace
