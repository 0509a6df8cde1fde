// The TLS 1.0 engine of old phones against GnuTLS's gnutls-cli and gnutls-serv and OpenSSL's
// s_client and s_server over loopback TCP, for each TLS 1.0 suite both sides have, with
// application data crossing both ways, and a tampered record refused by the peer. Our server is
// the exchange's `tls` with tls_legacy_phones on (a TLS 1.0 hello goes to the old engine); our
// client is the old engine itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls.h"
#include "crypto/tls_legacy.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/support/test_support.h"

namespace {

using crypto_test::to_std_string;
using crypto_test::to_str;

// Drives the TLS engines inside the test process against command-line peers over loopback sockets.
// A test starts the peer in the background through the shell, gets a socket by accepting or
// connecting, and lets drive carry bytes between socket and engine until a condition holds. It
// then checks the engine's state and often the peer's captured output. The server identity,
// trusted roots, session cache and tls_legacy_phones belong to the whole process, so a test must
// set those it depends on before driving a handshake.
std::string const priority_base = "NONE:+VERS-TLS1.0:+RSA:+SHA1:+MD5:+COMP-NULL:+SIGN-ALL:";

std::string data_file(char const* name) {
  return test_support::source_path(std::string("crypto/data/") + name);
}

// Feeds the socket's bytes to the connection and writes its output, until `done` says so or
// the bounded number of polls runs out.
template <class engine, class done_fn>
void drive(int fd, engine& connection, std::string& received, done_fn done) {
  // A silent peer costs 100 ms a round, so 100 rounds end after about ten seconds. With a `done`
  // that is never true, the loop runs until the connection ends or the rounds are used up.
  for (int round = 0; round < 100 && !done(); round++) {
    // Output is written before waiting for input: a client engine has to send its hello first, and
    // a server's reply is what the peer waits for.
    std::string out = to_std_string(connection.take_output());
    if (!out.empty() && write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      return;
    // Checked only after the write, so that the alert of a handshake that just failed still
    // reaches the peer.
    if (connection.status() == tls_failed || connection.status() == tls_closed) return;
    pollfd p{fd, POLLIN, 0};
    // A timeout uses up a round and goes back to `done` and the output.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    connection.receive(str(buffer, static_cast<int32_t>(n)));
    // Appending lets `done` find a text that arrives split over several reads.
    received += to_std_string(connection.take_plaintext());
  }
  // The last receive may have produced output after the write at the top of the loop, such as the
  // end of a handshake. It has to leave here, because the caller may close the socket next.
  std::string out = to_std_string(connection.take_output());
  if (!out.empty()) (void)!write(fd, out.data(), out.size());
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets bind succeed while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The backlog holds connections that arrive before accept is called, which happens because the
  // peers run in the background.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server started in the background may not be listening yet, so this tries 50 times, 0.1 s
// apart, for about five seconds in all. Each try takes a new socket, since one whose connect
// failed cannot be relied on for another.
int connect_to(int port) {
  for (int attempt = 0; attempt < 50; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    usleep(100000);
  }
  return -1;
}

// Waits at most 10 s, so a client program that never connects gives -1 instead of blocking the
// test for good.
int accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return -1;
  return accept(listener, nullptr, nullptr);
}

// Starts gnutls-cli (greeting "hello-from-gnutls", priority `suite` after the fixed base, its
// output into `out`) against a fresh port and drives `server` until the greeting arrives.
// Returns the accepted socket, or -1.
int serve_gnutls_cli(std::string const& suite, char const* out, tls& server,
                     std::string& received) {
  // The port is listening before the client starts, so the client cannot find it closed.
  int port = test_support::free_port();
  int listener = listen_on(port);
  if (listener < 0) return -1;
  // The sleep keeps the client's input open for 2 s after the greeting; without it gnutls-cli
  // could hang up before a reply reached it. The priority starts from NONE, so the cipher in
  // `suite` is the only one offered.
  std::string command =
      "(echo hello-from-gnutls; sleep 2) | timeout 10 gnutls-cli --insecure --priority='" +
      priority_base + suite + "' -p " + std::to_string(port) + " 127.0.0.1 > " + out +
      " 2>&1 &";
  // The command ends in &, so 0 says only that the shell launched it. Whether the client works
  // shows in accept_one.
  int fd = test_support::run_command(command) == 0 ? accept_one(listener) : -1;
  // Closing the listener leaves the accepted connection open; the caller owns that descriptor and
  // closes it.
  close(listener);
  if (fd >= 0)
    drive(fd, server, received,
          [&] { return received.find("hello-from-gnutls") != std::string::npos; });
  return fd;
}

// `code` is the suite's number in the handshake and `gnutls` the priority text that makes the
// client offer it alone. As the base allows both SHA1 and MD5, "+ARCFOUR-128:-MD5" leaves RC4 with
// SHA1, 0x0005, and "-SHA1" leaves RC4 with MD5, 0x0004.
struct suite_case {
  uint16_t code;
  char const* gnutls;
};
suite_case const cases[] = {{0x002F, "+AES-128-CBC"}, {0x0035, "+AES-256-CBC"}};
// Never spoken (RFC 7465; DES and 3DES too weak), even with the old phones' engine on.
suite_case const refused[] = {
    {0x000A, "+3DES-CBC"}, {0x0005, "+ARCFOUR-128:-MD5"}, {0x0004, "+ARCFOUR-128:-SHA1"}};

// Switches the global setting on for one scope. The destructor also runs when an ASSERT returns
// early, so the setting does not leak into later tests. It sets false rather than the earlier
// value, so these objects must not be nested.
struct legacy_on {
  legacy_on() { tls_legacy_phones = true; }
  ~legacy_on() { tls_legacy_phones = false; }
};

TEST(tls_gnutls, gnutls_cli_against_our_server) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  // A write to a socket the peer has closed then returns an error, which drive handles, instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(
      tls_set_server_identity(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              to_str(test_support::read_file(data_file("tls_server_key.pem")))));
  legacy_on legacy;
  for (auto const& c : cases) {
    tls server(false);
    std::string received;
    int fd = serve_gnutls_cli(c.gnutls, "cli_out.txt", server, received);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(server.status(), tls_established) << c.gnutls;
    EXPECT_TRUE(server.legacy());
    EXPECT_EQ(server.chosen_suite(), c.code);
    EXPECT_NE(received.find("hello-from-gnutls"), std::string::npos) << c.gnutls;
    // This only queues the reply in the engine; the drive below encrypts nothing itself but writes
    // what take_output hands it.
    server.send("reply-from-velmora\n");
    std::string rest;
    // Runs on until the client's sleep ends and it hangs up, so the reply has been read before the
    // socket closes.
    drive(fd, server, rest, [] { return false; });
    close(fd);
    // Leaves the client time to finish writing its output file before it is read.
    test_support::run_command("sleep 0.5");
    std::string out = test_support::read_file("cli_out.txt");
    EXPECT_NE(out.find("reply-from-velmora"), std::string::npos) << out;
  }
}

