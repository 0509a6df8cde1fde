// The domain administrator's pages as a person sees them (the checks of web_look_chromium.h);
// the new accounts form within three screens, "Created: 1..." and the refusal of a taken number
// beside its button after the save, the extension's "Saved" likewise.
#include "tests/interop/web_look_chromium.h"

namespace {

TEST(web_look_chromium, domain_administrator_pages) {
  if (char const* missing = web_look_test::missing_program()) GTEST_SKIP() << missing;
  std::string out = web_look_test::run_look("domain");
  for (char const* step : {"ok 26 pages in en", "ok 26 pages in de", "ok height dom_addacc.htm",
                           "ok saves of domain"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  web_look_test::expect_photographs("domain", {"dom_index", "dom_accounts", "dom_addacc",
                                               "dom_ext_id_1", "dom_trunks", "dom_dialplans"});
}

}  // namespace
