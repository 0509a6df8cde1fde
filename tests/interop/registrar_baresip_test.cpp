// A real softphone registers with the running exchange: baresip registers extension 100 of the
// default domain with digest authentication and keeps its registration through refreshes, over
// UDP, TCP and TLS. Accounts come from a Config document restored as the default configuration
// at the first start, the way a newcomer creates them.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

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

class registrar_baresip : public ::testing::Test {
protected:
  std::string dir;
  int udp = 0, tcp = 0, tls = 0;
  pid_t pid = -1;
  std::string nat_tcp = "4";  // the expiry of bindings over TCP without outbound

  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
    udp = test_support::free_port_in(29000, 29499);
    tcp = test_support::free_port_in(29000, 29499);
    tls = test_support::free_port_in(29000, 29499);
    std::string const https = std::to_string(test_support::free_port_in(29000, 29499));
    std::string const http = std::to_string(test_support::free_port_in(29000, 29499));
    dir = test_support::scratch_dir("registrar_baresip");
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
    test_support::write_file(
        dir + "/accounts.xml",
        test_support::read_file(test_support::source_path("../script/default_accounts.xml")));
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    pid = test_support::spawn_velmora({"--no-daemon", "--log", "9", "--dir", dir, "--http-port",
                                       http, "--default", "accounts.xml"},
                                      dir + "/stderr.txt");
    // The SIP ports are open once the TLS port is (the last one opened).
    std::string const opened = "Opening socket on 127.0.0.1:" + std::to_string(tls);
    for (int i = 0; i < 100 && daemon_log().find(opened) == std::string::npos; i++)
      ::usleep(100000);
  }

  void TearDown() override {
    test_support::stop_velmora(pid);
  }

  std::string daemon_log() { return test_support::read_file(dir + "/stderr.txt"); }

  // Writes baresip's configuration folder for one account line; returns its path.
  std::string baresip_config(std::string const& name, std::string const& account) {
    std::string const conf = dir + "/" + name;
    test_support::run_command("mkdir -p " + conf);
    std::string const listen =
        "127.0.0.1:" + std::to_string(test_support::free_port_in(29500, 29999));
    test_support::write_file(conf + "/config",
                             "sip_listen " + listen +
                                 "\nmodule_path /usr/lib/baresip/modules\n"
                                 "module_app account.so\nmodule g711.so\n"
                                 "audio_player aubridge,nil\naudio_source aubridge,nil\n"
                                 "sip_cafile " +
                                 dir + "/server_certificate.pem\n");
    test_support::write_file(conf + "/accounts", account + "\n");
    return conf;
  }

  // Runs baresip for `seconds` with one account line; returns its output (with SIP trace).
  // `environment` goes before the command (variable assignments).
  std::string baresip(std::string const& name, std::string const& account, int seconds,
                      std::string const& environment = "") {
    std::string const conf = baresip_config(name, account);
    std::string out;
    test_support::run_command(environment + " timeout " + std::to_string(seconds + 10) +
                                  " baresip -f " + conf +
                                  " -s -t " + std::to_string(seconds) + " </dev/null 2>&1",
                              &out);
    test_support::write_file(conf + "/out.txt", out);
    return out;
  }

  // Checks a baresip session: challenged once, then at least `wanted` registrations answered
  // 200 with a contact (the first with a Date), and the final removal answered 200.
  void expect_registered(std::string const& out, int wanted) {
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
    // One registrations row for the whole session: refreshes find their binding.
    std::string const log = daemon_log();
    size_t first = log.find("is registering a new contact");
    EXPECT_NE(first, std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("is registering a new contact", first + 1), std::string::npos);
  }
};

TEST_F(registrar_baresip, udp_registration_survives_two_refreshes) {
  std::string const out = baresip(
      "udp",
      "<sip:100@localhost>;auth_pass=secret100;outbound=\"sip:127.0.0.1:" + std::to_string(udp) +
          "\";regint=6",
      14);
  expect_registered(out, 3);
}

TEST_F(registrar_baresip, tcp_registration_survives_two_refreshes) {
  std::string const out = baresip(
      "tcp",
      "<sip:100@localhost>;auth_pass=secret100;outbound=\"sip:127.0.0.1:" + std::to_string(tcp) +
          ";transport=tcp\";regint=6",
      14);
  expect_registered(out, 3);
  EXPECT_NE(out.find("{0/TCP/v4} 200 Ok"), std::string::npos);
}

// Over TLS baresip (OpenSSL 3 through libre) takes TLS_RSA_WITH_AES_128_CBC_SHA under TLS 1.0,
// which OpenSSL 3 allows only at security level 0: the test gives it an OpenSSL configuration
// file of its own that says so. Registration, two refreshes and the removal all cross the one
// TLS connection.
TEST_F(registrar_baresip, tls_registration_survives_two_refreshes) {
  std::string const openssl_conf = dir + "/openssl_tls1.cnf";
  test_support::write_file(openssl_conf,
                           "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                           "[ssl_sect]\nsystem_default = system_default_sect\n"
                           "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=0\n"
                           "MinProtocol = TLSv1\n");
  std::string const out = baresip(
      "tls",
      "<sip:100@localhost>;auth_pass=secret100;outbound=\"sip:127.0.0.1:" + std::to_string(tls) +
          ";transport=tls\";regint=6",
      14, "OPENSSL_CONF=" + openssl_conf);
  expect_registered(out, 3);
  EXPECT_NE(out.find("{0/TLS/v4} 200 Ok"), std::string::npos) << out.substr(0, 6000);
}

// The same over the engine's older TLS 1.0 suites, which OpenSSL 3 no longer has but GnuTLS
// still speaks: gnutls-cli carries the phone's REGISTERs (challenge, digest, 200 with a Date,
// two refreshes, removal).
TEST_F(registrar_baresip, tls_registration_through_gnutls_survives_two_refreshes) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  std::string out;
  int const status = test_support::run_command(
      "timeout 40 python3 " +
          test_support::source_path("interop/data/registrar/tls_register.py") + " " +
          std::to_string(tls) + " 100 secret100 2>&1",
      &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("registered 3"), std::string::npos) << out;
  std::string const log = daemon_log();
  size_t first = log.find("is registering a new contact");
  EXPECT_NE(first, std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("is registering a new contact", first + 1), std::string::npos);
}

// Bindings over TCP live for 60 s here, so only the closing connection can end one sooner.
class registrar_baresip_flow : public registrar_baresip {
protected:
  registrar_baresip_flow() { nat_tcp = "60"; }
};

TEST_F(registrar_baresip_flow, closing_tcp_connection_removes_its_binding) {
  std::string const conf =
      baresip_config("flow", "<sip:100@localhost>;auth_pass=secret100;outbound=\"sip:127.0.0.1:" +
                                 std::to_string(tcp) + ";transport=tcp\";regint=60");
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