TEST(tls_gnutls, gnutls_cli_offering_rc4_or_3des_is_refused) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(
      tls_set_server_identity(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              to_str(test_support::read_file(data_file("tls_server_key.pem")))));
  legacy_on legacy;
  for (auto const& c : refused) {
    tls server(false);
    std::string received;
    int fd = serve_gnutls_cli(c.gnutls, "refused_cli_out.txt", server, received);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(server.status(), tls_failed) << c.gnutls;
    // The alert tells a refused suite from other failures, such as a connection that merely broke
    // off.
    EXPECT_EQ(server.last_alert(), tls_alert_handshake_failure) << c.gnutls;
    EXPECT_TRUE(received.empty()) << c.gnutls;
  }
}

// A certificate of about 25 KB needs a Certificate message over several records; gnutls-cli
// refuses any record longer than 16384 bytes.
TEST(tls_gnutls, gnutls_cli_takes_a_certificate_longer_than_a_record) {
  if (!test_support::have_program("gnutls-cli") || !test_support::have_program("openssl"))
    GTEST_SKIP() << "gnutls-cli or openssl missing";
  signal(SIGPIPE, SIG_IGN);
  std::string dir = test_support::scratch_dir("huge_chain");
  ASSERT_EQ(test_support::run_command("sh " + data_file("make_test_chain.sh") + " " + dir +
                                      " >/dev/null 2>&1"),
            0);
  // Replaces the identity for the whole process; the key is the one the script made for this
  // chain.
  ASSERT_TRUE(tls_set_server_identity(to_str(test_support::read_file(dir + "/huge.pem")),
                                      to_str(test_support::read_file(dir + "/leaf.key"))));
  legacy_on legacy;
  tls server(false);
  std::string received;
  int fd = serve_gnutls_cli("+AES-128-CBC", "huge_cli_out.txt", server, received);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(server.status(), tls_established)
      << test_support::read_file("huge_cli_out.txt");
  EXPECT_NE(received.find("hello-from-gnutls"), std::string::npos);
  // Puts the short certificate back, since later servers in this process would otherwise present
  // the long one.
  ASSERT_TRUE(
      tls_set_server_identity(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              to_str(test_support::read_file(data_file("tls_server_key.pem")))));
}

