// The running exchange's HTTPS and SIP-TLS ports against openssl s_client: every version and
// suite family a client may offer, what the exchange answers by default and with the old
// phones' setting (tls_legacy_phones) on, printed as a table; then session resumption in TLS
// 1.2 and TLS 1.3.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/interop/daemon_pages_process.h"

namespace {

// Runs openssl s_client against a freshly started daemon and compares the text it prints with what
// is expected. For the table tests, control goes from run_table through every attempt on both
// ports to connect, which runs one command and turns its output into an answer. The legacy flag
// then picks the column to compare with, so it has to match the setting the daemon was started
// with. The resumption test bypasses the table and searches s_client's output itself. Both ports
// must be accepting before s_client runs, or a daemon still starting would look like a refusal.
enum outcome { accepted, refused, unsendable };

struct attempt {
  char const* options;  // s_client's
  outcome by_default;
  outcome legacy_on;
  char const* cipher;  // the suite agreed, when accepted ("" for any)
};

// What s_client got: the negotiated "Protocol, Cipher", or why there was none.
struct answer {
  outcome result;
  std::string protocol, cipher;
};

// The echo gives s_client one line and then the end of its input, so it leaves after the
// handshake; timeout bounds a server that never answers. The raw text stays in `out`, so a failing
// row can show it.
answer connect(int port, std::string const& options, std::string* out) {
  std::string command = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                        std::to_string(port) + " " + options + " 2>&1";
  test_support::run_command(command, out);
  // These complaints come from the local OpenSSL, not from the exchange. They are looked for
  // first, because such output would otherwise fall through to the checks below and count as a
  // refusal.
  if (out->find("Unknown option") != std::string::npos ||
      out->find("no cipher match") != std::string::npos ||
      out->find("no protocols available") != std::string::npos)
    return {unsendable, "", ""};
  size_t at = out->find("New, ");
  if (at == std::string::npos) return {refused, "", ""};
  // In "New, TLSv1.2, Cipher is AES128-SHA" the marker ", Cipher is " is 12 characters long, so
  // the name starts at comma + 12 and runs to the line's end.
  size_t comma = out->find(", Cipher is ", at);
  size_t end = out->find('\n', comma);
  std::string cipher = out->substr(comma + 12, end - comma - 12);
  // s_client prints a "New, " line even when no handshake was completed, with (NONE) as the
  // cipher, so finding the line alone does not prove success.
  if (cipher == "(NONE)") return {refused, "", ""};
  // The session's own protocol line: the "New, ..." line names the suite's oldest version.
  std::string protocol;
  // The label is also 12 characters long. Without this line the protocol stays empty and the
  // answer is still accepted: the protocol is only printed, never compared.
  size_t line = out->find("Protocol  : ");
  if (line != std::string::npos) protocol = out->substr(line + 12, out->find('\n', line) - line - 12);
  return {accepted, protocol, cipher};
}

char const* outcome_text(outcome o) {
  return o == accepted ? "accepted" : o == refused ? "refused" : "cannot be sent here";
}

// The options pass through a shell, hence the inner quotes. @SECLEVEL=0 lets OpenSSL offer old
// suites that its security level would hold back, so that the exchange gets to decide. The two
// columns differ in two rows only, TLS 1.0 with ALL and with AES128-SHA.
attempt const attempts[] = {
    {"-tls1_3", accepted, accepted, "TLS_AES_128_GCM_SHA256"},
    {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", accepted, accepted, "TLS_AES_256_GCM_SHA384"},
    {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", accepted, accepted,
     "TLS_CHACHA20_POLY1305_SHA256"},
    {"-tls1_3 -groups X25519", accepted, accepted, "TLS_AES_128_GCM_SHA256"},
    {"-tls1_3 -groups P-256", accepted, accepted, "TLS_AES_128_GCM_SHA256"},
    {"-tls1_3 -groups P-384", refused, refused, ""},
    {"-tls1_2", accepted, accepted, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", accepted, accepted,
     "ECDHE-RSA-AES256-GCM-SHA384"},
    {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", accepted, accepted,
     "ECDHE-RSA-CHACHA20-POLY1305"},
    {"-tls1_2 -cipher AES128-GCM-SHA256", refused, refused, ""},
    {"-tls1_2 -cipher AES256-SHA256", refused, refused, ""},
    {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", refused, refused, ""},
    {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", refused, refused, ""},
    {"-tls1_2 -cipher 'NULL-SHA256:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1_2 -cipher 'aNULL:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1_1 -cipher 'ALL:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1 -cipher 'ALL:@SECLEVEL=0'", refused, accepted, "AES256-SHA"},
    {"-tls1 -cipher 'AES128-SHA:@SECLEVEL=0'", refused, accepted, "AES128-SHA"},
    {"-tls1 -cipher 'ECDHE-RSA-AES128-SHA:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1 -cipher 'DES-CBC3-SHA:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1 -cipher 'RC4-SHA:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1 -cipher 'NULL-SHA:@SECLEVEL=0'", refused, refused, ""},
    {"-tls1 -cipher 'EXP:@SECLEVEL=0'", refused, refused, ""},
    {"-ssl3 -cipher 'ALL:@SECLEVEL=0'", refused, refused, ""},
};

void run_table(daemon_process const& daemon, bool legacy_on) {
  struct port {
    char const* name;
    int number;
  } const ports[] = {{"HTTPS", daemon.https_port}, {"SIP-TLS", daemon.sip_tls_port}};
  std::cout << "tls_legacy_phones " << (legacy_on ? "on" : "off") << ":\n";
  for (auto const& p : ports) {
    for (auto const& a : attempts) {
      std::string out;
      answer got = connect(p.number, a.options, &out);
      outcome want = legacy_on ? a.legacy_on : a.by_default;
      std::cout << "  " << p.name << "  s_client " << a.options << "  ->  "
                << outcome_text(got.result);
      if (got.result == accepted) std::cout << " (" << got.protocol << ", " << got.cipher << ")";
      std::cout << "\n";
      // A suite or version this OpenSSL cannot send says nothing about the exchange.
      if (got.result == unsendable) continue;
      // Comparing words instead of enum values makes a failure readable. The std::string on one
      // side makes this compare the characters and not two pointers.
      EXPECT_EQ(outcome_text(got.result), std::string(outcome_text(want)))
          << p.name << " " << a.options << "\n"
          << out;
      // An empty cipher skips this check. The outcome is tested again because a wrong one has
      // already been reported above, and a refused answer has no cipher to compare.
      if (want == accepted && got.result == accepted && *a.cipher) {
        EXPECT_EQ(got.cipher, a.cipher) << p.name << " " << a.options;
      }
    }
  }
}

TEST(tls_daemon_openssl, versions_and_suites_answered_by_default) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("tls_daemon_default")) << test_support::read_file(daemon.dir +
                                                                             "/stderr.txt");
  ASSERT_TRUE(test_support::wait_for_port(daemon.https_port, true));
  ASSERT_TRUE(test_support::wait_for_port(daemon.sip_tls_port, true));
  run_table(daemon, false);
}

TEST(tls_daemon_openssl, tls_1_0_with_aes_cbc_only_once_the_setting_is_on) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  // The extra element is all that sets this daemon apart from the default one; the `true` given to
  // run_table selects the matching column.
  ASSERT_TRUE(daemon.start("tls_daemon_legacy", "<tls_legacy_phones>true</tls_legacy_phones>"))
      << test_support::read_file(daemon.dir + "/stderr.txt");
  ASSERT_TRUE(test_support::wait_for_port(daemon.https_port, true));
  ASSERT_TRUE(test_support::wait_for_port(daemon.sip_tls_port, true));
  run_table(daemon, true);
}

// A second connection offering the first one's session resumes it: TLS 1.2 by session id
// (-sess_out, -sess_in, and -reconnect), TLS 1.3 by the ticket s_client reads while its input
// stays open a moment. (s_client's -reconnect does not wait for TLS 1.3 tickets, against any
// server, so it runs a full handshake there.)
TEST(tls_daemon_openssl, second_connections_resume) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("tls_daemon_resume")) << test_support::read_file(daemon.dir +
                                                                            "/stderr.txt");
  for (int port : {daemon.https_port, daemon.sip_tls_port}) {
    ASSERT_TRUE(test_support::wait_for_port(port, true));
    for (char const* version : {"-tls1_2", "-tls1_3"}) {
      // The version keeps its dash and the port follows it, as in "session-tls1_28443" for port
      // 8443, so each port and version pair has its own file and cannot pick up another's session.
      std::string const session = daemon.dir + "/session" + version + std::to_string(port);
      std::string const base = "(sleep 1) | timeout 10 openssl s_client -connect 127.0.0.1:" +
                               std::to_string(port) + " " + version;
      std::string first, second;
      // The first command has to finish before the second starts, since -sess_in reads the file
      // that -sess_out writes.
      test_support::run_command(base + " -sess_out " + session + " 2>&1", &first);
      test_support::run_command(base + " -sess_in " + session + " 2>&1", &second);
      // The leading newline ties the match to the start of a line.
      EXPECT_NE(first.find("\nNew, "), std::string::npos) << version << "\n" << first;
      EXPECT_NE(second.find("\nReused, "), std::string::npos) << version << "\n" << second;
    }
    std::string reconnect;
    test_support::run_command("echo | timeout 20 openssl s_client -reconnect -tls1_2 -connect "
                              "127.0.0.1:" +
                                  std::to_string(port) + " 2>&1",
                              &reconnect);
    // With -reconnect s_client connects once and then five more times with the same session. The
    // first connection prints "New", so five "Reused" lines mean that every later one resumed.
    size_t reused = 0;
    for (size_t at = reconnect.find("\nReused, "); at != std::string::npos;
         at = reconnect.find("\nReused, ", at + 1))
      reused++;
    EXPECT_EQ(reused, 5u) << reconnect;
  }
}

}  // namespace
