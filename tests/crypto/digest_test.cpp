// MD5, SHA-1, SHA-256, HMAC and the TLS 1.0 expansion functions against the published vectors and
// against OpenSSL's libcrypto.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <random>
#include <string>

#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto_test_util.h"

using crypto_test::hex;
using crypto_test::to_str;
using crypto_test::unhex;

namespace {

// Checks the three digests, the two HMACs and the TLS expansion functions with fixed vectors first
// and then with libcrypto on generated input. The reference helpers return lowercase hex, so the
// raw output of the code under test goes through the same hex conversion before comparing.
// Generators have fixed seeds, which makes a failing length repeatable. The last test combines
// both expansion functions into a full PRF and compares that with libcrypto's.
std::string reference_digest(EVP_MD const* md, std::string const& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the digest's real size, 16, 20 or 32 bytes, so one helper serves all three digests.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
  return hex(out, n);
}

std::string reference_hmac(EVP_MD const* md, std::string const& key, std::string const& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<unsigned char const*>(data.data()), data.size(), out, &n);
  return hex(out, n);
}

}  // namespace

TEST(md5, matches_rfc1321_suite) {
  struct {
    char const* text;
    char const* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto const& c : cases) {
    // The raw and the hex variant are separate functions, so each vector goes through both.
    EXPECT_EQ(hex(md5(str(c.text))), c.digest) << c.text;
    EXPECT_EQ(std::string(md5_hex(str(c.text)).c_str()), c.digest) << c.text;
  }
}