// gnutls-cli --resume connects twice, offering the first session's id the second time. Our
// server resumes it while it is cached, and runs a full handshake once the session has been
// dropped (a reset) or has outlived the cache lifetime.
TEST(tls_gnutls, gnutls_cli_resumes_only_cached_sessions) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(
      tls_set_server_identity(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              to_str(test_support::read_file(data_file("tls_server_key.pem")))));
  legacy_on legacy;
  enum { keep, drop, expire };
  // Each pass uses one client process that connects twice to the same listener, so the listener
  // stays open until both connections are done.
  for (int what : {keep, drop, expire}) {
    int port = test_support::free_port();
    int listener = listen_on(port);
    ASSERT_GE(listener, 0);
    // The text is held back for a second so that it goes over the second connection, where it is
    // looked for.
    std::string command =
        "(sleep 1; echo resumed-data; sleep 1) | timeout 15 gnutls-cli --insecure --resume "
        "--priority='" +
        priority_base + "+AES-128-CBC' -p " + std::to_string(port) +
        " 127.0.0.1 > resume_out.txt 2>&1 &";
    ASSERT_EQ(test_support::run_command(command), 0);
    int first_fd = accept_one(listener);
    ASSERT_GE(first_fd, 0);
    tls first(false);
    std::string ignored;
    drive(first_fd, first, ignored, [] { return false; });  // until the client hangs up
    close(first_fd);
    EXPECT_FALSE(first.resumed());
    {
      // The cache is changed between the two connections: the first has stored its session and the
      // second's hello has not been processed yet. The inner block releases the mutex before the
      // second server is driven.
      mutex_guard guard(tls_sessions_mutex);
      if (what == drop) tls_sessions.clear();
      // An expiry of 0 lies in the past while the entry stays in the map, so this tests the
      // lifetime check and not a missing entry.
      if (what == expire)
        for (auto& entry : tls_sessions) entry.second.expires_ns = 0;
    }
    int second_fd = accept_one(listener);
    ASSERT_GE(second_fd, 0);
    tls second(false);
    std::string received;
    drive(second_fd, second, received,
          [&] { return received.find("resumed-data") != std::string::npos; });
    EXPECT_EQ(second.status(), tls_established) << what;
    EXPECT_EQ(second.resumed(), what == keep) << what;
    EXPECT_NE(received.find("resumed-data"), std::string::npos) << what;
    // Closing only queues the closing alert. No drive follows, so it is taken and written by hand.
    second.close();
    std::string goodbye = to_std_string(second.take_output());
    (void)!write(second_fd, goodbye.data(), goodbye.size());
    close(second_fd);
    close(listener);
    test_support::run_command("sleep 1");
    std::string out = test_support::read_file("resume_out.txt");
    EXPECT_EQ(out.find("This is a resumed session") != std::string::npos, what == keep) << out;
    // A full handshake shows the server's certificate again and a new session id.
    size_t id1 = out.find("- Session ID: "), id2 = out.find("- Session ID: ", id1 + 1);
    // If the label is missing altogether, id1 + 1 wraps round to 0 and the second search fails
    // too, so this one check covers both positions. It must come before the compare, which throws
    // on a position past the end.
    ASSERT_NE(id2, std::string::npos) << out;
    // Compares the 110 characters from each label on; equal stretches mean the client showed the
    // same session id twice.
    EXPECT_EQ(out.compare(id1, 110, out, id2, 110) == 0, what == keep) << out;
  }
}

