// A real softphone registers with the running exchange: baresip registers an extension of the
// default domain with digest authentication and keeps its registration through refreshes, over
// UDP, TCP and TLS (one extension each). Accounts come from a Config document restored as the
// default configuration at the first start, the way a newcomer creates them.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tests/interop/softphone_runner.h"

namespace {

using test_support::velmora_binary;

// One SIP message of baresip's trace (-s): the start line and the headers.
struct traced {
  std::string start;
  std::string head;
};

// The messages baresip printed, in order.
std::vector<traced> trace_messages(std::string const& out) {
  std::vector<traced> messages;
  size_t at = 0;
  std::regex const start("^(REGISTER |SIP/2\\.0 )");
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, start)) {
      messages.push_back({line, ""});
    } else if (!messages.empty() && messages.back().head.find("\n\n") == std::string::npos) {
      messages.back().head += line + "\n";
      if (line.empty()) messages.back().head += "\n";
    }
    at = end + 1;
  }
  return messages;
}

// `pattern` matched against one header line (the line's text from its start).
bool has_header(traced const& m, char const* pattern) {
  std::regex const re(pattern, std::regex::icase);
  size_t at = 0;
  while (at < m.head.size()) {
    size_t end = m.head.find('\n', at);
    if (end == std::string::npos) end = m.head.size();
    if (std::regex_search(m.head.substr(at, end - at), re, std::regex_constants::match_continuous))
      return true;
    at = end + 1;
  }
  return false;
}

// Extensions 102 and 103 besides the default accounts' 100 and 101: one per transport, so that
// the sessions can run side by side on one exchange and each still has its own binding.
std::string const more_accounts =
    softphone_test::extension_rows(3, "102") + softphone_test::extension_rows(4, "103");

// A test daemon with its SIP ports, and baresip sessions against it.
struct registrar_daemon {
  std::string dir;
  int udp = 0, tcp = 0, tls = 0;
  pid_t pid = -1;

  // `nat_tcp`: the expiry of bindings over TCP without outbound.
  void start(std::string const& name, std::string const& nat_tcp) {
    udp = test_support::free_port_in(29000, 29499);
    tcp = test_support::free_port_in(29000, 29499);
    tls = test_support::free_port_in(29000, 29499);
    std::string const https = std::to_string(test_support::free_port_in(29000, 29499));
    std::string const http = std::to_string(test_support::free_port_in(29000, 29499));
    dir = test_support::scratch_dir(name);
    // Short expiries, so that baresip refreshes every few seconds: a phone that asks for 6 s
    // is granted 6 s (the minimum is 1), and one behind NAT (baresip asks for rport, so every
    // UDP binding counts as one) gets nat_udp.
    test_support::write_file(dir + "/pbx.xml",
                             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
                             "<ip_https_port>" +
                                 https +
                                 "</ip_https_port><ip_tftp_port></ip_tftp_port>"
                                 "<ip_snmp_port></ip_snmp_port>"
                                 "<ip_sip_udp_port>127.0.0.1:" +
                                 std::to_string(udp) +
                                 "</ip_sip_udp_port>"
                                 "<ip_sip_tcp_port>127.0.0.1:" +
                                 std::to_string(tcp) +
                                 "</ip_sip_tcp_port>"
                                 "<ip_sip_tls_port>127.0.0.1:" +
                                 std::to_string(tls) +
                                 "</ip_sip_tls_port>"
                                 "<min_expires>1</min_expires><nat_udp>4</nat_udp><nat_tcp>" +
                                 nat_tcp +
                                 "</nat_tcp>"
                                 "</pbx-config>\n");
    std::string accounts =
        test_support::read_file(test_support::source_path("../script/default_accounts.xml"));
    accounts.insert(accounts.rfind("</Config>"), more_accounts);
    test_support::write_file(dir + "/accounts.xml", accounts);
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    pid = test_support::spawn_velmora({"--no-daemon", "--log", "9", "--dir", dir, "--http-port",
                                       http, "--default", "accounts.xml"},
                                      dir + "/stderr.txt");
    // The SIP ports are open once the TLS port is (the last one opened).
    std::string const opened = "Opening socket on 127.0.0.1:" + std::to_string(tls);
    for (int i = 0; i < 100 && log().find(opened) == std::string::npos; i++) ::usleep(100000);
  }

