#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/g722.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif

namespace {

std::vector<uint8_t> le_samples(std::vector<int16_t> const& x) {
  std::vector<uint8_t> out(2 * x.size());
  memcpy(out.data(), x.data(), out.size());
  return out;
}

TEST(g722, part_edge_values_after_reset) {
  g722_codec codec;
  uint8_t const zero[2] = {0, 0};
  uint8_t byte = 0;
  codec.encode(1, zero, &byte);
  EXPECT_EQ(byte, 0xFA);  // lower code 58 from level 4, higher code 3

  g722::decoder decoder;
  EXPECT_EQ(decoder.decode_code(0xFA & 0x3F, 0xFA >> 6), 0);
}

// The 16-bit sample becomes 14 bits by division truncated toward zero before it enters the
// filter; with a previous sample of 0 the pair is (q / 2, q).
TEST(g722, input_is_truncated_toward_zero) {
  struct {
    int16_t sample;
    int q;
  } const cases[] = {{-3, 0}, {-4, -1}, {-5, -1}, {7, 1}, {-32768, -8192}, {32767, 8191}};
  for (auto const& c : cases) {
    g722_codec codec;
    auto in = le_samples({c.sample});
    uint8_t byte;
    codec.encode(1, in.data(), &byte);
    EXPECT_EQ(codec.encoder.x[0], c.q) << c.sample;
    EXPECT_EQ(codec.encoder.x[1], c.q / 2) << c.sample;
    EXPECT_EQ(codec.previous, c.q) << c.sample;
  }
}

TEST(g722, state_carries_over_between_calls) {
  std::vector<int16_t> x(80);
  for (int i = 0; i < 80; i++) x[i] = static_cast<int16_t>(9000 * std::sin(i * 0.37) + 50 * i);
  auto in = le_samples(x);
  g722_codec whole, halves;
  uint8_t a[80], b[80];
  whole.encode(80, in.data(), a);
  halves.encode(40, in.data(), b);
  halves.encode(40, in.data() + 80, b + 40);
  EXPECT_EQ(0, memcmp(a, b, 80));

  uint8_t one[160], two[160];
  whole.decode(80, one, a);
  halves.decode(40, two, b);
  halves.decode(40, two + 80, b + 40);
  EXPECT_EQ(0, memcmp(one, two, 160));
}

// The pole update term w is limited after its negation: with a1 = -8192 and equal signs of
// p0 and p1, w is 32767 (not 32768), so a2 becomes 255 + 128 and not 256 + 128.
TEST(g722, pole_update_term_is_limited_after_negation) {
  g722_band band;
  band.a1 = -8192;
  band.update(0);
  EXPECT_EQ(band.a2, 383);
  g722_band lower;
  lower.a1 = -9000;  // a1 * 4 is limited first, then negated and limited again
  lower.update(0);
  EXPECT_EQ(lower.a2, 383);
}

// Loud alternating codes make the reconstructed signal overshoot the 14-bit range; four times
// the value must saturate at the 16-bit limits instead of wrapping to the other sign.
TEST(g722, decoder_saturates_instead_of_wrapping) {
  g722::decoder reference, decoder;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 4000; i++) bytes.push_back(i % 16 < 8 ? 0x20 | 0x80 : 0x04);
  std::vector<uint8_t> out(2 * bytes.size());
  decoder.decode(bytes.size(), out.data(), bytes.data());
  int saturated = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    int v = 4 * reference.decode_code(bytes[i] & 0x3F, bytes[i] >> 6);
    auto s = static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
    int expected = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
    ASSERT_EQ(s, expected) << i;
    if (expected != v) saturated++;
  }
  EXPECT_GT(saturated, 0) << "the input no longer overshoots; choose a louder one";
}

#ifdef HAVE_REF_spandsp

// Amplitude of the tone at `f` in y (least squares over whole periods after `start`), and the
// ratio in dB of that tone to everything else.
struct tone_fit {
  double amplitude, snr_db;
};

tone_fit fit_tone(std::vector<int16_t> const& y, double f, double rate, size_t start) {
  double w = 2 * M_PI * f / rate, a = 0, b = 0;
  size_t n = y.size() - start;
  for (size_t i = start; i < y.size(); i++) {
    a += y[i] * std::sin(w * i);
    b += y[i] * std::cos(w * i);
  }
  a *= 2.0 / n;
  b *= 2.0 / n;
  double signal = 0, rest = 0;
  for (size_t i = start; i < y.size(); i++) {
    double model = a * std::sin(w * i) + b * std::cos(w * i);
    signal += model * model;
    rest += (y[i] - model) * (y[i] - model);
  }
  return {std::hypot(a, b), 10 * std::log10(signal / (rest + 1e-9))};
}

