// The running exchange's SIP side seen from outside: sipp sends OPTIONS and a flood of INVITEs,
// snmpget reads the SIP counters (objects 10 and 11), a few unanswered INVITEs pass and a flood's
// source ends blacklisted. Loopback addresses are never blacklisted, so the testers send from
// 192.0.2.0/24, made local to a network namespace of the test program's own (needs root).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace {

using test_support::velmora_binary;

class daemon_sip : public ::testing::Test {
protected:
  std::string dir;
  int sip = 0, snmp = 0;
  pid_t pid = -1;

  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* program : {"sipp", "snmpget", "ip"})
      if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
    static int network = 0;  // 0 not tried, 1 own namespace, -1 refused
    if (network == 0)
      network = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
                        test_support::run_command("ip link set lo up && ip route add local "
                                                  "192.0.2.0/24 dev lo") == 0
                    ? 1
                    : -1;
    if (network != 1) GTEST_SKIP() << "needs root for a network namespace of its own";
    auto port = [] { return std::to_string(test_support::free_port_in(23000, 23999)); };
    std::string const sip_port = port(), tcp_port = port(), tls_port = port(), snmp_port = port(),
                      https_port = port(), http_port = port();
    sip = std::atoi(sip_port.c_str());
    snmp = std::atoi(snmp_port.c_str());
    dir = test_support::scratch_dir("daemon_sip");
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
        "<ip_https_port>" +
            https_port +
            "</ip_https_port><ip_tftp_port></ip_tftp_port>"
            "<ip_snmp_port>127.0.0.1:" +
            snmp_port +
            "</ip_snmp_port>"
            "<ip_snmp_community>sip-test</ip_snmp_community>"
            "<snmp_trusted_ip>localhost</snmp_trusted_ip><sys_name>sip</sys_name>"
            "<ip_sip_udp_port>127.0.0.1:" +
            sip_port +
            "</ip_sip_udp_port>"
            "<ip_sip_tcp_port>127.0.0.1:" +
            tcp_port +
            "</ip_sip_tcp_port>"
            "<ip_sip_tls_port>127.0.0.1:" +
            tls_port +
            "</ip_sip_tls_port>"
            // A long window, so that a slow machine still sends the flood within it.
            "<blacklist_period>10000</blacklist_period>"
            "</pbx-config>\n");
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    pid = test_support::spawn_velmora(
        {"--no-daemon", "--log", "9", "--dir", dir, "--http-port", http_port}, dir + "/stderr.txt");
  }

  void TearDown() override {
    test_support::stop_velmora(pid);
  }

  // The value of SNMP object n, read by snmpget from 127.0.0.1; -1 when there is no answer.
  long snmp_value(int n) {
    std::string const oid = ".1.3.6.1.4.1.58213.1." + std::to_string(n) + ".0";
    std::string out;
    test_support::run_command("snmpget -v1 -c sip-test -t 1 -r 0 -On -Oqv 127.0.0.1:" +
                                  std::to_string(snmp) + " " + oid + " 2>/dev/null",
                              &out);
    if (out.empty() || out.find_first_not_of("-0123456789\n") != std::string::npos) return -1;
    return std::atol(out.c_str());
  }

  // Polls object n (at most about 20 s) until it reads `value`; the last value read.
  long wait_snmp_value(int n, long value) {
    long seen = -1;
    for (int i = 0; i < 100; i++) {
      seen = snmp_value(n);
      if (seen == value) break;
      ::usleep(200000);
    }
    return seen;
  }

  // Runs sipp with a send-only scenario: `calls` calls at `rate` per second from `source`.
  void sipp(char const* scenario, int calls, int rate, char const* source) {
    std::string const command =
        "timeout 30 sipp -sf " +
        test_support::source_path(std::string("interop/data/daemon_sip/") + scenario) + " -m " +
        std::to_string(calls) + " -r " + std::to_string(rate) + " -i " + source + " -p " +
        std::to_string(test_support::free_port_in(23000, 23999)) +
        " -nostdin 127.0.0.1:" + std::to_string(sip) + " >/dev/null 2>&1";
    EXPECT_EQ(test_support::run_command(command), 0) << command;
  }
};

