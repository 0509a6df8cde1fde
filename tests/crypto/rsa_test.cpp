// RSA keys, PKCS #1 v1.5 blocks and byte-string powers, checked against GMP.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "crypto/rsa.h"

namespace {

// With a null buffer GMP allocates the text itself, so it must go back through GMP's own free
// function, with its size including the terminator. Zero comes out as "0", without padding to
// whole bytes.
std::string hex_of(mpz_srcptr z) {
  char* s = mpz_get_str(nullptr, 16, z);
  std::string out(s);
  void (*free_func)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_func);
  free_func(s, strlen(s) + 1);
  return out;
}

std::string std_of(str const& s) { return std::string(s.peek(), size_t(s.length())); }
str str_of(std::string const& s) { return str(s.data(), int32_t(s.size())); }

void mpz_from_str(mpz_ptr z, str const& bytes) {
  // Reads the bytes as one unsigned number, most significant byte first.
  mpz_import(z, size_t(bytes.length()), 1, 1, 1, 0, bytes.peek());
}

// Bytes of z, zero-padded to k.
str str_from_mpz(mpz_srcptr z, int k) {
  std::string out(size_t(k), '\0');
  // Rounds the bit count up to whole bytes: 9 bits need 2. The result must not exceed k, or the
  // offset k - count below would wrap around.
  size_t count = (mpz_sizeinbase(z, 2) + 7) / 8;
  // mpz_sizeinbase reports 1 for zero, while mpz_export writes no bytes for it.
  if (mpz_sgn(z) == 0) count = 0;
  // Writing at k - count aligns the number to the right, so the bytes in front keep their zero
  // fill.
  mpz_export(&out[size_t(k) - count], &count, 1, 1, 1, 0, z);
  return str_of(out);
}

// A test key: two primes of `bits / 2` bits from a fixed seed, with its GMP values.
struct test_key {
  // The GMP side of the key. Tests compare the library's numbers and results with these, so both
  // sides must come from the same e, p and q.
  mpz_t p, q, n, e, d;
  std::unique_ptr<rsa_key> key = std::make_unique<rsa_key>();
  // Modulus length in bytes, rounded up.
  int k = 0;

  explicit test_key(int bits, unsigned long seed, unsigned long exponent = 65537) {
    mpz_inits(p, q, n, e, d, nullptr);
    gmp_randstate_t state;
    gmp_randinit_default(state);
    gmp_randseed_ui(state, seed);
    mpz_t phi, p1, q1;
    mpz_inits(phi, p1, q1, nullptr);
    mpz_set_ui(e, exponent);
    // Draws again until the primes differ and e has an inverse modulo (p-1)(q-1). The mpz_invert
    // call in the condition also stores that inverse in d.
    do {
      mpz_urandomb(p, state, mp_bitcnt_t(bits / 2));
      // With the top two bits set, each starting value is at least 3/4 of 2^(bits/2). The product
      // is then at least 9/16 of 2^bits, so n gets its full bit length and the tests can rely on k
      // being bits / 8.
      mpz_setbit(p, mp_bitcnt_t(bits / 2 - 1));
      mpz_setbit(p, mp_bitcnt_t(bits / 2 - 2));
      mpz_nextprime(p, p);
      mpz_urandomb(q, state, mp_bitcnt_t(bits / 2));
      mpz_setbit(q, mp_bitcnt_t(bits / 2 - 1));
      mpz_setbit(q, mp_bitcnt_t(bits / 2 - 2));
      mpz_nextprime(q, q);
      mpz_sub_ui(p1, p, 1);
      mpz_sub_ui(q1, q, 1);
      mpz_mul(phi, p1, q1);
    } while (mpz_cmp(p, q) == 0 || mpz_invert(d, e, phi) == 0);
    mpz_mul(n, p, q);
    k = int((mpz_sizeinbase(n, 2) + 7) / 8);
    mpz_clears(phi, p1, q1, nullptr);
    gmp_randclear(state);
    rsa_key_init(key.get());
    // The key takes its numbers as hex text, in the order e, p, q. This is an EXPECT because
    // GoogleTest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(
        rsa_key_from_primes(str_of(hex_of(e)), str_of(hex_of(p)), str_of(hex_of(q)), key.get()));
  }
  // The unique_ptr member makes the struct non-copyable, so the GMP numbers are cleared once.
  ~test_key() { mpz_clears(p, q, n, e, d, nullptr); }

  // x^d mod n by GMP, zero-padded to k bytes.
  str reference_private(str const& block) {
    mpz_t x;
    mpz_init(x);
    mpz_from_str(x, block);
    mpz_powm(x, x, d, n);
    str out = str_from_mpz(x, k);
    mpz_clear(x);
    return out;
  }
};