TEST(sha1, matches_fips180_1_suite) {
  EXPECT_EQ(hex(sha1(str(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1(str("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Exactly 15,625 blocks of 64 bytes, so the padding forms a block of its own after the data.
  std::string million(1000000, 'a');
  EXPECT_EQ(hex(sha1(to_str(million))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(sha256, matches_fips180_4_examples) {
  EXPECT_EQ(hex(sha256(str(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(str("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1000000, 'a');
  EXPECT_EQ(hex(sha256(to_str(million))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the final block (fills of 1, 64, 57, 56 and 55 bytes) and high byte values.
TEST(digests, agree_with_libcrypto_at_block_edges) {
  // Padding needs one marker byte and 8 length bytes: 55 + 1 + 8 = 64 just fits, while 56 forces
  // another block. 119 and 120 repeat that edge one block later.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    std::string data(n, '\0');
    // Every byte falls in 0x80 to 0xff, so code that sign-extends a char would give a wrong
    // digest. For i = 19, 133 % 128 = 5 gives 0x85.
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(0x80 + (i * 7) % 128);
    EXPECT_EQ(hex(md5(to_str(data))), reference_digest(EVP_md5(), data)) << n;
    EXPECT_EQ(hex(sha1(to_str(data))), reference_digest(EVP_sha1(), data)) << n;
    EXPECT_EQ(hex(sha256(to_str(data))), reference_digest(EVP_sha256(), data)) << n;
  }
}

// Random inputs of 0 to 10,000 bytes, hashed whole and fed in random pieces.
TEST(digests, agree_with_libcrypto_on_random_inputs_and_splits) {
  std::mt19937 generator(1321);
  for (int round = 0; round < 150; round++) {
    // The first two rounds pin the lengths 0 and 1, which random choice would rarely hit.
    size_t n = round < 2 ? round : generator() % 10001;
    std::string data = crypto_test::random_bytes(generator, n);
    std::string md5_expected = reference_digest(EVP_md5(), data);
    std::string sha1_expected = reference_digest(EVP_sha1(), data);
    std::string sha256_expected = reference_digest(EVP_sha256(), data);
    ASSERT_EQ(hex(md5(to_str(data))), md5_expected) << n;
    ASSERT_EQ(hex(sha1(to_str(data))), sha1_expected) << n;
    ASSERT_EQ(hex(sha256(to_str(data))), sha256_expected) << n;

    md5_context m;
    sha1_context s;
    sha256_context s256;
    // For empty data the loop does not run, so the contexts are finished without a single update.
    for (size_t at = 0; at < n;) {
      // Pieces run from 0 to 149 bytes. An empty one must leave the digest unchanged and only
      // repeats the loop, while larger ones fill up a partial block and carry whole blocks as
      // well.
      size_t piece = std::min<size_t>(n - at, generator() % 150);
      m.update(to_str(data.substr(at, piece)));
      s.update(data.data() + at, piece);
      s256.update(data.data() + at, piece);
      at += piece;
    }
    uint8_t sha1_out[20], sha256_out[32];
    // The SHA contexts write into a buffer supplied by the caller, which must hold 20 or 32 bytes;
    // the MD5 context returns its digest as a string.
    s.final(sha1_out);
    s256.final(sha256_out);
    ASSERT_EQ(hex(m.final()), md5_expected) << n;
    ASSERT_EQ(hex(sha1_out, 20), sha1_expected) << n;
    ASSERT_EQ(hex(sha256_out, 32), sha256_expected) << n;
  }
}

TEST(hmac, matches_rfc2202_vectors) {
  // Longer than the 64-byte block, so HMAC has to hash this key before using it.
  std::string aa80(80, '\xaa');
  // A null digest marks a vector that applies to only one of the two hashes, as where the key is
  // 16 bytes for MD5 but 20 for SHA-1.
  struct {
    std::string key;
    std::string data;
    char const* md5;
    char const* sha1;
  } const cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
      {std::string(20, '\x0b'), "Hi There", nullptr, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6",
       nullptr},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), nullptr,
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c",
       nullptr},
      {std::string(20, '\x0c'), "Test With Truncation", nullptr,
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {aa80, "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (auto const& c : cases) {
    if (c.md5) {
      EXPECT_EQ(hex(hmac_md5(to_str(c.key), to_str(c.data))), c.md5) << c.data;
    }
    if (c.sha1) {
      EXPECT_EQ(hex(hmac_sha1(to_str(c.key), to_str(c.data))), c.sha1) << c.data;
    }
  }
}

// Key lengths around the block size: 0 (64 zero bytes), 63, 64 (used unchanged), 65 (hashed).
TEST(hmac, agrees_with_libcrypto_for_key_lengths_around_the_block) {
  std::mt19937 generator(2104);
  for (size_t key_length : {0u, 1u, 20u, 63u, 64u, 65u, 200u}) {
    std::string key = crypto_test::random_bytes(generator, key_length);
    std::string data = crypto_test::random_bytes(generator, generator() % 300);
    EXPECT_EQ(hex(hmac_md5(to_str(key), to_str(data))), reference_hmac(EVP_md5(), key, data))
        << key_length;
    EXPECT_EQ(hex(hmac_sha1(to_str(key), to_str(data))), reference_hmac(EVP_sha1(), key, data))
        << key_length;
  }
  // HMAC fills a short key with zeros up to the block size, so no key and 64 zero bytes must give
  // the same result.
  EXPECT_EQ(hmac_sha1(str(), str("x")),
            hmac_sha1(str(static_cast<unsigned char>(0), 64), str("x")));
}

// Requests are rounded up to whole digests, 16 bytes for MD5 and 20 for SHA-1: 21 becomes 40 and
// 104 becomes 7 * 16 = 112. Zero and negative requests give an empty string, so callers have to
// cut the output themselves.
TEST(tls_p_hash, returns_whole_blocks) {
  struct {
    bool use_md5;
    int requested;
    int returned;
  } const cases[] = {{false, 0, 0},  {false, 20, 20},  {false, 21, 40},
                     {true, 48, 48}, {true, 104, 112}, {true, -5, 0}};
  for (auto const& c : cases) {
    str out = c.use_md5 ? tls_p_md5(str("secret"), str("seed"), c.requested)
                        : tls_p_sha1(str("secret"), str("seed"), c.requested);
    EXPECT_EQ(out.length(), c.returned) << c.requested;
  }
  // A longer output starts with the shorter one.
  EXPECT_EQ(tls_p_sha1(str("k"), str("s"), 40).left(20), tls_p_sha1(str("k"), str("s"), 20));
}

// The TLS 1.0 PRF of RFC 2246 5 built from the two expansions equals OpenSSL's TLS1-PRF.
TEST(tls_p_hash, prf_agrees_with_libcrypto) {
  std::mt19937 generator(2246);
  // Covers an empty secret, odd lengths where the halves overlap, and even ones where they do not.
  for (size_t secret_length : {0u, 1u, 47u, 48u, 80u}) {
    std::string secret = crypto_test::random_bytes(generator, secret_length);
    std::string label = "key expansion";
    std::string seed = crypto_test::random_bytes(generator, 64);
    // A multiple of neither 16 nor 20, so the expansions return 112 and 120 bytes and both have a
    // surplus.
    int const out_length = 104;

    // RFC 2246 5: S1 is the first half of the secret, S2 the second; they share the middle byte
    // of an odd-length secret.
    size_t half = (secret.size() + 1) / 2;
    // For 47 bytes half is 24: this part takes bytes 0 to 23 and the next starts at 47 - 24 = 23,
    // so byte 23 is in both. With one byte the two halves are equal.
    str s1 = to_str(secret.substr(0, half));
    str s2 = to_str(secret.substr(secret.size() - half));
    str label_seed = to_str(label + seed);
    str a = tls_p_md5(s1, label_seed, out_length);
    str b = tls_p_sha1(s2, label_seed, out_length);
    std::string ours(out_length, '\0');
    // Only the first 104 bytes of each expansion are combined; the surplus of the last block is
    // dropped.
    for (int i = 0; i < out_length; i++) ours[i] = static_cast<char>(a.data()[i] ^ b.data()[i]);

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    ASSERT_NE(kdf, nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // A writable array because the parameter constructor takes a non-const pointer; the size of 0
    // passed with it makes libcrypto measure the string.
    char digest_name[] = "MD5-SHA1";
    // The parameters hold pointers, not copies, so the name, the secret and the seed must stay
    // alive and unchanged until the derive call returns. Label and seed go in as one value, just
    // as our expansions receive them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label_seed.writable_data(),
                                          static_cast<size_t>(label_seed.length())),
        OSSL_PARAM_construct_end()};
    std::string theirs(out_length, '\0');
    int ok = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(theirs.data()), theirs.size(),
                            params);
    // Freed before the result is checked, since a failing ASSERT returns at once and would skip
    // the cleanup.
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    // Only a refused empty secret is passed over; a failure at any other length reaches the
    // assertion below.
    if (ok != 1 && secret.empty()) continue;  // some OpenSSL builds refuse an empty secret
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(hex(ours.data(), ours.size()), hex(theirs.data(), theirs.size())) << secret_length;
  }
}