TEST(tls_gnutls, our_client_against_gnutls_serv_with_resumption) {
  if (!test_support::have_program("gnutls-serv")) GTEST_SKIP() << "gnutls-serv missing";
  signal(SIGPIPE, SIG_IGN);
  // The self-signed test certificate is trusted as it stands.
  clear_trusted_roots();
  add_trusted_root(pem_blocks(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              "CERTIFICATE", nullptr));
  for (auto const& c : cases) {
    int port = test_support::free_port();
    // $! is the process id of timeout, which passes the signal of the later kill on to
    // gnutls-serv.
    std::string command = "timeout 20 gnutls-serv --echo --priority='" + priority_base + c.gnutls +
                          "' --x509certfile " + data_file("tls_server_cert.pem") +
                          " --x509keyfile " + data_file("tls_server_key.pem") + " -p " +
                          std::to_string(port) + " > serv_out.txt 2>&1 & echo $! > serv.pid";
    ASSERT_EQ(test_support::run_command(command), 0);
    tls_session saved;
    // The first connection makes a full handshake and fills `saved`; the second offers that
    // session and must resume it.
    for (int connection = 0; connection < 2; connection++) {
      int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      tls_legacy client(true);
      client.set_server_name("velmora.test");
      // With one suite offered, the server cannot agree on another and hide a failure of the one
      // under test.
      client.set_offered_suites({c.code});
      if (connection == 1) client.set_resume_session(saved);
      // Given before the handshake starts, the text waits in the engine until the connection is
      // established.
      client.send("echo-me\n");
      std::string received;
      drive(fd, client, received, [&] { return received.find("echo-me") != std::string::npos; });
      EXPECT_EQ(client.status(), tls_established) << c.gnutls << " alert " << client.last_alert();
      EXPECT_NE(received.find("echo-me"), std::string::npos) << c.gnutls;
      EXPECT_EQ(client.resumed(), connection == 1) << c.gnutls;
      saved = client.session();
      // TLS 1.0 makes a session unresumable when its connection ends without a closing alert, so
      // the alert has to be written before the socket closes.
      client.close();
      std::string out = to_std_string(client.take_output());
      (void)!write(fd, out.data(), out.size());
      close(fd);
    }
    test_support::run_command("kill $(cat serv.pid) 2>/dev/null");
  }
}

