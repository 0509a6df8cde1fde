// RSA against the openssl command line: keys made by openssl, signatures it verifies, blocks
// it encrypts, and raw powers it computes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "crypto/rsa.h"
#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_command;
using test_support::write_file;

// Copies by explicit length, so binary data with zero bytes survives the conversion.
std::string std_of(str const& s) { return std::string(s.peek(), size_t(s.length())); }
str str_of(std::string const& s) { return str(s.data(), int32_t(s.size())); }

// The hex digits of a field of "openssl rsa -text": the indented lines after "name:".
std::string text_field(std::string const& text, std::string const& name) {
  // The newline in front and the colon behind tie the match to a whole label at the start of a
  // line; a label on the very first line of the text would not be found.
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  at = text.find('\n', at + 1);
  std::string hex;
  // At the top of each round `at` is the newline before a candidate line, and the first line
  // without an indent ends the field. "modulus:\n    00:c3:\n    1f\npublicExponent" gives
  // "00c31f".
  while (at != std::string::npos && at + 1 < text.size() && text[at + 1] == ' ') {
    size_t end = text.find('\n', at + 1);
    // For a last line without a newline `end` is npos; the size check then bounds this loop, and
    // at = npos stops the outer one.
    for (size_t i = at + 1; i < end && i < text.size(); i++) {
      // The cast matters because isxdigit is undefined for negative char values.
      if (isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
    }
    at = end;
  }
  return hex;
}

// A key made by openssl, its public half, and the same key set up here from its primes.
struct openssl_key {
  // The hex strings carry no 0x prefix; n_hex may begin with the 00 byte that openssl prints
  // before a number whose top bit is set.
  std::string dir, key_pem, pub_pem, e_hex, n_hex;
  std::unique_ptr<rsa_key> key = std::make_unique<rsa_key>();
  // Modulus length in bytes, 128 for a 1024-bit key; the tests size their blocks by it.
  int k = 0;

  // Checks here are EXPECT because ASSERT contains a return statement that a constructor cannot
  // use. A failed openssl command is therefore reported, but the remaining steps still run.
  explicit openssl_key(int bits) {
    dir = test_support::scratch_dir("rsa" + std::to_string(bits));
    key_pem = dir + "/key.pem";
    pub_pem = dir + "/pub.pem";
    std::string text;
    EXPECT_EQ(
        run_command("openssl genrsa -out " + key_pem + " " + std::to_string(bits) + " 2>/dev/null"),
        0);
    EXPECT_EQ(
        run_command("openssl rsa -in " + key_pem + " -pubout -out " + pub_pem + " 2>/dev/null"), 0);
    EXPECT_EQ(run_command("openssl rsa -in " + key_pem + " -text -noout 2>/dev/null", &text), 0);
    n_hex = text_field(text, "modulus");
    std::string p = text_field(text, "prime1"), q = text_field(text, "prime2");
    size_t e_at = text.find("publicExponent: ");
    EXPECT_NE(e_at, std::string::npos);
    e_hex = "10001";
    size_t x = text.find("(0x", e_at);
    // From "publicExponent: 65537 (0x10001)" this takes the five characters between "(0x" and ")".
    // Without such a part the default 10001 stays.
    if (x != std::string::npos) e_hex = text.substr(x + 3, text.find(')', x) - x - 3);
    rsa_key_init(key.get());
    EXPECT_TRUE(rsa_key_from_primes(str_of(e_hex), str_of(p), str_of(q), key.get()));
    k = rsa_modulus_size(key.get());
  }

  std::string file(std::string const& name) const { return dir + "/" + name; }
};

class rsa_openssl : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no openssl_key is built without the
    // program.
    if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  }
};

}  // namespace

TEST_P(rsa_openssl, key_from_primes_gives_the_openssl_modulus) {
  openssl_key ok(GetParam());
  ASSERT_EQ(ok.k, GetParam() / 8);
  bignum m;
  big_init(&m);
  ASSERT_EQ(big_read_hex(&m, str_of(ok.n_hex)), BIG_OK);
  // Comparing as numbers ignores the leading 00 in openssl's text.
  EXPECT_EQ(big_cmp(&m, &ok.key->n), BIG_EQ);
}

