// TLS key schedule against OpenSSL, handshakes of our client against our server for every
// suite, resumption, and the failures a peer can provoke.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/str_format.h"
#include "crypto/aes.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls_legacy.h"
#include "crypto/tls_keys.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/support/test_support.h"

namespace {

using crypto_test::hex;
using crypto_test::to_std_string;
using crypto_test::to_str;

std::string openssl_prf(std::string const& secret, std::string const& label,
                        std::string const& seed, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::string full = label + seed;
  char digest[] = "MD5-SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok == 1 ? out : std::string();
}

std::string bytes(size_t n, int seed) {
  std::string s;
  for (size_t i = 0; i < n; i++)
    s += static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
  return s;
}

std::string md5s(std::string const& s) {
  unsigned char out[16];
  EVP_Digest(s.data(), s.size(), out, nullptr, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 16);
}
std::string sha1s(std::string const& s) {
  unsigned char out[20];
  EVP_Digest(s.data(), s.size(), out, nullptr, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 20);
}

TEST(tls_keys, prf_master_key_block_and_finished_agree_with_openssl) {
  std::string pre_master = bytes(48, 1), cr = bytes(32, 2), sr = bytes(32, 3);
  std::string master =
      to_std_string(tls_master_secret(false, to_str(pre_master), to_str(cr), to_str(sr)));
  EXPECT_EQ(hex(master), hex(openssl_prf(pre_master, "master secret", cr + sr, 48)));
  EXPECT_EQ(hex(tls_key_block(false, to_str(master), to_str(cr), to_str(sr), 104)),
            hex(openssl_prf(master, "key expansion", sr + cr, 104)));
  std::string messages = bytes(700, 4);
  EXPECT_EQ(hex(tls_finished_data(false, true, to_str(master), to_str(messages))),
            hex(openssl_prf(master, "client finished", md5s(messages) + sha1s(messages), 12)));
  // An odd secret length shares its middle byte between the halves.
  std::string odd = bytes(37, 5);
  EXPECT_EQ(hex(tls_prf(to_str(odd), "x", to_str(cr), 77)), hex(openssl_prf(odd, "x", cr, 77)));
}

// The PRF cuts its two P_hash streams (whole 16- and 20-byte blocks) to any length, and splits
// any secret, including one longer than an HMAC block (each half hashed first).
TEST(tls_keys, prf_agrees_with_openssl_for_every_cut_and_secret_length) {
  std::string const seed = bytes(64, 11);
  for (size_t secret_length : {1, 2, 47, 48, 130}) {
    std::string const secret = bytes(secret_length, 12);
    for (int32_t length : {1, 15, 16, 17, 20, 21, 39, 40, 41, 80, 136}) {
      EXPECT_EQ(hex(tls_prf(to_str(secret), "key expansion", to_str(seed), length)),
                hex(openssl_prf(secret, "key expansion", seed, size_t(length))))
          << secret_length << " " << length;
    }
  }
  EXPECT_TRUE(tls_prf(to_str(bytes(48, 1)), "x", to_str(seed), 0).is_empty());
}

TEST(tls_keys, ssl3_derivations_follow_their_formulas) {
  std::string secret = bytes(48, 6), cr = bytes(32, 7), sr = bytes(32, 8);
  std::string want;
  char const* salts[] = {"A", "BB", "CCC"};
  for (char const* salt : salts) want += md5s(secret + sha1s(salt + secret + cr + sr));
  EXPECT_EQ(hex(tls_master_secret(true, to_str(secret), to_str(cr), to_str(sr))), hex(want));
  std::string messages = bytes(300, 9);
  std::string md5_part = md5s(secret + std::string(48, '\x5c') +
                              md5s(messages + "SRVR" + secret + std::string(48, '\x36')));
  std::string sha_part = sha1s(secret + std::string(40, '\x5c') +
                               sha1s(messages + "SRVR" + secret + std::string(40, '\x36')));
  EXPECT_EQ(hex(tls_finished_data(true, false, to_str(secret), to_str(messages))),
            hex(md5_part + sha_part));
}

class tls_pair : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string dir = test_support::source_path("crypto/data/");
    std::string certificate = test_support::read_file(dir + "tls_server_cert.pem");
    ASSERT_TRUE(tls_set_server_identity(
        to_str(certificate), to_str(test_support::read_file(dir + "tls_server_key.pem"))));
    // The self-signed test certificate is trusted as it stands.
    add_trusted_root(pem_blocks(to_str(certificate), "CERTIFICATE", nullptr));
  }
  // Moves bytes both ways until neither side has anything to send (bounded).
  static void pump(tls_legacy& client, tls_legacy& server) {
    for (int round = 0; round < 20; round++) {
      std::string a = to_std_string(client.take_output());
      std::string b = to_std_string(server.take_output());
      if (a.empty() && b.empty()) return;
      server.receive(to_str(a));
      client.receive(to_str(b));
    }
  }
  // Runs the handshake of a fresh pair on one suite, the client's first data being "x", which
  // the server takes; true when the server is established.
  static bool establish(tls_legacy& client, tls_legacy& server, uint16_t suite) {
    client.set_server_name("velmora.test");
    client.set_offered_suites({suite});
    client.send("x");
    pump(client, server);
    server.take_plaintext();
    return server.status() == tls_established;
  }
};

