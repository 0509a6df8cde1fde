// The domain administrator's pages as a person sees them (the checks of web_look_chromium.h);
// the new accounts form within three screens, "Created: 1..." and the refusal of a taken number
// beside its button after the save, the extension's "Saved" likewise.
#include "tests/interop/web_look_chromium.h"

namespace {

TEST(web_look_chromium, domain_administrator_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("domain");
  // The pages listed and, for the domain administrator, those of every account type that the
  // lists link to.
  EXPECT_GE(web_look_test::pages_checked(out, "en"), 45) << out;
  EXPECT_EQ(web_look_test::pages_checked(out, "de"), web_look_test::pages_checked(out, "en"));
  for (char const* step : {"ok height dom_addacc.htm",
                           "ok saves of domain", "ok 8 other accounts"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  web_look_test::expect_photographs("domain", {"dom_index", "dom_accounts", "dom_addacc",
                                               "dom_ext_id_1", "dom_trunks", "dom_dialplans",
                                               "dom_acd2", "dom_att2", "dom_ivrnode"});
}

}  // namespace