// gnutls-serv presents a server certificate and its intermediate, made by openssl below a
// test root; our client accepts it only for the right name and with that root trusted.
TEST(tls_gnutls, our_client_checks_the_chain_gnutls_serv_presents) {
  if (!test_support::have_program("gnutls-serv") || !test_support::have_program("openssl"))
    GTEST_SKIP() << "gnutls-serv or openssl missing";
  signal(SIGPIPE, SIG_IGN);
  std::string dir = test_support::scratch_dir("chain");
  ASSERT_EQ(test_support::run_command("sh " + data_file("make_test_chain.sh") + " " + dir +
                                      " >/dev/null 2>&1"),
            0);
  int port = test_support::free_port();
  std::string command = "timeout 20 gnutls-serv --echo --priority='" + priority_base +
                        "+AES-128-CBC' --x509certfile " + dir + "/server_chain.pem --x509keyfile " +
                        dir + "/leaf.key -p " + std::to_string(port) +
                        " > chain_serv_out.txt 2>&1 & echo $! > chain_serv.pid";
  ASSERT_EQ(test_support::run_command(command), 0);
  // `root` is the file name of the trusted root without ".pem", or null for none, and an `alert`
  // of -1 means that none was raised. A wrong name or a wrong root gives bad_certificate, while an
  // empty root store gives unknown_ca.
  struct chain_case {
    char const* name;
    char const* root;
    tls_status want;
    int alert;
  } const cases[] = {
      {"sip.example.test", "ca", tls_established, -1},
      {"127.0.0.1", "ca", tls_established, -1},
      {"wrong.example.test", "ca", tls_failed, tls_alert_bad_certificate},
      {"sip.example.test", "other_ca", tls_failed, tls_alert_bad_certificate},
      {"sip.example.test", nullptr, tls_failed, tls_alert_unknown_ca},
  };
  for (auto const& c : cases) {
    // Roots add up over the whole process, so without this a case would still trust the root of
    // the one before.
    clear_trusted_roots();
    if (c.root)
      add_trusted_root(pem_blocks(to_str(test_support::read_file(dir + "/" + c.root + ".pem")),
                                  "CERTIFICATE", nullptr));
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    tls_legacy client(true);
    client.set_server_name(c.name);
    client.send("chain-echo\n");
    std::string received;
    drive(fd, client, received, [&] { return received.find("chain-echo") != std::string::npos; });
    EXPECT_EQ(client.status(), c.want) << c.name << " " << (c.root ? c.root : "no root");
    EXPECT_EQ(client.last_alert(), c.alert) << c.name;
    // The echo must arrive exactly when the handshake should succeed: text queued before a failed
    // certificate check must never come back.
    EXPECT_EQ(received.find("chain-echo") != std::string::npos, c.want == tls_established)
        << c.name;
    close(fd);
  }
  clear_trusted_roots();
  test_support::run_command("kill $(cat chain_serv.pid) 2>/dev/null");
}

}  // namespace

namespace {

TEST(tls_openssl, null_suites_get_a_handshake_failure_alert) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(
      tls_set_server_identity(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              to_str(test_support::read_file(data_file("tls_server_key.pem")))));
  int port = test_support::free_port();
  int listener = listen_on(port);
  ASSERT_GE(listener, 0);
  std::string command =
      "echo | timeout 10 openssl s_client -tls1 -cipher 'NULL-SHA:@SECLEVEL=0' -connect "
      "127.0.0.1:" +
      std::to_string(port) + " > ossl_out.txt 2>&1 &";
  ASSERT_EQ(test_support::run_command(command), 0);
  int fd = accept_one(listener);
  ASSERT_GE(fd, 0);
  // The client's hello waits in the socket until drive runs, so switching the setting on here is
  // early enough. With it on, the suite and not the version is the reason for the refusal.
  legacy_on legacy;
  tls server(false);
  std::string received;
  drive(fd, server, received, [] { return false; });
  EXPECT_EQ(server.status(), tls_failed);
  EXPECT_EQ(server.last_alert(), tls_alert_handshake_failure);
  close(fd);
  close(listener);
}

}  // namespace