// A random block below the modulus.
str random_block(int k) {
  // random_bytes counts in units of four bytes, so k is rounded up to whole units and the surplus
  // cut off: k = 5 draws 8 bytes and keeps 5.
  str block = random_bytes((k + 3) / 4).left(k);
  // The first byte becomes at most 0x3F. The moduli used here fill all k bytes with their top bit
  // set, so the block is smaller without a comparison. It may start with zero bytes, which callers
  // have to handle.
  block.set_char(0, char(uint8_t(block[0]) & 0x3F));
  return block;
}

}  // namespace

TEST(rsa, key_from_primes_matches_gmp) {
  for (int bits : {1024, 2048}) {
    test_key t(bits, 1000 + bits);
    EXPECT_EQ(t.key->type, rsa_type_private_crt);
    EXPECT_EQ(rsa_modulus_size(t.key.get()), bits / 8);
    uint8_t n[512];
    big_to_bytes(&t.key->n, n, t.k);
    EXPECT_EQ(std_of(str(n, t.k)), std_of(str_from_mpz(t.n, t.k)));
    uint8_t d[512];
    // d can be shorter than the modulus, so each side is measured by its own size. Equality also
    // needs the key to reduce d modulo (p-1)(q-1); reducing by the least common multiple could
    // give a different d that works equally well.
    int dk = big_byte_size(&t.key->d);
    big_to_bytes(&t.key->d, d, dk);
    EXPECT_EQ(std_of(str(d, dk)), std_of(str_from_mpz(t.d, int((mpz_sizeinbase(t.d, 2) + 7) / 8))));
  }
}

TEST(rsa, private_and_public_operations_agree_with_gmp) {
  for (int bits : {512, 1024, 2048, 4096}) {
    test_key t(bits, 7 + bits);
    // Private operations get much slower as the modulus grows, so the large sizes run fewer
    // rounds.
    int rounds = bits <= 1024 ? 8 : 2;
    for (int i = 0; i < rounds; i++) {
      str block = random_block(t.k);
      uint8_t out[512];
      // Carries the buffer's capacity in and the result's length out.
      int out_len = sizeof out;
      ASSERT_EQ(rsa_transform(reinterpret_cast<uint8_t const*>(block.peek()), t.k, out, &out_len,
                              false, t.key.get()),
                1);
      str want = t.reference_private(block);
      // rsa_transform returns its result without leading zero bytes, while the GMP value is padded
      // to k, so the padding is skipped before comparing.
      int lead = 0;
      while (lead < t.k && want[lead] == 0) lead++;
      EXPECT_EQ(std_of(str(out, out_len)), std_of(want.substr_from(lead))) << bits;
      // and back with the public exponent
      uint8_t back[512];
      int back_len = sizeof back;
      // The shortened result goes in as it is: input may have fewer bytes than the modulus.
      ASSERT_EQ(rsa_transform(out, out_len, back, &back_len, true, t.key.get()), 1);
      int blead = 0;
      while (blead < t.k && block[blead] == 0) blead++;
      EXPECT_EQ(std_of(str(back, back_len)), std_of(block.substr_from(blead)));
    }
  }
}

