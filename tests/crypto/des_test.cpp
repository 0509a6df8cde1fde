// DES and triple DES against published values and OpenSSL's libcrypto (ECB and CBC).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/des.h"
#include "crypto_test_util.h"

using crypto_test::hex;
using crypto_test::to_str;
using crypto_test::unhex_str;

namespace {

// Compares the DES and triple DES code with libcrypto and with fixed values, and checks its rules
// for keys, rounds, padding and chaining. One helper runs a message through libcrypto, the other
// feeds the same message block by block to the code under test. A context must be set up before
// any block call. In CBC it also carries the IV from one block to the next, so blocks have to pass
// through it in message order.
std::string reference(char const* name, std::string const& key, std::string const& iv,
                      std::string const& data, bool encrypt) {
  // The fetch yields null when no loaded provider offers the cipher. The empty result then fails
  // the caller's check under the mode's name instead of showing up as a data mismatch.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!cipher) return "";
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, cipher, nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                    iv.empty() ? nullptr : reinterpret_cast<unsigned char const*>(iv.data()),
                    encrypt ? 1 : 0);
  // Without padding the output is as long as the input, which must be whole 8-byte blocks, and no
  // final call is needed to get the last block.
  EVP_CIPHER_CTX_set_padding(context, 0);
  std::string out(data.size() + 8, '\0');
  int n = 0;
  EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<unsigned char const*>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Our ECB or CBC over a whole message, one 8-byte block per call as the record layer does it.
std::string ours(std::string const& key, std::string const& iv, std::string const& data,
                 bool encrypt, bool cbc, bool triple) {
  // A fresh context per message makes encryption and decryption each start from the original IV.
  des_context context;
  EXPECT_EQ(des_cbc_start(0, to_str(cbc ? iv : std::string(8, '\0')), to_str(key),
                          static_cast<int>(key.size()), 0, context, triple),
            1);
  std::string out;
  // Expects a multiple of 8 bytes: a short last piece would be zero-padded and still add 8 bytes
  // of output.
  for (size_t at = 0; at < data.size(); at += 8) {
    str in = to_str(data.substr(at, 8)), block;
    // The CBC calls advance the IV inside the context; the ECB calls below treat each block on its
    // own.
    if (cbc) {
      EXPECT_EQ(encrypt ? des_cbc_encrypt_block(in, block, context, triple)
                        : des_cbc_decrypt_block(in, block, context, triple),
                1);
    } else if (triple) {
      encrypt ? des3_encrypt_block(in, block, context) : des3_decrypt_block(in, block, context);
    } else {
      encrypt ? des_encrypt_block(in, block, context) : des_decrypt_block(in, block, context);
    }
    out.append(block.data(), 8);
  }
  return out;
}

}  // namespace

TEST(des, passes_known_answer_self_tests) {
  EXPECT_EQ(des_self_test(), 1);
  EXPECT_EQ(des3_self_test(), 1);
}

TEST(des, agrees_with_libcrypto_in_ecb_and_cbc) {
  // Must outlive every reference call in this test, since the destructor unloads the providers the
  // ciphers are fetched from.
  crypto_test::legacy_providers providers;
  if (!providers.loaded()) GTEST_SKIP() << "OpenSSL legacy provider missing";
  std::mt19937 generator(463);
  for (int round = 0; round < 30; round++) {
    std::string key = crypto_test::random_bytes(generator, 8);
    std::string key3 = crypto_test::random_bytes(generator, 24);
    std::string iv = crypto_test::random_bytes(generator, 8);
    // Between 1 and 40 whole blocks, 8 to 320 bytes, so unpadded operation is possible.
    std::string data = crypto_test::random_bytes(generator, 8 * (1 + generator() % 40));
    struct {
      char const* name;
      std::string const& key;
      bool cbc;
      bool triple;
    } const modes[] = {{"DES-ECB", key, false, false},
                       {"DES-CBC", key, true, false},
                       {"DES-EDE3-ECB", key3, false, true},
                       {"DES-EDE3-CBC", key3, true, true}};
    for (auto const& m : modes) {
      std::string expected = reference(m.name, m.key, m.cbc ? iv : "", data, true);
      ASSERT_FALSE(expected.empty()) << m.name;
      ASSERT_EQ(hex(ours(m.key, iv, data, true, m.cbc, m.triple)), hex(expected)) << m.name;
      // Decrypts libcrypto's ciphertext rather than our own, so that two errors cancelling each
      // other out cannot pass.
      ASSERT_EQ(hex(ours(m.key, iv, expected, false, m.cbc, m.triple)), hex(data)) << m.name;
    }
  }
}

