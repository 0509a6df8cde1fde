// Accounts made and changed by a domain administrator in a real browser: ten extensions in the
// numbered rows of the creation page, one account of every other type by the list, 100 from
// CSV text; the list pages through them; extension 300 gets a new SIP password, PIN and name
// and loses its do-not-disturb tick. baresip then registers as 300 with the new password. The
// photographs stay in the test's folder under "accounts/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

TEST(accounts_chromium, accounts_made_in_the_browser_register_a_softphone) {
  for (char const* program : {"chromium", "python3", "baresip"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  exchange pbx;
  ASSERT_TRUE(pbx.start("accounts_chromium", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
                        "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100"
                        "</Column><Column name=\"admin\">true</Column></SetEntry>\n"))
      << pbx.log().substr(0, 3000);
  std::string const shots = std::filesystem::current_path().string() + "/accounts";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  int browser = test_support::run_command(
      "timeout 200 python3 " + test_support::source_path("interop/data/chromium_accounts.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " " + shots + " 2>&1",
      &out);
  ASSERT_EQ(browser, 0) << out << pbx.log().substr(0, 6000);
  for (char const* step : {"ok extensions", "ok other types", "ok csv", "ok paged to", "ok edited"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  for (char const* page : {"create_extensions", "create_list", "create_csv", "accounts",
                           "accounts_page2", "edit_extension", "edit_saved"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;

  softphone phone;
  EXPECT_TRUE(phone.start(pbx, "300")) << phone.output().substr(0, 3000) << pbx.log().substr(0, 4000);
}

}  // namespace