TEST(rsa, transform_refuses_bad_input) {
  test_key t(512, 99);
  str n = str_from_mpz(t.n, t.k);
  uint8_t out[64];
  int len = sizeof out;
  auto in = [](str const& s) { return reinterpret_cast<uint8_t const*>(s.peek()); };
  // Input equal to the modulus is refused (it is no residue), one below works.
  EXPECT_EQ(rsa_transform(in(n), t.k, out, &len, false, t.key.get()), 0);
  EXPECT_EQ(rsa_transform(in(n), t.k, out, &len, true, t.key.get()), 0);
  mpz_t below;
  mpz_init(below);
  mpz_sub_ui(below, t.n, 1);
  str n1 = str_from_mpz(below, t.k);
  mpz_clear(below);
  // Since the length is overwritten by calls, it is set to the full capacity again before a call
  // that has to succeed.
  len = sizeof out;
  EXPECT_EQ(rsa_transform(in(n1), t.k, out, &len, false, t.key.get()), 1);
  // n-1 is -1 modulo n, and d is odd because it is coprime to the even (p-1)(q-1), so the power is
  // -1 again. That value fills all k bytes, which makes it a good input for the capacity check
  // below.
  EXPECT_EQ(len, t.k);  // (n-1)^d = n-1 mod n
  // Too little room for the result.
  len = t.k - 1;
  EXPECT_EQ(rsa_transform(in(n1), t.k, out, &len, false, t.key.get()), 0);
  // A zeroed key and a public key refuse the private operation.
  auto zero = std::make_unique<rsa_key>();
  rsa_key_init(zero.get());
  len = sizeof out;
  uint8_t const one[] = {1};
  EXPECT_EQ(rsa_transform(one, 1, out, &len, false, zero.get()), 0);
  EXPECT_EQ(rsa_transform(one, 1, out, &len, true, zero.get()), 0);
  EXPECT_EQ(rsa_sign_block(str("x"), zero.get()).length(), 0);
  auto pub = std::make_unique<rsa_key>();
  ASSERT_TRUE(rsa_public_key_from_hex(str_of(hex_of(t.e)), str_of(hex_of(t.n)), pub.get()));
  // The value 1 is a valid input for this modulus, as the public call below shows, so the refusal
  // is due to the missing private part.
  EXPECT_EQ(rsa_transform(one, 1, out, &len, false, pub.get()), 0);
  len = sizeof out;
  EXPECT_EQ(rsa_transform(one, 1, out, &len, true, pub.get()), 1);
}

TEST(rsa, key_from_primes_refuses_bad_values) {
  test_key t(512, 5);
  std::string e = hex_of(t.e), p = hex_of(t.p), q = hex_of(t.q);
  struct {
    std::string e, p, q;
  } const cases[] = {
      {"3", p, q},  // 3 divides (p-1)(q-1) for this pair? checked below with GMP
      {"0", p, q},
      {"1", p, q},
      {e, p, p},
      {e, "1", q},
      {e, "", q},
      {"2", p, q},  // even: shares the factor 2 with (p-1)(q-1)
      {e, std::string(3000, 'f'), q},
  };
  for (auto const& c : cases) {
    auto key = std::make_unique<rsa_key>();
    rsa_key_init(key.get());
    mpz_t ce, phi, inv;
    mpz_inits(ce, phi, inv, nullptr);
    mpz_set_str(ce, c.e.c_str(), 16);
    // phi and inv first hold p-1 and q-1; inv is reused below for the inverse that mpz_invert
    // writes.
    mpz_sub_ui(phi, t.p, 1);
    mpz_sub_ui(inv, t.q, 1);
    mpz_mul(phi, phi, inv);
    // The expected answer is worked out rather than listed, since whether 3 is usable depends on
    // the seeded primes. Exponent 1 has an inverse but is excluded by the comparison, and a
    // repeated prime fails because p and q differ in this key.
    bool usable = c.p == p && c.q == q && mpz_cmp_ui(ce, 1) > 0 && mpz_invert(inv, ce, phi);
    mpz_clears(ce, phi, inv, nullptr);
    EXPECT_EQ(rsa_key_from_primes(str_of(c.e), str_of(c.p), str_of(c.q), key.get()), usable)
        << c.e << " " << c.p.size() << " " << c.q.size();
    if (usable) continue;
    // A refused key must still be in a defined state: marked as private without CRT values, and
    // giving an empty signature.
    EXPECT_EQ(key->type, rsa_type_private);
    EXPECT_EQ(rsa_sign_block(str("abc"), key.get()).length(), 0);
  }
  // A failed set-up leaves a previously good key unusable.
  ASSERT_EQ(t.key->type, rsa_type_private_crt);
  // The primes are good, so only the even exponent makes this fail.
  EXPECT_FALSE(rsa_key_from_primes(str("2"), str_of(p), str_of(q), t.key.get()));
  EXPECT_EQ(rsa_sign_block(str("abc"), t.key.get()).length(), 0);
}