TEST_F(tls_pair, every_suite_carries_data_both_ways) {
  for (uint16_t suite : {0x002F, 0x0035}) {
    tls_legacy client(true), server(false);
    client.set_server_name("velmora.test");
    client.set_offered_suites({suite});
    client.send("hello server");
    pump(client, server);
    ASSERT_EQ(client.status(), tls_established) << suite;
    ASSERT_EQ(server.status(), tls_established) << suite;
    EXPECT_EQ(server.chosen_suite(), suite);
    EXPECT_EQ(to_std_string(server.take_plaintext()), "hello server");
    std::string big(40000, 'x');
    server.send(to_str(big));
    pump(client, server);
    EXPECT_EQ(to_std_string(client.take_plaintext()), big);
  }
}

// A large send is sealed into one buffer obtained once for all its records. Growing the output
// record by record copies it again every two records once it is past the doubling size classes
// (4 MB): a 32 MB answer then costs gigabytes of copying. The records carry the data whole.
TEST_F(tls_pair, a_large_send_is_sealed_into_one_buffer) {
  for (uint16_t suite : {uint16_t{0x0035}, uint16_t{0x002F}}) {
    tls_legacy client(true), server(false);
    ASSERT_TRUE(establish(client, server, suite)) << suite;
    int32_t const size = 5 << 20;
    str big(nullptr, size);
    char* w = big.writable_data();
    for (int32_t i = 0; i < size; i++) w[i] = static_cast<char>(i * 7 + i / 16000);
    int32_t const large_blocks_before = str_large_blocks;
    server.send(big);
    str const records = server.take_output();
    EXPECT_LE(str_large_blocks - large_blocks_before, 1) << suite;
    // 327 records of 16000 bytes and one of 10880, each with its header, MAC and padding.
    EXPECT_GT(records.length(), size + 328 * 21) << suite;
    std::string received;
    for (int32_t at = 0; at < records.length(); at += 1 << 16) {
      client.receive(records.substr(at, 1 << 16));
      received += to_std_string(client.take_plaintext());
    }
    EXPECT_EQ(client.status(), tls_established) << suite;
    EXPECT_TRUE(received == to_std_string(big)) << suite;
  }
}

TEST_F(tls_pair, resumes_a_cached_session_then_runs_a_full_handshake) {
  tls_legacy first(true), server1(false);
  first.set_server_name("velmora.test");
  first.send("a");
  pump(first, server1);
  ASSERT_EQ(first.status(), tls_established);
  tls_session saved = first.session();
  ASSERT_EQ(saved.session_id.length(), 32);

  tls_legacy second(true), server2(false);
  second.set_server_name("velmora.test");
  second.set_resume_session(saved);
  second.send("b");
  pump(second, server2);
  ASSERT_EQ(second.status(), tls_established);
  EXPECT_TRUE(second.resumed());
  EXPECT_TRUE(server2.resumed());
  EXPECT_EQ(to_std_string(server2.take_plaintext()), "b");

  tls_legacy third(true), server3(false);
  third.set_server_name("velmora.test");
  third.send("c");
  pump(third, server3);
  EXPECT_FALSE(third.resumed());
  EXPECT_EQ(to_std_string(server3.take_plaintext()), "c");
}

// A session is offered again only to the name its certificate was checked for, so that a
// resumption never skips the check for another name.
TEST_F(tls_pair, session_is_offered_only_to_the_name_it_was_checked_for) {
  tls_legacy first(true), server(false);
  first.set_server_name("velmora.test");
  first.send("a");
  pump(first, server);
  ASSERT_EQ(first.status(), tls_established);
  tls_session saved = first.session();
  EXPECT_EQ(saved.server_name, "velmora.test");
  struct offer_case {
    char const* name;
    bool verify;
    bool offered;
  } const cases[] = {{"velmora.test", true, true},
                     {"other.test", true, false},
                     {"", true, false},
                     {"other.test", false, true}};
  for (auto const& c : cases) {
    tls_legacy client(true);
    client.set_server_name(c.name);
    client.set_verify_peer(c.verify);
    client.set_resume_session(saved);
    client.send("b");
    std::string hello = to_std_string(client.take_output());
    ASSERT_GT(hello.size(), 44u);
    EXPECT_EQ(hello[43] == 32, c.offered) << c.name << " " << c.verify;
  }
  // An unchecked session is never offered to a checking client.
  tls_legacy unchecked(true), server2(false);
  unchecked.set_verify_peer(false);
  unchecked.send("c");
  pump(unchecked, server2);
  ASSERT_EQ(unchecked.status(), tls_established);
  EXPECT_TRUE(unchecked.session().server_name.is_empty());
  tls_legacy checking(true);
  checking.set_server_name("velmora.test");
  checking.set_resume_session(unchecked.session());
  checking.send("d");
  EXPECT_EQ(to_std_string(checking.take_output())[43], 0);
}

