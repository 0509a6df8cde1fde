// The connection TLS state over libssl: the versions and suites a server agrees to, the old
// phones' TLS 1.0 setting, resumption, the limits, and bad input. The peer is libssl itself,
// configured per case as a client would be, driven through memory BIOs like ours.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <random>
#include <string>

#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/support/test_support.h"

namespace {

using crypto_test::hex;
using crypto_test::to_std_string;
using crypto_test::to_str;

// A libssl client of one version range and suite list, talking through memory BIOs.
class peer_client {
public:
  peer_client(int min_version, int max_version, char const* ciphers) {
    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, min_version);
    SSL_CTX_set_max_proto_version(context, max_version);
    if (ciphers) {
      EXPECT_EQ(SSL_CTX_set_cipher_list(context, ciphers), 1) << ciphers;
    }
    ssl = SSL_new(context);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    (void)SSL_set_tlsext_host_name(ssl, "velmora.test");
  }
  ~peer_client() {
    // Kept resumable, as a client that just closes the connection keeps it.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
    SSL_CTX_free(context);
    ERR_clear_error();
  }
  peer_client(peer_client const&) = delete;
  peer_client& operator=(peer_client const&) = delete;

  void step() {
    if (!SSL_is_init_finished(ssl)) (void)SSL_do_handshake(ssl);
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, size_t(n));
  }
  std::string take() {
    std::string bytes(BIO_ctrl_pending(out), '\0');
    if (!bytes.empty()) (void)BIO_read(out, bytes.data(), int(bytes.size()));
    return bytes;
  }
  void give(std::string const& bytes) {
    if (!bytes.empty()) (void)BIO_write(in, bytes.data(), int(bytes.size()));
  }
  bool established() const { return SSL_is_init_finished(ssl); }

  SSL_CTX* context;
  SSL* ssl;
  BIO* in;
  BIO* out;
  std::string received;
};

// Moves bytes both ways until neither side has anything more (bounded).
void pump(peer_client& client, tls& server) {
  for (int round = 0; round < 20; round++) {
    client.step();
    std::string a = client.take();
    std::string b = to_std_string(server.take_output());
    if (a.empty() && b.empty()) return;
    server.receive(to_str(a));
    client.give(b);
  }
}

void pump(tls& client, tls& server) {
  for (int round = 0; round < 20; round++) {
    std::string a = to_std_string(client.take_output());
    std::string b = to_std_string(server.take_output());
    if (a.empty() && b.empty()) return;
    server.receive(to_str(a));
    client.receive(to_str(b));
  }
}

class tls_server : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string dir = test_support::source_path("crypto/data/");
    std::string certificate = test_support::read_file(dir + "tls_server_cert.pem");
    ASSERT_TRUE(tls_set_server_identity(
        to_str(certificate), to_str(test_support::read_file(dir + "tls_server_key.pem"))));
    add_trusted_root(pem_blocks(to_str(certificate), "CERTIFICATE", nullptr));
  }
  void TearDown() override { tls_legacy_phones = false; }
};

