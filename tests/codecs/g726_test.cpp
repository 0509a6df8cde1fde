#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "codecs/g726.h"

namespace {

TEST(g726, part_edge_values_after_reset) {
  {
    g726_state s;
    EXPECT_EQ(g726_encode(s, 0), 15);  // silence gives payload bytes 0xFF
  }
  struct {
    uint8_t code;
    int16_t sample;
  } const cases[] = {{15, 0}, {0, 0}, {7, 88}, {8, -88}, {16 + 7, 88}, {0xF8, -88}};
  for (auto const& c : cases) {
    g726_state s;
    EXPECT_EQ(g726_decode(s, c.code), c.sample) << int(c.code);
  }
}

// An encoder and a decoder that see the same codes hold equal states after every code, at every
// rate: the one routine updates the state the same way in both directions.
TEST(g726, encoder_and_decoder_stay_in_step) {
  for (int width = 2; width <= 5; width++) {
    g726_state encoder, decoder;
    encoder.width = decoder.width = width;
    for (int i = 0; i < 4000; i++) {
      double t = i / 8000.0;
      auto x = static_cast<int16_t>(12000 * std::sin(2 * M_PI * (300 + 400 * t) * t) +
                                    (i % 97 == 0 ? 9000 : 0));
      uint8_t code = g726_encode(encoder, x);
      ASSERT_LT(code, 1 << width);
      g726_decode(decoder, code);
      ASSERT_EQ(0, memcmp(&encoder, &decoder, sizeof encoder)) << "width " << width << " at " << i;
    }
  }
}

TEST(g726, packs_the_first_code_in_the_low_bits) {
  g726_state a, b;
  uint8_t const payload[] = {0x1F};
  uint8_t out[4];
  g726_decode_packed(a, payload, 1, out);
  int16_t first = g726_decode(b, 0xF), second = g726_decode(b, 0x1);
  EXPECT_EQ(static_cast<int16_t>(out[0] | (out[1] << 8)), first);
  EXPECT_EQ(static_cast<int16_t>(out[2] | (out[3] << 8)), second);

  g726_state e;
  uint8_t const silence[4] = {0, 0, 0, 0};
  uint8_t code = 0;
  g726_encode_packed(e, silence, 1, &code);
  EXPECT_EQ(code, 0xFF);
}

// The decoder limits the reconstructed signal to the 14-bit range, so no input wraps around;
// random codes and full-scale random samples keep every rate's arithmetic defined (the test
// runs under UBSan).
TEST(g726, any_codes_and_samples_stay_in_range_at_every_rate) {
  for (int width = 2; width <= 5; width++) {
    g726_state decoder, encoder;
    decoder.width = encoder.width = width;
    uint32_t seed = 1;
    for (int i = 0; i < 100000; i++) {
      seed = seed * 1103515245 + 12345;
      int16_t x = g726_decode(decoder, static_cast<uint8_t>(seed >> 24));
      ASSERT_GE(x, -32768);
      ASSERT_LE(x, 32764);
      ASSERT_LT(g726_encode(encoder, static_cast<int16_t>(seed >> 8)), 1 << width);
    }
  }
}

}  // namespace
