// The user's pages and the telephone console as a person sees them (the checks of
// web_look_chromium.h).
#include "tests/interop/web_look_chromium.h"

namespace {

TEST(web_look_chromium, user_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("user");
  for (char const* step : {"ok 16 pages in en", "ok 16 pages in de"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  web_look_test::expect_photographs("user", {"usr_index", "usr_status", "usr_settings"});
}

TEST(web_look_chromium, console_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("console");
  for (char const* step : {"ok 14 pages in en", "ok 14 pages in de"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  web_look_test::expect_photographs("console", {"pac_user", "pac_settings", "pac_monitor"});
}

}  // namespace
