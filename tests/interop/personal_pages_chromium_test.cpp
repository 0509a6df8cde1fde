// The personal pages in a real browser: headless Chromium, logged in as extension 100, adds an
// address book entry, changes it through the list's edit link, and books a conference in the
// domain's room; then changes the account's own settings, forwarding, mailbox and mail options
// on the user and personal pages, and posts forged fields that must change nothing. The
// daemon's tables and row files hold the results. The photographs stay in the test's folder
// under "personal/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

TEST(personal_pages_chromium, address_book_and_conference_booking) {
  for (char const* program : {"chromium", "python3"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  exchange pbx;
  ASSERT_TRUE(pbx.start(
      "personal_pages_chromium", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
      "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100</Column>"
      "<Column name=\"personal_greetings\">1</Column><Column name=\"pacusers\">101 100 300</Column>"
      "</SetEntry>\n"
      "<SetEntry table=\"users\" row=\"30\"><Column name=\"alias\">30</Column><Column "
      "name=\"domain\">1</Column><Column name=\"type\">conferences</Column><Column "
      "name=\"id\">1</Column></SetEntry>\n"
      "<SetEntry table=\"user_alias\" row=\"30\"><Column name=\"user\">30</Column><Column "
      "name=\"domain\">1</Column><Column name=\"name\">300</Column></SetEntry>\n"
      "<SetEntry table=\"conferences\" row=\"1\"><Column name=\"name\">Team</Column><Column "
      "name=\"pin\">1234</Column><Column name=\"upin\">56</Column><Column "
      "name=\"type\">scheduled</Column></SetEntry>\n"))
      << pbx.log().substr(0, 3000);
  std::string const shots = std::filesystem::current_path().string() + "/personal";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  int browser = test_support::run_command(
      "timeout 120 python3 " + test_support::source_path("interop/data/chromium_personal.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " " + shots +
          " 100@localhost pw100 2>&1",
      &out);
  EXPECT_EQ(browser, 0) << out << pbx.log().substr(0, 6000);
  for (char const* step : {"ok logged in", "ok entry saved", "ok entry changed",
                           "ok conference booked", "ok settings saved", "ok forwarding saved",
                           "ok mailbox saved recordings/personal1-1.wav", "ok mail options saved",
                           "ok forged posts refused", "ok personal settings saved",
                           "ok do not disturb switched off", "ok click to dial",
                           "ok user address book", "ok user conferences", "ok messages sent",
                           "ok cell phones saved", "ok monitor follows", "ok queue page",
                           "ok console message received", "ok monitor call: ",
                           "ok watch list changed", "ok rooms listed", "ok pages in German"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  // The monitor's call button names this account's own device: the exchange takes the request
  // (without a registered phone it cannot ring it, and says so) and refuses none as foreign.
  EXPECT_EQ(out.find("ok monitor call: The call could not be started. (403)"), std::string::npos)
      << out;
  // The row file of extension 100 after the pages' saves and the forged posts.
  std::string const row = test_support::read_file(pbx.dir + "/extensions/1.xml");
  for (char const* saved : {"new-secret-100", "Anna", "5551234", "ann@example.com",
                            "recordings/personal1-1.wav", "4321", "attach", "01701234567",
                            "8:00-12:00 13:00-17:00", "specify"})
    EXPECT_NE(row.find(saved), std::string::npos) << saved << "\n" << row;
  for (char const* refused : {"forged", "xxxxxxxxxx", "/etc/passwd", "<img"})
    EXPECT_EQ(row.find(refused), std::string::npos) << refused << "\n" << row;
  EXPECT_EQ(row.find("<admin>"), std::string::npos) << row;
  EXPECT_EQ(row.find("<mailbox_access>"), std::string::npos) << row;
  EXPECT_EQ(test_support::read_file(pbx.dir + "/extensions/2.xml").find("Ann"), std::string::npos);
  EXPECT_EQ(test_support::read_file(pbx.dir + "/users/1.xml").find("boss"), std::string::npos);
  for (char const* page : {"adrbook_new", "adrbook", "conference_form", "conference_booked",
                           "usr_settings", "usr_redirection", "usr_mailbox", "usr_email",
                           "pac_settings", "pac_dnd", "pac_remote_call", "usr_lists",
                           "usr_adrbook_edit", "usr_adrbook", "usr_adrbook2", "usr_conf", "usr_im",
                           "pac_im", "pac_cellphone", "usr_callog", "pac_monitor", "pac_queue", "pac_im_received"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
