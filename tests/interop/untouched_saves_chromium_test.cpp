// Every form of every account type, opened and saved untouched in a real browser, leaves every
// row file byte for byte as it was: check boxes and selects show the value in effect, empty
// cells included (a mailbox is on while its switch is empty), and saving that value back keeps
// the cell empty.
#include <gtest/gtest.h>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(untouched_saves_chromium, every_account_form_saved_untouched_changes_no_row_file) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("untouched_saves"))
      << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string out;
  int status = test_support::run_command(
      "timeout 300 python3 " +
          test_support::source_path("interop/data/chromium_untouched_saves.py") +
          " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + daemon.dir + " 2>&1",
      &out);
  EXPECT_EQ(status, 0) << out;
  for (char const* step : {"ok extensions 710 dom_ext3.htm", "ok hunts 790 dom_hunt.htm",
                           "ok user 101 usr_mailbox.htm", "ok extension 101 dom_ext3.htm"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
}

}  // namespace