// Whatever part of a record is changed (the padding, the MAC, the payload; for CBC the byte of
// the block before that flips the padding length), the receiver answers bad_record_mac alone and
// passes nothing on.
TEST_F(tls_pair, tampered_record_ends_the_session_with_bad_record_mac) {
  struct tamper_case {
    uint16_t suite;
    int from_end;  // the byte flipped, counted from the record's end
  } const cases[] = {
      {0x0035, 3},  {0x002F, 3},  {0x002F, 1},  {0x002F, 17}, {0x002F, 30},
      {0x002F, 45}, {0x0035, 1},  {0x0035, 17}, {0x0035, 40}, {0x0035, 9},
  };
  for (auto const& c : cases) {
    tls_legacy client(true), server(false);
    ASSERT_TRUE(establish(client, server, c.suite));
    client.send("secret data here, two AES blocks");
    std::string record = to_std_string(client.take_output());
    ASSERT_GT(record.size(), size_t(5 + c.from_end));
    record[record.size() - size_t(c.from_end)] ^= 1;
    server.receive(to_str(record));
    EXPECT_EQ(server.status(), tls_failed) << c.suite << " " << c.from_end;
    EXPECT_EQ(server.last_alert(), tls_alert_bad_record_mac) << c.suite << " " << c.from_end;
    EXPECT_TRUE(to_std_string(server.take_plaintext()).empty());
    std::string alert = to_std_string(server.take_output());
    client.receive(to_str(alert));
    EXPECT_EQ(client.status(), tls_failed);
  }
}

// A CBC record's body must be whole blocks with room for the MAC: a shorter one or one cut
// inside a block is refused with bad_record_mac, never read past its end.
TEST_F(tls_pair, cbc_record_of_the_wrong_size_gets_bad_record_mac) {
  for (size_t body : {0, 16, 17, 31, 8, 48}) {
    tls_legacy client(true), server(false);
    ASSERT_TRUE(establish(client, server, 0x002F));
    std::string record("\x17\x03\x01", 3);
    record += static_cast<char>(body >> 8);
    record += static_cast<char>(body & 0xff);
    record += std::string(body, '\x5a');
    server.receive(to_str(record));
    EXPECT_EQ(server.status(), tls_failed) << body;
    EXPECT_EQ(server.last_alert(), tls_alert_bad_record_mac) << body;
  }
}

TEST_F(tls_pair, replayed_record_fails_because_the_sequence_moves_on) {
  tls_legacy client(true), server(false);
  client.set_server_name("velmora.test");
  client.send("x");
  pump(client, server);
  server.take_plaintext();
  client.send("once");
  std::string record = to_std_string(client.take_output());
  server.receive(to_str(record));
  EXPECT_EQ(to_std_string(server.take_plaintext()), "once");
  server.receive(to_str(record));
  EXPECT_EQ(server.status(), tls_failed);
}

TEST_F(tls_pair, close_notify_ends_both_sides) {
  tls_legacy client(true), server(false);
  client.set_server_name("velmora.test");
  client.send("x");
  pump(client, server);
  client.close();
  pump(client, server);
  EXPECT_EQ(client.status(), tls_closed);
  EXPECT_EQ(server.status(), tls_closed);
}

// A ClientHello record with the given suites (TLS 1.0, no session id, null compression).
std::string client_hello(std::string const& suites) {
  std::string body("\x03\x01", 2);
  body += std::string(32, 'r');
  body += '\0';
  body += static_cast<char>(suites.size() >> 8);
  body += static_cast<char>(suites.size());
  body += suites;
  body += std::string("\x01\x00", 2);
  std::string message("\x01\x00", 2);
  message += static_cast<char>(body.size() >> 8);
  message += static_cast<char>(body.size());
  message += body;
  std::string record("\x16\x03\x01", 3);
  record += static_cast<char>(message.size() >> 8);
  record += static_cast<char>(message.size());
  return record + message;
}

TEST_F(tls_pair, server_refuses_null_export_and_anonymous_suites) {
  tls_legacy server(false);
  std::string hello =
      client_hello(std::string("\x00\x01\x00\x02\x00\x64\x00\x62\x00\x18\x00\x1b", 12));
  server.receive(to_str(hello));
  EXPECT_EQ(server.status(), tls_failed);
  EXPECT_EQ(hex(to_std_string(server.take_output())), "15030100020228");
}