TEST(rsa, sign_block_builds_pkcs1_type_1) {
  test_key t(1024, 3);
  str data = random_bytes(9);  // 36 bytes: MD5 then SHA-1
  str sig = rsa_sign_block(data, t.key.get());
  ASSERT_EQ(sig.length(), 128);
  mpz_t s;
  mpz_init(s);
  mpz_from_str(s, sig);
  // Raising the signature to the public exponent undoes the private operation and exposes the
  // padded block, which is then checked byte by byte.
  mpz_powm(s, s, t.e, t.n);
  str block = str_from_mpz(s, 128);
  mpz_clear(s);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 1);
  // 128 bytes less 3 fixed ones and 36 of data leave 89 bytes of 0xFF, at indexes 2 to 90. The
  // zero separator is at 91 and the data starts at 92.
  for (int i = 2; i < 2 + 89; i++) ASSERT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[91], 0);
  EXPECT_EQ(std_of(block.substr_from(92)), std_of(data));
  EXPECT_TRUE(rsa_verify_block(sig, data, t.key.get()));
  str other = data;
  other.set_char(0, char(data[0] ^ 1));
  EXPECT_FALSE(rsa_verify_block(sig, other, t.key.get()));
  // At most the modulus length minus 11, so that eight padding bytes remain.
  EXPECT_EQ(rsa_sign_block(str(char('a'), 117), t.key.get()).length(), 128);
  EXPECT_EQ(rsa_sign_block(str(char('a'), 118), t.key.get()).length(), 0);
  // Empty data is valid and differs from the refusal above, which is also reported as an empty
  // string: here the signature has its full length.
  EXPECT_EQ(rsa_sign_block(str(), t.key.get()).length(), 128);
}

TEST(rsa, signature_keeps_its_leading_zero_byte) {
  test_key t(512, 11);
  int found = 0;
  // Type 1 padding is deterministic, so each attempt needs new data to get a new signature.
  // Roughly one in 200 starts with a zero byte, so 3000 attempts are practically certain to find
  // one.
  for (int i = 0; i < 3000 && !found; i++) {
    str data = random_bytes(5);
    str sig = rsa_sign_block(data, t.key.get());
    // Unlike the output of rsa_transform, a signature is always as long as the modulus.
    ASSERT_EQ(sig.length(), t.k);
    if (sig[0] == 0) {
      found = 1;
      EXPECT_TRUE(rsa_verify_block(sig, data, t.key.get()));
    }
  }
  EXPECT_TRUE(found);
}

TEST(rsa, private_transform_and_pkcs1_decryption) {
  test_key t(1024, 21);
  str secret = str("\x03\x01", 2);
  secret += random_nonzero_bytes(46);
  // The length is given explicitly because the literal starts with a zero byte, which would
  // otherwise end it.
  str block = str("\x00\x02", 2);
  // 77 padding bytes fill the block: 2 + 77 + 1 + 48 = 128. They must be nonzero, since the first
  // zero after the type byte marks the end of the padding.
  block += random_nonzero_bytes(128 - 3 - 48);
  block += str("\x00", 1);
  block += secret;
  ASSERT_EQ(block.length(), 128);
  uint8_t c[128];
  int clen = sizeof c;
  ASSERT_EQ(rsa_transform(reinterpret_cast<uint8_t const*>(block.peek()), 128, c, &clen, true,
                          t.key.get()),
            1);
  // rsa_transform drops leading zeros, but the decryption calls want exactly 128 bytes, so they
  // are put back.
  str cipher = str(char(0), 128 - clen) + str(c, clen);
  str plain = rsa_private_transform(cipher, 128, t.key.get());
  ASSERT_EQ(plain.length(), 127);  // the leading zero byte is dropped
  EXPECT_EQ(std_of(plain.right(48)), std_of(secret));
  str message;
  ASSERT_TRUE(rsa_decrypt_pkcs1(cipher, t.key.get(), &message));
  EXPECT_EQ(std_of(message), std_of(secret));
  // Wrong lengths and values at or above the modulus are refused.
  EXPECT_EQ(rsa_private_transform(cipher.left(127), 127, t.key.get()).length(), 0);
  EXPECT_EQ(rsa_private_transform(cipher.left(127), 128, t.key.get()).length(), 0);
  EXPECT_EQ(rsa_private_transform(cipher + str("x"), 128, t.key.get()).length(), 0);
  EXPECT_EQ(rsa_private_transform(str_from_mpz(t.n, 128), 128, t.key.get()).length(), 0);
  EXPECT_EQ(rsa_private_transform(str(char(0xFF), 128), 128, t.key.get()).length(), 0);
  EXPECT_FALSE(rsa_decrypt_pkcs1(cipher.left(127), t.key.get(), &message));
}

