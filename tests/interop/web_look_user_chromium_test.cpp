// The user's pages and the telephone console as a person sees them (the checks of
// web_look_chromium.h).
#include "tests/interop/web_look_chromium.h"

namespace {

// Runs the browser look once for each of two page groups, user and console, and judges the run by
// the text it returns, then by the photographs it names. When a needed program is missing, the
// test skips before the run.
TEST(web_look_chromium, user_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("user");
  EXPECT_GE(web_look_test::pages_checked(out, "en"), 16) << out;
  // Ties the German count to the English one, so only English needs a minimum.
  EXPECT_EQ(web_look_test::pages_checked(out, "de"), web_look_test::pages_checked(out, "en"));
  web_look_test::expect_photographs("user", {"usr_index", "usr_status", "usr_settings"});
}

TEST(web_look_chromium, console_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("console");
  EXPECT_GE(web_look_test::pages_checked(out, "en"), 14) << out;
  EXPECT_EQ(web_look_test::pages_checked(out, "de"), web_look_test::pages_checked(out, "en"));
  web_look_test::expect_photographs("console", {"pac_user", "pac_settings", "pac_monitor"});
}

}  // namespace