  void stop() {
    test_support::stop_velmora(pid);
    pid = -1;
  }

  std::string log() const { return test_support::read_file(dir + "/stderr.txt"); }

  // Writes baresip's configuration folder for one account line; returns its path.
  std::string baresip_config(std::string const& name, std::string const& account) const {
    std::string const conf = dir + "/" + name;
    test_support::run_command("mkdir -p " + conf);
    // baresip listens for SIP on the port (UDP, TCP) and for TLS on the next one.
    std::string const listen =
        "127.0.0.1:" + std::to_string(test_support::free_port_pair_in(29500, 29999));
    test_support::write_file(conf + "/config",
                             "sip_listen " + listen +
                                 "\nmodule_path /usr/lib/baresip/modules\n"
                                 "module_app account.so\nmodule g711.so\n"
                                 "audio_player aubridge,nil\naudio_source aubridge,nil\n" +
                                 test_support::baresip_rtp_ports + "sip_cafile " +
                                 dir + "/server_certificate.pem\n");
    test_support::write_file(conf + "/accounts", account + "\n");
    return conf;
  }

  // Runs baresip for `seconds` with one account line; returns its output (with SIP trace).
  // `environment` goes before the command (variable assignments).
  std::string baresip(std::string const& name, std::string const& account, int seconds,
                      std::string const& environment = "") const {
    std::string out;
    // Ports are free when chosen, but a program running beside this test may bind one before
    // baresip does; baresip then ends before it sends anything: run it again on new ports.
    for (int attempt = 0; attempt < 3; attempt++) {
      std::string const conf = baresip_config(name, account);
      test_support::run_command(environment + " timeout " + std::to_string(seconds + 10) +
                                    " baresip -f " + conf + " -s -t " + std::to_string(seconds) +
                                    " </dev/null 2>&1",
                                &out);
      test_support::write_file(conf + "/out.txt", out);
      if (out.find("ua: init failed") == std::string::npos) break;
    }
    return out;
  }
};

// The account line of extension `user` registering every 6 s through `uri`.
std::string account_line(std::string const& user, std::string const& uri) {
  return "<sip:" + user + "@localhost>;auth_pass=secret" + user + ";outbound=\"" + uri +
         "\";regint=6";
}

// The registration sessions over each transport, each with its own extension, run side by side
// on one exchange while the suite starts (each lasts 14 s); the tests check what each saw.
class registrar_baresip : public ::testing::Test {
protected:
  static inline registrar_daemon* daemon = nullptr;
  static inline std::string skipped;
  static inline std::string udp_out, tcp_out, tls_out, gnutls_out;
  static inline int gnutls_status = -1;
  static inline bool have_gnutls = false;

