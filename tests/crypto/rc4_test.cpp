// RC4 against the RFC 6229 vectors and OpenSSL's libcrypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/rc4.h"
#include "crypto_test_util.h"

using crypto_test::hex;
using crypto_test::to_str;
using crypto_test::unhex_str;

namespace {

// XOR with a zero byte changes nothing, so encrypting n zero bytes yields the bare keystream. It
// comes back as hex, two characters per byte, which callers must allow for when indexing.
std::string keystream(str const& key, size_t n) {
  rc4_state state;
  rc4_setup(state, key);
  str out;
  rc4_crypt(out, state, str(static_cast<unsigned char>(0), static_cast<int>(n)));
  return hex(out);
}

}  // namespace

TEST(rc4, matches_rfc6229_vectors) {
  struct {
    char const* key;
    int offset;
    char const* stream;
  } const cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (auto const& c : cases) {
    // The stream is generated from its start, far enough to cover the 16 bytes under test. Offset
    // 16 gives 32 bytes or 64 hex digits, and substr(32) leaves the last 32 digits.
    std::string stream = keystream(unhex_str(c.key), static_cast<size_t>(c.offset) + 16);
    EXPECT_EQ(stream.substr(static_cast<size_t>(c.offset) * 2), c.stream)
        << c.key << " @" << c.offset;
  }
}

TEST(rc4, agrees_with_libcrypto) {
  // OpenSSL 3 keeps RC4 in its legacy provider, so this object has to exist before the fetch and
  // stay loaded while the cipher is in use.
  crypto_test::legacy_providers providers;
  if (!providers.loaded()) GTEST_SKIP() << "OpenSSL legacy provider missing";
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  ASSERT_NE(cipher, nullptr);
  std::mt19937 generator(6229);
  for (int round = 0; round < 30; round++) {
    std::string key = crypto_test::random_bytes(generator, 1 + generator() % 32);
    std::string data = crypto_test::random_bytes(generator, generator() % 2000);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The cipher is chosen first without a key, because the key length must be set before the key
    // bytes are read. The second init passes a null cipher to keep this choice.
    ASSERT_EQ(EVP_EncryptInit_ex2(context, cipher, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size())), 1);
    ASSERT_EQ(
        EVP_EncryptInit_ex2(context, nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                            nullptr, nullptr),
        1);
    std::string expected(data.size(), '\0');
    int n = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(expected.data()), &n,
                      reinterpret_cast<unsigned char const*>(data.data()),
                      static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(context);

    // Two pieces with one state give the same bytes as one call.
    rc4_state state;
    rc4_setup(state, to_str(key));
    // The empty case avoids a modulo by zero. Otherwise cut is at most size - 1, so the first
    // piece may be empty but the second is not.
    size_t cut = data.empty() ? 0 : generator() % data.size();
    str first, second;
    rc4_crypt(first, state, to_str(data.substr(0, cut)));
    rc4_crypt(second, state, to_str(data.substr(cut)));
    ASSERT_EQ(hex(first + second), hex(expected.data(), expected.size())) << key.size();
  }
  EVP_CIPHER_free(cipher);
}

TEST(rc4, edge_cases) {
  // An empty input gives an empty output and leaves the state as it was.
  rc4_state state, before;
  rc4_setup(state, str("key"));
  before = state;
  // Starting with content shows that rc4_crypt replaces its output rather than appending to it.
  str out("not empty");
  rc4_crypt(out, state, str());
  EXPECT_TRUE(out.is_empty());
  EXPECT_EQ(memcmp(&state, &before, sizeof state), 0);

  // Running the output through a fresh state gives the input back.
  rc4_state a, b;
  rc4_setup(a, str("Secret"));
  rc4_setup(b, str("Secret"));
  str cipher, plain;
  rc4_crypt(cipher, a, str("Attack at dawn"));
  rc4_crypt(plain, b, cipher);
  EXPECT_EQ(plain, str("Attack at dawn"));
  EXPECT_EQ(hex(cipher), "45a01f645fc35b383552544b9bf5");

  // Only the first 256 key bytes take part; an empty key acts as the key byte 0.
  std::string long_key(300, '\0');
  // 13 is odd, so the first 256 bytes take each byte value once.
  for (size_t i = 0; i < long_key.size(); i++) long_key[i] = static_cast<char>(i * 13);
  EXPECT_EQ(keystream(to_str(long_key), 64), keystream(to_str(long_key.substr(0, 256)), 64));
  EXPECT_EQ(keystream(str(), 64), keystream(str(static_cast<unsigned char>(0), 1), 64));
}
