// Our G.729 decoder against bcg729 (run with voice activity detection off) on signals made by
// sox: bcg729 encodes, both decode the same bits, and the two decodings must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/g729.h"
#include "codecs/g729_tables.h"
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
  if (!g729::g729_tables_complete)
    GTEST_SKIP() << "the first-stage LSP and second gain codebooks are not complete yet";
  char const* const signals[] = {
      "pinknoise highpass 200 lowpass 3400 tremolo 4 90 gain -n -6",
      "whitenoise gain -n -6",
      "sine 50-3950 gain -n -3",
      "square 100-2000 gain -n",
      "sine 0 gain -n",  // silence
  };
  for (char const* effects : signals) {
    samples x = sox_signal(effects);
    ASSERT_GE(x.size(), 80u * 3000);
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    g729_state ours;
    ours.reset();
    double signal = 0, error = 0;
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
      }
    }
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec);
    if (signal == 0) {
      EXPECT_EQ(error, 0) << effects;
      continue;
    }
    EXPECT_GE(10 * std::log10(signal / (error + 1)), 30.0) << effects;
  }
}

#endif

}  // namespace
