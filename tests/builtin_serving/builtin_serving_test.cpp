#include "builtin_serving.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(BuiltinKey, MapsRequestAddressesToFiles) {
  const std::set<std::string, std::less<>> keys = {
      "/index.html", "/assets/app.js", "/about.html", "/docs/index.html", "/a b.png", "/100%.txt",
  };
  const auto exists = [&](std::string_view key) { return keys.count(key) > 0; };
  struct Case {
    const char* uri;
    const char* key;
  };
  const Case cases[] = {
      {"ostrevin://localhost", "/index.html"},
      {"ostrevin://localhost/", "/index.html"},
      {"ostrevin://localhost/index.html", "/index.html"},
      {"ostrevin://localhost/index.html?lang=en#home", "/index.html"},
      {"ostrevin://localhost/assets/app.js?v=2", "/assets/app.js"},
      {"ostrevin://localhost/assets/app.js/", "/assets/app.js"},  // one trailing "/" removed
      {"ostrevin://localhost/about", "/about.html"},
      {"ostrevin://localhost/docs", "/docs/index.html"},
      {"ostrevin://localhost/docs/", "/docs/index.html"},
      {"ostrevin://localhost/a%20b.png", "/a b.png"},
      {"ostrevin://localhost/100%25.txt", "/100%.txt"},
      {"ostrevin://localhost/%zz", "/index.html"},               // stray "%" kept, unknown
      {"ostrevin://localhost/home", "/index.html"},              // a screen name
      {"ostrevin://localhost/assets/missing.js", "/index.html"},
      {"ostrevin://localhost/../index.html", "/index.html"},
      {"ostrevin://localhost//", "/index.html"},
      {"ostrevin://localhost?x=/assets/app.js", "/index.html"},
      {"ostrevin://localhost#/assets/app.js", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(ov::builtin_key_for(c.uri, exists), c.key) << c.uri;
}

TEST(BuiltinServing, ContentTypes) {
  EXPECT_EQ(ov::content_type_for("/index.html"), "text/html");
  EXPECT_EQ(ov::content_type_for("/assets/index-CKTjYu_7.js"), "text/javascript");
  EXPECT_EQ(ov::content_type_for("/assets/index-DpY6cVyd.css"), "text/css");
  EXPECT_EQ(ov::content_type_for("/assets/brand/favicon.png"), "image/png");
  EXPECT_EQ(ov::content_type_for("/data.bin"), "application/octet-stream");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const fs::path kDist = fs::path(OSTREVIN_BINARY_DIR) / "ui-dist";

// The value of the one header of that name; "(none)" or "(twice)" otherwise.
std::string header(const ov::webview::SchemeResponse& response, std::string_view name) {
  std::string found = "(none)";
  for (const auto& [key, value] : response.headers)
    if (key == name) found = found == "(none)" ? value : "(twice)";
  return found;
}

// Directive name -> its sources, as a browser reads the policy.
std::map<std::string, std::set<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream parts(policy);
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string name;
    if (!(words >> name)) continue;
    EXPECT_FALSE(out.count(name)) << name << " given twice (browsers use the first)";
    auto& sources = out[name];
    for (std::string source; words >> source;) sources.insert(source);
  }
  return out;
}
constexpr std::string_view kOrigin = "ostrevin://localhost";

// Every file of the page build is served byte for byte, with its type, the
// page origin's CORS header and the content policy.
TEST(BuiltinServing, ServesEveryBuiltFileUnchanged) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), kDist).generic_string();
    const auto response = ov::serve_builtin(ov::builtin_files(), "ostrevin://localhost" + key, kOrigin);
    EXPECT_EQ(response.status, 200) << key;
    EXPECT_EQ(response.content_type, ov::content_type_for(key)) << key;
    EXPECT_TRUE(response.body == read_file(entry.path())) << key << " differs from the built file";
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kOrigin) << key;
    EXPECT_EQ(header(response, "Content-Security-Policy"), ov::builtin_content_policy(ov::build::kServiceOrigin))
        << key;
    ++count;
  }
  EXPECT_EQ(count, ov::builtin_files().size());
}

