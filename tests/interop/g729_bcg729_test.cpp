// Our G.729 decoder against bcg729 (run with voice activity detection off) on signals made by
// sox: bcg729 encodes, both decode the same bits, and the two decodings must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/g729.h"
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

TEST(g729_bcg729, our_decoder_reads_bcg729_streams_as_bcg729_does) {
  // Both decoders read the same bits, so at speech and noise levels the two decodings agree
  // closely. Two signals stay below that (printed, with a floor against regressions): a
  // full-scale square wave and the top of a loud sweep overflow the synthesis, where bcg729
  // does not scale its excitation down as the standard's decoder (and ours) does, and a slow
  // loud sweep lets the small differences of the trained codebooks, which are close but not
  // proven exact, build up through the pitch loop.
  struct {
    char const* effects;
    double floor;
  } const signals[] = {
      {"pinknoise highpass 200 lowpass 3400 tremolo 4 90 gain -n -6", 30},
      {"whitenoise gain -n -6", 30},
      {"sine 200-800 sine 1200 tremolo 3 60 gain -n -6", 30},
      {"sine 50-3950 gain -n -3", 10},
      {"square 100-2000 gain -n", 6},
      {"sine 0 gain -n", -1},  // silence
  };
  for (auto const& sig : signals) {
    samples x = sox_signal(sig.effects);
    ASSERT_GE(x.size(), 80u * 3000);
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    g729_state ours;
    ours.reset();
    double signal = 0, error = 0;
    int loudest = 0;
    for (size_t at = 0; at + 80 <= x.size(); at += 80) {
      uint8_t frame[10];
      uint8_t length = 0;
      bcg729Encoder(enc, &x[at], frame, &length);
      ASSERT_EQ(length, 10);
      int16_t theirs[80], mine[80];
      bcg729Decoder(dec, frame, 10, 0, 0, 0, theirs);
      g729_decode_frame(ours, frame, mine);
      for (int i = 0; i < 80; i++) {
        signal += double(theirs[i]) * theirs[i];
        error += double(theirs[i] - mine[i]) * (theirs[i] - mine[i]);
        loudest = std::max(loudest, std::abs(int(mine[i])));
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
    std::printf("%s: our decoding against bcg729's, SNR %.2f dB\n", sig.effects, snr);
    EXPECT_GE(snr, sig.floor) << sig.effects;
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