// Zero rounds is accepted like 16, while 8 and 15 are refused. The key must be 8 bytes for single
// DES and 24 for triple.
TEST(des, setup_checks_key_length_and_rounds) {
  des_context context;
  str key8(static_cast<unsigned char>(1), 8), key24(static_cast<unsigned char>(1), 24);
  struct {
    bool triple;
    str key;
    int rounds;
    int result;
  } const cases[] = {{false, key8, 0, 1},  {false, key8, 16, 1}, {false, key8, 8, 0},
                     {false, key24, 0, 0}, {true, key24, 0, 1},  {true, key24, 16, 1},
                     {true, key8, 0, 0},   {true, key24, 15, 0}};
  for (auto const& c : cases) {
    int result = c.triple ? des3_setup(c.key, c.key.length(), c.rounds, context)
                          : des_setup(c.key, c.key.length(), c.rounds, context);
    EXPECT_EQ(result, c.result) << c.triple << " " << c.key.length() << " " << c.rounds;
  }
  // A failed start leaves the previous IV in place.
  ASSERT_EQ(des_cbc_start(0, str("ivivivIV"), key8, 8, 0, context, false), 1);
  // The length argument of 7 causes the refusal; the key string itself still holds 8 bytes.
  EXPECT_EQ(des_cbc_start(0, str("otherIV!"), key8, 7, 0, context, false), 0);
  EXPECT_EQ(context.iv, str("ivivivIV"));
  EXPECT_EQ(context.block_length, 8);
}

TEST(des, ignores_parity_bits_and_degenerates_to_single_des) {
  str key = unhex_str("133457799bbcdff1"), plain = unhex_str("0123456789abcdef");
  str flipped = key;
  // The lowest bit of each key byte is parity and does not enter the key schedule: 0x13 becomes
  // 0x12, yet the 56 effective bits stay the same.
  for (int i = 0; i < 8; i++) flipped.set_char(i, static_cast<char>(key.char_at(i) ^ 1));
  des_context a, b, triple;
  ASSERT_EQ(des_setup(key, 8, 0, a), 1);
  ASSERT_EQ(des_setup(flipped, 8, 0, b), 1);
  // Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
  // cancel, leaving one single DES encryption.
  ASSERT_EQ(des3_setup(key + key + key, 24, 0, triple), 1);
  str out_a, out_b, out_triple;
  des_encrypt_block(plain, out_a, a);
  des_encrypt_block(plain, out_b, b);
  des3_encrypt_block(plain, out_triple, triple);
  EXPECT_EQ(hex(out_a), "85e813540f0ab405");
  EXPECT_EQ(hex(out_b), hex(out_a));
  EXPECT_EQ(hex(out_triple), hex(out_a));
}

TEST(des, pads_short_blocks_with_zeros_and_chains_cbc) {
  des_context context;
  ASSERT_EQ(des_setup(unhex_str("0123456789abcdef"), 8, 0, context), 1);
  str short_out, padded_out;
  des_encrypt_block(str("abcde"), short_out, context);
  // The explicit length keeps the three zero bytes in the string.
  des_encrypt_block(str("abcde\0\0\0", 8), padded_out, context);
  EXPECT_EQ(hex(short_out), hex(padded_out));

  str key = unhex_str("0123456789abcdef"), iv = unhex_str("1234567890abcdef");
  // Each side needs its own context, because every step replaces the IV; sharing one would break
  // the decryption chain.
  des_context encryptor, decryptor;
  ASSERT_EQ(des_cbc_start(0, iv, key, 8, 16, encryptor, false), 1);
  ASSERT_EQ(des_cbc_start(0, iv, key, 8, 16, decryptor, false), 1);
  str c1, c2, p1, p2;
  ASSERT_EQ(des_cbc_encrypt_block(str("block 1!"), c1, encryptor, false), 1);
  ASSERT_EQ(des_cbc_encrypt_block(str("block 2!"), c2, encryptor, false), 1);
  ASSERT_EQ(des_cbc_decrypt_block(c1, p1, decryptor, false), 1);
  ASSERT_EQ(des_cbc_decrypt_block(c2, p2, decryptor, false), 1);
  EXPECT_EQ(p1, str("block 1!"));
  EXPECT_EQ(p2, str("block 2!"));
  // In both directions the next IV is the latest ciphertext block, so both contexts end on the
  // second one.
  EXPECT_EQ(encryptor.iv, c2);
  EXPECT_EQ(decryptor.iv, c2);

  // A CBC step refuses a context whose block length is out of range and keeps its IV.
  decryptor.block_length = 21;
  str untouched;
  // Feeding the first ciphertext block makes a wrongly advanced IV visible: it would become c1,
  // while the next check expects c2.
  EXPECT_EQ(des_cbc_decrypt_block(c1, untouched, decryptor, false), 0);
  EXPECT_EQ(decryptor.iv, c2);
}
