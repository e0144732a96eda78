// End-to-end automation: WebKitWebDriver drives an automation build and is
// refused by a default build.
#include <gtest/gtest.h>

#include "build_settings.hpp"

#include <cstdlib>
#include <memory>

#include "../../support/automation_build.hpp"
#include "../../support/webdriver.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test its own driver, started after the check for an automation build.
class WebDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test uses driver_ while it is still
    // null. The default build's test is skipped along with the other.
    automation_binary_ = ovtest::automation_setting("OSTREVIN_AUTOMATION_BINARY");
    if (automation_binary_.empty())
      GTEST_SKIP() << "no automation build (tests/e2e/prepare.py makes it; OSTREVIN_AUTOMATION_BINARY names another)";
    driver_ = std::make_unique<ovtest::WebDriver>("ov-webdriver-");
  }

  std::string automation_binary_;
  std::unique_ptr<ovtest::WebDriver> driver_;
};

TEST_F(WebDriverTest, AutomationBuildServesASessionOnTheLauncher) {
  const auto session = driver_->new_session(automation_binary_, 90s);
  ASSERT_FALSE(session.is_null()) << "no answer from the driver";
  // An error answer carries no sessionId, so the default turns it into an empty string and the
  // assertion prints the whole answer.
  const std::string id = session["value"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << session.dump();
  EXPECT_EQ(session["value"]["capabilities"]["browserName"], "Ostrevin");
  EXPECT_EQ(session["value"]["capabilities"]["browserVersion"], std::string(ov::build::kVersion));

  const auto title = driver_->request("GET", "/session/" + id + "/title");
  ASSERT_FALSE(title.is_null());
  EXPECT_EQ(title["value"], "Ostrevin");
  const auto url = driver_->request("GET", "/session/" + id + "/url");
  ASSERT_FALSE(url.is_null());
  // The window's configured "index.html" is served under the program's own scheme, not from a file
  // or a web server.
  EXPECT_EQ(url["value"], "ostrevin://localhost/index.html");
  driver_->request("DELETE", "/session/" + id);
}

TEST_F(WebDriverTest, DefaultBuildRefusesAutomation) {
  // A null answer is an accepted result here, so the shorter limit bounds how long a driver that
  // keeps waiting can hold up the test.
  const auto session = driver_->new_session(std::string(OSTREVIN_BINARY_DIR) + "/ostrevin", 15s);
  // The driver either reports the failure or keeps waiting: no session either way.
  if (!session.is_null()) {
    EXPECT_EQ(session["value"].value("sessionId", ""), "") << session.dump();
  }
}

}  // namespace