// Every version and suite family a client may offer, with and without the old phones' setting:
// what the server agrees to (version and suite) or the alert it answers with.
TEST_F(tls_server, agrees_to_current_versions_and_forward_secret_suites_only) {
  struct offer {
    char const* what;
    int min_version, max_version;
    char const* ciphers;
    bool legacy_setting;
    uint16_t version;  // 0: refused
    uint16_t suite;
    int alert;
  } const cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, false, 0x0304, 0x1301, -1},
      {"TLS 1.2 ECDHE AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384",
       false, 0x0303, 0xC030, -1},
      {"TLS 1.2 ECDHE ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305",
       false, 0x0303, 0xCCA8, -1},
      {"TLS 1.2 default list", TLS1_2_VERSION, TLS1_2_VERSION, nullptr, false, 0x0303, 0xC02F,
       -1},
      {"TLS 1.2 RSA key exchange", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256", false, 0,
       0, tls_alert_handshake_failure},
      {"TLS 1.2 ECDHE CBC", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false, 0,
       0, tls_alert_handshake_failure},
      {"TLS 1.2 NULL", TLS1_2_VERSION, TLS1_2_VERSION, "NULL-SHA256", false, 0, 0,
       tls_alert_handshake_failure},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "AES128-SHA", false, 0, 0,
       tls_alert_protocol_version},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "AES128-SHA", false, 0, 0,
       tls_alert_protocol_version},
      {"TLS 1.0, setting on", TLS1_VERSION, TLS1_VERSION, "AES256-SHA", true, 0x0301, 0x0035, -1},
      {"TLS 1.0 ECDHE CBC, setting on", TLS1_VERSION, TLS1_VERSION, "ECDHE-RSA-AES128-SHA", true,
       0, 0, tls_alert_handshake_failure},
      {"TLS 1.1, setting on", TLS1_1_VERSION, TLS1_1_VERSION, "AES128-SHA", true, 0, 0,
       tls_alert_protocol_version},
      {"TLS 1.0 to 1.3, setting on", TLS1_VERSION, TLS1_3_VERSION, nullptr, true, 0x0304, 0x1301,
       -1},
  };
  for (auto const& c : cases) {
    tls_legacy_phones = c.legacy_setting;
    peer_client client(c.min_version, c.max_version, c.ciphers);
    tls server(false);
    pump(client, server);
    if (c.version) {
      EXPECT_EQ(server.status(), tls_established) << c.what << " alert " << server.last_alert();
      EXPECT_TRUE(client.established()) << c.what;
      EXPECT_EQ(server.version(), c.version) << c.what;
      EXPECT_EQ(server.chosen_suite(), c.suite) << c.what;
      EXPECT_EQ(server.legacy(), c.version == 0x0301) << c.what;
    } else {
      EXPECT_EQ(server.status(), tls_failed) << c.what;
      EXPECT_EQ(server.last_alert(), c.alert) << c.what;
      EXPECT_FALSE(client.established()) << c.what;
    }
  }
}

TEST_F(tls_server, carries_data_both_ways_in_every_version) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION, TLS1_VERSION}) {
    tls_legacy_phones = version == TLS1_VERSION;
    peer_client client(version, version, version == TLS1_VERSION ? "AES128-SHA" : nullptr);
    tls server(false);
    pump(client, server);
    ASSERT_EQ(server.status(), tls_established) << version;
    ASSERT_EQ(SSL_write(client.ssl, "hello server", 12), 12);
    pump(client, server);
    EXPECT_EQ(to_std_string(server.take_plaintext()), "hello server") << version;
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    server.send(to_str(big));
    pump(client, server);
    EXPECT_EQ(client.received, big) << version;
    // close_notify from the client ends the session; the server answers it.
    (void)SSL_shutdown(client.ssl);
    server.receive(to_str(client.take()));
    EXPECT_EQ(server.status(), tls_closed) << version;
  }
}

// A second connection offering the first one's session resumes it, in TLS 1.2 (session id) and
// TLS 1.3 (a ticket naming the cached session).
TEST_F(tls_server, resumes_sessions_in_both_versions) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SSL_SESSION* saved = nullptr;
    for (int connection = 0; connection < 2; connection++) {
      peer_client client(version, version, nullptr);
      if (saved) (void)SSL_set_session(client.ssl, saved);
      tls server(false);
      pump(client, server);
      ASSERT_EQ(server.status(), tls_established) << version;
      EXPECT_EQ(server.resumed(), connection == 1) << version;
      EXPECT_EQ(SSL_session_reused(client.ssl) == 1, connection == 1) << version;
      if (!saved) saved = SSL_get1_session(client.ssl);
    }
    SSL_SESSION_free(saved);
  }
  EXPECT_GT(tls_session_count(), 0);
  tls_forget_sessions();
  EXPECT_EQ(tls_session_count(), 0);
}

// Our client and server together: TLS 1.3, the name sent, the session offered again.
TEST_F(tls_server, own_client_resumes_and_sends_the_server_name) {
  tls_session saved;
  for (int connection = 0; connection < 2; connection++) {
    tls client(true), server(false);
    client.set_server_name("velmora.test");
    if (connection == 1) client.set_resume_session(saved);
    client.send("ping");
    std::string hello = to_std_string(client.take_output());
    EXPECT_NE(hello.find("velmora.test"), std::string::npos);
    server.receive(to_str(hello));
    pump(client, server);
    ASSERT_EQ(client.status(), tls_established) << client.last_alert();
    EXPECT_EQ(client.version(), 0x0304);
    EXPECT_EQ(to_std_string(server.take_plaintext()), "ping");
    server.send("pong");
    pump(client, server);
    EXPECT_EQ(to_std_string(client.take_plaintext()), "pong");
    EXPECT_EQ(client.resumed(), connection == 1);
    saved = client.session();
    EXPECT_FALSE(saved.saved.is_empty());
  }
  // An address literal is checked but never sent as server_name (RFC 6066 3).
  tls literal(true);
  literal.set_server_name("127.0.0.1");
  literal.send("x");
  EXPECT_EQ(to_std_string(literal.take_output()).find("127.0.0.1"), std::string::npos);
}

