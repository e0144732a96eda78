#include "builtin_serving.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
constexpr std::string_view kOrigin = "ostrevin://localhost";

// Every file of the page build is served byte for byte, with its type and the
// page origin's CORS header, and without any content policy.
TEST(BuiltinServing, ServesEveryBuiltFileUnchanged) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), kDist).generic_string();
    const auto response = ov::serve_builtin(ov::builtin_files(), "ostrevin://localhost" + key, kOrigin);
    EXPECT_EQ(response.status, 200) << key;
    EXPECT_EQ(response.content_type, ov::content_type_for(key)) << key;
    EXPECT_TRUE(response.body == read_file(entry.path())) << key << " differs from the built file";
    bool cors = false;
    for (const auto& [name, value] : response.headers) {
      EXPECT_NE(name, "Content-Security-Policy");
      if (name == "Access-Control-Allow-Origin") cors = value == kOrigin;
    }
    EXPECT_TRUE(cors) << key;
    ++count;
  }
  EXPECT_EQ(count, ov::builtin_files().size());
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
