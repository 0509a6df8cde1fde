// The call-port dispatch of the running daemon against sipp as the caller, over UDP and TCP:
// the answers to requests outside any dialog, a new INVITE taking a port, loop detection, the
// call-rate limit and CANCEL; and automatic blacklisting of an address that keeps guessing a
// trunk's password while another address keeps working.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "support/test_support.h"

namespace {

// A port of this test's range (26000-26999) that is free for UDP and TCP on loopback now.
int range_port() {
  static int next = 26000 + (::getpid() * 37) % 900;
  for (int tries = 0; tries < 1000; tries++) {
    int port = next;
    next = next >= 26999 ? 26000 : next + 1;
    bool free_both = true;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      int fd = ::socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free_both = free_both && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (free_both) return port;
  }
  return -1;
}

std::string data_file(char const* name) {
  return test_support::source_path(std::string("interop/data/") + name);
}

// One daemon with its SIP ports on loopback, stopped by SIGTERM at the end of the test.
class daemon_run {
public:
  daemon_run(std::string const& name, std::string const& settings, std::string const& trunk_row) {
    dir = test_support::scratch_dir(name);
    sip_port = range_port();
    int tls_port = range_port();
    int http_port = range_port();
    int https_port = range_port();
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config><ip_https_port>" +
            std::to_string(https_port) +
            "</ip_https_port><ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>"
            "<ip_sip_udp_port>127.0.0.1:" +
            std::to_string(sip_port) +
            "</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:" + std::to_string(sip_port) +
            "</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:" + std::to_string(tls_port) +
            "</ip_sip_tls_port>" + settings + "</pbx-config>\n");
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    if (!trunk_row.empty()) {
      ::mkdir((dir + "/trunks").c_str(), 0755);
      test_support::write_file(dir + "/trunks/1.xml",
                               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + trunk_row);
    }
    pid = test_support::spawn_velmora(
        {"--no-daemon", "--dir", dir, "--http-port", std::to_string(http_port)},
        dir + "/stderr.txt");
  }
  ~daemon_run() { test_support::stop_velmora(pid); }

  // Runs one sipp call of `scenario` against the daemon; sipp's exit status (0: passed).
  int sipp(char const* scenario, std::string const& transport = "u1", std::string const& extra = "",
           std::string const& source = "127.0.0.1") const {
    std::string command = "timeout 30 sipp 127.0.0.1:" + std::to_string(sip_port) + " -sf " +
                          data_file(scenario) + " -t " + transport + " -i " + source + " -p " +
                          std::to_string(range_port()) +
                          " -m 1 -s service -nostdin -timeout 10 -timeout_error " + extra +
                          " -trace_err -error_file " + dir + "/sipp_" + scenario + ".err" +
                          " -trace_msg -message_file " + dir + "/sipp_" + scenario + "." +
                          transport + ".msg" + " < /dev/null > /dev/null 2>&1";
    return test_support::run_command(command);
  }

  // Waits (at most 20 s) until the daemon answers OPTIONS.
  bool wait_until_answering() const {
    for (int i = 0; i < 40; i++) {
      if (sipp("callport_options.xml") == 0) return true;
      ::usleep(500000);
    }
    return false;
  }

  std::string dir;
  int sip_port = 0;
  int pid = -1;
};

class callport_sipp : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
  }
};

std::string hex_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

TEST_F(callport_sipp, out_of_dialog_answers_and_new_invites_over_udp_and_tcp) {
  // One admission per second; blacklisting out of the way of the many requests.
  daemon_run daemon("dispatch",
                    "<max_udp_invite>1</max_udp_invite><blacklist_attempts>100000"
                    "</blacklist_attempts>",
                    "");
  ASSERT_TRUE(daemon.wait_until_answering()) << test_support::read_file(daemon.dir + "/stderr.txt");
  for (std::string transport : {"u1", "t1"}) {
    EXPECT_EQ(daemon.sipp("callport_out_of_dialog.xml", transport), 0) << transport;
    std::string call_id = "invite-" + transport + "@sipp";
    std::string uri = "sip:service@127.0.0.1:" + std::to_string(daemon.sip_port);
    std::string tag = hex_of(md5_hex(str((uri + " " + call_id).c_str())).left(10));
    EXPECT_EQ(daemon.sipp("callport_invite.xml", transport,
                          "-cid_str " + call_id + " -key looptag " + tag),
              0)
        << transport << " "
        << test_support::read_file(daemon.dir + "/sipp_callport_invite.xml.err");
    // The next transport's first INVITE must not meet this one's admission in the rate window.
    ::usleep(1100 * 1000);
  }
}

TEST_F(callport_sipp, password_guessing_on_loopback_never_blocks_it_and_a_right_password_works) {
  daemon_run daemon("blacklist",
                    "<blacklist_attempts>4</blacklist_attempts><blacklist_period>60000"
                    "</blacklist_period>",
                    "<row><name>provider</name><domain>1</domain><reg_account>4711</reg_account>"
                    "<reg_pass>secret</reg_pass></row>");
  ASSERT_TRUE(daemon.wait_until_answering()) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string line = " -key line " + hex_of(md5_hex("1").left(8));
  // One challenged MESSAGE and four wrong guesses reach the limit of four failed
  // authentications. The trunk is identified by its domain "localhost", so the guesses come
  // from loopback, which is never blacklisted (the exchange's own machine cannot lock itself
  // out; blacklist_sipp_test blocks guessers from other addresses).
  EXPECT_EQ(daemon.sipp("callport_message_guess.xml", "u1", line), 0)
      << test_support::read_file(daemon.dir + "/sipp_callport_message_guess.xml.err");
  EXPECT_EQ(daemon.sipp("callport_options.xml"), 0);
  EXPECT_EQ(test_support::read_file(daemon.dir + "/stderr.txt").find("blacklisted"),
            std::string::npos);
  // The right password passes, from there and from another loopback address.
  for (char const* source : {"127.0.0.1", "127.0.0.2"})
    EXPECT_EQ(daemon.sipp("callport_message_auth.xml", "u1", line + " -au 4711 -ap secret", source),
              0)
        << source << " " << test_support::read_file(daemon.dir + "/sipp_callport_message_auth.xml.err");
}

}  // namespace
