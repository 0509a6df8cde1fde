// ua-profile subscriptions against the running exchange, driven by sipp scenarios
// (tests/interop/data/ua_profile): the accepted SUBSCRIBE and its NOTIFY with the expanded
// provisioning URL, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

// SetUp writes a complete configuration directory and starts an exchange on it for each test; a
// test then passes or fails by the exit status of a sipp scenario.
class ua_profile_sipp : public ::testing::Test {
protected:
  std::string dir;
  int udp = 0;
  // Stays -1 when SetUp skips before the start; TearDown runs even then and must not stop
  // anything.
  pid_t pid = -1;

  void SetUp() override {
    std::string binary = test_support::velmora_binary();
    if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    // Every call asks for another port. Those for SIP, HTTP and TFTP are kept in variables because
    // they are needed again or stand in the middle of a string, and the rest are used in place.
    auto port = [] { return std::to_string(test_support::free_port()); };
    std::string const sip = port(), http = port(), tftp = port();
    udp = std::stoi(sip);
    dir = test_support::scratch_dir("ua_profile_sipp");
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
        "<ip_https_port>" + port() + "</ip_https_port><ip_tftp_port>127.0.0.1:" + tftp +
        "</ip_tftp_port><ip_snmp_port></ip_snmp_port>"
        "<ip_sip_udp_port>127.0.0.1:" + sip + "</ip_sip_udp_port>"
        "<ip_sip_tcp_port>127.0.0.1:" + port() + "</ip_sip_tcp_port>"
        "<ip_sip_tls_port>127.0.0.1:" + port() + "</ip_sip_tls_port></pbx-config>\n");
    ::mkdir((dir + "/html").c_str(), 0755);
    // The doubled backslash reaches the file as a single one, so as a regular expression the
    // version pattern accepts 2.1 but not 12.1. The scenarios depend on these values, so change
    // them together.
    test_support::write_file(
        dir + "/html/pnp.xml",
        "<plug-and-play><file name=\"acme.cfg\"><pattern>acme-############.cfg</pattern>"
        "<vendor>acme</vendor><pnp-vendor>^acme$</pnp-vendor><pnp-model>desk</pnp-model>"
        "<pnp-version>^2\\.</pnp-version>"
        "<pnp-url>tftp://{ip-adr}:{tftp-port}/acme-{mac}.cfg?model={model}</pnp-url>"
        "<pnp-content-type>application/url</pnp-content-type></file></plug-and-play>\n");
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    // All files must be in place before this call, since the process is pointed at the directory
    // here. The pid is stored before the port is checked, so TearDown still stops an exchange that
    // never opened its HTTP port.
    pid = test_support::spawn_velmora(
        {"--no-daemon", "--log", "9", "--dir", dir, "--http-port", http}, dir + "/stderr.txt");
    ASSERT_TRUE(test_support::wait_for_port(std::stoi(http), true));
  }
  void TearDown() override {
    if (pid > 0) test_support::stop_velmora(pid);
  }

  // Plays one call of the scenario against the exchange's UDP port from a free local port. sipp
  // gives up after 10 s by itself, and the outer limit of 30 s ends a sipp that hangs. On failure
  // the command and sipp's error file go into the test's output, so callers need no message of
  // their own.
  bool sipp(char const* scenario) {
    std::string const command =
        "timeout 30 sipp -sf " +
        test_support::source_path(std::string("interop/data/ua_profile/") + scenario) +
        " -m 1 -i 127.0.0.1 -p " + std::to_string(test_support::free_port()) +
        " -timeout 10 -nostdin -trace_err -error_file " + dir + "/" + scenario +
        ".err 127.0.0.1:" + std::to_string(udp) + " >/dev/null 2>&1";
    bool ok = test_support::run_command(command) == 0;
    if (!ok)
      ADD_FAILURE() << command << "\n" << test_support::read_file(dir + "/" + scenario + ".err");
    return ok;
  }
};

TEST_F(ua_profile_sipp, subscribe_gets_200_and_a_terminating_notify_with_the_url) {
  EXPECT_TRUE(sipp("subscribe.xml"));
}

TEST_F(ua_profile_sipp, two_contacts_or_an_unknown_vendor_get_404) {
  EXPECT_TRUE(sipp("two_contacts.xml"));
}

}  // namespace
