// AES-128, AES counter mode and the SRTP key derivation against FIPS-197, RFC 3711 and
// OpenSSL's EVP_aes_128_ctr.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/aes.h"
#include "crypto_test_util.h"

using crypto_test::hex;
using crypto_test::unhex;
using crypto_test::unhex_str;

namespace {

// The block is encrypted in place, so `block` holds the ciphertext by the time it is turned back
// into hex. Both hex strings must decode to 16 bytes, because only raw pointers reach the cipher
// and no length goes with them.
std::string encrypt_one(std::string const& key_hex, std::string const& plain_hex) {
  std::string key = unhex(key_hex), block = unhex(plain_hex);
  aes_round_keys round_keys;
  aes_key_expansion(reinterpret_cast<uint8_t const*>(key.data()), round_keys);
  aes_encrypt_block(reinterpret_cast<uint8_t*>(block.data()), round_keys);
  return hex(block.data(), 16);
}

// Runs libcrypto's AES-128 in counter mode over `data`. The key and `iv` must be 16 bytes each.
// Counter mode is a stream mode: one update returns as many bytes as it is given, so no final call
// is needed to flush a last block.
std::string reference_ctr(std::string const& key, std::string const& iv, std::string const& data) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<unsigned char const*>(key.data()),
                     reinterpret_cast<unsigned char const*>(iv.data()));
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<unsigned char const*>(data.data()),
                    static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(context);
  return out;
}

// The keystream of a state keyed with `key` and `salt`, `length` bytes from block 0 onwards.
std::string keystream(aes_cm& state, size_t length) {
  // Counter mode XORs the keystream into the data, so zeros come back as the keystream itself. The
  // call moves the state's counter on: a second call continues with later blocks instead of
  // repeating these.
  std::string zeros(length, '\0');
  EXPECT_TRUE(state.crypt(reinterpret_cast<uint8_t*>(zeros.data()), length));
  return zeros;
}

}  // namespace

TEST(aes, sbox_matches_fips197) {
  EXPECT_EQ(aes_sbox[0x00], 0x63);
  EXPECT_EQ(aes_sbox[0x01], 0x7c);
  EXPECT_EQ(aes_sbox[0x02], 0x77);
  EXPECT_EQ(aes_sbox[0x03], 0x7b);
  EXPECT_EQ(aes_sbox[0x53], 0xed);
  aes_init_tables();  // a second call changes nothing
  EXPECT_EQ(aes_sbox[0x53], 0xed);
  // A table entry packs the S-box value times 3, 1, 1 and 2 in GF(2^8), top byte first. For input
  // 0 the S-box gives 0x63, hence 0xa5, 0x63, 0x63 and 0xc6.
  EXPECT_EQ(aes_round_tables[0][0], 0xa56363c6u);
}

