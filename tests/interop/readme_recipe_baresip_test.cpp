// The README's first call, run exactly as it is printed there: the recipe texts are read from
// README.md, so the README and what the exchange does cannot drift apart. The exchange starts
// on an empty data folder (random first passwords, logged), the "two phones" recipe makes two
// baresip folders from that log, the two baresips start as printed, register, and 100 calls 101,
// which answers; neither is blacklisted on the way.
//
// The test program moves into a network namespace of its own (needs root), so the exchange keeps
// its default ports (SIP on 5060, as the recipe says) without meeting any other test.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The lines of the README between "<!-- recipe: NAME -->" and "<!-- end of recipe -->", with
// the four blanks that make them a code block taken off.
std::vector<std::string> recipe(std::string const& readme, std::string const& name) {
  std::vector<std::string> lines;
  size_t at = readme.find("<!-- recipe: " + name + " -->");
  if (at == std::string::npos) return lines;
  at = readme.find('\n', at) + 1;
  size_t const end = readme.find("<!-- end of recipe -->", at);
  while (at < end) {
    size_t eol = readme.find('\n', at);
    std::string line = readme.substr(at, eol - at);
    if (line.compare(0, 4, "    ") == 0) line = line.substr(4);
    if (!line.empty()) lines.push_back(line);
    at = eol + 1;
  }
  return lines;
}

std::string joined(std::vector<std::string> const& lines) {
  std::string text;
  for (std::string const& l : lines) text += l + "\n";
  return text;
}

// One baresip started by its recipe line, its terminal input a pipe the test types into.
struct phone {
  FILE* input = nullptr;
  std::string output;
  bool start(std::string const& dir, std::string const& line, std::string const& name) {
    output = dir + "/" + name + ".txt";
    // HOME is exported before the line is read, so that its "~" is the test's home folder.
    input = ::popen(("cd " + dir + " && export HOME=" + dir + "/home && exec " + line + " >" +
                     output + " 2>&1").c_str(),
                    "w");
    return input != nullptr;
  }
  void type(std::string const& command) {
    std::fputs((command + "\n").c_str(), input);
    std::fflush(input);
  }
  bool shows(std::string const& text) { return test_support::wait_for_text(output, text); }
  ~phone() {
    if (!input) return;
    type("/quit");
    ::pclose(input);
  }
};

// Moves this test program into a network namespace of its own, with a network besides
// loopback (a machine has one, and baresip registers nothing without one). Once per process.
bool own_network() {
  static int state = 0;  // 0 not tried, 1 done, -1 refused
  if (state == 0)
    state = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
                    test_support::run_command(
                        "ip link set lo up && ip link add velmora0 type veth peer name velmora1 && "
                        "ip addr add 192.0.2.1/24 dev velmora0 && ip link set velmora0 up && "
                        "ip link set velmora1 up") == 0
                ? 1
                : -1;
  return state == 1;
}

