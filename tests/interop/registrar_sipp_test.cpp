// REGISTER against the running exchange, driven by sipp scenarios (tests/interop/data/registrar):
// the challenge and the first 200 with its Date, clamped expiries, refreshes answered at once,
// removal by expiry 0 and by a "*" contact, the contact limit's 403 with Retry-After, a spoofed
// REGISTER that must not move a binding, and malformed requests. Extension 100 (password
// "secret100") comes from script/default_accounts.xml, restored at the first start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

using test_support::velmora_binary;

class registrar_sipp : public ::testing::Test {
protected:
  std::string dir;
  int udp = 0;
  pid_t pid = -1;

  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    auto port = [] { return std::to_string(test_support::free_port_in(29000, 29499)); };
    std::string const sip = port(), tcp = port(), tls = port(), https = port(), http = port();
    udp = std::stoi(sip);
    dir = test_support::scratch_dir("registrar_sipp");
    // Many challenges from one address within a second are expected here: no blacklisting.
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
        "<ip_https_port>" +
            https +
            "</ip_https_port><ip_tftp_port></ip_tftp_port>"
            "<ip_snmp_port></ip_snmp_port>"
            "<ip_sip_udp_port>127.0.0.1:" +
            sip +
            "</ip_sip_udp_port>"
            "<ip_sip_tcp_port>127.0.0.1:" +
            tcp +
            "</ip_sip_tcp_port>"
            "<ip_sip_tls_port>127.0.0.1:" +
            tls +
            "</ip_sip_tls_port>"
            "<blacklist_attempts>1000</blacklist_attempts><max_regs>1</max_regs>"
            "</pbx-config>\n");
    test_support::write_file(
        dir + "/accounts.xml",
        test_support::read_file(test_support::source_path("../script/default_accounts.xml")));
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    pid = test_support::spawn_velmora({"--no-daemon", "--log", "9", "--dir", dir, "--http-port",
                                       http, "--default", "accounts.xml"},
                                      dir + "/stderr.txt");
    std::string const opened = "Opening socket on 127.0.0.1:" + tls;
    for (int i = 0; i < 100 && daemon_log().find(opened) == std::string::npos; i++)
      ::usleep(100000);
  }

  void TearDown() override {
    test_support::stop_velmora(pid);
  }

  std::string daemon_log() { return test_support::read_file(dir + "/stderr.txt"); }

  // One call of a scenario from `source`:`local_port` (0: any port); true when sipp passed it.
  bool sipp(char const* scenario, std::string const& options, char const* source = "127.0.0.1",
            int local_port = 0) {
    if (local_port == 0) local_port = test_support::free_port_in(29500, 29999);
    std::string const command =
        "timeout 30 sipp -sf " +
        test_support::source_path(std::string("interop/data/registrar/") + scenario) + " -m 1 -i " +
        source + " -p " + std::to_string(local_port) + " " + options +
        " -timeout 10 -nostdin -trace_err -error_file " + dir + "/" + scenario +
        ".err 127.0.0.1:" + std::to_string(udp) + " >/dev/null 2>&1";
    bool ok = test_support::run_command(command) == 0;
    if (!ok)
      ADD_FAILURE() << command << "\n" << test_support::read_file(dir + "/" + scenario + ".err");
    return ok;
  }
};

std::string const credentials = "-au 100 -ap secret100";

TEST_F(registrar_sipp, challenge_date_clamped_expiry_refresh_and_removal) {
  // 3600 s asked, and an expiry of 2^40 s: both granted as the maximum of 360 s.
  EXPECT_TRUE(sipp("register_flow.xml", credentials + " -key expires 3600"));
  EXPECT_TRUE(sipp("register_flow.xml", credentials + " -key expires 1099511627776"));
  std::string const log = daemon_log();
  // Removed by expiry 0: each registration's row is gone again, none expired by timer.
  EXPECT_NE(log.find("is registering a new contact"), std::string::npos) << log.substr(0, 3000);
}

TEST_F(registrar_sipp, nat_phone_gets_the_nat_expiry_and_outbound_keeps_its_own) {
  // Via with rport: the binding follows the NAT mapping and lives nat_udp (30 s).
  EXPECT_TRUE(sipp("register_nat.xml", credentials + " -cid_str nat-%u"));
  // RFC 5626 outbound: "Require: outbound" and the phone's own 300 s.
  EXPECT_TRUE(sipp("register_outbound.xml", credentials + " -cid_str outbound-%u"));
}

TEST_F(registrar_sipp, contact_limit_refuses_with_retry_after) {
  // max_regs is 1: a second contact of the account (another Call-ID) is refused.
  EXPECT_TRUE(sipp("register_contact.xml", credentials + " -key contact first -cid_str one-%u"));
  EXPECT_TRUE(sipp("register_refused.xml", credentials + " -key contact second -cid_str two-%u"));
}

TEST_F(registrar_sipp, wildcard_contact_is_checked_and_removes_the_bindings) {
  EXPECT_TRUE(sipp("register_wildcard.xml", credentials));
}

TEST_F(registrar_sipp, spoofed_register_does_not_move_a_binding) {
  std::string const spoofed = " -key key_id 1 -cid_str spoof-%u";
  int const owner_port = test_support::free_port_in(29500, 29999);
  ASSERT_TRUE(sipp("register_owner.xml", credentials + spoofed, "127.0.0.1", owner_port));
  // The same Call-ID, From and To from another address, with its own contact: challenged.
  EXPECT_TRUE(sipp("register_spoof.xml", spoofed, "127.0.0.2"));
  // The binding still answers its owner's unchanged refresh at once, with the owner's contact.
  EXPECT_TRUE(sipp("register_owner_refresh.xml", spoofed, "127.0.0.1", owner_port));
  EXPECT_EQ(daemon_log().find("Source address for"), std::string::npos);
}

TEST_F(registrar_sipp, malformed_registers_are_answered) {
  EXPECT_TRUE(sipp("register_bad_input.xml", ""));
  // The daemon still serves after them.
  EXPECT_TRUE(sipp("register_flow.xml", credentials + " -key expires 3600"));
}

}  // namespace