TEST(aes, encrypts_fips197_examples) {
  EXPECT_EQ(encrypt_one("2b3f4c92420bce57e3989dce43c2c7c5", "323fd1244b63c45e9786469d152ab801"),
            "3925841d02dc09fbdc118597196a0b32");
  EXPECT_EQ(encrypt_one("000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff"),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(aes_cm, agrees_with_libcrypto_ctr) {
  // The fixed seed makes the generator produce the same sequence on each run, so a failing round
  // can be repeated.
  std::mt19937 generator(3711);
  for (int round = 0; round < 40; round++) {
    std::string key = crypto_test::random_bytes(generator, 16);
    std::string salt = crypto_test::random_bytes(generator, 14);
    // Lengths run from 0 to 2999, which takes in partial last blocks as well as whole ones.
    std::string data = crypto_test::random_bytes(generator, generator() % 3000);
    aes_cm state;
    state.set_master_key(crypto_test::to_str(key), crypto_test::to_str(salt));
    std::string ours = data;
    ASSERT_TRUE(state.crypt(reinterpret_cast<uint8_t*>(ours.data()), ours.size()));
    // The 14-byte salt fills the front of the counter block and the last two bytes count blocks
    // from 0. At most 188 blocks are used here, so the 16-bit counter stays far from its end and
    // both sides count alike.
    std::string iv = salt + std::string(2, '\0');
    ASSERT_EQ(hex(ours.data(), ours.size()), hex(reference_ctr(key, iv, data).data(), data.size()));
  }
}

TEST(aes_cm, matches_rfc3711_b2_keystream) {
  aes_cm state;
  state.set_master_key(unhex_str("2b3f4c92420bce57e3989dce43c2c7c5"),
                       unhex_str("f0f1f2f3f4f5f6f7f8f9fafbfcfd"));
  EXPECT_EQ(hex(keystream(state, 48).data(), 48),
            "e03ead0935c95e80e166b16dd92b4eb4"
            "d23513162b02d0f72a43a2fe4a5f97ab"
            "41e95b3bb0a2e8dd477901e4fca894c0");
  // Moves the block counter to 0xfeff by hand. The 48 bytes that follow come from blocks 0xfeff,
  // 0xff00 and 0xff01, so the step from the first to the second must carry from byte 15 into byte
  // 14.
  state.counter_block[14] = 0xfe;
  state.counter_block[15] = 0xff;
  EXPECT_EQ(hex(keystream(state, 48).data(), 48),
            "ec8cdf7398607cb0f2d21675ea9ea1e4"
            "362b7c3c6773516318a077d7fc5073ae"
            "6a2cc3787889374fbeb4c81b17ba6c44");
}

TEST(aes_cm, derives_rfc3711_b3_session_keys) {
  str master_key = unhex_str("e13e0484609dadb8701888a725ca3713");
  str master_salt = unhex_str("0ec675ad498afeebb6960b3aabe6");
  aes_cm state;
  state.set_master_key(master_key, master_salt);
  // Only the salt is passed, so the master key has to be in the state already: set_master_key
  // comes first.
  state.derive_srtp_keys(master_salt);
  EXPECT_EQ(hex(state.session_key), "c61e7a93744f39ee10734afe3ff7a087");
  EXPECT_EQ(hex(state.session_salt.left(14)), "30cbbc08863d8c85d49db34a9ae1");
  EXPECT_EQ(hex(state.session_auth_key), "cebe4ab1fe3776777c465212694ad1a2fe4a7645");
  // The state is re-keyed with the session key and salt.
  aes_cm check;
  check.set_master_key(state.session_key, state.session_salt);
  EXPECT_EQ(hex(keystream(state, 32)), hex(keystream(check, 32)));
}

// Every call that produces keystream drops the unused rest of its last block.
TEST(aes_cm, starts_a_fresh_block_after_each_call) {
  str key = unhex_str("2b3f4c92420bce57e3989dce43c2c7c5"),
      salt = unhex_str("f0f1f2f3f4f5f6f7f8f9fafbfcfd");
  aes_cm whole, split;
  whole.set_master_key(key, salt);
  split.set_master_key(key, salt);
  std::string blocks = keystream(whole, 48);
  // The first call uses block 0 and 4 bytes of block 1, and the other 12 bytes of block 1 are
  // dropped. The second call therefore starts with block 2, at offset 32 of the unbroken stream.
  // The declaration order matters, since both calls advance the same state.
  std::string first = keystream(split, 20), second = keystream(split, 12);
  EXPECT_EQ(hex(first.data(), 20), hex(blocks.data(), 20));
  EXPECT_EQ(hex(second.data(), 12), hex(blocks.data() + 32, 12));
}

TEST(aes_cm, refuses_to_run_past_the_block_counter) {
  aes_cm state;
  state.set_master_key(str("k"), str("s"));
  state.counter_block[14] = 0xff;
  state.counter_block[15] = 0xf0;
  std::string data(32, 'x');
  EXPECT_FALSE(state.crypt(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  // A refusal must be all or nothing: the data is still plain 'x' and the counter has not moved.
  EXPECT_EQ(data, std::string(32, 'x'));
  EXPECT_EQ(state.counter_block[15], 0xf0);
}

namespace {

// FIPS-197 appendix C: the same plaintext under a 128- and a 256-bit key, both directions.
TEST(aes_key, encrypts_and_decrypts_fips197_c1_and_c3) {
  struct vector_case {
    char const* key;
    char const* cipher;
  } const cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (auto const& c : cases) {
    std::string const key = unhex(c.key);
    std::string block = unhex("00112233445566778899aabbccddeeff");
    // Each direction needs its own key schedule, chosen by the bool argument: false for
    // encryption, true for decryption. The key length selects the variant, 16 or 32 bytes here.
    aes_key forward, inverse;
    ASSERT_TRUE(aes_set_key(reinterpret_cast<uint8_t const*>(key.data()), key.size(), false,
                            forward));
    ASSERT_TRUE(
        aes_set_key(reinterpret_cast<uint8_t const*>(key.data()), key.size(), true, inverse));
    aes_encrypt(reinterpret_cast<uint8_t*>(block.data()), forward);
    EXPECT_EQ(hex(block), c.cipher) << c.key;
    aes_decrypt(reinterpret_cast<uint8_t*>(block.data()), inverse);
    EXPECT_EQ(hex(block), "00112233445566778899aabbccddeeff") << c.key;
  }
  aes_key unused;
  // A 24-byte key is a valid AES size elsewhere, but aes_set_key takes it as an error and `rounds`
  // must read 0 afterwards.
  uint8_t const short_key[24] = {};
  EXPECT_FALSE(aes_set_key(short_key, 24, false, unused));
  EXPECT_EQ(unused.rounds, 0);
}

// Random keys and blocks: our encryption matches libcrypto's, and our decryption undoes it.
TEST(aes_key, agrees_with_libcrypto_for_random_keys) {
  std::mt19937 random(7);
  for (int i = 0; i < 200; i++) {
    // Even rounds use 16-byte keys and odd rounds 32-byte ones. The whole 32-byte buffer is filled
    // either way, and the short case reads its first half.
    size_t const length = i % 2 ? 32 : 16;
    uint8_t key[32], block[16], reference[16];
    for (auto& b : key) b = static_cast<uint8_t>(random());
    for (auto& b : block) b = static_cast<uint8_t>(random());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // ECB over a single block is the bare block cipher, which is what aes_encrypt computes, so
    // there is no IV to pass.
    EVP_EncryptInit_ex(context, length == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                       key, nullptr);
    // Without padding, one block in gives exactly one block out, which fits the 16 bytes of
    // `reference`.
    EVP_CIPHER_CTX_set_padding(context, 0);
    int n = 0;
    EVP_EncryptUpdate(context, reference, &n, block, 16);
    EVP_CIPHER_CTX_free(context);
    aes_key forward, inverse;
    ASSERT_TRUE(aes_set_key(key, length, false, forward));
    ASSERT_TRUE(aes_set_key(key, length, true, inverse));
    uint8_t ours[16];
    memcpy(ours, block, 16);
    aes_encrypt(ours, forward);
    EXPECT_EQ(hex(ours, 16), hex(reference, 16)) << i;
    // Decrypts our own ciphertext, still in `ours`, so this step checks the inverse schedule
    // against the forward one.
    aes_decrypt(ours, inverse);
    EXPECT_EQ(hex(ours, 16), hex(block, 16)) << i;
  }
}

}  // namespace
