// The TLS client's check of a server's certificate chain and name, on certificates the test
// makes with the openssl command (tests/crypto/data/make_test_chain.sh), and through whole
// handshakes of our client against our server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls.h"
#include "crypto/tls_legacy.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/support/test_support.h"

namespace {

using crypto_test::to_std_string;
using crypto_test::to_str;

// Certificates are generated once per suite into dir, and the tests that need them read them back
// through pem and der. The checks start with parsing single certificates and go on to
// check_server_chain on hand-built lists of DER. After that come pairs of in-memory client and
// server objects that are fed each other's output, and last certificate_matches_host on structures
// filled in by hand. The server identity and the trusted roots are shared by all connections, so
// chain_handshake sets both before each test and empties the roots afterwards.
std::string dir;  // the certificates made for this run

std::string pem(std::string const& name) {
  return test_support::read_file(dir + "/" + name + ".pem");
}
std::string der(std::string const& name) {
  return to_std_string(pem_blocks(to_str(pem(name)), "CERTIFICATE", nullptr));
}

// Seconds since the epoch, the same scale as not_before and not_after.
int64_t now() { return static_cast<int64_t>(time(nullptr)); }

class certificate_chain : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Without openssl dir stays empty, and SetUp then skips each test before it reads a file.
    // chain_handshake inherits this static function, so the script runs again for that suite and
    // dir is set anew.
    if (!test_support::have_program("openssl")) return;
    dir = test_support::scratch_dir("chain");
    std::string script = test_support::source_path("crypto/data/make_test_chain.sh");
    // The script's output is discarded, so a failure shows only as a nonzero status here.
    ASSERT_EQ(test_support::run_command("sh " + script + " " + dir + " >/dev/null 2>&1"), 0);
  }
  void SetUp() override {
    if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  }
};

TEST_F(certificate_chain, parses_what_openssl_wrote) {
  x509_certificate c;
  ASSERT_TRUE(x509_parse(to_str(der("server")), &c));
  EXPECT_EQ(c.common_name, "sip.example.test");
  EXPECT_EQ(c.dns_names, (std::vector<str>{"sip.example.test", "*.pbx.example.test"}));
  ASSERT_EQ(c.ip_addresses.size(), 1u);
  // The length is given explicitly because the address contains zero bytes, which would end a C
  // string: 7f 00 00 01 is 127.0.0.1.
  EXPECT_EQ(c.ip_addresses[0], str("\x7f\x00\x00\x01", 4));
  // 256 bytes are 2048 bits. DER puts a zero byte before a modulus whose top bit is set, so the
  // parser must have dropped it, or this would be 257.
  EXPECT_EQ(c.modulus.length(), 256);
  EXPECT_FALSE(c.is_ca);
  // The certificate was made moments ago; the minute allows for a small difference in clocks.
  EXPECT_LT(c.not_before, now() + 60);
  EXPECT_GT(c.not_after, now() + 3000LL * 86400);
  x509_certificate ca;
  ASSERT_TRUE(x509_parse(to_str(der("ca")), &ca));
  EXPECT_TRUE(ca.is_ca);
  EXPECT_TRUE(ca.may_sign_certificates);
  EXPECT_EQ(ca.subject, ca.issuer);
  // The link between two certificates of a chain is that the issuer name of one equals the subject
  // of the next.
  EXPECT_EQ(c.issuer, [] {
    x509_certificate i;
    (void)x509_parse(to_str(der("intermediate")), &i);
    return i.subject;
  }());
}

struct chain_case {
  char const* what;
  // File names without the extension, as der takes them; the server's own certificate comes first.
  std::vector<char const*> chain;
  char const* host;
  // The only roots trusted in this case; an empty list means that nothing is trusted.
  std::vector<char const*> roots;
  chain_result want;
};

