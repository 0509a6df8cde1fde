/*
 * Feeds messages through the MD5 compression function in 64-byte blocks and writes the four state
 * words out as the digest. The shared block helpers do the buffering and padding and call
 * compress() for each full block. A context carries the state, bit count and incomplete block
 * between update() calls; the final functions pad through that same context, so their result is
 * only right the first time. The one-shot functions wrap a local context.
 */
#include "crypto/md5.h"

#include "crypto/hash_blocks.h"

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the step amounts run from 4 to
// 23.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Selects bit by bit: where x is 1 the result takes y, elsewhere z. For example, x = 1100, y =
// 1010, z = 0110 gives 1010.
inline uint32_t f1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same selection steered by z: x where z is 1, y elsewhere.
inline uint32_t f2(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t f3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t f4(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step updates only its first argument. Callers rotate the four variable names instead of
// moving values, so the order of names in each call is part of the algorithm.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = rotl(a, s) + b;

void compress(uint32_t state[4], uint8_t const* block) {
  uint32_t x[16];
  // Assembling words byte by byte gives the same result on any host byte order and needs no
  // aligned block.
  for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);
  // The steps work on copies because the incoming state must still be there to be added at the
  // end, which chains one block to the next.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Four rounds of sixteen steps each use every word once. Counting i from 0, the rounds read word
  // i, (1 + 5i) % 16, (5 + 3i) % 16 and 7i % 16; step 2 of the second round thus reads word 11.
  MD5_STEP(f1, a, b, c, d, x[0], 0xd76aa478, 7)
  MD5_STEP(f1, d, a, b, c, x[1], 0xe8c7b756, 12)
  MD5_STEP(f1, c, d, a, b, x[2], 0x242070db, 17)
  MD5_STEP(f1, b, c, d, a, x[3], 0xc1bdceee, 22)
  MD5_STEP(f1, a, b, c, d, x[4], 0xf57c0faf, 7)
  MD5_STEP(f1, d, a, b, c, x[5], 0x4787c62a, 12)
  MD5_STEP(f1, c, d, a, b, x[6], 0xa8304613, 17)
  MD5_STEP(f1, b, c, d, a, x[7], 0xfd469501, 22)
  MD5_STEP(f1, a, b, c, d, x[8], 0x698098d8, 7)
  MD5_STEP(f1, d, a, b, c, x[9], 0x8b44f7af, 12)
  MD5_STEP(f1, c, d, a, b, x[10], 0xffff5bb1, 17)
  MD5_STEP(f1, b, c, d, a, x[11], 0x895cd7be, 22)
  MD5_STEP(f1, a, b, c, d, x[12], 0x6b901122, 7)
  MD5_STEP(f1, d, a, b, c, x[13], 0xfd987193, 12)
  MD5_STEP(f1, c, d, a, b, x[14], 0xa679438e, 17)
  MD5_STEP(f1, b, c, d, a, x[15], 0x49b40821, 22)

  MD5_STEP(f2, a, b, c, d, x[1], 0xf61e2562, 5)
  MD5_STEP(f2, d, a, b, c, x[6], 0xc040b340, 9)
  MD5_STEP(f2, c, d, a, b, x[11], 0x265e5a51, 14)
  MD5_STEP(f2, b, c, d, a, x[0], 0xe9b6c7aa, 20)
  MD5_STEP(f2, a, b, c, d, x[5], 0xd62f105d, 5)
  MD5_STEP(f2, d, a, b, c, x[10], 0x02441453, 9)
  MD5_STEP(f2, c, d, a, b, x[15], 0xd8a1e681, 14)
  MD5_STEP(f2, b, c, d, a, x[4], 0xe7d3fbc8, 20)
  MD5_STEP(f2, a, b, c, d, x[9], 0x21e1cde6, 5)
  MD5_STEP(f2, d, a, b, c, x[14], 0xc33707d6, 9)
  MD5_STEP(f2, c, d, a, b, x[3], 0xf4d50d87, 14)
  MD5_STEP(f2, b, c, d, a, x[8], 0x455a14ed, 20)
  MD5_STEP(f2, a, b, c, d, x[13], 0xa9e3e905, 5)
  MD5_STEP(f2, d, a, b, c, x[2], 0xfcefa3f8, 9)
  MD5_STEP(f2, c, d, a, b, x[7], 0x676f02d9, 14)
  MD5_STEP(f2, b, c, d, a, x[12], 0x8d2a4c8a, 20)

  MD5_STEP(f3, a, b, c, d, x[5], 0xfffa3942, 4)
  MD5_STEP(f3, d, a, b, c, x[8], 0x8771f681, 11)
  MD5_STEP(f3, c, d, a, b, x[11], 0x6d9d6122, 16)
  MD5_STEP(f3, b, c, d, a, x[14], 0xfde5380c, 23)
  MD5_STEP(f3, a, b, c, d, x[1], 0xa4beea44, 4)
  MD5_STEP(f3, d, a, b, c, x[4], 0x4bdecfa9, 11)
  MD5_STEP(f3, c, d, a, b, x[7], 0xf6bb4b60, 16)
  MD5_STEP(f3, b, c, d, a, x[10], 0xbebfbc70, 23)
  MD5_STEP(f3, a, b, c, d, x[13], 0x289b7ec6, 4)
  MD5_STEP(f3, d, a, b, c, x[0], 0xeaa127fa, 11)
  MD5_STEP(f3, c, d, a, b, x[3], 0xd4ef3085, 16)
  MD5_STEP(f3, b, c, d, a, x[6], 0x04881d05, 23)
  MD5_STEP(f3, a, b, c, d, x[9], 0xd9d4d039, 4)
  MD5_STEP(f3, d, a, b, c, x[12], 0xe6db99e5, 11)
  MD5_STEP(f3, c, d, a, b, x[15], 0x1fa27cf8, 16)
  MD5_STEP(f3, b, c, d, a, x[2], 0xc4ac5665, 23)

  MD5_STEP(f4, a, b, c, d, x[0], 0xf4292244, 6)
  MD5_STEP(f4, d, a, b, c, x[7], 0x432aff97, 10)
  MD5_STEP(f4, c, d, a, b, x[14], 0xab9423a7, 15)
  MD5_STEP(f4, b, c, d, a, x[5], 0xfc93a039, 21)
  MD5_STEP(f4, a, b, c, d, x[12], 0x655b59c3, 6)
  MD5_STEP(f4, d, a, b, c, x[3], 0x8f0ccc92, 10)
  MD5_STEP(f4, c, d, a, b, x[10], 0xffeff47d, 15)
  MD5_STEP(f4, b, c, d, a, x[1], 0x85845dd1, 21)
  MD5_STEP(f4, a, b, c, d, x[8], 0x6fa87e4f, 6)
  MD5_STEP(f4, d, a, b, c, x[15], 0xfe2ce6e0, 10)
  MD5_STEP(f4, c, d, a, b, x[6], 0xa3014314, 15)
  MD5_STEP(f4, b, c, d, a, x[13], 0x4e0811a1, 21)
  MD5_STEP(f4, a, b, c, d, x[4], 0xf7537e82, 6)
  MD5_STEP(f4, d, a, b, c, x[11], 0xbd3af235, 10)
  MD5_STEP(f4, c, d, a, b, x[2], 0x2ad7d2bb, 15)
  MD5_STEP(f4, b, c, d, a, x[9], 0xeb86d391, 21)

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP

}  // namespace

// A bit count of zero marks pending as empty, so its bytes need no initial value.
md5_context::md5_context()
    : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, bit_count_low(0), bit_count_high(0) {}

// Bypasses the buffering: neither the bit count nor pending changes, so padding would not account
// for this block.
void md5_transform(md5_context& context, uint8_t const* block) { compress(context.state, block); }

void md5_transform(md5_context& context, str const& block) {
  if (block.length() < 64) return;
  compress(context.state, reinterpret_cast<uint8_t const*>(block.data()));
}

void md5_context::update(str const& data) {
  update(data.data(), static_cast<size_t>(data.length()));
}

void md5_context::update(void const* data, size_t length) {
  // Any split of a message gives the same digest: 70 bytes into an empty context compress one
  // block and leave 6 in pending. A length of 0 never touches data.
  hash_absorb<compress>(state, pending, bit_count_low, bit_count_high, data, length);
}

void md5_context::final_raw(uint8_t out[16]) {
  // The padding always ends on a block boundary: a 3-byte message gets 53 fill bytes and 8 count
  // bytes, 64 in all. The false argument selects MD5's little-endian count.
  hash_pad<compress>(state, pending, bit_count_low, bit_count_high, false);
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, state[i]);
}

str md5_context::final() {
  uint8_t digest[16];
  final_raw(digest);
  return str(digest, 16);
}

str md5_context::final_hex() {
  uint8_t digest[16];
  final_raw(digest);
  char text[32];
  bytes_to_lower_hex(digest, 16, text);
  return str(text, 32);
}

// out is written after all input has been read, so it may overlap data.
void md5_raw(void const* data, size_t length, uint8_t out[16]) {
  md5_context context;
  context.update(data, length);
  context.final_raw(out);
}

str md5(str const& data) {
  md5_context context;
  context.update(data);
  return context.final();
}

str md5_hex(str const& data) {
  md5_context context;
  context.update(data);
  return context.final_hex();
}

// Writes no terminator. The byte 0x3f becomes "3" then "f", from its high and low four bits.
void bytes_to_lower_hex(uint8_t const* bytes, size_t count, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
}
