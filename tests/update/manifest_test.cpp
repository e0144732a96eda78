/*
 * Tests how the updater understands a release: how versions parse and rank, how a release document
 * in either of its shapes becomes a manifest, which platform entry is picked from it, and how an
 * endpoint address is filled in. The inputs are literal texts passed straight to the library's
 * functions, so neither network nor files are involved. Most tests are tables whose rows give an
 * input and the expected result or error text. Parsing comes first throughout: comparison,
 * selection and address building work on its results.
 */
#include "update/manifest.hpp"
#include "update/semver.hpp"

#include <gtest/gtest.h>

using namespace ov::update;
using nlohmann::json;

namespace {

// Operating system, architecture and bundle type, in that order. Joined with dashes they give the
// platform keys: first `windows-x86_64-nsis`, then `windows-x86_64`.
const PlatformIdentity kWindowsNsis{"windows", "x86_64", "nsis"};

// Negative when `a` is the older version, zero when they rank equal, positive when `a` is the
// newer. The first table below compares with exactly -1, 0 and 1.
int order(const char* a, const char* b) { return compare_versions(parse_semver(a), parse_semver(b)); }

}  // namespace

TEST(Versions, OrderByPrecedenceThenBuildMetadata) {
  // Numbers compare as numbers, so 0.1.100 is above 0.1.10. A pre-release ranks below its release,
  // while build metadata ranks above the same version without it.
  struct Case {
    const char* announced;
    int expected;  // against the running 0.1.10
  } cases[] = {
      {"0.1.10", 0},          {"0.1.11", 1},         {"0.2.0", 1},          {"1.0.0", 1},
      {"0.1.9", -1},          {"0.1.11-beta.1", 1},  {"0.1.10-beta.1", -1}, {"0.1.10+build.2", 1},
      {"0.0.99", -1},         {"0.1.100", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.announced, "0.1.10"), c.expected) << c.announced;

  // Pre-release identifiers field by field (the ordering example of SemVer 2.0.0).
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a"};
  // Checks each neighbouring pair in both directions; the twelve versions make eleven pairs. The
  // last ones show build metadata compared like pre-release fields: 2 before 10, and numbers
  // before letters.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(order(ascending[i], ascending[i + 1]), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(order(ascending[i + 1], ascending[i]), 0);
  }
  // Precedence in the sense of SemVer leaves build metadata out, so these tie here although
  // compare_versions tells them apart.
  EXPECT_EQ(compare_precedence(parse_semver("1.0.0+a"), parse_semver("1.0.0+b")), 0);
}

TEST(Versions, ParseStrictlyAndWriteBack) {
  // Leading zeros are kept in build metadata (`+001`), but the next list refuses them in the
  // version numbers and in a numeric pre-release field (`-01`).
  for (const char* good : {"0.1.10", "1.2.3-rc.1+build.5", "10.20.30-alpha-1", "1.0.0+001", "0.0.0"})
    EXPECT_EQ(parse_semver(good).to_string(), good);
  // The last entry is 2 to the power of 64, one more than an unsigned 64-bit number can hold; it
  // has to be refused, not wrapped round to zero.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                          "V1.2.3", "1.2.3 ", "1.2.3-a_b", "18446744073709551616.0.0"})
    EXPECT_THROW(parse_semver(bad), SemVerError) << bad;
}