// RC4 (RFC 7465), DES and 3DES are refused however a client offers them; SSL 3.0 hellos too
// (RFC 7568).
TEST_F(tls_pair, server_refuses_rc4_des_3des_and_ssl3) {
  for (std::string const& suites : {std::string("\x00\x04\x00\x05", 4), std::string("\x00\x0a", 2),
                                   std::string("\x00\x09\x00\x03", 4)}) {
    tls_legacy server(false);
    server.receive(to_str(client_hello(suites)));
    EXPECT_EQ(server.status(), tls_failed) << hex(suites);
    EXPECT_EQ(hex(to_std_string(server.take_output())), "15030100020228") << hex(suites);
  }
  std::string ssl3 = client_hello(std::string("\x00\x2f", 2));
  ssl3[10] = 0;  // client_version 3.0
  tls_legacy server(false);
  server.receive(to_str(ssl3));
  EXPECT_EQ(server.status(), tls_failed);
  EXPECT_EQ(server.last_alert(), tls_alert_protocol_version);
}

TEST_F(tls_pair, server_follows_the_client_preference) {
  tls_legacy server(false);
  std::string hello = client_hello(std::string("\x00\x03\x00\x0a\x00\x35\x00\x2f", 8));
  server.receive(to_str(hello));
  EXPECT_EQ(server.status(), tls_handshaking);
  EXPECT_EQ(server.chosen_suite(), 0x0035);
  // A peer that lists RC4 before AES gets AES; our own client lists AES-128 first.
  tls_legacy second(false);
  hello = client_hello(std::string("\x00\x05\x00\x2f", 4));
  second.receive(to_str(hello));
  EXPECT_EQ(second.chosen_suite(), 0x002F);
  tls_legacy client(true), server3(false);
  client.set_server_name("velmora.test");
  client.send("x");
  pump(client, server3);
  ASSERT_EQ(server3.status(), tls_established);
  EXPECT_EQ(server3.chosen_suite(), 0x002F);
}

TEST_F(tls_pair, records_arriving_byte_by_byte_complete_the_handshake) {
  tls_legacy client(true), server(false);
  client.set_server_name("velmora.test");
  client.send("slow");
  for (int round = 0; round < 10; round++) {
    std::string a = to_std_string(client.take_output()), b = to_std_string(server.take_output());
    if (a.empty() && b.empty()) break;
    for (char c : a) server.receive(str(&c, 1));
    for (char c : b) client.receive(str(&c, 1));
  }
  EXPECT_EQ(to_std_string(server.take_plaintext()), "slow");
}

// What goes in and out of the engine are values. A record given to receive() as a view of a
// larger buffer is decrypted without writing through to that buffer; a caller that reuses its
// buffer after the call (writing into it in place) changes nothing the engine still waits on;
// records already taken stay as they were while later ones are sealed. For a stream cipher
// and for CBC, which decrypt in place.
TEST_F(tls_pair, received_and_taken_bytes_are_never_shared_with_the_engine) {
  for (uint16_t suite : {uint16_t{0x0035}, uint16_t{0x002F}}) {
    tls_legacy client(true), server(false);
    ASSERT_TRUE(establish(client, server, suite)) << suite;
    client.send("first record");
    str const first = client.take_output();
    std::string const first_bytes = to_std_string(first);
    client.send("second record");
    str const second = client.take_output();
    EXPECT_EQ(to_std_string(first), first_bytes) << suite;
    // Both records in one buffer with bytes before and after them; the first delivery ends
    // inside the second record.
    str wire = str("head") + first + second + str("tail");
    std::string const wire_bytes = to_std_string(wire);
    int32_t const records = first.length() + second.length();
    int32_t const part = first.length() + 7;
    server.receive(wire.substr(4, part));
    EXPECT_EQ(to_std_string(wire), wire_bytes) << suite;
    EXPECT_EQ(to_std_string(server.take_plaintext()), "first record") << suite;
    // The caller reuses its buffer for its next read.
    memset(wire.writable_data(), 0x55, static_cast<size_t>(wire.length()));
    server.receive(str(wire_bytes.data() + 4 + part, records - part));
    EXPECT_EQ(server.status(), tls_established) << suite;
    EXPECT_EQ(to_std_string(server.take_plaintext()), "second record") << suite;
  }
}

TEST_F(tls_pair, malformed_input_gets_an_alert_never_a_crash) {
  struct bad_case {
    std::string bytes;
    int alert;
  } cases[] = {
      {std::string("\x16\x03\x01\xff\xff", 5), tls_alert_record_overflow},
      {std::string("\x47\x45\x54\x20\x2f", 5), tls_alert_unexpected_message},
      {std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), tls_alert_decode_error},
      // A handshake length beyond what the record and later records could hold.
      {std::string("\x16\x03\x01\x00\x04\x01\xff\xff\xff", 9), tls_alert_decode_error},
      {std::string("\x15\x03\x01\x00\x01\x02", 6), tls_alert_decode_error},
      {std::string("\x14\x03\x01\x00\x01\x01", 6), tls_alert_unexpected_message},
      {std::string("\x17\x03\x01\x00\x02hi", 7), tls_alert_unexpected_message},
  };
  for (auto const& c : cases) {
    tls_legacy server(false);
    server.receive(to_str(c.bytes));
    EXPECT_EQ(server.status(), tls_failed) << hex(c.bytes);
    EXPECT_EQ(server.last_alert(), c.alert) << hex(c.bytes);
  }
  // A truncated record simply waits.
  tls_legacy server(false);
  std::string hello = client_hello(std::string("\x00\x05", 2));
  server.receive(str(hello.data(), static_cast<int32_t>(hello.size() - 1)));
  EXPECT_EQ(server.status(), tls_handshaking);
  EXPECT_TRUE(to_std_string(server.take_output()).empty());
}

