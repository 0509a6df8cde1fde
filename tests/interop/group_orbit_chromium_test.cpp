// An agent group's live agents page, a park orbit and the suggestions under a field, in a real
// browser against the daemon as script/server starts it: the agents chosen from suggestions,
// the live answer drawn, an extension made an orbit that its general tab keeps, markup in a
// name shown as text, forged mailbox states of an administrator and of a user refused, the
// German texts. The stored rows are checked afterwards; the photographs stay under
// "group_orbit/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(group_orbit_chromium, live_agents_orbit_and_suggestions) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/group_orbit";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("group_orbit")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 120 python3 " +
                    test_support::source_path("interop/data/chromium_group_orbit.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step :
       {"ok agent group live", "ok park orbit", "ok user refused", "ok pages in German"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string row = test_support::read_file(daemon.dir + "/extensions/2.xml");
  for (char const* saved : {"<mb_enable>orbit</mb_enable>", "<orbits>101 100</orbits>",
                            "&lt;img src=x onerror=alert(1)&gt;"})
    EXPECT_NE(row.find(saved), std::string::npos) << saved << "\n" << row;
  EXPECT_EQ(row.find("bogus"), std::string::npos) << row;
  std::string group = row_containing(daemon.dir + "/acds", "<agents>101 100</agents>");
  EXPECT_NE(group, "");
  for (char const* page : {"dom_acd_suggest", "dom_acd4_live", "dom_orbit", "usr_redirection_suggest", "usr_acd_live",
                           "de-dom_orbit", "de-dom_acd4"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