TEST_P(rsa_openssl, openssl_verifies_our_signatures) {
  openssl_key ok(GetParam());
  for (int i = 0; i < 3; i++) {
    str data = random_bytes(9);  // 36 bytes, as the TLS CertificateVerify hash
    str sig = rsa_sign_block(data, ok.key.get());
    ASSERT_EQ(sig.length(), ok.k);
    write_file(ok.file("data.bin"), std_of(data));
    write_file(ok.file("sig.bin"), std_of(sig));
    std::string out;
    EXPECT_EQ(run_command("openssl pkeyutl -verify -pubin -inkey " + ok.pub_pem + " -in " +
                              ok.file("data.bin") + " -sigfile " + ok.file("sig.bin") + " 2>&1",
                          &out),
              0)
        << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }
  // A signature over other data must not verify: the check above is not vacuous.
  str sig = rsa_sign_block(str("other data"), ok.key.get());
  write_file(ok.file("sig.bin"), std_of(sig));
  // data.bin still holds the random bytes of the last round, while sig.bin now signs "other data".
  EXPECT_NE(
      run_command("openssl pkeyutl -verify -pubin -inkey " + ok.pub_pem + " -in " +
                  ok.file("data.bin") + " -sigfile " + ok.file("sig.bin") + " >/dev/null 2>&1"),
      0);
}

TEST_P(rsa_openssl, we_verify_openssl_signatures) {
  openssl_key ok(GetParam());
  str data = random_bytes(9);
  write_file(ok.file("data.bin"), std_of(data));
  ASSERT_EQ(run_command("openssl pkeyutl -sign -inkey " + ok.key_pem + " -in " +
                        ok.file("data.bin") + " -out " + ok.file("sig.bin") + " 2>/dev/null"),
            0);
  str sig = str_of(read_file(ok.file("sig.bin")));
  EXPECT_TRUE(rsa_verify_block(sig, data, ok.key.get()));
  // Type 1 padding fills with fixed 0xFF bytes, so two correct signers agree byte for byte.
  // Encryption pads with random bytes, which is why the decryption test compares messages and not
  // ciphertexts.
  EXPECT_EQ(std_of(rsa_sign_block(data, ok.key.get())), std_of(sig)) << "type 1 is deterministic";
}

TEST_P(rsa_openssl, we_decrypt_what_openssl_encrypted) {
  openssl_key ok(GetParam());
  // PKCS#1 encryption padding takes at least 11 bytes (00 02, eight random bytes, 00), so k - 11
  // is the longest message: 117 bytes for a 1024-bit key.
  for (int length : {1, 48, ok.k - 11}) {
    // random_bytes counts in units of four bytes: for 117 it is asked for 30 units, 120 bytes, and
    // left() cuts them to size.
    str message = random_bytes((length + 3) / 4).left(length);
    write_file(ok.file("msg.bin"), std_of(message));
    ASSERT_EQ(run_command("openssl pkeyutl -encrypt -pubin -inkey " + ok.pub_pem + " -in " +
                          ok.file("msg.bin") + " -out " + ok.file("ct.bin") + " 2>/dev/null"),
              0);
    str cipher = str_of(read_file(ok.file("ct.bin")));
    ASSERT_EQ(cipher.length(), ok.k);
    str got;
    ASSERT_TRUE(rsa_decrypt_pkcs1(cipher, ok.key.get(), &got)) << length;
    EXPECT_EQ(std_of(got), std_of(message));
    // The raw private operation gives the block without its leading zero byte.
    str block = rsa_private_transform(cipher, ok.k, ok.key.get());
    ASSERT_EQ(block.length(), ok.k - 1);
    // The padded block starts 00 02; with the zero dropped, the type byte 2 comes first and the
    // message is still at the end.
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(std_of(block.right(length)), std_of(message));
  }
}

