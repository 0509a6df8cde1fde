// The running exchange's HTTPS and SIP-TLS ports under Debian's TLS scanners: testssl.sh finds
// nothing above LOW in the protocols, suites and vulnerabilities (the self-signed certificate
// and the web page's headers are not the TLS layer's), and sslscan lists exactly TLS 1.3 and
// 1.2 with the suites and groups the exchange offers.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/interop/daemon_pages_process.h"

namespace {

std::set<std::string> lines_starting(std::string const& text, std::set<std::string> const& firsts) {
  std::set<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!firsts.count(first)) continue;
    std::string word, kept = first;
    while (words >> word) kept += " " + word;
    found.insert(kept);
  }
  return found;
}

class tls_scanners : public ::testing::Test {
protected:
  daemon_process daemon;
  void SetUp() override {
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
    ASSERT_TRUE(daemon.start(::testing::UnitTest::GetInstance()->current_test_info()->name()))
        << test_support::read_file(daemon.dir + "/stderr.txt");
    ASSERT_TRUE(test_support::wait_for_port(daemon.https_port, true));
    ASSERT_TRUE(test_support::wait_for_port(daemon.sip_tls_port, true));
  }
};

TEST_F(tls_scanners, testssl_finds_nothing_above_low) {
  if (!test_support::have_program("testssl")) GTEST_SKIP() << "testssl.sh missing";
  struct scan {
    char const* name;
    int port;
    std::string json, findings;
    int status = -1;
  } scans[] = {{"HTTPS", daemon.https_port, "", "", -1},
               {"SIP-TLS", daemon.sip_tls_port, "", "", -1}};
  std::thread threads[2];
  for (int i = 0; i < 2; i++) {
    scans[i].json = daemon.dir + "/testssl-" + std::to_string(scans[i].port) + ".json";
    threads[i] = std::thread([&, i] {
      std::string ignored;
      scans[i].status = test_support::run_command(
          "timeout 400 testssl --quiet --color 0 --warnings off --jsonfile " + scans[i].json +
              " 127.0.0.1:" + std::to_string(scans[i].port) + " >/dev/null 2>&1",
          &ignored);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& s : scans) {
    ASSERT_FALSE(test_support::read_file(s.json).empty()) << s.name << " exit " << s.status;
    ASSERT_EQ(test_support::run_command(
                  "python3 " + test_support::source_path("interop/data/testssl_findings.py") +
                      " " + s.json,
                  &s.findings),
              0);
    std::cout << s.name << ": findings above LOW: " << (s.findings.empty() ? "none\n" : "\n")
              << s.findings;
    EXPECT_EQ(s.findings, "") << s.name;
    // The two current versions, forward secrecy, and resumption by session id.
    std::string shown;
    ASSERT_EQ(test_support::run_command(
                  "python3 " + test_support::source_path("interop/data/testssl_findings.py") +
                      " " + s.json + " TLS1_3 TLS1_2 TLS1_1 TLS1 SSLv3 SSLv2 PFS sessionresumption_ID",
                  &shown),
              0);
    std::cout << shown;
    for (char const* line : {"TLS1_3: offered with final\n", "TLS1_2: offered\n",
                             "TLS1_1: not offered\n", "TLS1: not offered\n",
                             "SSLv3: not offered\n", "SSLv2: not offered\n", "PFS: offered\n"})
      EXPECT_NE(shown.find(line), std::string::npos) << s.name << " " << line << shown;
    // The SIP listener's pacing of one address's connections can make testssl.sh's resumption
    // check miss its second connection there; tls_daemon_openssl_test resumes on both ports.
    if (s.port == daemon.https_port &&
        shown.find("sessionresumption_ID: supported\n") == std::string::npos) {
      // On a loaded machine testssl.sh's second connection can miss its time: ask openssl
      // whether this exchange resumes the session, and fail only if it does not.
      std::string const session = daemon.dir + "/scanner_session";
      std::string const base =
          "(sleep 1) | timeout 20 openssl s_client -tls1_2 -connect 127.0.0.1:" +
          std::to_string(s.port);
      std::string first, second;
      test_support::run_command(base + " -sess_out " + session + " 2>&1", &first);
      test_support::run_command(base + " -sess_in " + session + " 2>&1", &second);
      EXPECT_NE(second.find("\nReused, "), std::string::npos) << shown << second;
    }
  }
}

TEST_F(tls_scanners, sslscan_lists_only_the_offered_suites) {
  if (!test_support::have_program("sslscan")) GTEST_SKIP() << "sslscan missing";
  std::set<std::string> const want = {
      "SSLv2 disabled",
      "SSLv3 disabled",
      "TLSv1.0 disabled",
      "TLSv1.1 disabled",
      "TLSv1.2 enabled",
      "TLSv1.3 enabled",
      "TLSv1.3 TLS_AES_128_GCM_SHA256",
      "TLSv1.3 TLS_AES_256_GCM_SHA384",
      "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256",
      "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256",
      "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384",
      "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305",
      "TLSv1.3 secp256r1",
      "TLSv1.3 x25519",
      "TLSv1.2 secp256r1",
      "TLSv1.2 x25519",
  };
  for (int port : {daemon.https_port, daemon.sip_tls_port}) {
    std::string out;
    test_support::run_command("timeout 120 sslscan --no-colour --no-certificate 127.0.0.1:" +
                                  std::to_string(port) + " 2>&1",
                              &out);
    std::cout << out;
    std::set<std::string> got;
    for (std::string const& line : lines_starting(out, {"SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1",
                                                        "TLSv1.2", "TLSv1.3", "Accepted",
                                                        "Preferred"})) {
      std::istringstream words(line);
      std::string a, b, c, d, e;
      words >> a >> b >> c >> d >> e;
      if (a == "Accepted" || a == "Preferred")
        got.insert(b + " " + e);  // "Accepted TLSv1.3 128 bits SUITE ..."
      else if (b == "enabled" || b == "disabled")
        got.insert(a + " " + b);
      else if (c == "bits")
        got.insert(a + " " + d);  // a group: "TLSv1.3 128 bits secp256r1 (NIST P-256)"
      // (and "TLSv1.3 not vulnerable to heartbleed")
    }
    EXPECT_EQ(got, want) << out;
  }
}

}  // namespace