TEST_F(tls_pair, bad_finished_aborts_the_handshake) {
  tls_legacy client(true), server(false);
  client.set_server_name("velmora.test");
  client.send("x");
  std::string hello = to_std_string(client.take_output());
  server.receive(to_str(hello));
  std::string flight = to_std_string(server.take_output());
  client.receive(to_str(flight));
  std::string key_exchange = to_std_string(client.take_output());
  // The last record is the encrypted Finished; flip a byte of it.
  key_exchange[key_exchange.size() - 30] ^= 0x40;
  server.receive(to_str(key_exchange));
  EXPECT_EQ(server.status(), tls_failed);
  EXPECT_EQ(tls_sessions.count(str()), 0u);
}

// A warning alert (here unrecognized_name, which servers send about our server_name) in the
// middle of a handshake leaves it running; a fatal one ends it.
TEST_F(tls_pair, warning_alert_during_the_handshake_is_not_fatal) {
  for (char level : {'\x01', '\x02'}) {
    tls_legacy client(true), server(false);
    client.set_server_name("velmora.test");
    client.send("x");
    std::string hello = to_std_string(client.take_output());
    server.receive(to_str(hello));
    std::string flight = std::string("\x15\x03\x01\x00\x02", 5) + level + '\x70' +
                         to_std_string(server.take_output());
    client.receive(to_str(flight));
    if (level == '\x02') {
      EXPECT_EQ(client.status(), tls_failed);
      continue;
    }
    pump(client, server);
    EXPECT_EQ(client.status(), tls_established);
    EXPECT_EQ(to_std_string(server.take_plaintext()), "x");
  }
}

// RFC 6066 3: the ClientHello names a DNS server name, never an address literal.
TEST_F(tls_pair, client_hello_carries_the_server_name) {
  struct name_case {
    char const* name;
    bool sent;
  } const cases[] = {{"sip.example.com", true}, {"192.0.2.7", false}, {"2001:db8::1", false}};
  for (auto const& c : cases) {
    tls_legacy client(true);
    client.set_server_name(c.name);
    client.send("x");
    std::string hello = to_std_string(client.take_output());
    std::string extension = std::string("\x00\x00", 2) + static_cast<char>(0) +
                            static_cast<char>(strlen(c.name) + 5) + static_cast<char>(0) +
                            static_cast<char>(strlen(c.name) + 3) + std::string(1, '\0') +
                            static_cast<char>(0) + static_cast<char>(strlen(c.name)) + c.name;
    EXPECT_EQ(hello.find(extension) != std::string::npos, c.sent) << c.name;
    // The length fields of record and handshake message still agree with the bytes.
    EXPECT_EQ(
        (static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4])) + 5u,
        hello.size());
    EXPECT_EQ(static_cast<unsigned char>(hello[8]) + 9u, hello.size());
  }
}

// The name a client checks lives as long as the connection; it is usually a view into the SIP
// message or URL it came from, which the client must not keep alive.
TEST(tls_client, server_name_does_not_hold_on_to_the_text_it_came_from) {
  str const message("INVITE sips:alice@pbx.example.test SIP/2.0\r\n");
  tls_legacy client(true);
  client.set_server_name(message.substr(18, 16));
  EXPECT_EQ(count_references(&message), 1);
  client.send("x");
  std::string const hello = to_std_string(client.take_output());
  EXPECT_NE(hello.find("pbx.example.test"), std::string::npos);
}

TEST(tls_identity, bad_key_is_refused_and_the_old_one_kept) {
  std::string dir = test_support::source_path("crypto/data/");
  std::string cert = test_support::read_file(dir + "tls_server_cert.pem");
  ASSERT_TRUE(tls_set_server_identity(
      to_str(cert), to_str(test_support::read_file(dir + "tls_server_key_pkcs1.pem"))));
  auto before = tls_server_identity();
  std::string key = test_support::read_file(dir + "tls_server_key.pem");
  std::string broken = key.substr(0, key.size() / 2) + "\n-----END PRIVATE KEY-----\n";
  EXPECT_FALSE(tls_set_server_identity(to_str(cert), to_str(broken)));
  EXPECT_FALSE(tls_set_server_identity(to_str(cert),
                                       to_str(test_support::read_file(dir + "example_root.cer"))));
  EXPECT_EQ(tls_server_identity(), before);
}

