// Our G.729 decoder against bcg729 (run with voice activity detection off) on signals made by
// sox: bcg729 encodes, both decode the same bits, and the two decodings must agree; bcg729
// decodes our streams as well as its own; and how far bcg729's decoding of the standard
// reference coder's streams is from the reference decoder's output (ours is that output).
//
// They cannot agree sample for sample everywhere, because bcg729 does not follow the standard's
// fixed-point arithmetic in every step (found by decoding crafted frames from a reset in both
// and narrowing the differences down stage by stage):
// - It turns the decoded LSFs into LSPs with a more accurate cosine than the standard's
//   64-entry table with linear slopes, which is off by up to 12 (Q15) at low frequencies. In
//   frames with a sharp resonance (pure tones) that changes the synthesis filter's gain by
//   several per cent; an exact cosine in place of the table brings a steady-state frame from
//   24 to 34 dB of agreement and the first frames of a 50 Hz tone from 16-20 to 25-35 dB.
// - Its post-filter gain control divides the samples by 4 toward zero, where the standard
//   shifts right by 2 (so -1, -2 and -3 count as -1), and it rounds the gain start value up:
//   at low levels its gain stays 1.0 where the standard's computes 0.83 to 1.1. Doing the same
//   makes 24% of random frames decode alike from a reset, against 7%; the other differences
//   at that level are of one or two units.
// - It does not scale the excitation down when the synthesis overflows (the standard does), so
//   at full scale the two decodings part completely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/g729.h"
#include "codecs/g729_encoder.h"
#include "support/g729_vectors.h"
#include "support/test_support.h"

#ifdef HAVE_REF_bcg729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace {

using samples = std::vector<int16_t>;

