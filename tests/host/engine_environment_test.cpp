// The engine switches written into this process's environment.
#include "lib/engine_arguments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const std::string kList(ov::WEB_ENGINE_ARGUMENTS);

TEST(WebEngineArguments, EditsTheProcessEnvironmentOnceAcrossInstances) {
  const std::string name(ov::kWebEngineArgumentsVariable);
  setenv(name.c_str(), "--lang=pt-BR", 1);
  std::string error;
  ASSERT_TRUE(ov::apply_web_engine_arguments(&error)) << error;
  const std::string first = std::getenv(name.c_str());
  EXPECT_EQ(first, "--lang=pt-BR " + kList);
  // A second instance inherits the variable and leaves it alone.
  ASSERT_TRUE(ov::apply_web_engine_arguments(&error)) << error;
  EXPECT_EQ(std::getenv(name.c_str()), first);

  setenv(name.c_str(), "\xff", 1);
  ASSERT_TRUE(ov::apply_web_engine_arguments(&error)) << error;
  EXPECT_EQ(std::getenv(name.c_str()), kList);
  unsetenv(name.c_str());
}

}  // namespace
