// Automatic blacklisting on the running exchange, driven by sipp: an office of 20 phones
// behind one address registers at once and every phone gets its 200, while four wrong
// passwords block their address, which is logged, mailed to an aiosmtpd sink, kept as an
// accesslist row across a restart and lifted after setting blacklist_expires; the
// administrator sees a blocked address on the access-list page and lets it in again there.
// One misconfigured phone never locks out its address: the same wrong response resent counts
// once, and behind an address with registered phones only its account is refused.
//
// The exchange never blacklists loopback addresses, so the phones here send from 192.0.2.0/24,
// made local to a network namespace of the test's own (needs root).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/test_support.h"
#include "tests/interop/smtp_sink.h"

namespace {

using smtp_sink_test::smtp_sink;
using test_support::velmora_binary;

int const phones = 20;

class blacklist_sipp : public ::testing::Test {
protected:
  smtp_sink sink;
  std::string dir;
  int udp = 0;
  std::string http;
  pid_t pid = -1;

  // Moves this test program (each test file runs as a process of its own) into a network
  // namespace of its own, where 192.0.2.0/24 is as local as the loopback network.
  static bool own_network() {
    static int state = 0;  // 0 not tried, 1 done, -1 refused
    if (state == 0) {
      state = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
                      test_support::run_command("ip link set lo up && ip route add local "
                                                "192.0.2.0/24 dev lo") == 0
                  ? 1
                  : -1;
    }
    return state == 1;
  }

  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    if (!smtp_sink::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    if (!test_support::have_program("ip") || !own_network())
      GTEST_SKIP() << "needs root and ip for a network namespace";
    dir = test_support::scratch_dir("blacklist_sipp");
    ASSERT_TRUE(sink.start(dir));
    auto port = [] { return std::to_string(test_support::free_port_in(29000, 29499)); };
    std::string const sip = port(), tcp = port(), tls = port(), https = port();
    http = port();
    udp = std::stoi(sip);
    // A long counting window, so that a slow machine still fails four times within it, and a
    // short block, so that the lift is seen.
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
        "<ip_https_port>" + https + "</ip_https_port><ip_tftp_port></ip_tftp_port>"
        "<ip_snmp_port></ip_snmp_port>"
        "<ip_sip_udp_port>127.0.0.1:" + sip + "</ip_sip_udp_port>"
        "<ip_sip_tcp_port>127.0.0.1:" + tcp + "</ip_sip_tcp_port>"
        "<ip_sip_tls_port>127.0.0.1:" + tls + "</ip_sip_tls_port>"
        "<blacklist_period>10000</blacklist_period><blacklist_expires>2</blacklist_expires>" +
        sink.settings() + "</pbx-config>\n");
    // Extensions 200..219 (password "pw" and the number) besides the example's 100 and 101.
    std::string accounts =
        test_support::read_file(test_support::source_path("../script/default_accounts.xml"));
    std::string rows, csv = "SEQUENTIAL\n";
    for (int i = 0; i < phones; i++) {
      std::string const row = std::to_string(10 + i), number = std::to_string(200 + i);
      rows += "<SetEntry table=\"users\" row=\"" + row +
              "\"><Column name=\"alias\">" + row +
              "</Column><Column name=\"domain\">1</Column><Column name=\"type\">extensions"
              "</Column><Column name=\"id\">" + row + "</Column></SetEntry>\n"
              "<SetEntry table=\"user_alias\" row=\"" + row + "\"><Column name=\"user\">" + row +
              "</Column><Column name=\"domain\">1</Column><Column name=\"name\">" + number +
              "</Column></SetEntry>\n<SetEntry table=\"extensions\" row=\"" + row +
              "\"><Column name=\"password\">pw" + number + "</Column></SetEntry>\n";
      csv += number + ";[authentication username=" + number + " password=pw" + number + "]\n";
    }
    accounts.insert(accounts.rfind("</Config>"), rows);
    test_support::write_file(dir + "/accounts.xml", accounts);
    test_support::write_file(dir + "/phones.csv", csv);
    std::string guesses = "SEQUENTIAL\n";
    for (int i = 0; i < 20; i++)
      guesses += "100;[authentication username=100 password=guess" + std::to_string(i) + "]\n";
    test_support::write_file(dir + "/guesses.csv", guesses);
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    start();
  }

  void start() {
    pid = test_support::spawn_velmora({"--no-daemon", "--log", "5", "--dir", dir, "--http-port",
                                       http, "--default", "accounts.xml"},
                                      dir + "/stderr.txt");
    ASSERT_TRUE(test_support::wait_for_text(dir + "/stderr.txt",
                                            "SIP: Listening for TLS on 127.0.0.1:"))
        << log();
  }
  void stop() {
    test_support::stop_velmora(pid);
    pid = -1;
  }
  void TearDown() override { stop(); }