TEST(certificate, der_lengths_are_encoded_minimally_except_one_byte_long_forms) {
  struct length_case {
    int length;
    std::string head;
  } cases[] = {{5, "3005"}, {127, "307f"}, {200, "3082 00c8"}, {70000, "3083 011170"}};
  for (auto const& c : cases) {
    str encoded = der_encode_element(0x30, str('a', c.length));
    std::string want = c.head;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(hex(encoded).substr(0, want.size()), want);
  }
}

TEST(certificate, odd_der_lengths_empty_the_input) {
  char const* inputs[] = {"\x30", "\x30\x05\x01", "\x30\x84\x00\x00\x00\x01\x00",
                          "\x30\x80\x00\x00"};
  size_t lengths[] = {1, 3, 7, 4};
  for (int i = 0; i < 4; i++) {
    str input(inputs[i], static_cast<int32_t>(lengths[i]));
    int tag = 0;
    str value;
    EXPECT_FALSE(der_read_element(input, &tag, &value)) << i;
    EXPECT_TRUE(input.is_empty());
  }
}

// PEM blocks are taken by their exact label (a longer or shorter label is another kind of
// block), whatever the line ends, in order; a block without its END line is not taken.
TEST(certificate, pem_blocks_are_taken_by_their_exact_label) {
  std::string const a = "MAMCAQU=", b = "MAMCAQc=";
  std::string const der_a("\x30\x03\x02\x01\x05", 5), der_b("\x30\x03\x02\x01\x07", 5);
  std::string const long_der = [] {
    std::string s;
    for (int i = 0; i < 60; i++) s += static_cast<char>(i);
    return s;
  }();
  auto block = [](char const* label, std::string const& body, char const* eol = "\n") {
    return std::string("-----BEGIN ") + label + "-----" + eol + body + eol + "-----END " + label +
           "-----" + eol;
  };
  struct pem_case {
    char const* what;
    std::string text;
    char const* label;
    std::vector<std::string> want;
  } const cases[] = {
      {"one block", block("CERTIFICATE", a), "CERTIFICATE", {der_a}},
      {"CRLF line ends", block("CERTIFICATE", a, "\r\n"), "CERTIFICATE", {der_a}},
      {"text around and two blocks",
       "subject=x\n" + block("CERTIFICATE", a) + "junk\n" + block("CERTIFICATE", b),
       "CERTIFICATE",
       {der_a, der_b}},
      {"body over two lines",
       block("CERTIFICATE",
             "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\nISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7"),
       "CERTIFICATE",
       {long_der}},
      {"no trailing dashes on BEGIN",
       "-----BEGIN CERTIFICATE\n" + a + "\n-----END CERTIFICATE-----\n",
       "CERTIFICATE",
       {der_a}},
      {"last line without its line end",
       "-----BEGIN CERTIFICATE-----\n" + a + "\n-----END CERTIFICATE-----",
       "CERTIFICATE",
       {der_a}},
      {"a longer label is another block",
       block("CERTIFICATE REQUEST", a) + block("TRUSTED CERTIFICATE", a) + block("CERTIFICATE", b),
       "CERTIFICATE",
       {der_b}},
      {"a shorter label is another block", block("CERT", a) + block("CERTIFICATE", b),
       "CERTIFICATE", {der_b}},
      {"an empty label", block("", a), "CERTIFICATE", {}},
      {"RSA PRIVATE KEY counts as PRIVATE KEY",
       block("RSA PRIVATE KEY", a) + block("ENCRYPTED PRIVATE KEY", a) +
           block("EC PRIVATE KEY", a) + block("PRIVATE KEY", b),
       "PRIVATE KEY",
       {der_a, der_b}},
      {"but PRIVATE KEY is not an RSA PRIVATE KEY",
       block("PRIVATE KEY", a) + block("RSA PRIVATE KEY", b),
       "RSA PRIVATE KEY",
       {der_b}},
      {"no END line", "-----BEGIN CERTIFICATE-----\n" + a + "\n", "CERTIFICATE", {}},
      {"END without BEGIN", a + "\n-----END CERTIFICATE-----\n", "CERTIFICATE", {}},
      {"nothing", "", "CERTIFICATE", {}},
  };
  for (auto const& c : cases) {
    std::vector<str> const blocks = pem_block_list(to_str(c.text), str(c.label));
    std::vector<std::string> got;
    for (str const& der : blocks) got.push_back(to_std_string(der));
    EXPECT_EQ(got, c.want) << c.what;
    str all;
    std::string want_all;
    for (auto const& der : c.want) want_all += der;
    str const first = pem_blocks(to_str(c.text), str(c.label), &all);
    EXPECT_EQ(to_std_string(first), c.want.empty() ? std::string() : c.want[0]) << c.what;
    EXPECT_EQ(to_std_string(all), want_all) << c.what;
  }
}