TEST(ReleaseManifest, ReadsBothShapes) {
  // `name` takes the place of a version that is absent or null, but not of one with the wrong
  // type. Lower-case `v`s in front are dropped, even two, while `V` is an error. A null `url`
  // counts as missing, and when both `url` and `signature` are missing, `url` is the one reported.
  // Unknown fields such as `x` are ignored.
  struct Case {
    const char* document;
    const char* version;   // expected, or null when reading fails
    const char* message;   // expected failure text (prefix) when version is null
  } cases[] = {
      {R"({"version":"v1.2.0","url":"https://h.test/a.exe","signature":"s"})", "1.2.0", nullptr},
      {R"({"version":"vv1.2.0","url":"https://h.test/a.exe","signature":"s"})", "1.2.0", nullptr},
      {R"({"version":"V1.2.0","url":"https://h.test/a.exe","signature":"s"})", nullptr, ""},
      {R"({"name":"1.3.0","url":"https://h.test/a.exe","signature":"s"})", "1.3.0", nullptr},
      {R"({"version":null,"name":"1.3.0","url":"https://h.test/a.exe","signature":"s"})", "1.3.0", nullptr},
      {R"({"url":"https://h.test/a.exe","signature":"s"})", nullptr, "missing field `version`"},
      {R"({"version":3,"url":"https://h.test/a.exe","signature":"s"})", nullptr, "invalid type: integer"},
      {R"({"version":"1.0.0","signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://h.test/a.exe"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0"})", nullptr, "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":null,"signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h.test/a.exe","signature":"s","x":1}}})",
       "1.0.0", nullptr},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"signature":"s"}}})", nullptr, "missing field `url`"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":"https://h.test"}})", nullptr, "invalid type: string"},
      {R"({"version":"1.0.0","platforms":[]})", nullptr, "invalid type: sequence"},
      {R"({"version":"1.0.0","pub_date":"2025-01-31T18:00:00Z","url":"https://h.test/a","signature":"s"})", "1.0.0",
       nullptr},
      {R"({"version":"1.0.0","pub_date":"2025-02-30T18:00:00Z","url":"https://h.test/a","signature":"s"})", nullptr,
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.0","pub_date":"31/01/2025","url":"https://h.test/a","signature":"s"})", nullptr,
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.0","notes":7,"url":"https://h.test/a","signature":"s"})", nullptr, "invalid type: integer"},
      {R"(["1.0.0"])", nullptr, "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    if (c.version) {
      EXPECT_EQ(read_release_manifest(json::parse(c.document)).version.to_string(), c.version);
    } else {
      try {
        // A version that does not parse must also surface as an UpdateError, or the exception
        // would leave the loop and end the test.
        read_release_manifest(json::parse(c.document));
        ADD_FAILURE() << "read without error";
      } catch (const UpdateError& e) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. An empty `message` accepts any text.
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
    }
  }
}

TEST(ReleaseManifest, DatesAreWrittenBackInRfc3339Form) {
  // Writing normalises the form but not the moment: letters become upper case, trailing zeros of a
  // fraction go, and `-00:00` becomes `Z`. Another offset such as `+02:30` is kept and not
  // converted to UTC.
  struct Case {
    const char* given;
    const char* written;
  } cases[] = {
      {"2025-01-31T18:00:00Z", "2025-01-31T18:00:00Z"},
      {"2025-01-31t18:00:00z", "2025-01-31T18:00:00Z"},
      {"2025-01-31T18:00:00.500Z", "2025-01-31T18:00:00.5Z"},
      {"2025-01-31T18:00:00+02:30", "2025-01-31T18:00:00+02:30"},
      {"2025-01-31T18:00:00-00:00", "2025-01-31T18:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(parse_rfc3339(c.given)), c.written) << c.given;
  // The calendar is checked as well as the form: 2023 has no 29 February, and hour 24 does not
  // exist. A fraction needs at least one digit, and nothing may follow the offset.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31 18:00:00Z",
                          "2025-01-31T18:00:00", "2025-01-31T18:00:00+2:00", "2025-13-01T00:00:00Z",
                          "2025-01-31T18:00:00.Z", "2025-01-31T18:00:00Zjunk"})
    EXPECT_THROW(parse_rfc3339(bad), UpdateError) << bad;
}

TEST(ReleaseManifest, SelectsThePlatformEntry) {
  // The argument is pasted in as JSON text, and the final brace closes the outer object.
  const auto manifest = [](const char* platforms) {
    return read_release_manifest(json::parse(std::string(R"({"version":"1.0.0","platforms":)") + platforms + "}"));
  };
  // The one-letter signatures show which entry was picked. The key with the bundle type wins over
  // the shorter one, and a target named by the caller is looked up exactly as given.
  const auto both = manifest(R"({"windows-x86_64-nsis":{"url":"https://h.test/n","signature":"N"},
                                 "windows-x86_64":{"url":"https://h.test/p","signature":"P"},
                                 "custom":{"url":"https://h.test/c","signature":"C"}})");
  EXPECT_EQ(select_platform_entry(both, std::nullopt, kWindowsNsis).signature, "N");
  EXPECT_EQ(select_platform_entry(both, std::nullopt, {"windows", "x86_64", "unknown"}).signature, "P");
  EXPECT_EQ(select_platform_entry(both, std::string("custom"), kWindowsNsis).signature, "C");

  // Without an entry for the bundle type, the key of system and architecture alone is enough.
  const auto plain = manifest(R"({"windows-x86_64":{"url":"https://h.test/p","signature":"P"}})");
  EXPECT_EQ(select_platform_entry(plain, std::nullopt, kWindowsNsis).signature, "P");

  const auto other = manifest(R"({"linux-x86_64":{"url":"https://h.test/l","signature":"L"}})");
  try {
    select_platform_entry(other, std::nullopt, kWindowsNsis);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    // Lists the keys in the order they were tried.
    EXPECT_STREQ(e.what(),
                 "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
                 "response `platforms` object");
  }
  try {
    // A named target has no fallback, so the message gives that one key and no list.
    select_platform_entry(other, std::string("windows-x86_64"), kWindowsNsis);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "the platform `windows-x86_64` was not found in the response `platforms` object");
  }

  // The flat shape has a single address and signature for everyone, so the target is not looked up
  // and any name gets the same entry.
  const auto flat = read_release_manifest(json::parse(R"({"version":"1.0.0","url":"https://h.test/f","signature":"F"})"));
  EXPECT_EQ(select_platform_entry(flat, std::string("anything"), kWindowsNsis).url, "https://h.test/f");
}

TEST(EndpointUrl, FillsBothFormsOfEveryVariable) {
  // Placeholders are filled in whether their braces are written plainly or as `%7B` and `%7D`, and
  // each time they occur. The `+` of a version becomes `%2B`, because many servers read a plain
  // `+` in a query as a space.
  struct Case {
    const char* endpoint;
    const char* version;
    const char* target;
    const char* expected;
  } cases[] = {
      {"https://h.test/desktop/latest.json", "0.1.10", "windows", "https://h.test/desktop/latest.json"},
      {"https://h.test/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}", "0.1.10", "windows",
       "https://h.test/windows/x86_64/0.1.10?kind=nsis"},
      {"https://h.test/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "1.0.0+7", "my-target", "https://h.test/my-target/x86_64/1.0.0%2B7/nsis"},
      {"https://h.test/u?v={{current_version}}&v2={{current_version}}", "1.0.0-rc.1+b.2", "windows",
       "https://h.test/u?v=1.0.0-rc.1%2Bb.2&v2=1.0.0-rc.1%2Bb.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_endpoint_url(c.endpoint, parse_semver(c.version), c.target, "x86_64", "nsis"), c.expected)
        << c.endpoint;
  }
  // Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter give two escapes,
  // `%C3%A9`. Control characters are escaped too.
  EXPECT_EQ(encode_version_for_url(std::string("1\x01+\x7f\xc3\xa9", 6)), "1%01%2B%7F%C3%A9");
  // The target is not encoded the way the version is: its space makes the finished address
  // invalid, and that is reported as an error.
  EXPECT_THROW(expand_endpoint_url("https://h.test/{{target}}", parse_semver("1.0.0"), "a b", "x86_64", "nsis"),
               UpdateError);
  EXPECT_THROW(expand_endpoint_url("not a url", parse_semver("1.0.0"), "windows", "x86_64", "nsis"), UpdateError);
}