TEST(readme_recipe, two_phones_register_and_call_as_the_readme_says) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!own_network())
    GTEST_SKIP() << "needs root for a network namespace of its own";
  std::string const readme = test_support::read_file(test_support::source_path("../README.md"));
  std::vector<std::string> const first = recipe(readme, "first start");
  std::vector<std::string> const phones = recipe(readme, "two phones");
  std::vector<std::string> const starts = recipe(readme, "start phones");
  ASSERT_EQ(first.size(), 1u) << readme.substr(0, 3000);
  ASSERT_FALSE(phones.empty());
  ASSERT_EQ(starts.size(), 2u);
  // The README's commands of the call itself.
  for (char const* command : {"/dial sip:101@localhost", "/accept", "/hangup",
                              "Incoming call from: Extension 100 sip:100@localhost"})
    EXPECT_NE(readme.find(command), std::string::npos) << command;

  // "script/server 2>&1 | tee velmora.log": the daemon as script/server runs it, on an empty
  // data folder, its log in velmora.log.
  ASSERT_EQ(first[0], "script/server 2>&1 | tee velmora.log");
  std::string const dir = test_support::scratch_dir("readme_recipe");
  std::string const data = dir + "/data";
  test_support::run_command("mkdir -p " + data + " " + dir + "/home");
  // The ports of the built-in settings, written out: the test launcher would otherwise give a
  // daemon without them free ports of its own.
  test_support::write_file(
      data + "/pbx.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config><ip_sip_udp_port>5060"
      "</ip_sip_udp_port><ip_sip_tcp_port>5060</ip_sip_tcp_port><ip_sip_tls_port>5061"
      "</ip_sip_tls_port><ip_snmp_port>161</ip_snmp_port><ip_tftp_port>69</ip_tftp_port>"
      "<snmp_trusted_ip>localhost</snmp_trusted_ip></pbx-config>\n");
  struct daemon {
    int pid;
    ~daemon() { test_support::stop_velmora(pid); }
  } const exchange{test_support::spawn_velmora(
      {"--no-daemon", "--dir", data, "--http-port", "8080", "--https-port", "8443"},
      dir + "/velmora.log")};
  ASSERT_TRUE(test_support::wait_for_text(dir + "/velmora.log",
                                          "SIP: Listening for UDP on 0.0.0.0:5060"))
      << test_support::read_file(dir + "/velmora.log");
  ASSERT_TRUE(test_support::wait_for_text(dir + "/velmora.log", "Account 101@localhost: SIP password"));

  std::string const script = dir + "/two_phones.sh";
  test_support::write_file(script, joined(phones));
  ASSERT_EQ(test_support::run_command("cd " + dir + " && export HOME=" + dir + "/home && bash -e " +
                                      script),
            0);
  std::string const accounts = test_support::read_file(dir + "/home/.baresip-100/accounts");
  EXPECT_NE(accounts.find(";outbound=\"sip:127.0.0.1:5060\""), std::string::npos) << accounts;
  EXPECT_EQ(accounts.find("auth_pass=;"), std::string::npos) << "no password found: " << accounts;

  {
    phone a, b;
    ASSERT_TRUE(a.start(dir, starts[0], "baresip-100"));
    ASSERT_TRUE(b.start(dir, starts[1], "baresip-101"));
    ASSERT_TRUE(a.shows("1 binding")) << test_support::read_file(a.output);
    ASSERT_TRUE(b.shows("1 binding")) << test_support::read_file(b.output);
    a.type("/dial sip:101@localhost");
    // The README's words, and the caller's name as a person writes it.
    ASSERT_TRUE(b.shows("Incoming call from: Extension 100 sip:100@localhost"))
        << test_support::read_file(b.output);
    b.type("/accept");
    EXPECT_TRUE(a.shows("Call established")) << test_support::read_file(a.output);
    EXPECT_TRUE(b.shows("Call established")) << test_support::read_file(b.output);
    a.type("/hangup");
    EXPECT_TRUE(b.shows("session closed")) << test_support::read_file(b.output);
  }
  std::string const log = test_support::read_file(dir + "/velmora.log");
  EXPECT_EQ(log.find("blacklisted"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused from"), std::string::npos) << log;

  // "The web pages": admin logs in with the password from the log, and with one domain its
  // pages work at once.
  size_t at = log.find("Administrator admin: password ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string const admin_password =
      log.substr(at + 30, log.find_first_of(" \r\n", at + 30) - at - 30);
  if (test_support::have_program("curl")) {
    std::string const curl = "curl -s --max-time 10 -b " + dir + "/jar -c " + dir + "/jar ";
    std::string page;
    test_support::run_command(curl + "http://127.0.0.1:8080/ >/dev/null");
    test_support::run_command(curl + "--data-urlencode login_account=admin --data-urlencode "
                                     "login_password=" + admin_password +
                                     " -d login_type=auto -d login=Login "
                                     "http://127.0.0.1:8080/login.htm",
                              &page);
    EXPECT_NE(page.find("reg_index.htm"), std::string::npos) << page.substr(0, 2000);
    test_support::run_command(curl + "http://127.0.0.1:8080/dom_accounts.htm", &page);
    EXPECT_NE(page.find("accounts"), std::string::npos) << page.substr(0, 2000);
    EXPECT_EQ(page.find("choose_domain"), std::string::npos) << page.substr(0, 2000);
  }

  // "SNMP in one minute": a walk gets no answer, even from a trusted manager.
  std::vector<std::string> const snmp = recipe(readme, "snmp");
  ASSERT_EQ(snmp.size(), 1u);
  if (test_support::have_program("snmpget") && test_support::have_program("snmpwalk")) {
    std::string out;
    EXPECT_NE(test_support::run_command("snmpwalk -v1 -c vandor -t 1 -r 0 127.0.0.1:161 "
                                        "1.3.6.1.4.1.58213.1 2>&1",
                                        &out),
              0)
        << out;
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
  }
}

TEST(readme_recipe, the_snmp_line_reads_the_calls_in_progress) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  if (!test_support::have_program("snmpget")) GTEST_SKIP() << "snmpget is not installed";
  std::string const readme = test_support::read_file(test_support::source_path("../README.md"));
  std::vector<std::string> const snmp = recipe(readme, "snmp");
  ASSERT_EQ(snmp.size(), 1u);
  ASSERT_NE(readme.find("<snmp_trusted_ip>localhost</snmp_trusted_ip>"), std::string::npos);
  std::string const dir = test_support::scratch_dir("readme_snmp");
  if (!own_network()) GTEST_SKIP() << "needs root for a network namespace of its own";
  test_support::write_file(
      dir + "/pbx.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config><ip_snmp_port>161</ip_snmp_port>"
      "<snmp_trusted_ip>localhost</snmp_trusted_ip><ip_tftp_port></ip_tftp_port>"
      "</pbx-config>\n");
  struct daemon {
    int pid;
    ~daemon() { test_support::stop_velmora(pid); }
  } const exchange{test_support::spawn_velmora({"--no-daemon", "--dir", dir}, dir + "/stderr.txt")};
  ASSERT_TRUE(test_support::wait_for_text(dir + "/stderr.txt", "SNMP: Listening on 0.0.0.0:161"))
      << test_support::read_file(dir + "/stderr.txt");
  std::string out;
  EXPECT_EQ(test_support::run_command(snmp[0] + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("58213.1.1.0 = INTEGER: 0"), std::string::npos) << out;

  // The monitoring manual's line for every object (those of a trunk need one: T is its row id)
  // gets its INTEGER.
  std::string const manual = test_support::read_file(test_support::source_path("../docs/monitoring.md"));
  int objects = 0;
  for (size_t at = manual.find("\n    snmpget "); at != std::string::npos;
       at = manual.find("\n    snmpget ", at + 1)) {
    std::string line = manual.substr(at + 5, manual.find('\n', at + 1) - at - 5);
    line = line.substr(0, line.find("   #"));
    if (line.find(".T") != std::string::npos) continue;
    EXPECT_EQ(test_support::run_command(line + " 2>&1", &out), 0) << line << "\n" << out;
    EXPECT_NE(out.find("INTEGER: "), std::string::npos) << line << "\n" << out;
    objects++;
  }
  EXPECT_GE(objects, 14);
}

}  // namespace