std::vector<int16_t> tone(double f, double rate, size_t count, double amplitude) {
  std::vector<int16_t> x(count);
  for (size_t i = 0; i < count; i++)
    x[i] = static_cast<int16_t>(std::round(amplitude * std::sin(2 * M_PI * f * i / rate)));
  return x;
}

double db(double ratio) { return 20 * std::log10(ratio); }

double const tones[] = {200, 500, 1000, 1500, 2000, 2500, 3000, 3400};
double const amplitude = 10000;

// The model of the 8 kHz adaptation: the encoder's linear interpolation to 16 kHz passes a tone
// at f with gain (1 + cos(pi f / 8000)) / 2, the decoder's averaging of pairs with gain
// cos(pi f / 16000). Above 1 kHz the interpolation's image near 8000 - f is in the 16 kHz
// stream too, so only the level is compared there.
//
// spandsp scales 16-bit audio to G.722's input by one bit where this coder, like the standard's
// 14-bit interface, takes two: a stream of ours decodes in spandsp at half our level, and
// spandsp's stream decodes here at twice its level. The factor is part of the comparison.
TEST(g722, our_stream_decodes_in_spandsp_at_16_khz) {
  for (double f : tones) {
    auto x = tone(f, 8000, 16000, amplitude);
    g722_codec codec;
    std::vector<uint8_t> bytes(x.size());
    codec.encode(x.size(), le_samples(x).data(), bytes.data());
    g722_decode_state_t* state = g722_decode_init(nullptr, 64000, 0);
    std::vector<int16_t> y(2 * bytes.size());
    int n = g722_decode(state, y.data(), bytes.data(), static_cast<int>(bytes.size()));
    g722_decode_free(state);
    ASSERT_EQ(n, 32000);
    tone_fit fit = fit_tone(y, f, 16000, 2000);
    double model = (1 + std::cos(M_PI * f / 8000)) / 2 * 0.5;
    EXPECT_NEAR(db(fit.amplitude / amplitude), db(model), 0.5) << f << " Hz";
    if (f <= 1000) EXPECT_GE(fit.snr_db, 20) << f << " Hz";
  }
}

TEST(g722, spandsp_stream_decodes_here_at_8_khz) {
  for (double f : tones) {
    auto x = tone(f, 16000, 32000, amplitude);
    g722_encode_state_t* state = g722_encode_init(nullptr, 64000, 0);
    std::vector<uint8_t> bytes(16000);
    int n = g722_encode(state, bytes.data(), x.data(), static_cast<int>(x.size()));
    g722_encode_free(state);
    ASSERT_EQ(n, 16000);
    g722::decoder decoder;
    std::vector<uint8_t> out(2 * bytes.size());
    decoder.decode(bytes.size(), out.data(), bytes.data());
    std::vector<int16_t> y(bytes.size());
    memcpy(y.data(), out.data(), out.size());
    tone_fit fit = fit_tone(y, f, 8000, 1000);
    double model = std::cos(M_PI * f / 16000) * 2;
    EXPECT_NEAR(db(fit.amplitude / amplitude), db(model), 0.5) << f << " Hz";
    if (f <= 1000) EXPECT_GE(fit.snr_db, 20) << f << " Hz";
  }
}

#endif

// Our encoder into our decoder: the two resampling steps in a row.
TEST(g722, round_trip_loses_what_the_resampling_implies) {
  for (double f : {200.0, 500.0, 1000.0, 2000.0, 3000.0}) {
    std::vector<int16_t> x(16000);
    for (size_t i = 0; i < x.size(); i++)
      x[i] = static_cast<int16_t>(std::round(10000 * std::sin(2 * M_PI * f * i / 8000)));
    g722_codec codec;
    std::vector<uint8_t> bytes(x.size()), out(2 * x.size());
    codec.encode(x.size(), le_samples(x).data(), bytes.data());
    codec.decode(bytes.size(), out.data(), bytes.data());
    std::vector<int16_t> y(x.size());
    memcpy(y.data(), out.data(), out.size());
    double a = 0, b = 0, w = 2 * M_PI * f / 8000;
    for (size_t i = 1000; i < y.size(); i++) {
      a += y[i] * std::sin(w * i);
      b += y[i] * std::cos(w * i);
    }
    double gain = std::hypot(a, b) * 2 / (y.size() - 1000) / 10000;
    double model = (1 + std::cos(M_PI * f / 8000)) / 2 * std::cos(M_PI * f / 16000);
    EXPECT_NEAR(20 * std::log10(gain), 20 * std::log10(model), 0.5) << f << " Hz";
  }
}

}  // namespace
