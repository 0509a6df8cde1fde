// The administrator's first day in a real browser: the login page says where the first
// passwords are; with one domain its pages work right after the login; with several, a save
// before a domain is chosen is refused with a message next to its button and writes no row of
// domain 0 (which no phone could reach and the next start would delete). And the first start
// itself: the log names every port, the tftp folder exists, --pidfile holds without detaching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

bool have_chromium() {
  return test_support::have_program("chromium") && test_support::have_program("python3") &&
         !test_support::velmora_binary().empty();
}

std::string run_script(daemon_process const& daemon, char const* domains) {
  std::string out;
  test_support::run_command(
      "timeout 120 python3 " + test_support::source_path("interop/data/chromium_domain_choice.py") +
          " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + domains + " 2>&1",
      &out);
  return out;
}

// The users rows on disk that name domain `domain`.
int users_of_domain(std::string const& dir, int domain) {
  int n = 0;
  std::error_code error;
  for (auto const& entry : std::filesystem::directory_iterator(dir + "/users", error))
    if (test_support::read_file(entry.path().string())
            .find("<domain>" + std::to_string(domain) + "</domain>") != std::string::npos)
      n++;
  return n;
}

TEST(first_day_chromium, one_domain_is_chosen_at_login) {
  if (!have_chromium()) GTEST_SKIP() << "chromium, python3 or the daemon missing";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("first_day_one")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string const out = run_script(daemon, "1");
  EXPECT_NE(out.find("ok login page names the first password"), std::string::npos) << out;
  EXPECT_NE(out.find("ok one domain chosen at login"), std::string::npos) << out;
  EXPECT_NE(row_containing(daemon.dir + "/user_alias", "<name>5002</name>")
                .find("<domain>1</domain>"),
            std::string::npos);
}

TEST(first_day_chromium, no_row_is_written_before_a_domain_is_chosen) {
  if (!have_chromium()) GTEST_SKIP() << "chromium, python3 or the daemon missing";
  daemon_process daemon;
  daemon.extra_rows =
      "<SetEntry table=\"domains\" row=\"2\"><Column name=\"name\">example.com</Column></SetEntry>\n"
      "<SetEntry table=\"domain_alias\" row=\"2\"><Column name=\"domain\">2</Column>"
      "<Column name=\"name\">example.com</Column></SetEntry>\n";
  ASSERT_TRUE(daemon.start("first_day_two")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string const out = run_script(daemon, "2");
  EXPECT_NE(out.find("ok the domain pages ask for a domain"), std::string::npos) << out;
  EXPECT_NE(out.find("ok refused without a domain, and said so"), std::string::npos) << out;
  EXPECT_NE(out.find("ok created once a domain is chosen"), std::string::npos) << out;
  EXPECT_EQ(row_containing(daemon.dir + "/user_alias", "<name>5003</name>"), "");
  EXPECT_EQ(users_of_domain(daemon.dir, 0), 0);
  EXPECT_NE(row_containing(daemon.dir + "/user_alias", "<name>5004</name>"), "");
  EXPECT_NE(test_support::read_file(daemon.dir + "/stderr.txt")
                .find("Form: addacc refused: no domain chosen"),
            std::string::npos);
}

TEST(first_start, the_log_names_every_port_and_the_tftp_folder_and_pidfile_exist) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string const dir = test_support::scratch_dir("first_start");
  auto port = [] { return std::to_string(test_support::free_port()); };
  std::string const snmp = port(), tftp = port(), sip = port(), http = port(), ntp = port();
  test_support::write_file(
      dir + "/pbx.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config><ip_snmp_port>127.0.0.1:" + snmp +
          "</ip_snmp_port><ip_tftp_port>" + tftp + "</ip_tftp_port><ip_sip_udp_port>127.0.0.1:" +
          sip + "</ip_sip_udp_port><ip_ntp_port>" + ntp + "</ip_ntp_port></pbx-config>\n");
  int pid = test_support::spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", http,
                                         "--pidfile", dir + "/velmora.pid"},
                                        dir + "/stderr.txt");
  // The services open their ports on threads of their own, so the lines come in any order.
  for (std::string const& line :
       {"SNMP: Listening on 127.0.0.1:" + snmp, "TFTP: Listening on 0.0.0.0:" + tftp,
        "SNTP: Listening on 0.0.0.0:" + ntp, "SIP: Listening for UDP on 127.0.0.1:" + sip,
        "Web: Listening for HTTP on 0.0.0.0:" + http}) {
    EXPECT_TRUE(test_support::wait_for_text(dir + "/stderr.txt", line))
        << line << "\n" << test_support::read_file(dir + "/stderr.txt");
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/tftp"));
  // Written before the data folder is entered: the path is the one given.
  EXPECT_EQ(test_support::read_file(dir + "/velmora.pid").substr(0, std::to_string(pid).size()),
            std::to_string(pid));
  test_support::stop_velmora(pid);
}

}  // namespace
