#include "random_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

TEST(RandomName, HasTheLengthAskedForInLowercaseLettersAndDigits) {
  for (std::size_t length : {0u, 1u, 6u, 16u, 32u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string name = ov::random_name(length);
    EXPECT_EQ(name.size(), length);
    for (char c : name) EXPECT_TRUE(letter_or_digit(c)) << "character " << int(c);
  }
}

TEST(RandomName, DrawsEveryCharacterAnewEachTime) {
  // 32 characters carry about 165 bits: two equal draws mean a broken source.
  EXPECT_NE(ov::random_name(32), ov::random_name(32));
  // Every one of the 36 characters turns up in 20000 draws (one missing by
  // chance: about 36 * (35/36)^20000, never); a lost letter or digit, or the
  // string's terminating zero drawn as a character, shows here.
  const std::string many = ov::random_name(20000);
  const std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen.size(), 36u);
  EXPECT_EQ(seen.count('\0'), 0u);
}

}  // namespace