// Thirty seconds of 8 kHz mono from `sox -n` with the given synth and effects.
samples sox_signal(std::string const& effects) {
  std::string file = test_support::scratch_dir("g729") + "/signal.raw";
  std::string command = "sox -D -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + file +
                        " synth 30 " + effects + " 2>&1";
  std::string output;
  if (test_support::run_command(command, &output) != 0) {
    ADD_FAILURE() << command << ": " << output;
    return {};
  }
  std::string bytes = test_support::read_file(file);
  samples out(bytes.size() / 2);
  memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

#ifdef HAVE_REF_bcg729

// Crafted frames decoded from a reset, where no step meets one of bcg729's departures: both
// decoders give the same samples. Each row
// changes one parameter of the first frame, so lags and fractions of both subframes,
// pulse positions and signs, gain rows and LSP rows and modes are each taken once.
TEST(g729_bcg729, crafted_frames_decode_sample_for_sample_alike) {
  // L0L1, L2L3, P1, C1, S1, GA1GB1, P2, C2, S2, GA2GB2 (P0 is computed).
  int16_t const base[10] = {0, 0, 100, 0, 0, 0, 0, 0, 0, 86};
  struct {
    int field, value;
  } const changes[] = {
      {0, 0},   {0, 6},   {0, 128}, {1, 39}, {1, 239},  {1, 1023}, {2, 19}, {2, 36},  {2, 91},
      {2, 143}, {2, 200}, {2, 255}, {3, 1},  {3, 2883}, {4, 2},    {4, 8},  {4, 10},  {5, 48},
      {5, 54},  {5, 96},  {5, 102}, {6, 1},  {6, 15},   {6, 30},   {7, 10}, {7, 512},
  };
  for (auto const& c : changes) {
    int16_t given[10];
    std::memcpy(given, base, sizeof given);
    given[c.field] = static_cast<int16_t>(c.value);
    int16_t params[11];
    params[0] = given[0];
    params[1] = given[1];
    params[2] = given[2];
    params[3] = static_cast<int16_t>(g729::g729_pitch_parity(given[2]));
    std::memcpy(params + 4, given + 3, sizeof(int16_t) * 7);
    uint8_t frame[10];
    g729_pack(params, frame);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    g729_state ours;
    ours.reset();
    int16_t theirs[80], mine[80];
    bcg729Decoder(dec, frame, 10, 0, 0, 0, theirs);
    closeBcg729DecoderChannel(dec);
    g729_decode_frame(ours, frame, mine);
    for (int i = 0; i < 80; i++)
      ASSERT_EQ(mine[i], theirs[i]) << "field " << c.field << " = " << c.value << ", sample " << i;
  }
}

TEST(g729_bcg729, our_decoder_reads_bcg729_streams_as_bcg729_does) {
  // Both decoders read the same bits, so at speech and noise levels the two decodings agree
  // closely. The loud sweep and the full-scale square wave stay below that (see the top of
  // this file), each with a floor against regressions:
  // - the sweep, over the frames that do not reach full scale, at about 27 dB: its pure tones
  //   make the sharpest resonances, where bcg729's more accurate cosine for the LSPs changes
  //   the filter most, and most so at low frequencies (21 to 24 dB below 1.7 kHz, 30 dB from
  //   2 to 2.6 kHz, 38 to 39 dB from 2.6 to 3.6 kHz, which is asserted at 30). Its top (3.8 to 3.95
  //   kHz at -3 dB) overflows the synthesis: bcg729 then goes on at full scale without scaling its
  //   excitation down, so those 100 frames agree at about 1 dB and bring the whole sweep to 12 dB
  //   (15 dB if our decoder did not rescale either: the rest is two saturated decodings that part);
  // - the square wave overflows the synthesis in almost every frame (56 rescales in 30 s) and
  //   agrees at about 8 dB (11 dB without our rescaling).
  struct {
    char const* effects;
    double floor;       // whole signal
    double below_full;  // frames that neither decoding takes to full scale, nor the 10 before
                        // (0: not asserted, the square wave has almost none)
    int band_from = 0, band_to = 0;  // frames [from, to) judged on their own
    double band_floor = 0;
  } const signals[] = {
      {"pinknoise highpass 200 lowpass 3400 tremolo 4 90 gain -n -6", 30, 30},
      {"whitenoise gain -n -6", 30, 30},
      {"sine 200-800 sine 1200 tremolo 3 60 gain -n -6", 30, 30},
      {"sine 50-3950 gain -n -3", 11, 25, 2000, 2750, 30},  // the band: 2.6 to 3.6 kHz
      {"square 100-2000 gain -n", 7, 0},
      {"sine 0 gain -n", -1, 0},  // silence
  };
  for (auto const& sig : signals) {
    samples x = sox_signal(sig.effects);
    ASSERT_GE(x.size(), 80u * 3000);
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    g729_state ours;
    ours.reset();
    double signal = 0, error = 0, signal_below = 0, error_below = 0, signal_band = 0,
           error_band = 0;
    int loudest = 0, since_full = 1 << 20;
    for (size_t at = 0; at + 80 <= x.size(); at += 80) {
      int const frame_index = static_cast<int>(at / 80);
      uint8_t frame[10];
      uint8_t length = 0;
      bcg729Encoder(enc, &x[at], frame, &length);
      ASSERT_EQ(length, 10);
      int16_t theirs[80], mine[80];
      bcg729Decoder(dec, frame, 10, 0, 0, 0, theirs);
      g729_decode_frame(ours, frame, mine);
      double s = 0, e = 0;
      int peak = 0;
      for (int i = 0; i < 80; i++) {
        s += double(theirs[i]) * theirs[i];
        e += double(theirs[i] - mine[i]) * (theirs[i] - mine[i]);
        loudest = std::max(loudest, std::abs(int(mine[i])));
        peak = std::max({peak, std::abs(int(mine[i])), std::abs(int(theirs[i]))});
      }
      signal += s;
      error += e;
      since_full = peak >= 32767 ? 0 : since_full + 1;
      if (since_full > 10) {
        signal_below += s;
        error_below += e;
      }
      if (frame_index >= sig.band_from && frame_index < sig.band_to) {
        signal_band += s;
        error_band += e;
      }
    }
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec);
    if (sig.floor < 0) {
      // Silence decodes to a few units of rounding noise on both sides.
      EXPECT_LE(loudest, 8) << sig.effects;
      EXPECT_LE(error, 16.0 * x.size()) << sig.effects;
      continue;
    }
    double snr = 10 * std::log10(signal / (error + 1));
    double snr_below = 10 * std::log10(signal_below / (error_below + 1));
    std::printf("%s: our decoding against bcg729's, SNR %.2f dB (%.2f dB below full scale)\n",
                sig.effects, snr, snr_below);
    EXPECT_GE(snr, sig.floor) << sig.effects;
    if (sig.below_full > 0) {
      EXPECT_GE(snr_below, sig.below_full) << sig.effects;
    }
    if (sig.band_to > sig.band_from) {
      double snr_band = 10 * std::log10(signal_band / (error_band + 1));
      std::printf("  frames %d to %d: SNR %.2f dB\n", sig.band_from, sig.band_to, snr_band);
      EXPECT_GE(snr_band, sig.band_floor) << sig.effects;
    }
  }
}