  std::string log() { return test_support::read_file(dir + "/stderr.txt"); }

  // Runs `scenario` of tests/interop/data (`calls` calls, all at once) from `source`; true
  // when sipp passed every call.
  bool sipp(std::string const& scenario, int calls, std::string const& options,
            char const* source) {
    std::string const name = scenario.substr(scenario.rfind('/') + 1);
    std::string const command =
        "timeout 40 sipp -sf " + test_support::source_path("interop/data/" + scenario) +
        " -m " + std::to_string(calls) + " -l " + std::to_string(calls) + " -r 100 -i " +
        source + " -p " + std::to_string(test_support::free_port_in(29500, 29999)) + " " +
        options + " -timeout 15 -nostdin -trace_err -error_file " + dir + "/" + name +
        ".err 127.0.0.1:" + std::to_string(udp) + " >/dev/null 2>&1";
    return test_support::run_command(command) == 0;
  }
  // True when an OPTIONS from `source` is answered (a blocked address is ignored).
  bool answered(char const* source) {
    return sipp("callport_options.xml", 1, "-key service 100", source);
  }
  // The text of the accesslist row files on disk.
  std::string access_rows() {
    std::string out;
    for (int n = 1; n < 20; n++)
      out += test_support::read_file(dir + "/accesslist/" + std::to_string(n) + ".xml");
    return out;
  }
};

TEST_F(blacklist_sipp, an_office_behind_one_address_registers_at_once) {
  // Every phone's first REGISTER is challenged, all from one address and port.
  EXPECT_TRUE(sipp("blacklist/register_phone.xml", phones, "-inf " + dir + "/phones.csv",
                   "192.0.2.4"))
      << test_support::read_file(dir + "/register_phone.xml.err") << log().substr(0, 3000);
  EXPECT_EQ(log().find("blacklisted"), std::string::npos) << log().substr(0, 3000);
  EXPECT_TRUE(answered("192.0.2.4"));
}

TEST_F(blacklist_sipp, wrong_passwords_block_until_blacklist_expires_even_across_a_restart) {
  ASSERT_TRUE(answered("192.0.2.5"));
  // Three wrong passwords leave the address served; the fourth blocks it.
  EXPECT_TRUE(sipp("blacklist/register_wrong_password.xml", 3, "-au 100 -ap wrong", "192.0.2.5"));
  EXPECT_TRUE(answered("192.0.2.5"));
  EXPECT_TRUE(sipp("blacklist/register_wrong_password.xml", 1, "-au 100 -ap wrong", "192.0.2.5"));
  EXPECT_FALSE(answered("192.0.2.5"));
  EXPECT_TRUE(answered("192.0.2.6"));  // another address is still served
  // Logged at the default level, mailed and stored.
  EXPECT_NE(log().find("Address 192.0.2.5 blacklisted"), std::string::npos) << log();
  std::string const mail = sink.wait_for("Subject: Address 192.0.2.5 has been blacklisted", 20000);
  EXPECT_NE(mail.find("The IP address 192.0.2.5 has been blacklisted"), std::string::npos) << mail;
  std::string rows;
  for (int i = 0; i < 100 && rows.find("192.0.2.5") == std::string::npos; i++, ::usleep(100000))
    rows = access_rows();
  EXPECT_NE(rows.find("<adr>192.0.2.5</adr>"), std::string::npos) << rows;
  EXPECT_NE(rows.find("<mask>32</mask>"), std::string::npos) << rows;
  EXPECT_NE(rows.find("<type>false</type>"), std::string::npos) << rows;

  // The block outlives a restart: the row is loaded into the access list again...
  stop();
  start();
  EXPECT_FALSE(answered("192.0.2.5"));
  // ...and is lifted by the periodic purge once blacklist_expires (2 s) has passed; the purge
  // runs every 15 s of the wall clock.
  bool lifted = false;
  for (int i = 0; i < 25 && !lifted; i++) {
    lifted = access_rows().find("192.0.2.5") == std::string::npos;
    if (!lifted) ::usleep(1000000);
  }
  EXPECT_TRUE(lifted) << access_rows();
  EXPECT_TRUE(answered("192.0.2.5"));
}

