// A real browser logs in through login.htm at each access level, gets the "session" cookie
// (short and long form), loads its index page, logs out and gets the login page back. The
// screenshot of the login page stays in the test's working directory as "login_page.png".
//
// Then the same against the daemon as script/server starts it: each access level in English
// and in German, every page photographed at 360 and 1,280 pixels (kept in the test's working
// directory under "pages/") and checked by xmllint's HTML parser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"
#include "tests/interop/web_server_runner.h"

namespace {

web_server_runner::server& web() {
  static web_server_runner::server s;
  return s;
}

std::string start_directory;

class web_login_chromium : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    start_directory = std::filesystem::current_path().string();
    web_pause_unit_ms = 50;  // the redirect pause of 2 s need not slow the browser here
    web_idle_limit_ms = 5000;
    web().start(test_support::scratch_dir("chromium"));
  }
  static void TearDownTestSuite() { web().stop(); }
};

TEST_F(web_login_chromium, logs_in_and_out_at_every_access_level) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  struct row {
    char const* account;
    char const* password;
    char const* type;
    char const* title;
    bool long_cookie;
  } const rows[] = {
      {"admin", "", "auto", "Administrator", false},
      {"bob", "bob-pw", "auto", "Domain administrator", false},
      {"alice", "alice-pw", "auto", "User", false},
      {"alice", "alice-pw", "user", "User", true},
  };
  std::string shot = start_directory + "/login_page.png";
  std::filesystem::remove(shot);
  std::string command = "timeout 90 python3 " +
                        test_support::source_path("interop/data/chromium_login.py") + " " +
                        web().url("") + " " + shot;
  for (auto const& r : rows)
    command += std::string(" '") + r.account + "' '" + r.password + "' " + r.type + " '" + r.title +
               "' " + (r.long_cookie ? "1" : "0");
  std::string out;
  ASSERT_EQ(test_support::run_command(command + " 2>&1", &out), 0) << out;
  int n = 0;
  for (auto const& r : rows) {
    std::string tag = std::to_string(n++) + " ";
    size_t at = out.find(tag + "cookie ");
    ASSERT_NE(at, std::string::npos) << out;
    at += tag.size() + 7;
    std::string cookie = out.substr(at, out.find('\n', at) - at);
    if (r.long_cookie) {
      // "id account type check", quoted: four words.
      EXPECT_EQ(cookie.front(), '"') << cookie;
      EXPECT_NE(cookie.find(" alice user "), std::string::npos) << cookie;
    } else {
      EXPECT_EQ(cookie.size(), 20u) << cookie;
    }
    EXPECT_NE(out.find(tag + "title " + r.title + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(tag + "logged-out /logout.htm"), std::string::npos) << out;
  }
  EXPECT_EQ(test_support::read_file(shot).substr(0, 4), "\x89PNG");
}

TEST(web_pages_chromium, every_access_level_in_english_and_german) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3") ||
      !test_support::have_program("xmllint"))
    GTEST_SKIP() << "chromium, python3 or xmllint missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start()) << test_support::read_file(daemon.dir + "/stderr.txt");
  struct row {
    char const *account, *password, *language, *title;
  } const rows[] = {
      {"admin", "", "en", "Administrator"},
      {"admin", "", "de", "Administrator"},
      {"100@localhost", "pw100", "en", "Domain administrator"},
      {"100@localhost", "pw100", "de", "Domänen-Administrator"},
      {"101@localhost", "pw101", "en", "User"},
      {"101@localhost", "pw101", "de", "Benutzer"},
  };
  std::string pages = start_directory + "/pages";
  std::filesystem::remove_all(pages);
  std::filesystem::create_directories(pages);
  std::string command = "timeout 150 python3 " +
                        test_support::source_path("interop/data/chromium_pages.py") +
                        " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + pages;
  for (auto const& r : rows)
    command += std::string(" '") + r.account + "' '" + r.password + "' " + r.language + " '" +
               r.title + "'";
  std::string out;
  ASSERT_EQ(test_support::run_command(command + " 2>&1", &out), 0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (size_t n = 0; n < std::size(rows); n++) {
    EXPECT_NE(out.find(std::to_string(n) + " ok " + rows[n].title + "\n"), std::string::npos)
        << out;
    for (char const* page : {"login", "index"}) {
      std::string stem = pages + "/" + std::to_string(n) + "-" + page;
      std::string lint;
      // The menu cells keep their text on one line with <nobr>, which browsers know and
      // HTML 4 does not: the one complaint allowed.
      EXPECT_EQ(test_support::run_command("xmllint --html --noout " + stem + ".htm 2>&1 | "
                                          "grep ' error ' | grep -v 'Tag nobr invalid'; true",
                                          &lint),
                0);
      EXPECT_EQ(lint, "") << stem;
      for (char const* width : {"-360.png", "-1280.png"})
        EXPECT_EQ(test_support::read_file(stem + width).substr(0, 4), "\x89PNG") << stem << width;
    }
  }
  // German pages hold German texts, English ones none of them.
  EXPECT_NE(test_support::read_file(pages + "/1-login.htm").find("Anmelden"), std::string::npos);
  EXPECT_EQ(test_support::read_file(pages + "/0-login.htm").find("Anmelden"), std::string::npos);
}

}  // namespace
