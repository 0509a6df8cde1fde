// The administrator's pages as a person sees them: no sideways scrolling, nothing wider than the
// screen, no word broken in a table cell, no English on the German pages, no serious axe-core
// finding, the system settings within two screens and their result beside the button after a
// save.
#include "tests/interop/web_look_chromium.h"

namespace {

TEST(web_look_chromium, administrator_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("admin");
  // The pages listed and, for the domain administrator, those of every account type that the
  // lists link to.
  EXPECT_GE(web_look_test::pages_checked(out, "en"), 29) << out;
  EXPECT_EQ(web_look_test::pages_checked(out, "de"), web_look_test::pages_checked(out, "en"));
  for (char const* step : {"ok height reg_settings.htm",
                           "ok saves of admin"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  web_look_test::expect_photographs("admin", {"reg_index", "reg_settings", "reg_status", "reg_log",
                                              "reg_domains", "reg_help"});
}

}  // namespace
