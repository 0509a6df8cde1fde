// The account's own settings in a real browser: headless Chromium, logged in as extension 100,
// changes names, passwords, forwarding, mailbox and mail options on the user and personal pages,
// posts forged fields that must change nothing and looks at the pages in German; the row files
// hold the results. The photographs stay in the test's folder under "personal-settings/".
#include "tests/interop/personal_pages_chromium.h"

namespace {

using personal_pages_test::personal_pages_chromium;

TEST_F(personal_pages_chromium, own_settings_forged_fields_and_german) {
  run("settings");
  expect_steps({"ok logged in", "ok settings saved", "ok forwarding saved",
                "ok mailbox saved recordings/personal1-1.wav", "ok mail options saved",
                "ok forged posts refused", "ok personal settings saved",
                "ok do not disturb switched off", "ok click to dial", "ok pages in German"});
  // The row file of extension 100 after the pages' saves and the forged posts.
  std::string const row = row_of_100();
  for (char const* saved : {"new-secret-100", "Anna", "5551234", "ann@example.com",
                            "recordings/personal1-1.wav", "4321", "attach"})
    EXPECT_NE(row.find(saved), std::string::npos) << saved << "\n" << row;
  for (char const* refused : {"forged", "xxxxxxxxxx", "/etc/passwd", "<img", "<admin>",
                              "<mailbox_access>"})
    EXPECT_EQ(row.find(refused), std::string::npos) << refused << "\n" << row;
  EXPECT_EQ(test_support::read_file(pbx.dir + "/extensions/2.xml").find("Ann"), std::string::npos);
  EXPECT_EQ(test_support::read_file(pbx.dir + "/users/1.xml").find("boss"), std::string::npos);
  expect_photographs({"usr_settings", "usr_redirection", "usr_mailbox", "usr_email",
                      "pac_settings", "pac_dnd", "pac_remote_call", "de-pac_cellphone"});
}

}  // namespace
