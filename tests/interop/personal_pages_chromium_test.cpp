// The user and personal pages in a real browser: headless Chromium, logged in as extension 100,
// keeps the address book, books a conference and goes through the lists, messages, cell phones,
// call history, monitor and queue pages; the daemon's tables and row files hold the results.
// The photographs stay in the test's folder under "personal-lists/".
#include "tests/interop/personal_pages_chromium.h"

namespace {

using personal_pages_test::personal_pages_chromium;

TEST_F(personal_pages_chromium, address_book_conferences_lists_and_monitor) {
  run("lists");
  expect_steps({"ok logged in", "ok entry saved", "ok entry changed", "ok conference booked",
                "ok user address book", "ok user conferences", "ok messages sent",
                "ok cell phones saved", "ok monitor follows", "ok monitor call: ",
                "ok rooms listed", "ok watch list changed", "ok queue page",
                "ok console message received", "ok user page message received"});
  // The monitor's call button names this account's own device: the exchange takes the request
  // (without a registered phone it cannot ring it, and says so) and refuses none as foreign.
  EXPECT_EQ(out.find("ok monitor call: The call could not be started. (403)"), std::string::npos)
      << out;
  std::string const row = row_of_100();
  for (char const* saved : {"01701234567", "8:00-12:00 13:00-17:00", "specify", "<pacusers>101<"})
    EXPECT_NE(row.find(saved), std::string::npos) << saved << "\n" << row;
  expect_photographs({"adrbook_new", "adrbook", "conference_form", "conference_booked",
                      "usr_lists", "usr_adrbook_edit", "usr_adrbook", "usr_adrbook2", "usr_conf",
                      "usr_im", "pac_im", "pac_cellphone", "usr_callog", "pac_monitor",
                      "pac_queue", "pac_im_received"});
}

}  // namespace