namespace {

// OpenSSL 3 speaks TLS 1.0 and the RSA key exchange only at security level 0.
std::string const openssl_cipher = "'AES128-SHA:@SECLEVEL=0' -tls1";

TEST(tls_openssl, s_client_against_our_server_with_aes128) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(
      tls_set_server_identity(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              to_str(test_support::read_file(data_file("tls_server_key.pem")))));
  int port = test_support::free_port();
  int listener = listen_on(port);
  ASSERT_GE(listener, 0);
  // openssl_cipher holds the quoted cipher list followed by -tls1, so it has to come straight
  // after -cipher.
  std::string command = "(echo hello-from-openssl; sleep 2) | timeout 10 openssl s_client -cipher " +
                        openssl_cipher + " -connect 127.0.0.1:" + std::to_string(port) +
                        " > ossl_aes_out.txt 2>&1 &";
  ASSERT_EQ(test_support::run_command(command), 0);
  int fd = accept_one(listener);
  ASSERT_GE(fd, 0);
  legacy_on legacy;
  tls server(false);
  std::string received;
  drive(fd, server, received,
        [&] { return received.find("hello-from-openssl") != std::string::npos; });
  EXPECT_EQ(server.status(), tls_established);
  EXPECT_EQ(server.chosen_suite(), 0x002F);
  EXPECT_NE(received.find("hello-from-openssl"), std::string::npos);
  // Longer than one block and not a multiple of it, so padding of every length gets used.
  std::string reply;
  // Ten lines of 21 bytes and thirty of 22 make 870 bytes, which is 54 AES blocks of 16 and 6
  // bytes more.
  for (int i = 0; i < 40; i++) reply += "reply-from-velmora-" + std::to_string(i) + "\n";
  server.send(to_str(reply));
  std::string rest;
  drive(fd, server, rest, [] { return false; });
  close(fd);
  close(listener);
  test_support::run_command("sleep 0.5");
  std::string out = test_support::read_file("ossl_aes_out.txt");
  EXPECT_NE(out.find("Cipher is AES128-SHA"), std::string::npos) << out;
  EXPECT_NE(out.find("reply-from-velmora-39"), std::string::npos) << out;
}

// openssl s_server -rev answers each line reversed. A record with one bit flipped gets the
// bad_record_mac alert from it.
TEST(tls_openssl, our_client_against_s_server_and_a_tampered_record) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  signal(SIGPIPE, SIG_IGN);
  clear_trusted_roots();
  add_trusted_root(pem_blocks(to_str(test_support::read_file(data_file("tls_server_cert.pem"))),
                              "CERTIFICATE", nullptr));
  for (uint16_t suite : {0x002F, 0x0035}) {
    int port = test_support::free_port();
    std::string const cipher =
        suite == 0x002F ? openssl_cipher : std::string("'AES256-SHA:@SECLEVEL=0' -tls1");
    std::string command = "timeout 20 openssl s_server -rev -cipher " + cipher + " -cert " +
                          data_file("tls_server_cert.pem") + " -key " +
                          data_file("tls_server_key.pem") + " -accept " + std::to_string(port) +
                          " > ossl_serv_out.txt 2>&1 & echo $! > ossl_serv.pid";
    ASSERT_EQ(test_support::run_command(command), 0);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    tls_legacy client(true);
    client.set_server_name("velmora.test");
    client.set_offered_suites({suite});
    client.send("reverse-me\n");
    std::string received;
    drive(fd, client, received, [&] { return received.find("em-esrever") != std::string::npos; });
    EXPECT_EQ(client.status(), tls_established) << suite << " alert " << client.last_alert();
    EXPECT_EQ(client.chosen_suite(), suite);
    EXPECT_NE(received.find("em-esrever"), std::string::npos) << suite;
    client.send("tampered\n");
    // Taking the output here instead of calling drive keeps the encrypted record in hand. The
    // earlier drive has already written everything before it, so these bytes are the new text
    // alone.
    std::string record = to_std_string(client.take_output());
    // Flips one bit in the last cipher block, which garbles that whole block when decrypted. The
    // header and its length stay intact, so the peer still reads a complete record and fails on
    // its contents.
    record[record.size() - 1] ^= 0x40;
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    std::string after;
    // Ends as soon as the server's alert has moved the client out of the established state.
    drive(fd, client, after, [&] { return client.status() != tls_established; });
    EXPECT_EQ(client.status(), tls_failed) << suite;
    EXPECT_EQ(client.last_alert(), tls_alert_bad_record_mac) << suite;
    // This is "tampered" reversed; its absence shows that the server did not act on the altered
    // record.
    EXPECT_EQ(after.find("derepmat"), std::string::npos);
    close(fd);
    test_support::run_command("kill $(cat ossl_serv.pid) 2>/dev/null");
  }
  clear_trusted_roots();
}

}  // namespace
