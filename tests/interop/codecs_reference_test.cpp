// Our coders against the reference implementations on signals made by sox: spandsp's G.726 and
// G.722, and libgsm with sox's GSM WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_registry.h"
#include "codecs/g726.h"
#include "codecs/transcoder.h"
#include "support/test_support.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif

namespace {

using samples = std::vector<int16_t>;

// Ten seconds of 8 kHz mono from `sox -n` with the given synth and effects, as 16-bit samples.
samples sox_signal(std::string const& effects) {
  std::string dir = test_support::scratch_dir("signals");
  std::string file = dir + "/signal.raw";
  std::string command = "sox -D -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + file +
                        " synth 10 " + effects + " 2>&1";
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

struct named_signal {
  char const* name;
  std::string effects;
};

// Noise, sweeps and a speech-like signal (band-limited pink noise with a syllable-rate
// envelope); "gain -n -6" puts the peak at -6 dBFS, "gain -n" at full scale.
std::vector<named_signal> signals(bool full_scale) {
  std::string gain = full_scale ? " gain -n" : " gain -n -6";
  return {{"white noise", "whitenoise" + gain},
          {"sweep", "sine 50-3950" + gain},
          {"square sweep", "square 100-2000" + gain},
          {"speech-like", "pinknoise highpass 200 lowpass 3400 tremolo 4 90" + gain}};
}

#ifdef HAVE_REF_spandsp

// Our codes at `width` bits for the signal, one code per entry.
std::vector<uint8_t> our_g726_codes(samples const& x, int width) {
  g726_state s;
  s.width = width;
  std::vector<uint8_t> codes(x.size());
  for (size_t i = 0; i < x.size(); i++) codes[i] = g726_encode(s, x[i]);
  return codes;
}

std::vector<uint8_t> spandsp_g726_codes(samples const& x, int width) {
  g726_state_t* s = g726_init(nullptr, 8000 * width, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  std::vector<uint8_t> codes(x.size());
  int n = g726_encode(s, codes.data(), x.data(), static_cast<int>(x.size()));
  g726_free(s);
  codes.resize(static_cast<size_t>(n));
  return codes;
}

size_t first_difference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return i;
  return a.size() == b.size() ? std::string::npos : n;
}

TEST(codecs_reference, g726_codes_equal_spandsp_at_every_rate) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  for (bool full : {true, false})
    for (auto const& signal : signals(full)) {
      samples x = sox_signal(signal.effects);
      ASSERT_EQ(x.size(), 80000u) << signal.name;
      for (int width = 2; width <= 5; width++) {
        size_t at = first_difference(our_g726_codes(x, width), spandsp_g726_codes(x, width));
        EXPECT_EQ(at, std::string::npos)
            << signal.name << (full ? " at full scale" : " at -6 dBFS") << ", " << width
            << " bits: first difference at sample " << at;
      }
    }
}

// The decoder limits its reconstructed signal to 14 bits before scaling, spandsp does not: for
// full-scale signals the two may differ on the loudest samples, so only signals at or below
// -6 dBFS must decode alike.
TEST(codecs_reference, g726_decodes_like_spandsp_below_minus_6_dbfs) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  for (auto const& signal : signals(false)) {
    samples x = sox_signal(signal.effects);
    for (int width = 2; width <= 5; width++) {
      std::vector<uint8_t> codes = spandsp_g726_codes(x, width);
      g726_state ours;
      ours.width = width;
      g726_state_t* ref = g726_init(nullptr, 8000 * width, G726_ENCODING_LINEAR, G726_PACKING_NONE);
      samples theirs(codes.size());
      g726_decode(ref, theirs.data(), codes.data(), static_cast<int>(codes.size()));
      g726_free(ref);
      size_t wrong = 0, first = 0;
      for (size_t i = 0; i < codes.size(); i++)
        if (g726_decode(ours, codes[i]) != theirs[i] && wrong++ == 0) first = i;
      EXPECT_EQ(wrong, 0u) << signal.name << ", " << width << " bits, first at " << first;
    }
  }
}

// The RFC 3551 packing: spandsp's "left" packing at 32 kbit/s puts the first code in the low
// four bits as well.
TEST(codecs_reference, g726_packed_payload_equals_spandsp) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  samples x = sox_signal(signals(false)[3].effects);
  g726_state ours;
  std::vector<uint8_t> mine(x.size() / 2);
  g726_encode_packed(ours, reinterpret_cast<uint8_t const*>(x.data()), mine.size(), mine.data());
  g726_state_t* ref = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  std::vector<uint8_t> theirs(x.size() / 2);
  g726_encode(ref, theirs.data(), x.data(), static_cast<int>(x.size()));
  g726_free(ref);
  EXPECT_EQ(first_difference(mine, theirs), std::string::npos);
}

#endif

}  // namespace

namespace {

// The "data" chunk of a RIFF WAVE file; empty when there is none.
std::string wav_data(std::string const& wav) {
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    uint32_t size;
    memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return std::string();
}

// A GSM WAV file made by sox holds WAV49 pairs of 65 bytes; fed to the transcoder pair by pair
// they decode to what sox itself reads from the file.
TEST(codecs_reference, gsm_wav49_pairs_decode_like_sox) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  init_codecs("0");
  std::string dir = test_support::scratch_dir("gsm_wav");
  std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
  std::string out;
  ASSERT_EQ(test_support::run_command("sox -D -n -r 8000 -c 1 -e gsm-full-rate " + wav +
                                          " synth 2 pinknoise lowpass 3000 tremolo 4 80 gain -n "
                                          "-3 2>&1",
                                      &out),
            0)
      << out;
  ASSERT_EQ(test_support::run_command(
                "sox -D " + wav + " -t raw -e signed-integer -b 16 " + raw + " 2>&1", &out),
            0)
      << out;
  std::string data = wav_data(test_support::read_file(wav));
  std::string expected = test_support::read_file(raw);
  ASSERT_GT(data.size(), 65u * 10);
  ASSERT_EQ(data.size() % 65, 0u);
  transcoder t;
  std::string decoded;
  for (size_t at = 0; at + 65 <= data.size(); at += 65) {
    str audio = t.decode(codec_gsm, str(data.data() + at, 65), true);
    decoded.append(audio.data(), static_cast<size_t>(audio.length()));
  }
  ASSERT_EQ(decoded.size(), expected.size());
  EXPECT_TRUE(decoded == expected);
}

}  // namespace
