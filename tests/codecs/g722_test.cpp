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

// The strongest whole-hertz frequency from 50 Hz to `highest` in the second of y after `start`:
// Goertzel power over a tenth of a second in 10 Hz steps finds the neighbourhood, then over the
// whole second in 1 Hz steps (over one second the bins of other whole frequencies are zero, so a
// tone at a whole frequency is found exactly).
int peak_frequency(std::vector<int16_t> const& y, int rate, size_t start, int highest) {
  auto power = [&](int f, int length) {
    double c = 2 * std::cos(2 * M_PI * f / rate), s1 = 0, s2 = 0;
    for (size_t i = start; i < start + static_cast<size_t>(length); i++) {
      double s0 = y[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  int coarse = 50;
  double best_power = -1;
  for (int f = 50; f <= highest; f += 10) {
    double p = power(f, rate / 10);
    if (p > best_power) best_power = p, coarse = f;
  }
  int best = coarse;
  best_power = -1;
  for (int f = coarse - 10; f <= coarse + 10; f++) {
    double p = power(f, rate);
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

// Tones at several levels (peak dBFS) and frequencies, one second of settling included.
double const levels_db[] = {-36, -24, -12, -6};
int const frequencies[] = {300, 1000, 2000, 3000, 3400};

// The model of the 8 kHz adaptation: the encoder's linear interpolation to 16 kHz passes a tone
// at f with gain cos^2(pi f / 16000) (and an image near 8000 - f with the rest), the decoder's
// averaging of pairs with gain cos(pi f / 16000). Apart from that, 16-bit audio is coded at the
// level every other G.722 coder uses: a stream of ours plays in spandsp at the level it was
// sent, and spandsp's stream plays here at its level (within 0.5 dB).
TEST(g722, our_stream_plays_in_spandsp_at_its_level) {
  for (double level : levels_db)
    for (int f : frequencies) {
      double amplitude = 32768 * std::pow(10, level / 20);
      auto x = tone(f, 8000, 16000, amplitude);
      g722_codec codec;
      std::vector<uint8_t> bytes(x.size());
      codec.encode(x.size(), le_samples(x).data(), bytes.data());
      g722_decode_state_t* state = g722_decode_init(nullptr, 64000, 0);
      std::vector<int16_t> y(2 * bytes.size());
      int n = g722_decode(state, y.data(), bytes.data(), static_cast<int>(bytes.size()));
      g722_decode_free(state);
      ASSERT_EQ(n, 32000);
      tone_fit fit = fit_tone(y, f, 16000, 16000);
      double model = std::pow(std::cos(M_PI * f / 16000), 2);
      EXPECT_NEAR(db(fit.amplitude / amplitude), db(model), 0.5) << f << " Hz at " << level;
      EXPECT_EQ(peak_frequency(y, 16000, 16000, 7000), f) << f << " Hz at " << level;
      if (f <= 1000) {
        EXPECT_GE(fit.snr_db, 20) << f << " Hz at " << level;
      }
    }
}

TEST(g722, spandsp_stream_plays_here_at_its_level) {
  for (double level : levels_db)
    for (int f : frequencies) {
      double amplitude = 32768 * std::pow(10, level / 20);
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
      tone_fit fit = fit_tone(y, f, 8000, 8000);
      double model = std::cos(M_PI * f / 16000);
      EXPECT_NEAR(db(fit.amplitude / amplitude), db(model), 0.5) << f << " Hz at " << level;
      EXPECT_EQ(peak_frequency(y, 8000, 8000, 3950), f) << f << " Hz at " << level;
      if (f <= 1000) {
        EXPECT_GE(fit.snr_db, 20) << f << " Hz at " << level;
      }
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