TEST_F(certificate_chain, checks_chain_name_and_issuer) {
  // The failures depend on what is found. With no candidate issuer, as with empty roots or with
  // the server certificate alone against ca, the result is chain_unknown_issuer. A root that has
  // the issuer's name but another key is found and tried, and gives chain_bad_signature.
  chain_case const cases[] = {
      {"good chain", {"server", "intermediate"}, "sip.example.test", {"ca"}, chain_ok},
      {"intermediates in any order",
       {"server", "direct", "intermediate"},
       "sip.example.test",
       {"ca"},
       chain_ok},
      {"address in the certificate", {"server", "intermediate"}, "127.0.0.1", {"ca"}, chain_ok},
      {"wildcard label", {"server", "intermediate"}, "Phone1.PBX.example.test.", {"ca"}, chain_ok},
      {"sha1 signature", {"direct"}, "direct.example.test", {"ca"}, chain_ok},
      {"4096-bit key", {"big"}, "big.example.test", {"ca"}, chain_ok},
      {"server certificate trusted itself", {"other"}, "sip.example.test", {"other"}, chain_ok},
      {"wrong name", {"server", "intermediate"}, "evil.example.test", {"ca"}, chain_name_mismatch},
      {"wildcard spans two labels",
       {"server", "intermediate"},
       "a.b.pbx.example.test",
       {"ca"},
       chain_name_mismatch},
      {"other address", {"server", "intermediate"}, "127.0.0.2", {"ca"}, chain_name_mismatch},
      {"unknown root",
       {"server", "intermediate"},
       "sip.example.test",
       {"other_ca"},
       chain_bad_signature},
      {"no roots", {"server", "intermediate"}, "sip.example.test", {}, chain_unknown_issuer},
      {"missing intermediate", {"server"}, "sip.example.test", {"ca"}, chain_unknown_issuer},
      {"root of the same name, other key",
       {"other"},
       "sip.example.test",
       {"ca"},
       chain_bad_signature},
      {"issuer without the CA flag",
       {"not_ca_server", "not_ca"},
       "sip.example.test",
       {"ca"},
       chain_not_a_ca},
  };
  for (auto const& c : cases) {
    std::vector<str> chain, roots;
    for (char const* name : c.chain) chain.push_back(to_str(der(name)));
    for (char const* name : c.roots) roots.push_back(to_str(der(name)));
    // The time and the roots are passed as arguments, so these cases don't touch the shared list
    // that the handshake tests fill.
    EXPECT_EQ(check_server_chain(chain, c.host, now(), roots), c.want) << c.what;
  }
}

TEST_F(certificate_chain, refuses_certificates_outside_their_dates) {
  x509_certificate server;
  ASSERT_TRUE(x509_parse(to_str(der("server")), &server));
  std::vector<str> chain{to_str(der("server")), to_str(der("intermediate"))},
      roots{to_str(der("ca"))};
  // The clock is moved instead of the certificate: one second past the last valid moment here, one
  // second before the first one below.
  EXPECT_EQ(check_server_chain(chain, "sip.example.test", server.not_after + 1, roots),
            chain_expired);
  EXPECT_EQ(check_server_chain(chain, "sip.example.test", server.not_before - 1, roots),
            chain_not_yet_valid);
  // The same chain passes an hour before its end, so the two refusals above come from the date
  // alone.
  EXPECT_EQ(check_server_chain(chain, "sip.example.test", server.not_after - 3600, roots),
            chain_ok);
}