TEST(rsa, pkcs1_decryption_checks_the_padding) {
  test_key t(1024, 31);
  struct {
    char const* name;
    int type, pad, zero_at;  // zero_at: index of the separator (-1: none)
  } const cases[] = {
      {"good", 2, 0, 100},        {"type 1", 1, 0, 100},
      {"short padding", 2, 0, 9}, {"eight padding bytes", 2, 0, 10},
      {"no separator", 2, 0, -1}, {"empty message", 2, 0, 127},
  };
  for (auto const& c : cases) {
    // The fill byte is nonzero, so the zero written at zero_at is the only possible separator.
    std::string b(128, '\x5A');
    b[0] = 0;
    b[1] = char(c.type);
    if (c.zero_at >= 0) b[size_t(c.zero_at)] = 0;
    mpz_t x;
    mpz_init(x);
    mpz_import(x, 128, 1, 1, 1, 0, b.data());
    mpz_powm(x, x, t.e, t.n);
    str cipher = str_from_mpz(x, 128);
    mpz_clear(x);
    str message;
    bool ok = rsa_decrypt_pkcs1(cipher, t.key.get(), &message);
    // The padding runs from index 2 to zero_at - 1. A separator at 10 leaves the required eight
    // bytes, one at 9 only seven, and -1 fails the same comparison.
    bool want = c.type == 2 && c.zero_at >= 10;
    EXPECT_EQ(ok, want) << c.name;
    if (ok) {
      // The message is what follows the separator: 27 bytes for index 100. Index 127 leaves none,
      // and that still counts as success.
      EXPECT_EQ(message.length(), 127 - c.zero_at) << c.name;
    }
  }
}

TEST(rsa, faulty_crt_value_gives_no_result) {
  // A fault in one CRT half would reveal a prime through gcd(s^e - m, n); the check with the
  // public exponent must catch it.
  test_key t(1024, 41);
  // Changes the exponent for the half modulo p and leaves the other half intact. The recombined
  // value is then wrong modulo p but right modulo q, unless the block happens to be 0, 1 or -1
  // modulo p.
  ASSERT_EQ(big_add_digit(&t.key->dp, 2, &t.key->dp), BIG_OK);
  EXPECT_EQ(rsa_sign_block(str("hash"), t.key.get()).length(), 0);
  EXPECT_EQ(rsa_private_transform(random_block(128), 128, t.key.get()).length(), 0);
}

TEST(rsa_bytes, modexp_hex_cases) {
  struct {
    char const* base;
    char const* exponent;
    char const* modulus;
    char const* want_hex;
  } const cases[] = {
      {"3", "2", "7", "02"},
      {"0", "5", "7", ""},
      {"5", "3", "0", ""},
      {"abcdef", "0", "11", "01"},
      {"ABCDEF", "1", "1000000", "abcdef"},
      {"10", "2", "10001", "0100"},
      {"12xyz", "1", "100", "12"},
      {"zz", "1", "100", ""},
      {"2", "8", "101", "0100"},
      {"2", "7", "101", "80"},
  };
  for (auto const& c : cases) {
    // Results are whole bytes without leading zero bytes, so 0x10^2 gives "0100" and a zero result
    // is empty, as is the result for a zero modulus. Parsing stops at the first character that is
    // not a hex digit: "12xyz" counts as 0x12 and "zz" as 0.
    str got = modexp_hex(str(c.base), str(c.exponent), str(c.modulus));
    EXPECT_EQ(std_of(hex_encode(got)), c.want_hex)
        << c.base << "^" << c.exponent << " mod " << c.modulus;
    EXPECT_EQ(std_of(modexp_hex_long(str(c.base), str(c.exponent), str(c.modulus))), std_of(got));
  }
}

