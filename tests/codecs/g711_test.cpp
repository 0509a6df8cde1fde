#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "codecs/g711.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif

namespace {

str linear(std::initializer_list<int16_t> samples) {
  str out;
  for (int16_t s : samples) {
    out += static_cast<char>(s & 0xFF);
    out += static_cast<char>((static_cast<uint16_t>(s) >> 8) & 0xFF);
  }
  return out;
}

int16_t sample(str const& audio, int i) {
  return static_cast<int16_t>(audio[2 * i] | (audio[2 * i + 1] << 8));
}

// G.711 Table 2a read as decision values on the 14-bit magnitude: the innermost segment has
// the values 1, 3, 5 ... 29 (step 2), segment k >= 1 starts at 2^(k+5) - 33 and steps by
// 2^(k+1); 8159 and above is the overload of the last interval. The code of a magnitude is the
// number of decision values it reaches; zero and positive values have the top bit set.
// The Part's rounding rule: a 16-bit sample becomes a 14-bit value by division by 4 truncated
// toward zero, so -1 .. -3 are zero (and code as positive zero, 0xFF).
uint8_t ulaw_by_decision_levels(int sample) {
  int v = sample / 4;
  int magnitude = v < 0 ? -v : v;
  int code = 0;
  for (int c = 1; c < 128; c++) {
    int k = c >> 4, m = c & 15;
    int decision = k == 0 ? 2 * m - 1 : (1 << (k + 5)) - 33 + m * (2 << k);
    if (magnitude >= decision) code = c;
  }
  return static_cast<uint8_t>((v < 0 ? 0x7F : 0xFF) ^ code);
}

TEST(g711, encoder_follows_the_decision_levels_for_every_sample) {
  int wrong = 0;
  for (int s = -32768; s <= 32767; s++) {
    uint8_t got = g711::encode_ulaw(static_cast<int16_t>(s));
    if (got != ulaw_by_decision_levels(s) && wrong++ < 5)
      ADD_FAILURE() << "sample " << s << " gave " << int(got);
  }
  EXPECT_EQ(wrong, 0);
}

TEST(g711, part_edge_values) {
  struct {
    int16_t s;
    uint8_t ulaw, alaw;
  } const cases[] = {{0, 0xFF, 0xD5},      {-1, 0xFF, 0xD5},   {-3, 0xFF, 0xD5},
                     {-4, 0x7E, 0x55},     {-5, 0x7E, 0x55},   {32767, 0x80, 0xAA},
                     {-32768, 0x00, 0x2A}, {1000, 0xCE, 0xFA}, {-1000, 0x4E, 0x7A}};
  for (auto const& c : cases) {
    EXPECT_EQ(g711::encode_ulaw(c.s), c.ulaw) << c.s;
    EXPECT_EQ(g711::encode_alaw(c.s), c.alaw) << c.s;
  }
  EXPECT_EQ(g711::decode_ulaw(0xCE), 988);
  EXPECT_EQ(g711::decode_ulaw(0x4E), -988);
  EXPECT_EQ(g711::decode_ulaw(0x80), 32124);
  EXPECT_EQ(g711::decode_ulaw(0x00), -32124);
  EXPECT_EQ(g711::decode_ulaw(0xFF), 0);
  EXPECT_EQ(g711::decode_ulaw(0x7F), 0);
  EXPECT_EQ(g711::decode_ulaw(0xFE), 8);
  EXPECT_EQ(g711::decode_alaw(0xD5), 8);
  EXPECT_EQ(g711::decode_alaw(0xAA), 32124);
}

TEST(g711, keeps_the_sign) {
  for (int s = -32768; s <= 32767; s += 7) {
    int16_t x = static_cast<int16_t>(s);
    int16_t u = g711::decode_ulaw(g711::encode_ulaw(x));
    int16_t a = g711::decode_alaw(g711::encode_alaw(x));
    if (x >= 4) {
      EXPECT_GT(u, 0) << s;
      EXPECT_GT(a, 0) << s;
    } else if (x <= -4) {
      EXPECT_LT(u, 0) << s;
      EXPECT_LT(a, 0) << s;
    }
  }
}

TEST(g711, string_forms_ignore_an_odd_trailing_byte) {
  str in = linear({0, -4, 1000});
  in += 'x';
  in += 'y';
  in.append_bytes("z", 1);
  EXPECT_EQ(in.length(), 9);
  str codes = ulaw_encode(in.left(5));
  ASSERT_EQ(codes.length(), 2);
  EXPECT_EQ(codes[0], 0xFF);
  EXPECT_EQ(codes[1], 0x7E);
  str a = ulaw_to_alaw(ulaw_encode(linear({0, 32767, -32768})));
  EXPECT_EQ(a, str("\xD5\xAA\x2A"));
  str back = ulaw_decode(alaw_to_ulaw(a));
  ASSERT_EQ(back.length(), 6);
  EXPECT_EQ(sample(back, 0), 8);
  EXPECT_EQ(sample(back, 1), 32124);
  EXPECT_EQ(sample(back, 2), -32124);
  EXPECT_TRUE(ulaw_encode(str()).is_empty());
  EXPECT_TRUE(ulaw_decode(str()).is_empty());
}

#ifdef HAVE_REF_spandsp
TEST(g711, tables_equal_spandsp_for_every_code) {
  for (int code = 0; code < 256; code++) {
    uint8_t c = static_cast<uint8_t>(code);
    EXPECT_EQ(g711::ulaw_decode_table[code], ulaw_to_linear(c)) << code;
    EXPECT_EQ(g711::ulaw_to_alaw_table[code], ::ulaw_to_alaw(c)) << code;
    EXPECT_EQ(g711::alaw_to_ulaw_table[code], ::alaw_to_ulaw(c)) << code;
  }
}

// spandsp shifts instead of dividing, so only samples where both roundings agree compare.
TEST(g711, encoder_equals_spandsp_where_the_roundings_agree) {
  for (int s = -32768; s <= 32767; s++) {
    if (s < 0 && s % 4 != 0) continue;
    ASSERT_EQ(g711::encode_ulaw(static_cast<int16_t>(s)), linear_to_ulaw(s)) << s;
  }
}
#endif

}  // namespace