TEST_F(certificate_chain, refuses_a_tampered_certificate) {
  std::string server = der("server");
  x509_certificate parsed;
  ASSERT_TRUE(x509_parse(to_str(server), &parsed));
  std::string signature_flipped = server;
  // The signature is the last element of a certificate, so the fifth byte from the end lies inside
  // it. Flipping one bit leaves all DER lengths intact, and the certificate still parses.
  signature_flipped[signature_flipped.size() - 5] ^= 0x01;
  // A byte inside the signed part: the serial number, which nothing else looks at.
  std::string body_flipped = server;
  // The signed part opens with 4 bytes of sequence header, 5 of version and 2 of serial tag and
  // length. The serial therefore starts at offset 11, and offset 15 is its fifth byte.
  body_flipped[server.find(to_std_string(parsed.signed_part)) + 15] ^= 0x01;
  std::vector<str> roots{to_str(der("ca"))};
  for (auto const& bad : {signature_flipped, body_flipped}) {
    // The intermediate is left intact, so the bad signature can only be the server certificate's.
    std::vector<str> chain{to_str(bad), to_str(der("intermediate"))};
    EXPECT_EQ(check_server_chain(chain, "sip.example.test", now(), roots), chain_bad_signature);
  }
}

TEST_F(certificate_chain, truncated_or_garbled_der_is_malformed) {
  std::string server = der("server");
  std::vector<str> roots{to_str(der("ca"))};
  // The cuts leave nothing, a lone tag, the outer header without content, half, and all but the
  // last byte. Spelling out size_t gives the list one element type, which the loop needs.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, server.size() / 2, server.size() - 1}) {
    // No intermediate is supplied, yet the result must be chain_malformed and not
    // chain_unknown_issuer: bad encoding is reported ahead of a missing issuer.
    std::vector<str> chain{to_str(server.substr(0, cut))};
    EXPECT_EQ(check_server_chain(chain, "sip.example.test", now(), roots), chain_malformed) << cut;
  }
  // One byte after the outer sequence is enough to make the certificate malformed.
  std::vector<str> trailing{to_str(server + "x")};
  EXPECT_EQ(check_server_chain(trailing, "sip.example.test", now(), roots), chain_malformed);
  EXPECT_EQ(check_server_chain({}, "sip.example.test", now(), roots), chain_malformed);
}

// Whole handshakes: our server presents the chain, our client checks it against the roots.
class chain_handshake : public certificate_chain {
protected:
  void SetUp() override {
    certificate_chain::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this test the code below would go on
    // to read files that were never made.
    if (IsSkipped()) return;
    // Some tests install another identity and don't put this one back, so it has to be set again
    // before each test.
    ASSERT_TRUE(tls_set_server_identity(to_str(pem("server_chain")),
                                        to_str(test_support::read_file(dir + "/leaf.key"))));
    // Emptied first so that ca is the only root.
    clear_trusted_roots();
    add_trusted_root(to_str(der("ca")));
  }
  void TearDown() override { clear_trusted_roots(); }
  // Runs one handshake with the given server name; returns the client's status.
  static tls_status connect(std::string const& name, tls* client, tls* server) {
    client->set_server_name(to_str(name));
    // Queued before the handshake has begun; the server can read it only once the connection is
    // established, which the tests use as proof of a working channel.
    client->send("ping");
    // The bound ends a handshake that never settles, so the test fails instead of hanging.
    for (int round = 0; round < 20; round++) {
      // Both outputs are taken before either is delivered, so an answer to this round's data
      // travels in the next round. A round in which both sides are silent means nothing more will
      // come.
      std::string a = to_std_string(client->take_output()),
                  b = to_std_string(server->take_output());
      if (a.empty() && b.empty()) break;
      server->receive(to_str(a));
      client->receive(to_str(b));
    }
    return client->status();
  }
};

TEST_F(chain_handshake, good_chain_is_accepted) {
  tls client(true), server(false);
  EXPECT_EQ(connect("sip.example.test", &client, &server), tls_established);
  EXPECT_EQ(to_std_string(server.take_plaintext()), "ping");
}

