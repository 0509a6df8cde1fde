// The administrator's forms in a real browser, against the daemon as script/server starts it:
// the system settings form saves a value into "pbx.xml" that the page shows again, a domain is
// created with a further name, a bad name is refused, and the administrator password set in its
// own form is the MD5 that openssl gives and logs in. The photographs stay in the test's working
// directory under "forms/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

std::string file_containing(std::string const& folder, std::string const& text) {
  std::error_code error;
  for (auto const& entry : std::filesystem::directory_iterator(folder, error))
    if (test_support::read_file(entry.path().string()).find(text) != std::string::npos)
      return entry.path().string();
  return "";
}

TEST(web_forms_chromium, administrator_saves_settings_and_creates_a_domain) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3") ||
      !test_support::have_program("openssl"))
    GTEST_SKIP() << "chromium, python3 or openssl missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/forms";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("daemon_forms")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string command = "timeout 150 python3 " +
                        test_support::source_path("interop/data/chromium_forms.py") +
                        " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots +
                        " 'Head office' 'Tr0ub4dor&3' branch.example.com branch2.example.com";
  std::string out;
  ASSERT_EQ(test_support::run_command(command + " 2>&1", &out), 0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok saved Head office", "ok created branch.example.com",
                           "ok refused ../etc", "ok password"})
    EXPECT_NE(out.find(step), std::string::npos) << out;

  std::string settings = test_support::read_file(daemon.dir + "/pbx.xml");
  EXPECT_NE(settings.find("<sys_name>Head office</sys_name>"), std::string::npos) << settings;
  std::string digest;
  ASSERT_EQ(test_support::run_command("printf %s 'Tr0ub4dor&3' | openssl dgst -md5 -r", &digest), 0);
  EXPECT_NE(settings.find("<pw_pass>" + digest.substr(0, 32) + "</pw_pass>"), std::string::npos)
      << digest << settings;
  EXPECT_NE(file_containing(daemon.dir + "/domain_alias", "branch2.example.com"), "");
  EXPECT_NE(file_containing(daemon.dir + "/domains", "branch.example.com"), "");
  EXPECT_EQ(file_containing(daemon.dir + "/domain_alias", "etc"), "");
  for (char const* page : {"settings", "domain_created", "domain_refused"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
