#include "builtin_files.hpp"

#include <gtest/gtest.h>

#include <set>

TEST(BuiltInFileTable, HoldsTheLauncherDocument) {
  std::set<std::string_view> keys;
  for (const auto& file : ov::builtin_files()) {
    EXPECT_FALSE(file.compressed.empty()) << file.key;
    keys.insert(file.key);
  }
  EXPECT_TRUE(keys.count("/index.html"));
}
