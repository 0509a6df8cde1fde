// Lighthouse (npm, as script/setup installs it) with the system's Chromium scores the login,
// home, accounts, extension, trunk and dial plan (lists and forms) and user pages at least 95
// for accessibility and for best practices. The reports stay in "lighthouse/" of the test's
// folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(web_lighthouse_chromium, pages_score_at_least_95) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3") ||
      !test_support::have_program("node"))
    GTEST_SKIP() << "chromium, python3 or node missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string cli =
      test_support::source_path("interop/web_audit/node_modules/lighthouse/cli/index.js");
  ASSERT_TRUE(std::filesystem::exists(cli)) << "Lighthouse is not installed: script/setup installs it";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("web_lighthouse")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string reports = std::filesystem::current_path().string() + "/lighthouse";
  std::filesystem::remove_all(reports);
  std::filesystem::create_directories(reports);
  std::string out;
  EXPECT_EQ(test_support::run_command("timeout 500 python3 " +
                                          test_support::source_path("interop/data/lighthouse_pages.py") +
                                          " http://127.0.0.1:" + std::to_string(daemon.http_port) +
                                          " " + reports + " " + cli + " 2>&1",
                                      &out),
            0)
      << out;
  std::string lines = "\n" + out;
  for (char const* page : {"login ", "admin_home ", "domain_home ", "accounts ", "extension ",
                           "trunks ", "trunk ", "dial_plans ", "dial_plan ", "user_home "})
    EXPECT_NE(lines.find(std::string("\n") + page + "accessibility"), std::string::npos)
        << page << "\n" << out;
}

}  // namespace