// bcg729 against the standard: it decodes the reference coder's streams (those of
// tests/codecs/data/g729 with correct parity bits) close to the reference decoder's output,
// which our decoder gives sample for sample; how close is reported. Asserted is only a floor
// that its departures stay above (its worst, the loud sweep, is at about 26 dB).
TEST(g729_bcg729, bcg729_decodes_the_reference_streams_close_to_the_standard) {
  for (char const* name : g729_vectors::parity_right) {
    std::string frames = g729_vectors::file(std::string(name) + ".g729");
    samples want = g729_vectors::samples(g729_vectors::file(std::string(name) + ".ref.raw"));
    ASSERT_FALSE(frames.empty()) << name;
    ASSERT_EQ(want.size(), frames.size() / 10 * 80) << name;
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    g729_state ours;
    ours.reset();
    double signal = 0, error = 0;
    size_t equal = 0, ours_equal = 0;
    for (size_t k = 0; k < frames.size() / 10; k++) {
      auto const* frame = reinterpret_cast<uint8_t const*>(frames.data()) + 10 * k;
      int16_t theirs[80], mine[80];
      bcg729Decoder(dec, const_cast<uint8_t*>(frame), 10, 0, 0, 0, theirs);
      g729_decode_frame(ours, frame, mine);
      for (int i = 0; i < 80; i++) {
        double w = want[80 * k + i];
        signal += w * w;
        error += (theirs[i] - w) * (theirs[i] - w);
        equal += theirs[i] == want[80 * k + i];
        ours_equal += mine[i] == want[80 * k + i];
      }
    }
    closeBcg729DecoderChannel(dec);
    double snr = 10 * std::log10((signal + 1) / (error + 1));
    std::printf(
        "%s: bcg729 against the reference decoder: %.1f%% of the samples equal, SNR "
        "%.1f dB (ours: %.1f%% equal)\n",
        name, 100.0 * equal / want.size(), snr, 100.0 * ours_equal / want.size());
    RecordProperty(name, std::to_string(snr) + " dB");
    EXPECT_EQ(ours_equal, want.size()) << name;
    EXPECT_GE(snr, 20) << name;
  }
}

// Segmental SNR (dB) of y against x delayed by `delay` samples, over the 10 ms segments with
// some signal, each clamped to [-10, 50] dB as usual.
double segmental_snr(samples const& x, samples const& y, int delay) {
  double total = 0;
  int n = 0;
  for (size_t at = 0; at + 80 + delay <= y.size() && at + 80 <= x.size(); at += 80) {
    double s = 0, e = 0;
    for (int i = 0; i < 80; i++) {
      double a = x[at + i], b = y[at + i + delay];
      s += a * a;
      e += (a - b) * (a - b);
    }
    if (s < 80.0 * 100 * 100) continue;
    double v = 10 * std::log10(s / (e + 1));
    total += v < -10 ? -10 : v > 50 ? 50 : v;
    n++;
  }
  return n ? total / n : 0;
}

// bcg729 decodes our encoding about as close to the input as its own encoding, and full-scale
// input decodes without wrap-around clicks (a single sample thrown across most of the range
// against both its neighbours; square-wave edges cross it only once).
TEST(g729_bcg729, bcg729_decodes_our_stream_as_well_as_its_own) {
  char const* const signals[] = {
      "pinknoise highpass 200 lowpass 3400 tremolo 4 90 gain -n -6",
      "sine 200-800 sine 1200 tremolo 3 60 gain -n -6",
      "whitenoise gain -n -6",
      "sine 50-3950 gain -n -3",
      "square 100-2000 gain -n",
  };
  for (char const* effects : signals) {
    samples x = sox_signal(effects);
    ASSERT_GE(x.size(), 80u * 3000);
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec_theirs = initBcg729DecoderChannel();
    bcg729DecoderChannelContextStruct* dec_ours = initBcg729DecoderChannel();
    g729_state ours;
    ours.reset();
    samples via_theirs, via_ours;
    for (size_t at = 0; at + 80 <= x.size(); at += 80) {
      uint8_t frame[10];
      uint8_t length = 0;
      int16_t out[80];
      bcg729Encoder(enc, &x[at], frame, &length);
      bcg729Decoder(dec_theirs, frame, 10, 0, 0, 0, out);
      via_theirs.insert(via_theirs.end(), out, out + 80);
      g729_encode_frame(ours, &x[at], frame);
      bcg729Decoder(dec_ours, frame, 10, 0, 0, 0, out);
      via_ours.insert(via_ours.end(), out, out + 80);
    }
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec_theirs);
    closeBcg729DecoderChannel(dec_ours);
    // The coded frame is 40 samples behind the newest input (the look-ahead).
    double theirs = segmental_snr(x, via_theirs, 40), mine = segmental_snr(x, via_ours, 40);
    RecordProperty(effects, std::to_string(mine) + " dB (bcg729: " + std::to_string(theirs) + ")");
    std::printf("%s: ours %.2f dB, bcg729 %.2f dB\n", effects, mine, theirs);
    // Near the top of a sweep neighbouring samples legitimately alternate at full scale, so
    // our stream may not click much more often than bcg729's own.
    auto clicks = [](samples const& y) {
      int n = 0;
      for (size_t i = 1; i + 1 < y.size(); i++) {
        int here = y[i];
        if (std::abs(here - y[i - 1]) > 49152 && std::abs(here - y[i + 1]) > 49152) n++;
      }
      return n;
    };
    int ours_clicks = clicks(via_ours), theirs_clicks = clicks(via_theirs);
    std::printf("  isolated full-scale flips: ours %d, bcg729 %d\n", ours_clicks, theirs_clicks);
    EXPECT_LE(ours_clicks, 2 * theirs_clicks + 10) << effects;
    EXPECT_GE(mine, theirs - 1.0) << effects;
  }
}

#endif

}  // namespace