TEST(certificate, root_certificates_load_from_the_certs_directory) {
  std::string dir = test_support::scratch_dir("roots");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  mkdir("certs", 0755);
  std::string root =
      test_support::read_file(test_support::source_path("crypto/data/example_root.cer"));
  test_support::write_file("certs/Root.CER", root);
  test_support::write_file("certs/other.pem", root);
  load_root_certificates();
  ASSERT_EQ(root_ca.size(), 1u);
  ASSERT_TRUE(root_ca.count(str("Example Root")));
  std::string der = to_std_string(pem_blocks(to_str(root), "CERTIFICATE", nullptr));
  std::string name(root_ca[str("Example Root")].data(),
                   static_cast<size_t>(root_ca[str("Example Root")].length()));
  EXPECT_NE(der.find(name), std::string::npos);
  EXPECT_EQ(name[0], '\x30');
  ASSERT_EQ(chdir(".."), 0);
}

}  // namespace

namespace {

// An SSL 2.0-format CLIENT-HELLO (RFC 2246 E.1) asking for `version` with three-byte cipher
// specs; the message without its two-byte record header.
std::string sslv2_hello_message(uint16_t version, std::string const& specs,
                                std::string const& challenge) {
  std::string m("\x01", 1);
  m += static_cast<char>(version >> 8);
  m += static_cast<char>(version);
  m += static_cast<char>(specs.size() >> 8);
  m += static_cast<char>(specs.size());
  m += std::string("\x00\x00", 2);  // no session id
  m += static_cast<char>(challenge.size() >> 8);
  m += static_cast<char>(challenge.size());
  return m + specs + challenge;
}

std::string sslv2_record(std::string const& message) {
  std::string r;
  r += static_cast<char>(0x80 | (message.size() >> 8));
  r += static_cast<char>(message.size());
  return r + message;
}

// The handshake messages of the plain records in `bytes` (type 22 only), concatenated.
std::string handshake_payload(std::string const& bytes) {
  std::string out;
  for (size_t pos = 0; pos + 5 <= bytes.size();) {
    size_t n = (size_t(uint8_t(bytes[pos + 3])) << 8) | uint8_t(bytes[pos + 4]);
    if (bytes[pos] == 22) out += bytes.substr(pos + 5, n);
    pos += 5 + n;
  }
  return out;
}

std::string record(uint8_t type, std::string const& body) {
  std::string r;
  r += static_cast<char>(type);
  r += std::string("\x03\x01", 2);
  r += static_cast<char>(body.size() >> 8);
  r += static_cast<char>(body.size());
  return r + body;
}

}  // namespace

// A client that also speaks SSL 2.0 opens with an SSL 2.0-format hello asking for TLS 1.0. The
// handshake completes: the client's Finished, computed over the SSL 2.0 message and the
// server's messages, is accepted, and the server's own Finished follows.
TEST_F(tls_pair, sslv2_format_client_hello_completes_a_tls_handshake) {
  tls_legacy server(false);
  std::string const challenge = bytes(16, 7);
  // An SSL 2.0 RC4 spec the server skips, then TLS_RSA_WITH_AES_128_CBC_SHA.
  std::string const hello =
      sslv2_hello_message(0x0301, std::string("\x01\x00\x80\x00\x00\x2f", 6), challenge);
  std::string const v2 = sslv2_record(hello);
  server.receive(to_str(v2));
  ASSERT_EQ(server.status(), tls_handshaking);
  EXPECT_EQ(server.chosen_suite(), 0x002F);
  std::string const flight = to_std_string(server.take_output());
  ASSERT_GT(flight.size(), 5u);
  EXPECT_EQ(hex(flight.substr(0, 3)), "160301");
  std::string const server_messages = handshake_payload(flight);
  std::string const server_random = server_messages.substr(6, 32);

  // The client's key exchange, by hand: the pre-master secret under the server's public key.
  rsa_key const& key = tls_server_identity()->key;
  int const k = rsa_modulus_size(&key);
  std::string const pre_master = std::string("\x03\x01", 2) + bytes(46, 3);
  std::string block("\x00\x02", 2);
  block += std::string(size_t(k - 3 - 48), '\x5a');
  block += '\0';
  block += pre_master;
  str const cipher = rsa_public_transform(str(block.data(), int(block.size())), &key);
  std::string encrypted = std::string(size_t(k - cipher.length()), '\0') +
                          std::string(cipher.data(), size_t(cipher.length()));
  std::string kx("\x10", 1);
  size_t const kx_length = encrypted.size() + 2;
  kx += static_cast<char>(kx_length >> 16);
  kx += static_cast<char>(kx_length >> 8);
  kx += static_cast<char>(kx_length);
  kx += static_cast<char>(encrypted.size() >> 8);
  kx += static_cast<char>(encrypted.size());
  kx += encrypted;

  std::string const client_random = std::string(16, '\0') + challenge;
  std::string const master = to_std_string(
      tls_master_secret(false, to_str(pre_master), to_str(client_random), to_str(server_random)));
  std::string const keys = to_std_string(
      tls_key_block(false, to_str(master), to_str(client_random), to_str(server_random), 104));
  std::string const messages = hello + server_messages + kx;
  std::string finished("\x14\x00\x00\x0c", 4);
  finished += to_std_string(tls_finished_data(false, true, to_str(master), to_str(messages)));
  // Key block: client MAC key (20), server MAC key (20), client key (16), server key (16),
  // client IV (16). Finished (16) and its MAC (20) take 11 bytes of padding and the length.
  std::string protected_finished =
      finished +
      to_std_string(tls_record_mac(false, true, to_str(keys.substr(0, 20)), 0, 22, 0x0301,
                                   finished.data(), static_cast<int32_t>(finished.size())));
  protected_finished += std::string(12, '\x0b');
  aes_key client_key;
  ASSERT_TRUE(aes_set_key(reinterpret_cast<uint8_t const*>(keys.data() + 40), 16, false,
                          client_key));
  std::string iv = keys.substr(72, 16);
  for (size_t at = 0; at < protected_finished.size(); at += 16) {
    auto* block = reinterpret_cast<uint8_t*>(protected_finished.data() + at);
    for (size_t j = 0; j < 16; j++) block[j] ^= static_cast<uint8_t>(iv[j]);
    aes_encrypt(block, client_key);
    iv.assign(reinterpret_cast<char const*>(block), 16);
  }
  std::string const client_flight =
      record(22, kx) + record(20, std::string("\x01", 1)) + record(22, protected_finished);
  server.receive(to_str(client_flight));
  EXPECT_EQ(server.status(), tls_established) << "alert " << server.last_alert();
  std::string const answer = to_std_string(server.take_output());
  EXPECT_EQ(hex(answer.substr(0, 6)), "140301000101");  // ChangeCipherSpec, then Finished
}