TEST_F(chain_handshake, refusals_end_the_handshake_with_the_matching_alert) {
  struct refusal {
    char const* name;
    bool roots;
    int alert;
  } const cases[] = {
      {"evil.example.test", true, tls_alert_bad_certificate},
      {"", true, tls_alert_bad_certificate},
      {"sip.example.test", false, tls_alert_unknown_ca},
  };
  for (auto const& c : cases) {
    // The roots stay empty for the rows that follow, so rows that need them must come before this
    // one.
    if (!c.roots) clear_trusted_roots();
    tls client(true), server(false);
    EXPECT_EQ(connect(c.name, &client, &server), tls_failed) << c.name;
    // last_alert covers the alert sent as well as the one received, so client and server are
    // compared with the same value.
    EXPECT_EQ(client.last_alert(), c.alert) << c.name;
    // The server learns why and never sees the application data.
    EXPECT_EQ(server.status(), tls_failed) << c.name;
    EXPECT_EQ(server.last_alert(), c.alert) << c.name;
    EXPECT_TRUE(to_std_string(server.take_plaintext()).empty());
  }
}

TEST_F(chain_handshake, refusal_is_logged_with_the_reason) {
  set_log_up(true);
  set_log_level(5);
  set_log_category(log_general, true);
  tls client(true), server(false);
  EXPECT_EQ(connect("evil.example.test", &client, &server), tls_failed);
  bool found = false;
  {
    // The lock is held for the whole walk over the shared log entries.
    mutex_guard guard(log_mutex);
    for (auto const& entry : log_entries)
      found =
          found ||
          std::string(entry.text.data(), static_cast<size_t>(entry.text.length())) ==
              "TLS: Refusing the certificate of server \"evil.example.test\": name does not match";
  }
  set_log_up(false);
  EXPECT_TRUE(found);
}

TEST_F(chain_handshake, unchecked_peer_is_accepted_only_when_asked) {
  clear_trusted_roots();
  tls client(true), server(false);
  // Set before connect, since both the missing roots and the missing name would otherwise end the
  // handshake.
  client.set_verify_peer(false);
  EXPECT_EQ(connect("", &client, &server), tls_established);
}

TEST_F(chain_handshake, server_with_a_4096_bit_key) {
  // Replaces the identity from SetUp. The certificate is issued directly by ca, so no intermediate
  // is sent.
  ASSERT_TRUE(tls_set_server_identity(to_str(pem("big")),
                                      to_str(test_support::read_file(dir + "/big.key"))));
  tls client(true), server(false);
  EXPECT_EQ(connect("big.example.test", &client, &server), tls_established) << client.last_alert();
  EXPECT_EQ(to_std_string(server.take_plaintext()), "ping");
}

// A certificate chain longer than one record is sent as a Certificate message split over
// several records, each within the limit (RFC 2246 6.2.1: 2^14 bytes of plaintext; RFC 8446
// 5.2: 2^14 + 256 bytes of TLS 1.3 ciphertext); peers refuse larger records with
// record_overflow. Both engines.
template <class engine>
void split_certificate_message(size_t limit) {
  engine client(true), server(false);
  client.set_server_name("name899.huge.example.test");
  client.send("ping");
  int records = 0;
  // The same exchange as connect, written out because the server's bytes are inspected on the way
  // and the engine type varies.
  for (int round = 0; round < 20; round++) {
    std::string a = to_std_string(client.take_output()), b = to_std_string(server.take_output());
    if (a.empty() && b.empty()) break;
    for (size_t at = 0; at + 5 <= b.size(); records++) {
      // A record header is 5 bytes, with the body length big-endian in the last two: 41 00 is
      // 16640, exactly 16384 + 256. The casts keep bytes from 80 up from being sign-extended where
      // char is signed.
      size_t length = (static_cast<uint8_t>(b[at + 3]) << 8) | static_cast<uint8_t>(b[at + 4]);
      EXPECT_LE(length, limit) << "record " << records;
      at += 5 + length;
    }
    server.receive(to_str(a));
    client.receive(to_str(b));
  }
  EXPECT_EQ(client.status(), tls_established) << client.last_alert();
  // Without a minimum count the length check would also pass if no record had been seen.
  EXPECT_GT(records, 4);
  EXPECT_EQ(to_std_string(server.take_plaintext()), "ping");
}

