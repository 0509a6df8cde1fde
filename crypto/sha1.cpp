#include "crypto/sha1.h"

#include "crypto/cpu_crypto.h"
#include "crypto/hash_blocks.h"

namespace {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The message schedule is kept as a rolling window of 16 words (FIPS 180-1 7, method 2) so
// the whole block stays in registers and the stack stays small on the media thread.
#define W(t) \
  (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
#define R0(a, b, c, d, e, t)                                 \
  e += rotl(a, 5) + (d ^ (b & (c ^ d))) + w[t] + 0x5a827999; \
  b = rotl(b, 30);
#define R1(a, b, c, d, e, t)                                 \
  e += rotl(a, 5) + (d ^ (b & (c ^ d))) + W(t) + 0x5a827999; \
  b = rotl(b, 30);
#define R2(a, b, c, d, e, t)                         \
  e += rotl(a, 5) + (b ^ c ^ d) + W(t) + 0x6ed9eba1; \
  b = rotl(b, 30);
#define R3(a, b, c, d, e, t)                                       \
  e += rotl(a, 5) + (((b | c) & d) | (b & c)) + W(t) + 0x8f1bbcdc; \
  b = rotl(b, 30);
#define R4(a, b, c, d, e, t)                         \
  e += rotl(a, 5) + (b ^ c ^ d) + W(t) + 0xca62c1d6; \
  b = rotl(b, 30);

void compress_portable(uint32_t state[5], uint8_t const* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // clang-format off
  R0(a, b, c, d, e, 0)  R0(e, a, b, c, d, 1)  R0(d, e, a, b, c, 2)  R0(c, d, e, a, b, 3)
  R0(b, c, d, e, a, 4)  R0(a, b, c, d, e, 5)  R0(e, a, b, c, d, 6)  R0(d, e, a, b, c, 7)
  R0(c, d, e, a, b, 8)  R0(b, c, d, e, a, 9)  R0(a, b, c, d, e, 10) R0(e, a, b, c, d, 11)
  R0(d, e, a, b, c, 12) R0(c, d, e, a, b, 13) R0(b, c, d, e, a, 14) R0(a, b, c, d, e, 15)
  R1(e, a, b, c, d, 16) R1(d, e, a, b, c, 17) R1(c, d, e, a, b, 18) R1(b, c, d, e, a, 19)
  R2(a, b, c, d, e, 20) R2(e, a, b, c, d, 21) R2(d, e, a, b, c, 22) R2(c, d, e, a, b, 23)
  R2(b, c, d, e, a, 24) R2(a, b, c, d, e, 25) R2(e, a, b, c, d, 26) R2(d, e, a, b, c, 27)
  R2(c, d, e, a, b, 28) R2(b, c, d, e, a, 29) R2(a, b, c, d, e, 30) R2(e, a, b, c, d, 31)
  R2(d, e, a, b, c, 32) R2(c, d, e, a, b, 33) R2(b, c, d, e, a, 34) R2(a, b, c, d, e, 35)
  R2(e, a, b, c, d, 36) R2(d, e, a, b, c, 37) R2(c, d, e, a, b, 38) R2(b, c, d, e, a, 39)
  R3(a, b, c, d, e, 40) R3(e, a, b, c, d, 41) R3(d, e, a, b, c, 42) R3(c, d, e, a, b, 43)
  R3(b, c, d, e, a, 44) R3(a, b, c, d, e, 45) R3(e, a, b, c, d, 46) R3(d, e, a, b, c, 47)
  R3(c, d, e, a, b, 48) R3(b, c, d, e, a, 49) R3(a, b, c, d, e, 50) R3(e, a, b, c, d, 51)
  R3(d, e, a, b, c, 52) R3(c, d, e, a, b, 53) R3(b, c, d, e, a, 54) R3(a, b, c, d, e, 55)
  R3(e, a, b, c, d, 56) R3(d, e, a, b, c, 57) R3(c, d, e, a, b, 58) R3(b, c, d, e, a, 59)
  R4(a, b, c, d, e, 60) R4(e, a, b, c, d, 61) R4(d, e, a, b, c, 62) R4(c, d, e, a, b, 63)
  R4(b, c, d, e, a, 64) R4(a, b, c, d, e, 65) R4(e, a, b, c, d, 66) R4(d, e, a, b, c, 67)
  R4(c, d, e, a, b, 68) R4(b, c, d, e, a, 69) R4(a, b, c, d, e, 70) R4(e, a, b, c, d, 71)
  R4(d, e, a, b, c, 72) R4(c, d, e, a, b, 73) R4(b, c, d, e, a, 74) R4(a, b, c, d, e, 75)
  R4(e, a, b, c, d, 76) R4(d, e, a, b, c, 77) R4(c, d, e, a, b, 78) R4(b, c, d, e, a, 79)
  // clang-format on
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void compress(uint32_t state[5], uint8_t const* block) {
  if (crypto_sha_instructions)
    sha1_hw_compress(state, block);
  else
    compress_portable(state, block);
}

#undef W
#undef R0
#undef R1
#undef R2
#undef R3
#undef R4

}  // namespace

sha1_context::sha1_context()
    : bit_count_low(0),
      bit_count_high(0),
      state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void sha1_transform(sha1_context& context, uint8_t const* block) { compress(context.state, block); }

void sha1_context::update(void const* data, size_t length) {
  hash_absorb<compress>(state, block, bit_count_low, bit_count_high, data, length);
}

void sha1_context::final(uint8_t* out) {
  hash_pad<compress>(state, block, bit_count_low, bit_count_high, true);
  for (int i = 0; i < 5; i++) store_be32(out + 4 * i, state[i]);
}

void sha1_raw(void const* data, size_t length, uint8_t out[20]) {
  sha1_context context;
  context.update(data, length);
  context.final(out);
}

str sha1(str const& data) {
  uint8_t digest[20];
  sha1_raw(data.data(), static_cast<size_t>(data.length()), digest);
  return str(digest, 20);
}