TEST_F(daemon_sip, snmp_counts_received_messages_and_a_flood_ends_blacklisted) {
  ASSERT_EQ(wait_snmp_value(10, 0), 0) << test_support::read_file(dir + "/stderr.txt");
  sipp("options_only.xml", 3, 10, "127.0.0.1");
  EXPECT_EQ(wait_snmp_value(10, 3), 3);
  // Each OPTIONS is answered; object 11 counts the answers sent.
  EXPECT_EQ(wait_snmp_value(11, 3), 3);

  // A tester's four INVITEs without credentials (each would be challenged) do not block.
  sipp("invite_only.xml", 4, 40, "192.0.2.3");
  EXPECT_EQ(wait_snmp_value(10, 7), 7);
  sipp("options_only.xml", 1, 10, "192.0.2.3");
  EXPECT_EQ(wait_snmp_value(10, 8), 8);

  // A flood that never authenticates is blocked at ten times setting `blacklist_attempts` (4)
  // requests within setting `blacklist_period`; later requests are ignored before they are
  // counted.
  sipp("invite_only.xml", 60, 200, "192.0.2.2");
  EXPECT_EQ(wait_snmp_value(10, 48), 48);
  sipp("options_only.xml", 2, 10, "192.0.2.2");
  ::usleep(300000);
  EXPECT_EQ(snmp_value(10), 48);
  std::string const log = test_support::read_file(dir + "/stderr.txt");
  EXPECT_NE(log.find("Traffic from 192.0.2.2 ignored"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("Address 192.0.2.2 blacklisted"), std::string::npos);
  EXPECT_EQ(log.find("Address 192.0.2.3 blacklisted"), std::string::npos);
  // Another source is still served.
  sipp("options_only.xml", 1, 10, "127.0.0.1");
  EXPECT_EQ(wait_snmp_value(10, 49), 49);
}

// The start-up steps log in their order: the timer precision before the working directory, the
// threads after both, and the media thread's CPU binding (setting `affinity_mask` empty: CPU 0)
// once running.
TEST_F(daemon_sip, start_up_steps_log_in_their_order) {
  std::string log;
  for (int i = 0; i < 200; i++) {
    log = test_support::read_file(dir + "/stderr.txt");
    if (log.find("Set process affinity to") != std::string::npos) break;
    ::usleep(100000);
  }
  size_t at = 0;
  for (char const* line : {"Starting up version ", "Scheduler precision is ",
                           "Working Directory is ", "Starting threads", "Set process affinity to 1"}) {
    size_t const next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << log.substr(0, 4000);
    at = next;
  }
}

// Start-up logs every upward hook still unset once the subsystems have registered theirs. The
// hooks of the subsystems that exist must all be set; a hook that drops out of this list is a
// registration lost on the way.
TEST_F(daemon_sip, upward_hooks_of_existing_subsystems_are_set) {
  ASSERT_TRUE(test_support::wait_for_text(dir + "/stderr.txt", "Starting threads"));
  ASSERT_TRUE(test_support::wait_for_text(dir + "/stderr.txt", "Set process affinity to"));
  std::string const log = test_support::read_file(dir + "/stderr.txt");
  // The check ran: it names each hook still unset, or says that none is.
  EXPECT_TRUE(log.find("Start-up: upward hook ") != std::string::npos ||
              log.find("Start-up: every upward hook is set") != std::string::npos)
      << log.substr(0, 4000);
  char const* const must_be_set[] = {
      "co_line_release_notifier",
      "call_usage_recorder",
      "trunk_number_to_global",
      "trunk_register_response_hook",
      "remove_registration_hook",
      "add_to_trusted_hook",
      "answer_challenge_hook",
      "find_call_port_hook",
      "finish_trusted_address_hook",
      "travel_backward_hook",
      "travel_forward_hook",
      "trunk_stun_hook",
      "unknown_source_hook",
      "sip_pass_begin_hook",
      "sip_pass_end_hook",
      "account_timezone_source",
      "bus_body_sender",
      "codec_preferences_loader",
      "number_display_formatter",
      "number_globaliser",
      "server_certificate_loader",
      "system_restart_hook",
      "web_file_reader",
      "zone_time_of_day_source",
      "default_archive_restorer",
      "usage_graph_source",
      "http_client_tls.begin",
      "http_client_tls.send",
      "http_client_tls.receive",
      "http_client_tls.take_output",
      "http_client_tls.take_plaintext",
      "http_client_tls.status",
      "http_client_tls.end",
      "call_port_media.setup",
      "call_port_media.release",
      "call_port_media.set_codecs",
      "call_port_media.set_conference",
      "call_port_media.conference_announcement",
      "call_port_media.set_secure",
      "call_port_media.set_connected_port",
      "call_port_media.update_connected_port",
      "call_port_sdp_media.state",
      "call_port_sdp_media.shared_codecs",
      "call_port_sdp_media.write_sdp_media",
      "sip_hooks.local_sip_address",
      "sip_hooks.rtp_binding",
      "sip_hooks.web_server_address",
      "web_hooks.open",
      "web_hooks.dispatch",
      "web_hooks.input_limit_exceeded",
      "web_hooks.close",
      "pnp_file_finder",
      "mac_vendor_finder",
      "provisioning_agent_test",
      "ringtone_lookup_hook",
      "mac_binder",
      "generated_file_writer",
      "pnp_subscribe_hook",
      "pnp_web_port_text",
      "pnp_tftp_port",
      "time_zone_translator",
      "time_zone_cell_reader",
      "scheduled_conference_deleter",
      "conference_select_source",
      "scheduled_conferences_source",
      "call_apps.conference_start",
      "call_apps.hunt_start",
      "call_apps.hoot_start",
      "call_port_media.set_media_destination",
      "call_port_media.set_fixed_codec",
      "call_port_media.set_fixed_destination_mode",
      "domain_timezone_source",
      "cdr_history_rows_source",
  };
  for (char const* name : must_be_set)
    EXPECT_EQ(log.find(std::string("Start-up: upward hook ") + name + " is not set"),
              std::string::npos)
        << name;
}

}  // namespace
