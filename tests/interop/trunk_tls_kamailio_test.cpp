// A trunk of the running exchange registers over TLS with Kamailio's tls module
// (kamailio-tls-modules) as the provider's registrar: once with Kamailio speaking TLS 1.3, once
// with a Kamailio limited to TLS 1.2. Kamailio's certificate names 127.0.0.1 and is trusted
// through the exchange's "certs" folder; Kamailio logs the version and suite of each REGISTER.
// A Kamailio whose certificate the exchange does not trust gets no REGISTER at all.
#include <regex>

#include "tests/interop/dns_route_peer_process.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

// Kamailio with the trunk tests' registrar route, listening on TLS only.
std::string kamailio_config(std::string const& dir, int port, char const* method) {
  // Each REGISTER is logged with its TLS version before any password check, so that line proves
  // only that a request came through the TLS connection. A REGISTER without valid credentials is
  // then challenged and the route exits. The "saved" line is reached only by a request whose
  // digest for trunkpw was accepted. The tests rely on this order to tell a working connection
  // from a completed registration.
  return std::string("#!KAMAILIO\n") +
         "debug=1\nlog_stderror=yes\nfork=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
         "dns=no\nrev_dns=no\nuse_dns_cache=no\nenable_tls=yes\n"
         "listen=tls:127.0.0.1:" + std::to_string(port) + "\n"
         "loadmodule \"tls.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"usrloc.so\"\n"
         "loadmodule \"registrar.so\"\nloadmodule \"xlog.so\"\nloadmodule \"kex.so\"\n"
         "loadmodule \"corex.so\"\nloadmodule \"auth.so\"\nloadmodule \"textops.so\"\n"
         "loadmodule \"siputils.so\"\n"
         "modparam(\"tls\", \"certificate\", \"" + dir + "/kamailio.pem\")\n"
         "modparam(\"tls\", \"private_key\", \"" + dir + "/kamailio.key\")\n"
         "modparam(\"tls\", \"tls_method\", \"" + method + "\")\n"
         "modparam(\"tls\", \"verify_certificate\", 0)\n"
         "modparam(\"tls\", \"require_certificate\", 0)\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"min_expires\", 20)\n"
         "modparam(\"auth\", \"secret\", \"trunk-test-fixed-secret\")\n"
         "request_route {\n"
         "  if (!is_method(\"REGISTER\")) { sl_send_reply(\"405\", \"Method Not Allowed\"); exit; }\n"
         "  xlog(\"L_ERR\", \"TRUNKTEST tls $tls_version $tls_description\\n\");\n"
         "  if (!pv_www_authenticate(\"provider.test\", \"trunkpw\", \"0\")) {\n"
         "    www_challenge(\"provider.test\", \"1\"); exit;\n"
         "  }\n"
         "  consume_credentials();\n"
         "  xlog(\"L_ERR\", \"TRUNKTEST saved $tU\\n\");\n"
         "  if (!save(\"location\")) sl_reply_error();\n"
         "  exit;\n"
         "}\n";
}