TEST_F(tls_pair, sslv2_format_hellos_that_cannot_be_served_get_an_alert) {
  struct bad_case {
    std::string message;
    int alert;
  } const cases[] = {
      // SSL 2.0 only.
      {sslv2_hello_message(0x0002, std::string("\x00\x00\x04", 3), bytes(16, 1)),
       tls_alert_protocol_version},
      // Only SSL 2.0 cipher specs.
      {sslv2_hello_message(0x0301, std::string("\x01\x00\x80", 3), bytes(16, 1)),
       tls_alert_handshake_failure},
      // A challenge shorter than 16 bytes, specs not a multiple of three, another type.
      {sslv2_hello_message(0x0301, std::string("\x00\x00\x04", 3), bytes(8, 1)),
       tls_alert_decode_error},
      {sslv2_hello_message(0x0301, std::string("\x00\x00\x04\x00", 4), bytes(16, 1)),
       tls_alert_decode_error},
      {std::string("\x02") +
           sslv2_hello_message(0x0301, std::string("\x00\x00\x04", 3), bytes(16, 1)).substr(1),
       tls_alert_decode_error},
  };
  for (bad_case const& c : cases) {
    tls_legacy server(false);
    std::string const v2 = sslv2_record(c.message);
    server.receive(to_str(v2));
    EXPECT_EQ(server.status(), tls_failed) << hex(c.message);
    EXPECT_EQ(server.last_alert(), c.alert) << hex(c.message);
  }
  // An SSL 2.0 record is only a first hello: later in the stream it is refused.
  tls_legacy server(false);
  std::string const hello = client_hello(std::string("\x00\x2f", 2));
  server.receive(to_str(hello));
  std::string const v2 =
      sslv2_record(sslv2_hello_message(0x0301, std::string("\x00\x00\x04", 3), bytes(16, 1)));
  server.receive(to_str(v2));
  EXPECT_EQ(server.status(), tls_failed);
}

// RFC 2246 7.4.4: one record holding certificate types 01 (rsa_sign) and the length-prefixed
// names of the trusted authorities in the order of root_ca; nothing without authorities.
TEST(tls_certificate_request, names_the_trusted_authorities) {
  std::map<str, str> const saved = root_ca;
  root_ca.clear();
  tls_legacy server(false);
  EXPECT_TRUE(server.certificate_request().is_empty());
  root_ca[str("Beta CA")] = str("\x30\x03\x31\x01\x42", 5);
  root_ca[str("Alpha CA")] = str("\x30\x02\x31\x00", 4);
  EXPECT_EQ(hex(server.certificate_request()),
            "16030100"
            "15"            // record length 21
            "0d000011"      // certificate_request, 17 bytes
            "0101"          // one certificate type: rsa_sign
            "000d"          // 13 bytes of names
            "000430023100"  // Alpha CA first: root_ca is ordered by common name
            "00053003310142");
  // Too many names for one record: the list stops before the record limit.
  root_ca.clear();
  for (int i = 0; i < 400; i++)
    root_ca[str_format("CA %03d", i)] = str(std::string(60, char('a' + i % 26)).c_str());
  std::string const big = to_std_string(server.certificate_request());
  size_t const length = (size_t(uint8_t(big[3])) << 8) | uint8_t(big[4]);
  EXPECT_EQ(big.size(), 5 + length);
  EXPECT_LE(length, 16384u);
  EXPECT_GT(length, 16000u);
  root_ca = saved;
}
