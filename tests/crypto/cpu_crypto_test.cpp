// The processor's AES and SHA instructions against the portable code and the published vectors:
// every case runs once with the instructions (where this processor has them) and once without.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/aes.h"
#include "crypto/cpu_crypto.h"
#include "crypto/sha1.h"
#include "crypto_test_util.h"

using crypto_test::hex;
using crypto_test::unhex;

namespace {

// Checks AES block encryption, AES counter mode and SHA-1 on each of two code paths, comparing
// results with fixed vectors or with libcrypto. Two global switches select the path. The vector
// tests loop over the path table, skip an entry the processor cannot run, and build the guard
// object before the first crypto call. The guard has to live for the whole loop body, because the
// switches are shared by whatever runs afterwards.
struct path_case {
  char const* name;
  // A request rather than a promise: it takes effect only as far as the processor supports it.
  bool instructions;
};

path_case const paths[] = {{"instructions", true}, {"portable", false}};

// Switches both to the case's path for the lifetime of the object.
class use_path {
public:
  // The initializer list saves both switches before the body overwrites them, so the destructor
  // can put back exactly what was found.
  explicit use_path(bool instructions)
      : aes_(crypto_aes_instructions), sha_(crypto_sha_instructions) {
    // The AND keeps a true request from enabling instructions the processor lacks, while false
    // turns them off everywhere.
    crypto_aes_instructions = instructions && cpu_has_aes_instructions();
    crypto_sha_instructions = instructions && cpu_has_sha_instructions();
  }
  // Also runs when an ASSERT leaves the test early, so a failure on one path does not leak its
  // switches into later tests.
  ~use_path() {
    crypto_aes_instructions = aes_;
    crypto_sha_instructions = sha_;
  }

private:
  bool aes_, sha_;
};

// Both instruction sets are required: a processor with AES but no SHA skips the instruction case
// even in the AES tests. The portable case is never skipped.
bool unavailable(path_case const& p) {
  return p.instructions && !(cpu_has_aes_instructions() && cpu_has_sha_instructions());
}

// Takes a 16-byte key and a 16-byte initial counter block. Counter mode adds no padding, so the
// output is as long as the input and a single update yields all of it.
std::string reference_ctr(std::string const& key, std::string const& iv, std::string const& data) {
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                     reinterpret_cast<unsigned char const*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<unsigned char const*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::string sha1_hex(std::string const& data) {
  uint8_t out[20];
  sha1_raw(data.data(), data.size(), out);
  return hex(out, 20);
}

}  // namespace

TEST(cpu_crypto, this_processor_is_reported) {
  std::printf("AES instructions: %s, SHA instructions: %s\n", cpu_has_aes_instructions() ? "yes" : "no",
              cpu_has_sha_instructions() ? "yes" : "no");
  // Holds only while no earlier test has left the switches changed.
  EXPECT_EQ(crypto_aes_instructions, cpu_has_aes_instructions());
  EXPECT_EQ(crypto_sha_instructions, cpu_has_sha_instructions());
}

TEST(cpu_crypto, aes_fips197_both_directions_and_key_sizes) {
  struct vector {
    char const* key;
    char const* cipher;
  } const vectors[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (auto const& p : paths) {
    if (unavailable(p)) continue;
    use_path path(p.instructions);
    for (auto const& v : vectors) {
      std::string key = unhex(v.key), block = unhex("00112233445566778899aabbccddeeff");
      // Each direction needs its own schedule, chosen by the bool argument. The block is
      // transformed in place, so decryption starts from the ciphertext just produced.
      aes_key encrypt, decrypt;
      ASSERT_TRUE(aes_set_key(reinterpret_cast<uint8_t const*>(key.data()), key.size(), false, encrypt));
      ASSERT_TRUE(aes_set_key(reinterpret_cast<uint8_t const*>(key.data()), key.size(), true, decrypt));
      aes_encrypt(reinterpret_cast<uint8_t*>(block.data()), encrypt);
      EXPECT_EQ(hex(block), v.cipher) << p.name << " " << v.key;
      aes_decrypt(reinterpret_cast<uint8_t*>(block.data()), decrypt);
      EXPECT_EQ(hex(block), "00112233445566778899aabbccddeeff") << p.name << " " << v.key;
    }
    // Covers the separate key expansion and single-block functions, which use their own round key
    // type.
    std::string key = unhex("2b3f4c92420bce57e3989dce43c2c7c5"), block = unhex("3243f6a8885a308d313198a2e0370734");
    aes_round_keys round_keys;
    aes_key_expansion(reinterpret_cast<uint8_t const*>(key.data()), round_keys);
    aes_encrypt_block(reinterpret_cast<uint8_t*>(block.data()), round_keys);
    EXPECT_EQ(hex(block), "3925841d02dc09fbdc118597196a0b32") << p.name;
  }
}

TEST(cpu_crypto, aes_counter_mode_rfc3711_and_libcrypto_over_every_length_and_split) {
  for (auto const& p : paths) {
    if (unavailable(p)) continue;
    use_path path(p.instructions);
    aes_cm state;
    state.set_master_key(crypto_test::unhex_str("2b3f4c92420bce57e3989dce43c2c7c5"),
                         crypto_test::unhex_str("f0f1f2f3f4f5f6f7f8f9fafbfcfd"));
    // Zero input XORed with the keystream is the keystream itself, here three counter blocks.
    uint8_t stream[48] = {};
    ASSERT_TRUE(state.crypt(stream, sizeof stream));
    EXPECT_EQ(hex(stream, 48),
              "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab"
              "41e95b3bb0a2e8dd477901e4fca894c0")
        << p.name;

    // Seeded afresh for each path, so both see the same keys, data and splits.
    std::mt19937 generator(7);
    for (size_t length = 0; length <= 300; length++) {
      std::string key = crypto_test::random_bytes(generator, 16);
      std::string salt = crypto_test::random_bytes(generator, 14);
      std::string data = crypto_test::random_bytes(generator, length);
      aes_cm cm;
      cm.set_master_key(crypto_test::to_str(key), crypto_test::to_str(salt));
      // Two calls split at a random point: a call never reuses the rest of a keystream block,
      // so the reference restarts at the next whole block.
      size_t split = length ? generator() % (length + 1) : 0;
      std::string ours = data;
      ASSERT_TRUE(cm.crypt(reinterpret_cast<uint8_t*>(ours.data()), split));
      ASSERT_TRUE(cm.crypt(reinterpret_cast<uint8_t*>(ours.data()) + split, length - split));
      // The 14-byte salt fills the front of the counter block and the last two bytes count blocks
      // from zero.
      std::string iv = salt + std::string(2, '\0');
      std::string first = reference_ctr(key, iv, data.substr(0, split));
      // Rounds up to the blocks the first call used up: a split of 20 gives 35 / 16 = 2, so the
      // second call starts at counter 2, and a split of 0 stays at 0.
      size_t blocks = (split + 15) / 16;
      // Stored high byte first. With at most 300 bytes the count stays at 19 or below, so it never
      // carries into the salt.
      iv[14] = static_cast<char>(blocks >> 8), iv[15] = static_cast<char>(blocks);
      std::string second = reference_ctr(key, iv, data.substr(split));
      ASSERT_EQ(hex(ours), hex(first + second)) << p.name << " length " << length << " split " << split;
    }
  }
}

TEST(cpu_crypto, sha1_fips180_and_libcrypto_over_lengths) {
  for (auto const& p : paths) {
    if (unavailable(p)) continue;
    use_path path(p.instructions);
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d") << p.name;
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1")
        << p.name;
    // A million bytes are exactly 15,625 blocks of 64, so the padding takes a block of its own.
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << p.name;
    std::mt19937 generator(180);
    // Passes the lengths 55 to 56 and 63 to 64 modulo 64 several times, where the padding spills
    // into another block or the data fills one.
    for (size_t length = 0; length <= 400; length++) {
      std::string data = crypto_test::random_bytes(generator, length);
      unsigned char out[20];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
      ASSERT_EQ(sha1_hex(data), hex(out, n)) << p.name << " length " << length;
    }
  }
}