TEST_F(blacklist_sipp, the_access_list_page_shows_a_blocked_address_and_lets_it_in_again) {
  if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  EXPECT_TRUE(sipp("blacklist/register_wrong_password.xml", 4, "-au 100 -ap wrong", "192.0.2.3"));
  EXPECT_FALSE(answered("192.0.2.3"));
  std::string const mail = sink.wait_for("Subject: Address 192.0.2.3 has been blacklisted", 20000);
  EXPECT_NE(mail.find("The IP address 192.0.2.3 has been blacklisted"), std::string::npos) << mail;
  // The administrator logs in, finds the row on the access-list page and deletes it by its link.
  std::string const base = "http://127.0.0.1:" + http + "/";
  std::string const curl = "curl -s --max-time 10 -b " + dir + "/jar -c " + dir + "/jar ";
  std::string page;
  test_support::run_command(curl + base + " >/dev/null");
  test_support::run_command(curl + "-H 'Content-Type: application/x-www-form-urlencoded' "
                                   "--data-binary 'login_account=admin&login_password=&"
                                   "login_type=auto&login=Login' " + base + "login.htm >/dev/null");
  test_support::run_command(curl + base + "reg_access.htm", &page);
  size_t at = page.find("192.0.2.3");
  ASSERT_NE(at, std::string::npos) << page.substr(0, 3000);
  std::smatch link, form_token;
  std::string const rest = page.substr(at);
  ASSERT_TRUE(std::regex_search(rest, link, std::regex("href=\"([^\"]*\\?da=[0-9]+)\""))) << rest;
  std::string tokens;
  test_support::run_command(curl + base + "dom_addacc.htm", &tokens);
  ASSERT_TRUE(std::regex_search(tokens, form_token,
                                std::regex("name=\"form_token\" value=\"([^\"]+)\"")));
  std::string const target = link[1].str();
  test_support::run_command(curl + "'" + base + (target[0] == '/' ? target.substr(1) : target) +
                            "&form_token=" + form_token[1].str() + "' >/dev/null");
  EXPECT_EQ(access_rows().find("192.0.2.3"), std::string::npos) << access_rows();
  EXPECT_TRUE(answered("192.0.2.3"));
}

TEST_F(blacklist_sipp, the_same_wrong_response_four_times_counts_once) {
  // One REGISTER challenged, then the same credentials four times (same nonce and response).
  EXPECT_TRUE(sipp("blacklist/register_same_response.xml", 1, "-au 100 -ap wrong", "192.0.2.9"))
      << test_support::read_file(dir + "/register_same_response.xml.err");
  EXPECT_TRUE(answered("192.0.2.9")) << log().substr(0, 3000);
  EXPECT_EQ(log().find("blacklisted"), std::string::npos) << log().substr(0, 3000);
  // It was still one wrong attempt: three more (each with a new nonce) block the address.
  EXPECT_TRUE(sipp("blacklist/register_wrong_password.xml", 3, "-au 100 -ap wrong", "192.0.2.9"));
  EXPECT_FALSE(answered("192.0.2.9"));
  EXPECT_NE(log().find("Address 192.0.2.9 blacklisted"), std::string::npos) << log();
}

TEST_F(blacklist_sipp, one_wrong_phone_in_a_registered_office_refuses_only_its_account) {
  ASSERT_TRUE(sipp("blacklist/register_phone.xml", phones, "-inf " + dir + "/phones.csv",
                   "192.0.2.7"))
      << test_support::read_file(dir + "/register_phone.xml.err") << log().substr(0, 3000);
  // Extension 100's phone behind the same address, with a mistyped password: six tries.
  // (Its last tries are refused before their challenge, which sipp counts as failed calls.)
  (void)sipp("blacklist/register_wrong_password.xml", 6, "-au 100 -ap wrong", "192.0.2.7");
  EXPECT_EQ(log().find("blacklisted"), std::string::npos) << log();
  EXPECT_NE(log().find("Account 100 refused from 192.0.2.7"), std::string::npos) << log();
  // The office goes on: the address is served and its phones register again...
  EXPECT_TRUE(answered("192.0.2.7"));
  EXPECT_TRUE(sipp("blacklist/register_phone.xml", phones, "-inf " + dir + "/phones.csv",
                   "192.0.2.7"))
      << test_support::read_file(dir + "/register_phone.xml.err");
  // ...while account 100 is refused there at once, and still served from elsewhere.
  EXPECT_TRUE(sipp("blacklist/register_refused.xml", 1, "", "192.0.2.7"))
      << test_support::read_file(dir + "/register_refused.xml.err");
  EXPECT_FALSE(sipp("blacklist/register_refused.xml", 1, "", "192.0.2.10"));
}

TEST_F(blacklist_sipp, a_guesser_with_twenty_passwords_is_blacklisted) {
  ASSERT_TRUE(answered("192.0.2.8"));
  // Twenty different wrong passwords at once; the address is blocked on the way, so the later
  // tries go unanswered and sipp fails them.
  // (The block of this fixture lasts 2 s, which sipp's wait for those answers outlasts.)
  EXPECT_FALSE(sipp("blacklist/register_guess.xml", 20, "-inf " + dir + "/guesses.csv",
                    "192.0.2.8"));
  EXPECT_NE(log().find("Address 192.0.2.8 blacklisted after repeated failed authentication"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("refused from"), std::string::npos) << log();
  EXPECT_TRUE(answered("192.0.2.10"));
}

}  // namespace