TEST_P(rsa_openssl, modexp_agrees_with_raw_openssl_encryption) {
  openssl_key ok(GetParam());
  for (int i = 0; i < 3; i++) {
    str block = random_bytes(ok.k / 4);
    // The modulus has its top bit set, so its first byte is at least 0x80 and a block starting
    // with 0x1F is smaller. Raw encryption needs a value below the modulus.
    block.set_char(0, char(i == 2 ? 0 : 0x1F));  // below the modulus; the last has a zero top
    write_file(ok.file("raw.bin"), std_of(block));
    ASSERT_EQ(run_command("openssl pkeyutl -encrypt -pubin -inkey " + ok.pub_pem +
                          " -pkeyopt rsa_padding_mode:none -in " + ok.file("raw.bin") + " -out " +
                          ok.file("raw_ct.bin") + " 2>/dev/null"),
              0);
    std::string want = read_file(ok.file("raw_ct.bin"));
    ASSERT_EQ(int(want.size()), ok.k);
    // All three arguments are hex, but the result is raw bytes.
    str got = modexp_hex_long(hex_encode(block), str_of(ok.e_hex), str_of(ok.n_hex));
    // openssl writes all k bytes, zeros in front included, while modexp_hex_long returns the
    // number without them.
    size_t lead = want.find_first_not_of('\0');
    EXPECT_EQ(std_of(got), want.substr(lead));
  }
}

TEST_P(rsa_openssl, sha1_signatures_equal_openssls) {
  openssl_key ok(GetParam());
  std::string const data = "a message signed with SHA-1";
  write_file(ok.file("sha1.txt"), data);
  ASSERT_EQ(run_command("openssl dgst -sha1 -sign " + ok.key_pem + " -out " + ok.file("sha1.sig") +
                        " " + ok.file("sha1.txt") + " 2>/dev/null"),
            0);
  std::string digest_hex;
  ASSERT_EQ(
      run_command("openssl dgst -sha1 -r " + ok.file("sha1.txt") + " 2>/dev/null", &digest_hex), 0);
  // With -r the line starts with the digest, so its first 40 hex digits are the 20 bytes of the
  // SHA-1.
  str const digest = hex_decode(str_of(digest_hex.substr(0, 40)));
  ASSERT_EQ(digest.length(), 20);
  // rsa_sign_sha1 takes the finished digest, not the message, and returns an empty string if the
  // digest is not 20 bytes long, as the 19-byte case shows.
  EXPECT_EQ(std_of(rsa_sign_sha1(digest, ok.key.get())), read_file(ok.file("sha1.sig")));
  EXPECT_TRUE(rsa_sign_sha1(digest.left(19), ok.key.get()).is_empty());
}

TEST_P(rsa_openssl, public_transform_agrees_with_raw_openssl_encryption) {
  openssl_key ok(GetParam());
  // A full block, and a shorter one that the transform left-pads with zero bytes.
  for (int length : {ok.k, ok.k - 5}) {
    str block = random_bytes(ok.k / 4).left(length);
    // Only the full-length block needs its top byte lowered; the shorter one is below the modulus
    // because of its five zero bytes in front.
    if (length == ok.k) block.set_char(0, char(0x2A));  // below the modulus
    // Without padding openssl expects exactly k bytes, so the zeros that rsa_public_transform
    // implies are written out here.
    std::string padded = std::string(size_t(ok.k - length), '\0') + std_of(block);
    write_file(ok.file("pub.bin"), padded);
    ASSERT_EQ(run_command("openssl pkeyutl -encrypt -pubin -inkey " + ok.pub_pem +
                          " -pkeyopt rsa_padding_mode:none -in " + ok.file("pub.bin") + " -out " +
                          ok.file("pub_ct.bin") + " 2>/dev/null"),
              0);
    std::string const want = read_file(ok.file("pub_ct.bin"));
    ASSERT_EQ(int(want.size()), ok.k);
    std::string const minimal = want.substr(want.find_first_not_of('\0'));
    EXPECT_EQ(std_of(rsa_public_transform(block, ok.key.get())), minimal) << length;
    // The count is passed by pointer and must come back unchanged when the whole block was used.
    int count = length;
    EXPECT_EQ(std_of(rsa_public_transform_counted(block, &count, ok.key.get())), minimal);
    EXPECT_EQ(count, length);
  }
  // k bytes of 0xFF exceed any modulus of that size, and k + 1 bytes are too long whatever their
  // value; both give an empty result.
  EXPECT_TRUE(rsa_public_transform(str('\xFF', ok.k), ok.key.get()).is_empty());
  EXPECT_TRUE(rsa_public_transform(str('\x01', ok.k + 1), ok.key.get()).is_empty());
}