// Each test gets a fresh key and certificate from SetUp. register_trunk then runs one Kamailio and
// one exchange against them and returns the resulting status, so a test can call it several times
// with different TLS settings.
class trunk_tls_kamailio : public ::testing::Test {
protected:
  // Holds the key, the certificate and the config and log of each run, and serves as Kamailio's
  // runtime directory.
  std::string dir;
  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    // The path is that of Debian's x86-64 layout, so a machine that keeps its modules elsewhere
    // skips these tests.
    if (::access("/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so", R_OK) != 0)
      GTEST_SKIP() << "kamailio-tls-modules is not installed";
    dir = test_support::scratch_dir("trunk_tls_kamailio_peer");
    ASSERT_EQ(test_support::run_command(
                  "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout " + dir +
                  "/kamailio.key -out " + dir + "/kamailio.pem -subj /CN=provider -addext "
                  "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"),
              0);
  }

  // Kamailio with `method` and the exchange with a TLS trunk to it; the trunk's status cell
  // once it settles (or after 20 s), and Kamailio's log.
  std::string register_trunk(char const* method, bool trusted, std::string* kamailio_log) {
    int const port = test_support::free_port_in(45000, 45999);
    std::string const config = dir + "/kamailio-" + std::to_string(port) + ".cfg";
    test_support::write_file(config, kamailio_config(dir, port, method));
    std::string const log = dir + "/kamailio-" + std::to_string(port) + ".log";
    interop_test::peer_process kamailio;
    // A failure to start is returned in place of a status. It can never equal "200 OK", so the
    // caller's comparison prints the reason, and *kamailio_log stays as it was.
    if (!kamailio.start({"kamailio", "-DD", "-E", "-m", "32", "-M", "8", "-Y", dir, "-f", config},
                        log))
      return "kamailio did not start";
    bool up = false;
    // Waits at most 100 times 100 ms, about 10 s. The text in the log counts only while the
    // process is still running.
    for (int i = 0; i < 100 && !up; i++) {
      up = kamailio.running() &&
           test_support::read_file(log).find("Listening on") != std::string::npos;
      if (!up) ::usleep(100000);
    }
    if (!up) return "kamailio cannot start: " + test_support::read_file(log).substr(0, 3000);
    // The registrar column holds only host and port; TLS is asked for by the transport=tls
    // parameter of the outbound proxy.
    std::string const row =
        "<SetEntry table=\"trunks\" row=\"7\"><Column name=\"name\">carrier</Column>"
        "<Column name=\"domain\">1</Column><Column name=\"type\">register</Column>"
        "<Column name=\"reg_registrar\">127.0.0.1:" + std::to_string(port) +
        "</Column><Column name=\"outbound_proxy\">sip:127.0.0.1:" + std::to_string(port) +
        ";transport=tls</Column><Column name=\"reg_account\">4711</Column>"
        "<Column name=\"reg_pass\">trunkpw</Column><Column name=\"expires\">60</Column>"
        "</SetEntry>\n";
    std::vector<std::pair<std::string, std::string>> files;
    // This is the only difference in the exchange's files between a trusted and an untrusted run.
    if (trusted) files.push_back({"certs/provider.cer", test_support::read_file(dir + "/kamailio.pem")});
    // Declared after kamailio and therefore destroyed before it, so the registrar object outlives
    // the exchange on every return path.
    exchange pbx;
    if (!pbx.start(std::string("trunk_tls_") + std::to_string(port) + (trusted ? "" : "_untrusted"), "", row,
                   files))
      return "the exchange did not start: " + pbx.log().substr(0, 3000);
    std::string status;
    // A trusted run polls for up to 200 rounds of 100 ms. An untrusted one has no success to wait
    // for and ends at i = 50, after about 5 s. A round in which the file has no status element
    // keeps the value read before.
    for (int i = 0; i < 200; i++) {
      std::smatch m;
      std::string const text = test_support::read_file(pbx.dir + "/trunks/7.xml");
      if (std::regex_search(text, m, std::regex("<status>([^<]*)</status>"))) status = m[1];
      if (status == "200 OK" || (!trusted && i >= 50)) break;
      ::usleep(100000);
    }
    *kamailio_log = test_support::read_file(log) + "\n--- exchange:\n" + pbx.log_tail(6000);
    return status;
  }
};

TEST_F(trunk_tls_kamailio, registers_over_tls_1_3_and_over_tls_1_2) {
  struct kamailio_case {
    char const* method;   // Kamailio's tls_method: "TLSv1.2+" takes 1.2 and newer
    char const* version;  // as Kamailio's $tls_version names it
  } const cases[] = {{"TLSv1.2+", "TLSv1.3"}, {"TLSv1.2", "TLSv1.2"}};
  // "TLSv1.2+" leaves the version to negotiation, so 1.3 shows that both sides chose the newest;
  // "TLSv1.2" shows that the exchange can also settle for the older one.
  for (auto const& c : cases) {
    std::string log;
    EXPECT_EQ(register_trunk(c.method, true, &log), "200 OK") << c.method << "\n" << log;
    EXPECT_NE(log.find(std::string("TRUNKTEST tls ") + c.version), std::string::npos)
        << c.method << "\n" << log;
    // Logged after authentication, so it also proves that the account and password were accepted.
    EXPECT_NE(log.find("TRUNKTEST saved 4711"), std::string::npos) << c.method << "\n" << log;
  }
}

TEST_F(trunk_tls_kamailio, an_untrusted_provider_gets_no_register) {
  std::string log;
  // This also holds when one of the processes failed to start. The log is then empty, and the last
  // expectation is the one that fails.
  EXPECT_NE(register_trunk("TLSv1.2+", false, &log), "200 OK") << log;
  // The route logs this line before it challenges, so its absence rules out even a first REGISTER
  // without credentials.
  EXPECT_EQ(log.find("TRUNKTEST tls"), std::string::npos) << log;
  EXPECT_NE(log.find("TLS: Refusing the certificate of server \"127.0.0.1\": unknown root"),
            std::string::npos)
      << log;
}

}  // namespace