// What the launcher page may load and reach, for the service origins a build
// can be given; an origin that would smuggle in more sources is left out.
TEST(BuiltinContentPolicy, AllowsOnlyTheBuiltInFilesAndTheService) {
  using Sources = std::set<std::string>;
  struct Case {
    const char* service;
    Sources service_sources;
  };
  const Case cases[] = {
      {"https://localhost:8443", {"https://localhost:8443"}},
      {"https://play.ostrevin.example", {"https://play.ostrevin.example"}},
      {"http://127.0.0.1:18643", {"http://127.0.0.1:18643"}},
      {"https://a.example; script-src *", {}},
      {"https://a.example 'unsafe-inline'", {}},
      {"https://a.example:*", {}},
      {"https://*.example", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto policy = directives(ov::builtin_content_policy(c.service));
    const auto with_service = [&](Sources base) {
      base.insert(c.service_sources.begin(), c.service_sources.end());
      return base;
    };
    const std::map<std::string, std::set<std::string>> expected = {
        {"default-src", {"'none'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'"}},
        {"font-src", {"'self'"}},
        {"img-src", with_service({"'self'", "data:"})},
        {"connect-src", with_service({"'self'"})},
        {"object-src", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"child-src", {"'none'"}},
        {"worker-src", {"'none'"}},
        {"frame-ancestors", {"'none'"}},
        {"form-action", {"'none'"}},
        {"base-uri", {"'none'"}},
    };
    EXPECT_EQ(policy, expected) << c.service;
  }
}

TEST(BuiltinServing, EveryAnswerCarriesThePolicy) {
  const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  const ov::BuiltInFile broken[] = {{"/index.html", garbage}};
  const auto policy = ov::builtin_content_policy("https://s.example");
  for (const auto& response : {ov::serve_builtin(ov::builtin_files(), "ostrevin://localhost/", kOrigin, "https://s.example"),
                               ov::serve_builtin(ov::builtin_files(), "ostrevin://localhost/nowhere", kOrigin, "https://s.example"),
                               ov::serve_builtin(broken, "ostrevin://localhost/", kOrigin, "https://s.example")}) {
    EXPECT_EQ(header(response, "Content-Security-Policy"), policy) << response.status;
  }
}

TEST(BuiltinServing, UnknownPathsGetTheLauncherDocument) {
  const std::string document = read_file(kDist / "index.html");
  for (const char* uri : {"ostrevin://localhost/", "ostrevin://localhost/home", "ostrevin://localhost/sign-in/",
                          "ostrevin://localhost/index.html?a=1#b", "ostrevin://localhost/%00%ff"}) {
    const auto response = ov::serve_builtin(ov::builtin_files(), uri, kOrigin);
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(response.content_type, "text/html") << uri;
    EXPECT_TRUE(response.body == document) << uri;
  }
}

TEST(BuiltinServing, IdenticalFilesShareOneStoredCopy) {
  std::map<std::string, const std::uint8_t*> stored_by_content;
  for (const auto& file : ov::builtin_files()) {
    const auto body = ov::decompress_builtin(file.compressed);
    ASSERT_TRUE(body) << file.key;
    auto [it, inserted] = stored_by_content.emplace(*body, file.compressed.data());
    if (!inserted) {
      EXPECT_EQ(it->second, file.compressed.data()) << file.key;
    }
  }
}

TEST(BuiltinServing, DamagedDataIsAnErrorNotACrash) {
  const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  EXPECT_FALSE(ov::decompress_builtin(garbage));
  const std::uint8_t truncated[] = {0x8b};
  EXPECT_FALSE(ov::decompress_builtin(truncated));
  const ov::BuiltInFile broken[] = {{"/index.html", garbage}};
  const auto response = ov::serve_builtin(broken, "ostrevin://localhost/", kOrigin);
  EXPECT_EQ(response.status, 500);
}

}  // namespace