TEST_F(chain_handshake, certificate_message_longer_than_a_record_is_split) {
  ASSERT_TRUE(tls_set_server_identity(to_str(pem("huge")),
                                      to_str(test_support::read_file(dir + "/leaf.key"))));
  split_certificate_message<tls>(16384 + 256);
  split_certificate_message<tls_legacy>(16384);
}

TEST_F(chain_handshake, roots_load_from_the_certs_directory) {
  // Drops the root added by SetUp, so the single root counted below must come from the directory.
  clear_trusted_roots();
  std::string work = test_support::scratch_dir("certs_dir");
  ASSERT_EQ(test_support::run_command("mkdir -p " + work + "/certs && cp " + dir + "/ca.pem " +
                                      work + "/certs/test_root.cer"),
            0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // load_root_certificates takes no path and finds certs under the working directory, so the test
  // moves there and returns right after the call, before any check can leave the function.
  ASSERT_EQ(chdir(work.c_str()), 0);
  load_root_certificates();
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_EQ(trusted_roots()->size(), 1u);
  tls client(true), server(false);
  EXPECT_EQ(connect("sip.example.test", &client, &server), tls_established);
}

// Names are compared whole (never as a prefix of one another), ASCII case and one final dot
// aside; a wildcard stands for exactly the leftmost label; an address literal is compared with
// the iPAddress entries only; the common name counts only without any alternative name.
TEST(certificate_host, names_match_whole_and_wildcards_one_label) {
  x509_certificate with_names;
  with_names.dns_names = {str("sip.example.test"), str("*.pbx.example.test"), str("Upper.Example.Test.")};
  with_names.ip_addresses = {str("\x7f\x00\x00\x01", 4),
                             str("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16)};
  with_names.common_name = str("cn.example.test");
  x509_certificate name_only;
  name_only.common_name = str("Legacy.Example.Test");
  x509_certificate wildcard_name_only;
  wildcard_name_only.common_name = str("*.example.test");
  x509_certificate address_name_only;
  address_name_only.common_name = str("192.0.2.7");
  x509_certificate public_suffix;
  // A wildcard directly above a single label matches nothing: example.test is refused here, while
  // *.example.test accepts a.example.test.
  public_suffix.dns_names = {str("*.test")};
  struct host_case {
    x509_certificate const* certificate;
    char const* host;
    bool want;
  } const cases[] = {
      {&with_names, "sip.example.test", true},
      {&with_names, "SIP.Example.TEST", true},
      {&with_names, "sip.example.test.", true},
      {&with_names, "upper.example.test", true},
      {&with_names, "sip.example.tes", false},
      {&with_names, "sip.example.testx", false},
      {&with_names, "sip.example.test.evil", false},
      {&with_names, "sip", false},
      {&with_names, "", false},
      {&with_names, "a.pbx.example.test", true},
      {&with_names, "pbx.example.test", false},
      {&with_names, ".pbx.example.test", false},
      {&with_names, "a.b.pbx.example.test", false},
      {&with_names, "a.pbx.example.tes", false},
      {&with_names, "cn.example.test", false},
      {&with_names, "127.0.0.1", true},
      {&with_names, "127.0.0.10", false},
      {&with_names, "127.0.0.2", false},
      {&with_names, "2001:db8::1", true},
      {&with_names, "2001:db8::", false},
      {&name_only, "legacy.example.test", true},
      {&name_only, "legacy.example.tes", false},
      {&name_only, "x.legacy.example.test", false},
      {&wildcard_name_only, "a.example.test", true},
      {&wildcard_name_only, "example.test", false},
      {&address_name_only, "192.0.2.7", true},
      {&address_name_only, "192.0.2.70", false},
      {&public_suffix, "example.test", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(certificate_matches_host(*c.certificate, str(c.host)), c.want) << c.host;
}

}  // namespace