  static void SetUpTestSuite() {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0) {
      skipped = "no binary";
      return;
    }
    if (!test_support::have_program("baresip")) {
      skipped = "baresip is not installed";
      return;
    }
    have_gnutls = test_support::have_program("gnutls-cli");
    daemon = new registrar_daemon;
    daemon->start("registrar_baresip", "4");
    registrar_daemon const& d = *daemon;
    std::string const at = "sip:127.0.0.1:";
    // Over TLS baresip (OpenSSL 3 through libre) runs at its default security level and
    // speaks TLS 1.3.
    std::thread udp([&] {
      udp_out = d.baresip("udp", account_line("100", at + std::to_string(d.udp)), 14);
    });
    std::thread tcp([&] {
      tcp_out = d.baresip("tcp",
                          account_line("101", at + std::to_string(d.tcp) + ";transport=tcp"), 14);
    });
    std::thread tls([&] {
      tls_out = d.baresip("tls",
                          account_line("102", at + std::to_string(d.tls) + ";transport=tls"), 14);
    });
    if (have_gnutls)
      gnutls_status = test_support::run_command(
          "timeout 40 python3 " +
              test_support::source_path("interop/data/registrar/tls_register.py") + " " +
              std::to_string(d.tls) + " 103 secret103 2>&1",
          &gnutls_out);
    udp.join();
    tcp.join();
    tls.join();
  }
  static void TearDownTestSuite() {
    if (daemon != nullptr) daemon->stop();
    delete daemon;
    daemon = nullptr;
  }
  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }

  // One registrations row for the whole session of `user`: refreshes find its binding.
  static void expect_one_binding(std::string const& user) {
    std::string const log = daemon->log();
    std::string const line = "Account <sip:" + user + "@localhost> is registering a new contact";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
  }

  // Checks a baresip session of `user`: challenged once, then at least `wanted` registrations
  // answered 200 with a contact (the first with a Date), and the final removal answered 200.
  static void expect_registered(std::string const& out, int wanted, std::string const& user) {
    std::vector<traced> const messages = trace_messages(out);
    int challenges = 0, granted = 0, refused = 0, dated = 0;
    for (traced const& m : messages) {
      if (m.start.rfind("SIP/2.0", 0) != 0 || !has_header(m, "CSeq: *[0-9]+ REGISTER")) continue;
      if (m.start.find(" 401 ") != std::string::npos) challenges++;
      if (m.start.find(" 403 ") != std::string::npos || m.start.find(" 404 ") != std::string::npos)
        refused++;
      if (m.start.find(" 200 ") != std::string::npos && has_header(m, "Contact:.*expires=[1-9]")) {
        granted++;
        if (has_header(m,
                       "Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                       "[0-9:]{8} GMT"))
          dated++;
      }
    }
    EXPECT_EQ(challenges, 1) << out.substr(0, 6000);
    EXPECT_EQ(refused, 0) << out.substr(0, 6000);
    EXPECT_GE(granted, wanted) << out.substr(0, 6000);
    EXPECT_GE(dated, 1);
    expect_one_binding(user);
  }
};

TEST_F(registrar_baresip, udp_registration_survives_two_refreshes) {
  expect_registered(udp_out, 3, "100");
}

TEST_F(registrar_baresip, tcp_registration_survives_two_refreshes) {
  expect_registered(tcp_out, 3, "101");
  EXPECT_NE(tcp_out.find("{0/TCP/v4} 200 Ok"), std::string::npos);
}

// Registration, two refreshes and the removal all cross the one TLS connection.
TEST_F(registrar_baresip, tls_registration_survives_two_refreshes) {
  expect_registered(tls_out, 3, "102");
  EXPECT_NE(tls_out.find("{0/TLS/v4} 200 Ok"), std::string::npos) << tls_out.substr(0, 6000);
}

// The same through GnuTLS (TLS 1.3 or 1.2): gnutls-cli carries the phone's REGISTERs
// (challenge, digest, 200 with a Date, two refreshes, removal).
TEST_F(registrar_baresip, tls_registration_through_gnutls_survives_two_refreshes) {
  if (!have_gnutls) GTEST_SKIP() << "gnutls-cli missing";
  EXPECT_EQ(gnutls_status, 0) << gnutls_out;
  EXPECT_NE(gnutls_out.find("registered 3"), std::string::npos) << gnutls_out;
  expect_one_binding("103");
}

// Bindings over TCP live for 60 s here, so only the closing connection can end one sooner.
class registrar_baresip_flow : public ::testing::Test {
protected:
  registrar_daemon daemon;

  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
    daemon.start("registrar_baresip_flow", "60");
  }
  void TearDown() override { daemon.stop(); }
  std::string daemon_log() { return daemon.log(); }
};

TEST_F(registrar_baresip_flow, closing_tcp_connection_removes_its_binding) {
  std::string const conf = daemon.baresip_config(
      "flow", "<sip:100@localhost>;auth_pass=secret100;outbound=\"sip:127.0.0.1:" +
                  std::to_string(daemon.tcp) + ";transport=tcp\";regint=60");
  pid_t phone = ::fork();
  ASSERT_GE(phone, 0);
  if (phone == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execlp("baresip", "baresip", "-f", conf.c_str(), "-t", "40", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && daemon_log().find("is registering a new contact") == std::string::npos;
       i++)
    ::usleep(100000);
  ASSERT_NE(daemon_log().find("is registering a new contact"), std::string::npos)
      << daemon_log().substr(0, 4000);
  // A phone that dies sends no removal; its connection closes with it.
  ::kill(phone, SIGKILL);
  ::waitpid(phone, nullptr, 0);
  for (int i = 0; i < 150 && daemon_log().find("expired, removing contact") == std::string::npos;
       i++)
    ::usleep(100000);
  std::string const log = daemon_log();
  EXPECT_NE(log.find("expired, removing contact"), std::string::npos) << log.substr(0, 6000);
}

}  // namespace