// A state moved to its connection's table while the handshake is under way goes on.
TEST_F(tls_server, a_moved_state_finishes_its_handshake) {
  peer_client client(TLS1_3_VERSION, TLS1_3_VERSION, nullptr);
  tls first(false);
  client.step();
  first.receive(to_str(client.take()));
  tls moved = std::move(first);
  client.give(to_std_string(moved.take_output()));
  pump(client, moved);
  EXPECT_EQ(moved.status(), tls_established);
}

// Whatever arrives, the server answers with an alert or waits for more; it never reads past
// what it was given, and a failed state takes nothing more.
TEST_F(tls_server, bad_input_gets_an_alert_or_waits) {
  std::mt19937 generator(96);
  std::string long_hello("\x16\x03\x01\x40\x00\x01\x00\x40\x01\x03\x03", 11);
  std::string sslv2_ssl3("\x80\x2e\x01\x03\x00\x00\x15\x00\x00\x00\x10", 11);
  sslv2_ssl3 += std::string("\x00\x00\x04\x00\x00\x05\x00\x00\x0a\x01\x00\x80\x07\x00\xc0\x03"
                            "\x00\x80\x06\x00\x40",
                            21) +
                std::string(16, 'c');
  std::string ssl3_hello("\x16\x03\x00\x00\x2f\x01\x00\x00\x2b\x03\x00", 11);
  ssl3_hello += std::string(32, 'r') + std::string("\x00\x00\x04\x00\x2f\x00\x0a\x01\x00", 9);
  struct bad {
    char const* what;
    std::string bytes;
    bool legacy_setting;
    tls_status want;
  } const cases[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, tls_failed},
      {"random bytes", crypto_test::random_bytes(generator, 3000), false, tls_failed},
      {"a truncated hello", std::string("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03", 10), false,
       tls_handshaking},
      {"a ClientHello longer than 16 KB", long_hello, false, tls_failed},
      {"an SSL 2.0 hello for SSL 3.0", sslv2_ssl3, false, tls_failed},
      {"an SSL 2.0 hello for SSL 3.0, setting on", sslv2_ssl3, true, tls_failed},
      {"an SSL 3.0 hello", ssl3_hello, false, tls_failed},
      {"an SSL 3.0 hello, setting on", ssl3_hello, true, tls_failed},
      {"an alert first", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false, tls_failed},
      {"application data first", std::string("\x17\x03\x03\x00\x03xyz", 8), false, tls_failed},
  };
  for (auto const& c : cases) {
    tls_legacy_phones = c.legacy_setting;
    tls server(false);
    // Byte by byte as well as whole: the outcome must not depend on how the bytes arrive.
    for (size_t at = 0; at < c.bytes.size() && server.status() == tls_handshaking; at++)
      server.receive(to_str(c.bytes.substr(at, 1)));
    EXPECT_EQ(server.status(), c.want) << c.what;
    std::string answer = to_std_string(server.take_output());
    if (c.want == tls_failed && !answer.empty()) {
      EXPECT_EQ(answer[0], '\x15') << c.what;
    }
    server.receive(to_str(std::string(100, 'z')));
    EXPECT_TRUE(server.take_plaintext().is_empty()) << c.what;
  }
}

TEST_F(tls_server, refuses_a_client_hello_longer_than_16_kb) {
  std::string hello("\x16\x03\x01\x40\x00\x01\x00\x40\x01\x03\x03", 11);
  tls server(false);
  server.receive(to_str(hello));
  EXPECT_EQ(server.status(), tls_failed);
  EXPECT_EQ(hex(to_std_string(server.take_output())), "15030100020228");
  // One just at the limit is read on.
  std::string fits("\x16\x03\x01\x40\x00\x01\x00\x40\x00\x03\x03", 11);
  tls second(false);
  second.receive(to_str(fits));
  EXPECT_EQ(second.status(), tls_handshaking);
}