TEST(rsa_bytes, modexp_hex_agrees_with_gmp) {
  for (int bits : {64, 1024, 2048, 4096}) {
    for (int i = 0; i < (bits <= 1024 ? 10 : 2); i++) {
      // Odd rounds use a four-byte exponent and even rounds one half as long as the modulus.
      str b = random_bytes(bits / 32), e = random_bytes(i % 2 ? 1 : bits / 64),
          m = random_bytes(bits / 32);
      mpz_t zb, ze, zm;
      mpz_inits(zb, ze, zm, nullptr);
      mpz_from_str(zb, b);
      mpz_from_str(ze, e);
      mpz_from_str(zm, m);
      // GMP cannot reduce by zero, so a zero modulus is replaced. The call below takes its modulus
      // from zm rather than m to see the same replacement.
      if (mpz_sgn(zm) == 0) mpz_set_ui(zm, 3);
      mpz_powm(zb, zb, ze, zm);
      std::string want = hex_of(zb);
      // Brings GMP's text into the form of the byte string: zero becomes empty, and an odd digit
      // count gets a leading 0.
      if (want == "0") want.clear();
      if (want.size() % 2) want.insert(want.begin(), '0');
      str got = modexp_hex_long(hex_encode(b), hex_encode(e), str_of(hex_of(zm)));
      EXPECT_EQ(std_of(hex_encode(got)), want);
      mpz_clears(zb, ze, zm, nullptr);
    }
  }
}

TEST(rsa_bytes, random_bytes_and_byte_strings) {
  EXPECT_EQ(random_bytes(7).length(), 28);
  EXPECT_EQ(make_random(8).length(), 32);
  EXPECT_EQ(random_bytes(0).length(), 0);
  EXPECT_EQ(random_nonzero_bytes(0).length(), 0);
  EXPECT_EQ(random_nonzero_bytes(-3).length(), 0);
  str r = random_nonzero_bytes(4000);
  ASSERT_EQ(r.length(), 4000);
  int seen[256] = {};
  // Counts how often each value occurs. The expected range is 1 to 254; in 4000 evenly spread
  // bytes a permitted 0 or 255 would almost certainly show up.
  for (int i = 0; i < r.length(); i++) seen[r[i]]++;
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[255], 0);
  EXPECT_GT(seen[1] + seen[254] + seen[128], 0);
  EXPECT_NE(std_of(random_bytes(8)), std_of(random_bytes(8)));
  bignum a;
  big_init(&a);
  ASSERT_EQ(big_read_hex(&a, str("abc")), BIG_OK);
  str bytes = big_to_byte_str(&a);
  // An odd number of hex digits still fills whole bytes, so abc becomes 0A BC.
  ASSERT_EQ(bytes.length(), 2);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xBC);
  big_zero(&a);
  EXPECT_EQ(big_to_byte_str(&a).length(), 0);
  // A negative number has no byte form here and gives an empty string, just like zero.
  ASSERT_EQ(big_read_hex(&a, str("-5")), BIG_OK);
  EXPECT_EQ(big_to_byte_str(&a).length(), 0);
}