// The signature of a packet is the private operation on the tripled block: openssl's raw
// public operation recovers the block, and our check accepts the message and nothing else.
TEST_P(rsa_openssl, signature_packets_recover_with_openssl_and_verify) {
  openssl_key ok(GetParam());
  str const message = str("sixteen or more bytes of message");
  uint8_t packet[600];
  // Goes in as the capacity of `packet` and comes back as the number of bytes written.
  int length = sizeof packet;
  ASSERT_EQ(rsa_sign_packet(reinterpret_cast<uint8_t const*>(message.peek()), message.length(),
                            packet, &length, ok.key.get()),
            1);
  EXPECT_EQ(packet[0], 0x82);
  EXPECT_EQ(packet[1], 0);
  EXPECT_EQ(packet[3], 2);
  // The length field is little-endian: a signature of 256 bytes is stored as 00 01 00 00. The
  // signature itself follows the eight header bytes.
  int const signature_length = packet[4] | packet[5] << 8 | packet[6] << 16 | packet[7] << 24;
  ASSERT_EQ(length, 8 + signature_length);
  std::string const signature(reinterpret_cast<char*>(packet) + 8, size_t(signature_length));
  // The signature may be shorter than the modulus, so it is padded in front to the k bytes openssl
  // expects.
  write_file(ok.file("packet.sig"), std::string(size_t(ok.k - signature_length), '\0') + signature);
  ASSERT_EQ(run_command("openssl pkeyutl -verifyrecover -pubin -inkey " + ok.pub_pem +
                        " -pkeyopt rsa_padding_mode:none -in " + ok.file("packet.sig") + " -out " +
                        ok.file("packet.block") + " 2>/dev/null"),
            0);
  std::string const block = read_file(ok.file("packet.block"));
  EXPECT_EQ(block.substr(block.find_first_not_of('\0')), std_of(rsa_triple_pad(message)));

  // Two answers are kept apart: the return value tells whether the packet could be parsed,
  // `result` whether the signature fits the message. The changed last letter below therefore gives
  // 1 with result 0.
  int result = -1;
  EXPECT_EQ(rsa_verify_packet(packet, length, message, &result, ok.key.get()), 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rsa_verify_packet(packet, length, str("sixteen or more bytes of messagE"), &result,
                              ok.key.get()),
            1);
  EXPECT_EQ(result, 0);
  // Malformed packets: a later version, a wrong subsection, a length past the end.
  for (int at : {1, 3, 5}) {
    uint8_t bad[600];
    memcpy(bad, packet, size_t(length));
    // Flipping this bit in byte 5, the second length byte, adds 16384 to the signature length, far
    // more than the packet holds.
    bad[at] ^= 0x40;
    EXPECT_EQ(rsa_verify_packet(bad, length, message, &result, ok.key.get()), 0) << at;
  }
  // Messages of 15 bytes or fewer are refused, and so is a block as long as the modulus.
  length = sizeof packet;
  // The message itself is longer; only the length passed, 15, makes it too short.
  EXPECT_EQ(rsa_sign_packet(reinterpret_cast<uint8_t const*>(message.peek()), 15, packet, &length,
                            ok.key.get()),
            0);
  // For k = 128 this is 43 bytes, and three times 43 is 129, just over the modulus size; 42 bytes
  // would give 126.
  str const too_long('m', ok.k / 3 + 1);
  EXPECT_EQ(rsa_sign_packet(reinterpret_cast<uint8_t const*>(too_long.peek()), too_long.length(),
                            packet, &length, ok.key.get()),
            0);
}

// Each test makes a fresh key for each size, with k = 128 and k = 256; the 600-byte packet buffers
// hold the larger signature and its header.
INSTANTIATE_TEST_SUITE_P(key_sizes, rsa_openssl, ::testing::Values(1024, 2048));