TEST_F(tls_server, an_unfinished_handshake_is_overdue_after_ten_seconds) {
  tls server(false);
  int64_t const now = tls_now_ns();
  EXPECT_FALSE(server.handshake_overdue(now));
  EXPECT_TRUE(server.handshake_overdue(now + tls_handshake_limit_ns));
  peer_client client(TLS1_3_VERSION, TLS1_3_VERSION, nullptr);
  pump(client, server);
  ASSERT_EQ(server.status(), tls_established);
  EXPECT_FALSE(server.handshake_overdue(now + tls_handshake_limit_ns));
  tls client_role(true);
  EXPECT_FALSE(client_role.handshake_overdue(now + tls_handshake_limit_ns));
}

// One address holds at most `share` handshakes in progress; a finished handshake or a state
// that goes gives its count back.
TEST_F(tls_server, handshakes_in_progress_are_counted_per_source) {
  str const source("\x7f\x00\x00\x09", 4), other("\x7f\x00\x00\x0a", 4);
  {
    tls first(false), second(false), third(false), elsewhere(false);
    EXPECT_TRUE(first.take_handshake_slot(source, 2));
    EXPECT_TRUE(second.take_handshake_slot(source, 2));
    EXPECT_FALSE(third.take_handshake_slot(source, 2));
    EXPECT_TRUE(elsewhere.take_handshake_slot(other, 2));
    EXPECT_EQ(tls_handshakes_in_progress(source), 2);
    peer_client client(TLS1_3_VERSION, TLS1_3_VERSION, nullptr);
    pump(client, first);
    ASSERT_EQ(first.status(), tls_established);
    EXPECT_EQ(tls_handshakes_in_progress(source), 1);
    EXPECT_TRUE(third.take_handshake_slot(source, 2));
    // Garbage ends a handshake too.
    third.receive(str("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(third.status(), tls_failed);
    EXPECT_EQ(tls_handshakes_in_progress(source), 1);
  }
  EXPECT_EQ(tls_handshakes_in_progress(source), 0);
  EXPECT_EQ(tls_handshakes_in_progress(other), 0);
}

// An ECDSA pair (P-256, as openssl makes it) serves TLS 1.3 and the ECDSA suites of TLS 1.2;
// old phones get no TLS 1.0 with it, the engine needing an RSA key.
TEST_F(tls_server, serves_an_ecdsa_pair) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  std::string const dir = test_support::scratch_dir("tls_ecdsa");
  ASSERT_EQ(test_support::run_command(
                "cd " + dir + " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key && "
                "openssl req -x509 -new -key ec.key -sha256 -days 2 -subj /CN=velmora.test "
                "-out ec.pem"),
            0);
  ASSERT_TRUE(tls_set_server_identity(to_str(test_support::read_file(dir + "/ec.pem")),
                                      to_str(test_support::read_file(dir + "/ec.key"))));
  EXPECT_FALSE(tls_server_identity()->has_rsa_key);
  struct offer {
    int version;
    char const* ciphers;
    bool legacy_setting;
    uint16_t suite;  // 0: refused
  } const cases[] = {
      {TLS1_3_VERSION, nullptr, false, 0x1301},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", false, 0xC02B},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", false, 0xCCA9},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", false, 0},
      {TLS1_VERSION, "AES128-SHA", true, 0},
  };
  for (auto const& c : cases) {
    tls_legacy_phones = c.legacy_setting;
    peer_client client(c.version, c.version, c.ciphers);
    tls server(false);
    pump(client, server);
    EXPECT_EQ(server.status(), c.suite ? tls_established : tls_failed) << c.version;
    if (c.suite) {
      EXPECT_EQ(server.chosen_suite(), c.suite) << c.version;
    }
  }
  tls_legacy_phones = false;
  std::string const rsa = test_support::source_path("crypto/data/");
  ASSERT_TRUE(tls_set_server_identity(to_str(test_support::read_file(rsa + "tls_server_cert.pem")),
                                      to_str(test_support::read_file(rsa + "tls_server_key.pem"))));
}

}  // namespace

