// Modular exponentiation and the RSA private operation: ours against GMP (mpz_powm) and
// OpenSSL (BN_mod_exp, RSA decryption without padding). Each pair runs ours and the reference
// on the same numbers; the ratio lines at the end compare them.
#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <random>
#include <string>

#include "crypto/bignum.h"
#include "crypto/rsa.h"
#include "ratio_reporter.h"

namespace {

// Random big-endian bytes of an odd number with its top bit set (a modulus-like value).
std::string operand_bytes(int bits, unsigned seed) {
  // The generator is seeded from the argument and mt19937 gives the same sequence on every
  // platform, so the separately run ours and reference functions work on identical numbers.
  std::mt19937 rng(seed);
  std::string out(size_t(bits / 8), '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  // With the top bit set the number has exactly the requested length: 1024 bits give 128 bytes
  // whose first is at least 0x80.
  out.front() = static_cast<char>(out.front() | 0x80);
  // An odd modulus is what Montgomery reduction needs, and BN_mod_exp takes that path only for odd
  // moduli.
  out.back() = static_cast<char>(out.back() | 1);
  return out;
}

uint8_t const* u8(std::string const& s) { return reinterpret_cast<uint8_t const*>(s.data()); }

// Base, exponent and modulus come from different seeds, so they differ from one another. The
// exponent keeps its top bit, which makes it as long as the modulus.
struct operands {
  std::string g, e, m;
  explicit operands(int bits)
      : g(operand_bytes(bits, 1)), e(operand_bytes(bits, 2)), m(operand_bytes(bits, 3)) {
    // The modulus starts with a byte of 0x80 or more, so a base starting with 0x35 is smaller and
    // needs no reduction first.
    g.front() = 0x35;  // below the modulus
  }
};

// Both ours functions run this one body; the two names give each reference a partner of its own.
void modexp_ours(benchmark::State& state) {
  operands in(int(state.range(0)));
  bignum g, e, m, y;
  big_init_list(&g, &e, &m, &y, nullptr);
  (void)big_from_bytes(&g, u8(in.g), int(in.g.size()));
  (void)big_from_bytes(&e, u8(in.e), int(in.e.size()));
  (void)big_from_bytes(&m, u8(in.m), int(in.m.size()));
  for (auto _ : state) {
    if (big_exptmod(&g, &e, &m, &y) != BIG_OK) state.SkipWithError("exptmod failed");
    // Reading a digit of the result keeps the computation from being optimised away.
    benchmark::DoNotOptimize(y.digits[0]);
  }
}

void BM_modexp_gmp_ours(benchmark::State& state) { modexp_ours(state); }
void BM_modexp_openssl_ours(benchmark::State& state) { modexp_ours(state); }

void BM_modexp_gmp_ref(benchmark::State& state) {
  operands in(int(state.range(0)));
  mpz_t g, e, m, y;
  // mpz_inits and mpz_clears take a variable argument list and read it up to the null pointer,
  // which must stay last.
  mpz_inits(g, e, m, y, nullptr);
  // Most significant word first, words of one byte, no unused bits: the bytes are read as one
  // big-endian number, just as BN_bin2bn reads them.
  mpz_import(g, in.g.size(), 1, 1, 1, 0, in.g.data());
  mpz_import(e, in.e.size(), 1, 1, 1, 0, in.e.data());
  mpz_import(m, in.m.size(), 1, 1, 1, 0, in.m.data());
  for (auto _ : state) {
    mpz_powm(y, g, e, m);
    benchmark::DoNotOptimize(y);
  }
  mpz_clears(g, e, m, y, nullptr);
}

void BM_modexp_openssl_ref(benchmark::State& state) {
  operands in(int(state.range(0)));
  // A null third argument makes BN_bin2bn allocate the number, so each one is freed after the
  // loop.
  BIGNUM* g = BN_bin2bn(u8(in.g), int(in.g.size()), nullptr);
  BIGNUM* e = BN_bin2bn(u8(in.e), int(in.e.size()), nullptr);
  BIGNUM* m = BN_bin2bn(u8(in.m), int(in.m.size()), nullptr);
  BIGNUM* y = BN_new();
  // The context holds OpenSSL's temporary numbers. One serves all iterations, so creating it is
  // not timed.
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    if (!BN_mod_exp(y, g, e, m, ctx)) state.SkipWithError("BN_mod_exp failed");
    benchmark::DoNotOptimize(y);
  }
  BN_CTX_free(ctx);
  BN_free(g);
  BN_free(e);
  BN_free(m);
  BN_free(y);
}

// One 1024-bit OpenSSL key shared by both sides of the RSA pair.
EVP_PKEY* shared_key() {
  // Generated on the first call and kept until the process ends; callers must not free it.
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

std::string bn_hex(EVP_PKEY* key, char const* name) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free. The hex text
  // is a second OpenSSL allocation, copied into the string before it is released.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::string rsa_input() {
  std::string block = operand_bytes(1024, 9);
  // The operation without padding needs an input below the modulus. A 1024-bit modulus starts with
  // 0x80 or more, so a block starting with 0x01 fits.
  block.front() = 0x01;
  return block;
}

void BM_rsa1024_private_ours(benchmark::State& state) {
  auto key = std::make_unique<rsa_key>();
  rsa_key_init(key.get());
  EVP_PKEY* pkey = shared_key();
  std::string e = bn_hex(pkey, OSSL_PKEY_PARAM_RSA_E),
              p = bn_hex(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = bn_hex(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!rsa_key_from_primes(str(e.c_str()), str(p.c_str()), str(q.c_str()), key.get())) {
    state.SkipWithError("key set-up failed");
    return;
  }
  std::string in = rsa_input();
  uint8_t out[128];
  for (auto _ : state) {
    // The length is passed by pointer, so it is set to the full 128 bytes again before each call.
    int len = sizeof out;
    if (!rsa_transform(u8(in), int(in.size()), out, &len, false, key.get()))
      state.SkipWithError("private operation failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_rsa1024_private_ref(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(shared_key(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // Without padding the input must be as long as the modulus: the 128 bytes from rsa_input.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::string in = rsa_input();
  unsigned char out[128];
  for (auto _ : state) {
    size_t len = sizeof out;
    if (EVP_PKEY_decrypt(ctx, out, &len, u8(in), in.size()) <= 0)
      state.SkipWithError("EVP_PKEY_decrypt failed");
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_modexp_gmp_ours)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_modexp_gmp_ref)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_modexp_openssl_ours)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_modexp_openssl_ref)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa1024_private_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa1024_private_ref)->Unit(benchmark::kMicrosecond);

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
