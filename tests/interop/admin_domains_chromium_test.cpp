// The administrator's domain pages in a real browser, against the daemon as script/server
// starts it: a domain created with a limit, the list with one row per name, the edit form
// filled from a row, a bad credit refused, the rename, the deletion of a name and the switch
// to the domain, and a music-on-hold source saved and opened again. Then a domain
// administrator's own settings, star codes, address book and key lists, hostile values
// refused. The stored rows are checked afterwards; the photographs stay under "domains/" and
// "domain_pages/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(admin_domains_chromium, domains_listed_edited_and_switched_to) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/domains";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("admin_domains")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 150 python3 " +
                    test_support::source_path("interop/data/chromium_domains.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok created", "ok one row per name", "ok refused credit", "ok renamed",
                           "ok alias deleted", "ok music on hold", "ok switched"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string domain = row_containing(daemon.dir + "/domains", "branch2.example");
  EXPECT_NE(domain.find("<max_calls>5</max_calls>"), std::string::npos) << domain;
  EXPECT_NE(domain.find("<credit>10</credit>"), std::string::npos) << domain;
  EXPECT_EQ(row_containing(daemon.dir + "/domain_alias", "b2.example"), "");
  EXPECT_NE(row_containing(daemon.dir + "/mohs", "<string>rtp:40000</string>"), "");
  for (char const* page : {"domains", "domain_refused", "domain_edit", "moh"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;

  // The domain administrator's own pages of the domain "localhost" on the same daemon.
  std::string own = std::filesystem::current_path().string() + "/domain_pages";
  std::filesystem::remove_all(own);
  std::filesystem::create_directories(own);
  EXPECT_EQ(test_support::run_command(
                "timeout 150 python3 " +
                    test_support::source_path("interop/data/chromium_domain_settings.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + own + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok status", "ok settings saved", "ok line break refused", "ok star codes",
                           "ok address book", "ok key list", "ok service flag schedule",
                           "ok extension tabs", "ok agent group report"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string local = row_containing(daemon.dir + "/domains", "<name>localhost</name>");
  EXPECT_NE(local.find("<cfn_timeout>25</cfn_timeout>"), std::string::npos) << local;
  EXPECT_NE(local.find("<code_park>*77</code_park>"), std::string::npos) << local;
  EXPECT_NE(local.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << local;
  EXPECT_EQ(local.find("Bcc:"), std::string::npos) << local;
  std::string entry = row_containing(daemon.dir + "/adrbook", "Müller");
  EXPECT_NE(entry.find("*12"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("one\ntwo"), std::string::npos) << entry;
  EXPECT_NE(row_containing(daemon.dir + "/buttons", ">101<"), "");
  std::string flag = row_containing(daemon.dir + "/srvflags", "<mode>clock</mode>");
  EXPECT_NE(flag.find("<mon>8:00-12:00 13:00-17:00</mon>"), std::string::npos) << flag;
  EXPECT_NE(flag.find("<holiday>12/25 1/1</holiday>"), std::string::npos) << flag;
  std::string anna = test_support::read_file(daemon.dir + "/extensions/2.xml");
  for (char const* saved : {"<mb_timeout>33</mb_timeout>", "<cfd>0301234</cfd>",
                            "<email_address>anna@example.com</email_address>"})
    EXPECT_NE(anna.find(saved), std::string::npos) << saved << "\n" << anna;
  for (char const* page : {"dom_help", "dom_acd2", "dom_ext2", "dom_ext3", "dom_ext4", "dom_status", "dom_settings", "dom_settings_saved", "dom_feature_codes",
                           "dom_adrbook_edit", "dom_adrbook", "dom_buttons", "dom_buttons_edit",
                           "dom_srvflag"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(own + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
