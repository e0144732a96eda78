/*
 * Checks the engine's switch list, the rule that merges it with an old value of the variable, and
 * the sorting of raw bytes into unset, text and not Unicode. Old values are passed in as
 * arguments, so the process environment is neither read nor changed.
 */
#include "application/engine_arguments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using ov::EngineVariable;
using State = EngineVariable::State;
const std::string kList(ov::WEB_ENGINE_ARGUMENTS);

TEST(WebEngineArguments, IsTheFullSwitchList) {
  EXPECT_EQ(kList.size(), 716u);
  std::vector<std::string> switches;
  std::istringstream in(kList);
  for (std::string word; in >> word;) switches.push_back(word);
  ASSERT_EQ(switches.size(), 24u);
  EXPECT_EQ(switches.front(), "--enable-gpu");
  EXPECT_EQ(switches[19],
            "--disable-features=TranslateUI,InterestFeedContentSuggestions,CalculateNativeWinOcclusion,MediaRouter");
  EXPECT_EQ(switches.back(), "--disable-background-networking");
  // Reading words with >> swallows repeated and outer blanks, so the spacing is checked on the raw
  // string.
  EXPECT_EQ(kList.find("  "), std::string::npos);
  EXPECT_NE(kList.front(), ' ');
  EXPECT_NE(kList.back(), ' ');
}

struct Case {
  const char* name;
  EngineVariable old;
  std::optional<std::string> expected;  // nothing: left unchanged
};

TEST(WebEngineArguments, MergesWithTheOldValue) {
  // The marker is found as a plain, case-sensitive substring: "--enable-gpu-rasterization"
  // contains it and blocks the merge, "--ENABLE-GPU" does not. Old text without the marker goes in
  // front of the list after one blank; a value that is not Unicode is dropped.
  const Case cases[] = {
      {"unset", {State::Unset, ""}, kList},
      {"empty", {State::Text, ""}, kList},
      {"unrelated switch", {State::Text, "--foo"}, "--foo " + kList},
      {"marker alone", {State::Text, "--enable-gpu"}, std::nullopt},
      {"marker among others", {State::Text, "--a --enable-gpu --b"}, std::nullopt},
      {"marker as prefix of another switch", {State::Text, "--enable-gpu-rasterization"}, std::nullopt},
      {"marker in capitals", {State::Text, "--ENABLE-GPU"}, "--ENABLE-GPU " + kList},
      {"not unicode", {State::NotUnicode, ""}, kList},
      {"already the full list", {State::Text, kList}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ov::web_engine_arguments_for(c.old), c.expected) << c.name;
}

TEST(WebEngineArguments, ClassifiesRawEnvironmentBytes) {
  EXPECT_EQ(ov::read_engine_variable(nullptr).state, State::Unset);
  EXPECT_EQ(ov::read_engine_variable("").state, State::Text);
  // The bytes c3 a9 are valid UTF-8 for one letter and must come back unchanged; ff and fe can't
  // occur in UTF-8.
  const auto text = ov::read_engine_variable("--x \xc3\xa9");
  EXPECT_EQ(text.state, State::Text);
  EXPECT_EQ(text.value, "--x \xc3\xa9");
  EXPECT_EQ(ov::read_engine_variable("--x \xff\xfe").state, State::NotUnicode);
}

}  // namespace