TEST(rsa_keygen, probable_primes_agree_with_gmp) {
  bignum a;
  big_init(&a);
  mpz_t z;
  mpz_init(z);
  gmp_randstate_t state;
  gmp_randinit_default(state);
  gmp_randseed_ui(state, 77);
  for (int i = 0; i < 400; i++) {
    // The first 200 rounds use 2 to 21 bits, where 0, 1 and small primes turn up, and the rest 64
    // to 263 bits.
    mpz_urandomb(z, state, mp_bitcnt_t(i < 200 ? 2 + i % 20 : 64 + i % 200));
    // Random numbers are mostly composite, so every third one is moved up to a prime to exercise
    // both answers.
    if (i % 3 == 0) mpz_nextprime(z, z);
    if (i % 7 == 0) {  // Carmichael numbers and strong pseudoprimes to small bases
      static unsigned long const tricky[] = {561, 1105, 1729, 2047, 3215031751ul, 2152302898747ul};
      mpz_set_ui(z, tricky[(i / 7) % 6]);
    }
    ASSERT_EQ(big_read_hex(&a, str_of(hex_of(z))), BIG_OK);
    bool prime = false;
    ASSERT_TRUE(is_probable_prime(&a, &prime));
    // GMP returns 1 or 2 for primes, depending on its certainty, so only zero against nonzero is
    // compared.
    EXPECT_EQ(prime, mpz_probab_prime_p(z, 30) != 0) << hex_of(z);
  }
  // The search never returns its start, even a prime one.
  big_set_digit(&a, 13);
  ASSERT_TRUE(next_probable_prime(&a, 2));
  EXPECT_EQ(big_cmp_digit(&a, 17), BIG_EQ);
  big_set_digit(&a, 7);
  ASSERT_TRUE(next_probable_prime(&a, 4));
  EXPECT_EQ(big_cmp_digit(&a, 11), BIG_EQ);
  EXPECT_FALSE(next_probable_prime(&a, 0));
  // The length is in bytes. A negative one asks for the same size with a prime that is 3 modulo 4,
  // as checked below.
  for (int length : {2, 16, -16, 64}) {
    ASSERT_TRUE(random_prime(&a, length));
    char hex[200];
    ASSERT_EQ(big_to_radix(&a, hex, sizeof hex, 16), BIG_OK);
    mpz_set_str(z, hex, 16);
    EXPECT_NE(mpz_probab_prime_p(z, 30), 0) << hex;
    EXPECT_EQ(big_byte_size(&a), length < 0 ? -length : length);
    if (length < 0) {
      EXPECT_EQ(mpz_fdiv_ui(z, 4), 3u);
    }
  }
  EXPECT_FALSE(random_prime(&a, 1));
  EXPECT_FALSE(random_prime(&a, 257));
  mpz_clear(z);
  gmp_randclear(state);
}

TEST(rsa_keygen, generated_keys_work) {
  for (int size : {64, 128}) {
    auto key = std::make_unique<rsa_key>();
    rsa_key_init(key.get());
    ASSERT_TRUE(rsa_make_key(size, 65537, key.get()));
    EXPECT_EQ(key->type, rsa_type_private_crt);
    // The size is in bytes, and the modulus must use all of its bits, not merely fit.
    EXPECT_EQ(big_count_bits(&key->n), 8 * size);
    str data = random_bytes(9);
    str sig = rsa_sign_block(data, key.get());
    ASSERT_EQ(sig.length(), size);
    EXPECT_TRUE(rsa_verify_block(sig, data, key.get()));
  }
  auto key = std::make_unique<rsa_key>();
  rsa_key_init(key.get());
  // An even exponent has no inverse modulo the even (p-1)(q-1). The next two calls have a good
  // exponent and fail on their size, 32 and 1024 bytes.
  EXPECT_FALSE(rsa_make_key(128, 4, key.get()));
  EXPECT_FALSE(rsa_make_key(32, 65537, key.get()));
  EXPECT_FALSE(rsa_make_key(1024, 65537, key.get()));
}

TEST(rsa_pads, tripled_and_filler_blocks) {
  str const message("hello");
  str const tripled = rsa_triple_pad(message);
  EXPECT_EQ(tripled.length(), 15);
  str middle;
  ASSERT_TRUE(rsa_triple_unpad(tripled, &middle));
  EXPECT_EQ(middle, message);
  str broken = tripled;
  // Index 14 is the last byte of the third copy, so the copies no longer agree.
  broken.set_char(14, 'x');
  EXPECT_FALSE(rsa_triple_unpad(broken, &middle));
  // 14 bytes cannot be split into three equal parts.
  EXPECT_FALSE(rsa_triple_unpad(tripled.left(14), &middle));
  EXPECT_TRUE(rsa_triple_pad(str()).is_empty());
  EXPECT_TRUE(rsa_triple_pad(str('a', 513)).is_empty());
  str const filled = rsa_filler_pad(message);
  ASSERT_EQ(filled.length(), 15);
  EXPECT_EQ(uint8_t(filled[0]), 0xFF);
  EXPECT_EQ(uint8_t(filled[14]), 0xFF);
  // The filler form has the message in its middle third and other bytes around it. The unchecked
  // variant takes that third without comparing, while the checked one refuses the block because
  // its outer thirds differ.
  EXPECT_EQ(rsa_triple_unpad_unchecked(filled), message);
  EXPECT_FALSE(rsa_triple_unpad(filled, &middle));
}
