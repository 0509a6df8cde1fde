// The in-band detectors against tones made by programs nobody here wrote (spandsp's dtmf_tx and
// sox), at their own edges: the minimum power, the one-tenth rule, two 20 ms blocks; the fax
// calling tone; the frequencies the key generator makes; the hangup-tone cadences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "media/dtmf_tone.h"
#include "media/tone_detect.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif

namespace {

using samples = std::vector<int16_t>;

// Sum of sines (amplitude, Hz) for n samples at 8 kHz.
samples tones(int32_t n, std::vector<std::pair<double, double>> const& parts, int32_t start = 0) {
  samples out(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) {
    double v = 0;
    for (auto [amplitude, hz] : parts) v += amplitude * std::sin(2 * M_PI * hz * (i + start) / 8000);
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

void append(samples& to, samples const& more) { to.insert(to.end(), more.begin(), more.end()); }

// Raw 16-bit mono audio from `sox -n ... synth <args>`.
samples sox_synth(std::string const& args) {
  std::string const command =
      "sox -n -r 8000 -b 16 -e signed-integer -c 1 -t raw - synth " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  samples out;
  if (!pipe) return out;
  int16_t buffer[4096];
  size_t got;
  while ((got = fread(buffer, 2, 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + got);
  pclose(pipe);
  return out;
}

// The keys and fax tones in the detected text (spaces and "?" dropped), fed in 10 ms pieces
// and taken after each as the receive path does.
std::string keys_of(samples const& audio, dtmf_detector& d) {
  std::string keys;
  for (size_t at = 0; at < audio.size(); at += 80) {
    size_t const n = std::min<size_t>(80, audio.size() - at);
    d.detect(audio.data() + at, static_cast<int32_t>(n));
    str const text = d.take_digits();
    for (int32_t i = 0; i < text.length(); i++) {
      char const c = text.data()[i];
      if (c != ' ' && c != '?') keys += c;
    }
  }
  return keys;
}

std::string keys_of(samples const& audio) {
  dtmf_detector d;
  return keys_of(audio, d);
}

// The class of one 20 ms block.
char block_class(samples const& audio) {
  dtmf_detector d;
  d.detect(audio.data(), 160);
  return d.classes[2];
}

constexpr char all_keys[] = "123A456B789C*0#D";
constexpr double rows[4] = {697, 770, 852, 941};
constexpr double columns[4] = {1209, 1336, 1477, 1633};

}  // namespace

#ifdef HAVE_REF_spandsp
TEST(dtmf_detector, finds_every_key_that_spandsp_sends) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(dtmf_tx_put(tx, all_keys, -1), 0);
  samples audio;
  int16_t buffer[160];
  int got;
  while ((got = dtmf_tx(tx, buffer, 160)) > 0) audio.insert(audio.end(), buffer, buffer + got);
  dtmf_tx_free(tx);
  // spandsp's default: 50 ms on, 55 ms off at -10 dBm0 per tone.
  EXPECT_EQ(keys_of(audio), all_keys);
}

TEST(dtmf_generate, spandsp_reads_every_key_we_make) {
  for (int code = 0; code < 12; code++) {
    dtmf_phase phase;
    samples audio;
    for (int piece = 0; piece < 8; piece++) {  // 80 ms of the key, 80 ms of silence
      str const tone = dtmf_generate(phase, code);
      auto const* p = reinterpret_cast<int16_t const*>(tone.data());
      audio.insert(audio.end(), p, p + 80);
    }
    audio.resize(audio.size() + 640);
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    dtmf_rx(rx, audio.data(), static_cast<int>(audio.size()));
    char got[8] = {};
    dtmf_rx_get(rx, got, 7);
    dtmf_rx_free(rx);
    char const expected = "0123456789*#"[code];
    EXPECT_EQ(std::string(got), std::string(1, expected)) << "code " << code;
    EXPECT_EQ(keys_of(audio), std::string(1, expected)) << "code " << code;
  }
}
#endif

TEST(dtmf_detector, finds_keys_and_the_fax_tone_that_sox_makes) {
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      char args[96];
      std::snprintf(args, sizeof args, "0.1 sine %g sine %g channels 1 vol -12dB pad 0 0.1",
                    rows[r], columns[c]);
      samples const audio = sox_synth(args);
      ASSERT_GE(audio.size(), 1600u) << "sox made no audio";
      EXPECT_EQ(keys_of(audio), std::string(1, all_keys[r * 4 + c])) << args;
    }
  samples const cng = sox_synth("0.5 sine 1100 vol -12dB");
  ASSERT_FALSE(cng.empty());
  EXPECT_EQ(keys_of(cng), "F");
  // The fax tone together with a key is unclear.
  EXPECT_EQ(block_class(tones(160, {{3000, 1100}, {3000, 697}, {3000, 1209}})), '?');
}

TEST(dtmf_detector, minimum_power_edge) {
  // The weakest 1100 Hz tone whose power reaches 50 is the fax tone; one step weaker is silence.
  int found = 0;
  for (int amplitude = 1; amplitude < 8000 && !found; amplitude++) {
    dtmf_detector d;
    samples const block = tones(160, {{amplitude, 1100}});
    d.detect(block.data(), 160);
    if (d.classes[2] != ' ') {
      found = amplitude;
      EXPECT_EQ(d.classes[2], 'F');
      int32_t max = 0;
      for (int32_t p : d.powers) max = std::max(max, p);
      EXPECT_GE(max, 50);
      dtmf_detector weaker;
      samples const below = tones(160, {{amplitude - 1, 1100}});
      weaker.detect(below.data(), 160);
      EXPECT_EQ(weaker.classes[2], ' ');
      for (int32_t p : weaker.powers) EXPECT_LT(p, 50);
    }
  }
  EXPECT_GT(found, 1) << "no edge found";
}

TEST(dtmf_detector, one_tenth_rule) {
  // A strong 770 Hz and a weak 1336 Hz: the key once the weak tone's power exceeds a tenth of
  // the strong one's, that is an amplitude ratio of about 1/sqrt(10).
  double edge = 0;
  for (int weak = 100; weak <= 3000; weak += 10) {
    char const c = block_class(tones(160, {{3000, 770}, {weak, 1336}}));
    if (c == '5') {
      edge = weak / 3000.0;
      EXPECT_EQ(block_class(tones(160, {{3000, 770}, {weak - 10, 1336}})), '?');
      break;
    }
    EXPECT_EQ(c, '?') << weak;
  }
  EXPECT_GT(edge, 0.28);
  EXPECT_LT(edge, 0.36);
  // The detector's one-pass filters give the same powers as one filter at a time.
  dtmf_detector d;
  samples const block = tones(160, {{3000, 770}, {900, 1336}, {500, 1100}});
  d.detect(block.data(), 160);
  int32_t const coefficients[9] = {55959, 53913, 51403, 48438, 42562, 38145, 32649, 26169, 18630};
  for (int k = 0; k < 9; k++)
    EXPECT_EQ(d.powers[k], goertzel_power(d.block, 160, coefficients[k])) << k;
  // Three tones over the tenth: unclear.
  EXPECT_EQ(block_class(tones(160, {{3000, 770}, {3000, 1336}, {3000, 1477}})), '?');
}

TEST(dtmf_detector, needs_two_blocks_in_a_row) {
  struct row {
    int blocks_of_tone;
    std::string expected;
  } const rows_[] = {{1, ""}, {2, "8"}, {5, "8"}};
  for (auto const& r : rows_) {
    samples audio(320, 0);
    append(audio, tones(160 * r.blocks_of_tone, {{4000, 852}, {4000, 1336}}));
    audio.resize(audio.size() + 480, 0);
    EXPECT_EQ(keys_of(audio), r.expected) << r.blocks_of_tone << " blocks";
  }
  // Five blocks of a key then silence: the key once, then one space.
  samples audio = tones(800, {{4000, 852}, {4000, 1336}});
  audio.resize(audio.size() + 480, 0);
  dtmf_detector d;
  d.detect(audio.data(), static_cast<int32_t>(audio.size()));
  str const text = d.take_digits();
  EXPECT_EQ(std::string(text.data(), static_cast<size_t>(text.length())), "8 ");
}

TEST(dtmf_generate, makes_the_tabled_frequencies) {
  // Each table's frequency, found as the peak of a fine scan over 1 s of one key's audio.
  struct row {
    int code;
    double low, high;
  } const rows_[] = {{1, 695.7, 1207.5}, {5, 769.2, 1333.3}, {9, 851.1, 1476.9},
                     {0, 941.2, 1333.3}};
  for (auto const& r : rows_) {
    dtmf_phase phase;
    std::vector<double> x;
    for (int piece = 0; piece < 100; piece++) {
      str const tone = dtmf_generate(phase, r.code);
      auto const* p = reinterpret_cast<int16_t const*>(tone.data());
      x.insert(x.end(), p, p + 80);
    }
    auto peak_near = [&](double nominal) {
      double best = 0, best_f = 0;
      for (double f = nominal - 3; f <= nominal + 3; f += 0.05) {
        double re = 0, im = 0;
        for (size_t i = 0; i < x.size(); i++) {
          re += x[i] * std::cos(2 * M_PI * f * i / 8000);
          im += x[i] * std::sin(2 * M_PI * f * i / 8000);
        }
        double const m = re * re + im * im;
        if (m > best) best = m, best_f = f;
      }
      return best_f;
    };
    EXPECT_NEAR(peak_near(r.low), r.low, 0.1) << "code " << r.code;
    EXPECT_NEAR(peak_near(r.high), r.high, 0.1) << "code " << r.code;
  }
  dtmf_phase phase;
  str const five = dtmf_generate(phase, 5);
  EXPECT_EQ(reinterpret_cast<int16_t const*>(five.data())[0], 0);
  EXPECT_EQ(phase.low, 28);
  EXPECT_EQ(phase.high, 2);
  str const none = dtmf_generate(phase, 12);
  ASSERT_EQ(none.length(), 160);
  for (int i = 0; i < 160; i++) EXPECT_EQ(none.data()[i], 0);
  EXPECT_EQ(phase.low, 28);
}

TEST(tone_detector, cadence_rules) {
  // Audio made of (tone ms, silence ms) repeated; the block (80 ms) at which the flag is first
  // seen, or 0 for never.
  struct row {
    char const* what;
    std::vector<std::pair<double, double>> parts;
    int on_ms, off_ms, total_ms;
    int flag_block;
  } const rows_[] = {
      {"steady 425 Hz", {{3000, 425}}, 4000, 0, 4000, 38},
      {"steady 480 + 620 Hz", {{3000, 480}, {3000, 620}}, 4000, 0, 4000, 38},
      {"steady 350 + 440 Hz dial tone", {{3000, 350}, {3000, 440}}, 6000, 0, 6000, 0},
      {"steady silence", {}, 0, 6000, 6000, 0},
      {"busy 480/480 ms", {{3000, 425}}, 480, 480, 12000, 6 * 12 + 1},
      {"busy 160/160 ms", {{3000, 425}}, 160, 160, 12000, 2 * 12 + 1},
      {"busy 640/640 ms", {{3000, 425}}, 640, 640, 20000, 8 * 12 + 1},
      {"1 s on, 1 s off", {{3000, 425}}, 1000, 1000, 20000, 0},
      {"80 ms on, 80 ms off", {{3000, 425}}, 80, 80, 12000, 0},
  };
  for (auto const& r : rows_) {
    samples audio;
    int const period = r.on_ms + r.off_ms;
    for (int at = 0; at < r.total_ms; at += period) {
      append(audio, tones(r.on_ms * 8, r.parts, at * 8));
      audio.resize(audio.size() + static_cast<size_t>(r.off_ms * 8), 0);
    }
    tone_detector t;
    int flag_block = 0;
    for (size_t block = 0; block * 640 < audio.size() && flag_block == 0; block++) {
      t.detect(audio.data() + block * 640, 640);
      if (t.hangup_detected()) flag_block = static_cast<int>(block) + 1;
    }
    EXPECT_EQ(flag_block, r.flag_block) << r.what;
  }
}

TEST(tone_detector, steady_tone_from_sox) {
  samples const audio = sox_synth("4 sine 425 vol -12dB");
  ASSERT_EQ(audio.size(), 32000u);
  tone_detector t;
  t.detect(audio.data(), 37 * 640);
  EXPECT_FALSE(t.hangup_detected());
  t.detect(audio.data() + 37 * 640, 640);
  EXPECT_TRUE(t.hangup_detected());
  t.reset();
  EXPECT_FALSE(t.hangup_detected());
}

// Loud tones from sox keep their class in every 80 ms block: the filter's state outgrows 32
// bits at these levels, and a wrapped product once gave negative powers, 440 Hz for a 425 Hz
// tone and a single 350 Hz tone for a dial tone.
TEST(tone_detector, loud_tones_do_not_overflow_the_filter) {
  struct row {
    char const* synth;
    char block_class;
  } const rows_[] = {
      {"0.8 sine 425 vol -1dB", '2'},
      {"0.8 sine 350 vol -3dB", '0'},
      {"0.8 sine 450 vol -1dB", '4'},
      {"0.8 sine 350 sine 440 channels 1 vol 0dB", 'n'},  // dial tone, each at -6 dBFS
      {"0.8 sine 480 sine 620 channels 1 vol 0dB", 'd'},
  };
  for (row const& r : rows_) {
    samples const audio = sox_synth(r.synth);
    ASSERT_EQ(audio.size(), 6400u) << r.synth;
    for (int block = 0; block < 10; block++) {
      tone_detector t;
      t.detect(audio.data() + block * 640, 640);
      EXPECT_EQ(t.last_class, r.block_class) << r.synth << " block " << block;
      for (int32_t p : t.powers) EXPECT_GE(p, 0) << r.synth;
    }
  }
  // Keys at full level, with the DTMF detector's gain of 2.
  samples const key = sox_synth("0.1 sine 697 sine 1633 channels 1 vol 0dB pad 0 0.1");
  EXPECT_EQ(keys_of(key), "A");
}

TEST(tone_detector, repeat_limit_and_silence_threshold) {
  // A higher repeat limit needs more cadence steps; a high silence threshold hides a weak tone.
  samples audio;
  for (int i = 0; i < 20; i++) {
    append(audio, tones(6 * 640, {{3000, 425}}));
    audio.resize(audio.size() + 6 * 640, 0);
  }
  tone_detector t;
  t.set_parameters(50, 8);
  int flag_block = 0;
  for (size_t block = 0; block * 640 < audio.size() && !flag_block; block++) {
    t.detect(audio.data() + block * 640, 640);
    if (t.hangup_detected()) flag_block = static_cast<int>(block) + 1;
  }
  EXPECT_EQ(flag_block, 9 * 12 + 1);
  tone_detector quiet;
  quiet.set_parameters(1 << 30, 5);
  quiet.detect(audio.data(), static_cast<int32_t>(audio.size()));
  EXPECT_FALSE(quiet.hangup_detected());
}

TEST(detectors, ten_minute_key_leaves_no_stuck_state) {
  // Ten minutes of key 5 fed in 20 ms packets: one "5", a text never longer than one packet's,
  // the current digit stays 5; then silence and another key are found as usual. The tone
  // detector sees no tone of interest in it.
  samples const piece = tones(8000, {{4000, 770}, {4000, 1336}});  // one second, whole cycles
  dtmf_detector d;
  tone_detector t;
  std::string keys;
  size_t longest = 0;
  for (int second = 0; second < 600; second++)
    for (int at = 0; at < 8000; at += 160) {
      d.detect(piece.data() + at, 160);
      t.detect(piece.data() + at, 160);
      str const text = d.take_digits();
      longest = std::max(longest, static_cast<size_t>(text.length()));
      keys.append(text.data(), static_cast<size_t>(text.length()));
    }
  EXPECT_EQ(keys, "5");
  EXPECT_LE(longest, 1u);
  EXPECT_EQ(d.current_digit(), '5');
  EXPECT_FALSE(t.hangup_detected());
  samples after(640, 0);
  append(after, tones(800, {{4000, 941}, {4000, 1477}}));
  after.resize(after.size() + 640, 0);
  EXPECT_EQ(keys_of(after, d), "#");
  EXPECT_EQ(d.current_digit(), ' ');
}

TEST(detectors, odd_and_empty_audio) {
  dtmf_detector d;
  d.detect(str());
  EXPECT_EQ(d.fill, 0);
  char three[3] = {1, 2, 3};
  d.detect(str(three, 3));
  EXPECT_EQ(d.fill, 1);
  tone_detector t;
  t.detect(str(three, 3));
  EXPECT_EQ(t.fill, 1);
}
