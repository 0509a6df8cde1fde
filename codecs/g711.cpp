/*
 * Builds the four G.711 tables at compile time and codes audio by indexing them. The mu-law tables
 * come from segment arithmetic, the conversion tables from two 128-entry magnitude tables expanded
 * to all 256 bytes. A-law coding therefore passes through a mu-law code in both directions. The
 * buffer coders loop over the header's one-sample functions, and the str functions size their
 * result before filling it.
 */
#include "codecs/g711.h"

#include <array>

namespace g711 {
namespace {

// G.711 mu-law of a 14-bit value: magnitudes are clipped at 8159 and biased by 33, so segment
// e (0..7) covers biased values 32 << e .. (64 << e) - 1 in 16 steps of 2 << e.
constexpr uint8_t ulaw_of(int v) {
  // Both masks invert the seven magnitude bits, but only 0xFF sets the top bit. For v = 100 the
  // biased magnitude is 133, segment 2, step (133 >> 3) & 15 = 0, so code 0x20 becomes 0xDF.
  int mask = v < 0 ? 0x7F : 0xFF;
  int magnitude = v < 0 ? -v : v;
  if (magnitude > 8159) magnitude = 8159;
  magnitude += 33;
  int segment = 0;
  while (segment < 8 && magnitude >= (64 << segment)) segment++;
  // Reached only at magnitude 8159, whose biased value is exactly 8192. A segment of 8 would spill
  // into the sign bit, so the largest code is returned: 0x80 positive, 0x00 negative.
  if (segment == 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = (segment << 4) | ((magnitude >> (segment + 1)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

constexpr int16_t linear_of_ulaw(uint8_t code) {
  int u = ~code & 0xFF;
  // 0x84 is the bias 33 in 16-bit scale, and also the segment base 128 plus half a step. Code 0xDF
  // gives 132 << 2 = 528, less 132 is 396, or 99 in 14-bit scale.
  int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

constexpr std::array<uint8_t, 16384> make_encode_table() {
  std::array<uint8_t, 16384> table{};
  for (int i = 0; i < 16384; i++) table[i] = ulaw_of(i - 8192);
  return table;
}

constexpr std::array<int16_t, 256> make_decode_table() {
  std::array<int16_t, 256> table{};
  for (int i = 0; i < 256; i++) table[i] = linear_of_ulaw(static_cast<uint8_t>(i));
  return table;
}

// G.711 Tables 3 and 4, positive halves by magnitude code (mu-law code 0x7F ^ byte, A-law code
// 0x55 ^ byte), giving the other law's magnitude code plus one. Note the entries around mu-law
// magnitude 80 and A-law magnitude 80: copies of these tables that circulated for years had
// them shifted by one there.
constexpr uint8_t u2a[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,
    12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,
    35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,
    56,  57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};
// These entries are applied without subtracting one. Some neighbours share a value (indexes 24 and
// 25 both hold 32), so not every A-law byte survives a round trip.
constexpr uint8_t a2u[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
    27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,
    42,  43,  44,  45,  46,  47,  48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,
    59,  60,  61,  62,  63,  64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
    77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// The XOR strips the sign bit along with the inversion, keeping the index within 0..127. Bytes
// 0xFF and 0xFE both become 0xD5.
constexpr std::array<uint8_t, 256> make_ulaw_to_alaw() {
  std::array<uint8_t, 256> table{};
  for (int u = 0; u < 256; u++)
    table[u] =
        static_cast<uint8_t>((u & 0x80) ? 0xD5 ^ (u2a[0xFF ^ u] - 1) : 0x55 ^ (u2a[0x7F ^ u] - 1));
  return table;
}

// Linear 0 travels as mu-law 0xFF and A-law 0xD5, which returns here as 0xFE and decodes to 8, not
// 0.
constexpr std::array<uint8_t, 256> make_alaw_to_ulaw() {
  std::array<uint8_t, 256> table{};
  for (int a = 0; a < 256; a++)
    table[a] = static_cast<uint8_t>((a & 0x80) ? 0xFF ^ a2u[a ^ 0xD5] : 0x7F ^ a2u[a ^ 0x55]);
  return table;
}

inline int16_t sample_at(uint8_t const* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

inline void put_sample(uint8_t* p, int16_t s) {
  p[0] = static_cast<uint8_t>(s);
  p[1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
}

}  // namespace

// Built by the compiler: nothing of G.711 is computed while the program runs.
constexpr std::array<uint8_t, 16384> ulaw_encode_table = make_encode_table();
// The header's extern declarations give these constexpr tables external linkage, which the inline
// coders need when used from other source files.
constexpr std::array<int16_t, 256> ulaw_decode_table = make_decode_table();
constexpr std::array<uint8_t, 256> ulaw_to_alaw_table = make_ulaw_to_alaw();
constexpr std::array<uint8_t, 256> alaw_to_ulaw_table = make_alaw_to_ulaw();

void encode_ulaw(uint8_t const* linear_le, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; i++) out[i] = encode_ulaw(sample_at(linear_le + 2 * i));
}

void encode_alaw(uint8_t const* linear_le, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; i++) out[i] = encode_alaw(sample_at(linear_le + 2 * i));
}

// The output needs 2 * count bytes and must not overlap the codes: writing the first sample in
// place would overwrite the second code before it is read.
void decode_ulaw(uint8_t const* codes, size_t count, uint8_t* linear_le) {
  for (size_t i = 0; i < count; i++) put_sample(linear_le + 2 * i, decode_ulaw(codes[i]));
}

void decode_alaw(uint8_t const* codes, size_t count, uint8_t* linear_le) {
  for (size_t i = 0; i < count; i++) put_sample(linear_le + 2 * i, decode_alaw(codes[i]));
}

}  // namespace g711

namespace {

// Reading through uint8_t keeps the index within 0..255 even where char is signed.
str map_bytes(str const& bytes, std::array<uint8_t, 256> const& table) {
  int32_t n = bytes.length();
  str out(nullptr, n);
  auto const* in = reinterpret_cast<uint8_t const*>(bytes.data());
  auto* to = reinterpret_cast<uint8_t*>(out.writable_data());
  for (int32_t i = 0; i < n; i++) to[i] = table[in[i]];
  return out;
}

}  // namespace

str ulaw_encode(str const& linear) {
  int32_t n = linear.length() / 2;
  str out(nullptr, n);
  if (n > 0)
    g711::encode_ulaw(reinterpret_cast<uint8_t const*>(linear.data()), n,
                      reinterpret_cast<uint8_t*>(out.writable_data()));
  return out;
}

str ulaw_decode(str const& bytes) {
  int32_t n = bytes.length();
  str out(nullptr, 2 * n);
  if (n > 0)
    g711::decode_ulaw(reinterpret_cast<uint8_t const*>(bytes.data()), n,
                      reinterpret_cast<uint8_t*>(out.writable_data()));
  return out;
}

str ulaw_to_alaw(str const& bytes) { return map_bytes(bytes, g711::ulaw_to_alaw_table); }

str alaw_to_ulaw(str const& bytes) { return map_bytes(bytes, g711::alaw_to_ulaw_table); }
