// The sound files as the build makes them (<build>/audio, from audio/prompts.tsv), judged by
// measuring them: the format the media engine reads, speech levels, tone frequencies and
// cadences per tone language, the music folder, and what the settings scan makes of the set.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/setting_values.h"
#include "core/wav_file.h"
#include "store/settings.h"
#include "support/audio_measure.h"
#include "support/test_support.h"
#include "tests/audio/prompt_table.h"

namespace {

std::string const audio_dir = std::string(VELMORA_BINARY_DIR) + "/audio";

std::vector<int16_t> samples_of(std::string const& path) {
  return test_support::wav_pcm_samples(test_support::read_file(audio_dir + "/" + path));
}

class shipped_audio : public ::testing::Test {
protected:
  void SetUp() override {
    if (test_support::read_file(audio_dir + "/generated_audio.txt").empty())
      GTEST_SKIP() << "no sound files in " << audio_dir << " (espeak-ng or sox missing)";
  }
};

TEST_F(shipped_audio, every_file_is_8khz_16bit_mono_pcm) {
  auto const rows = audio_test::read_prompt_table();
  ASSERT_GT(rows.size(), 400u);
  for (auto const& r : rows) {
    std::string const raw = test_support::read_file(audio_dir + "/" + r.path());
    wav_layout const w = walk_wav(raw.data(), int64_t(raw.size()));
    EXPECT_TRUE(w.is_wave && w.has_fmt && w.has_data) << r.path();
    EXPECT_EQ(w.format, wav_format_pcm) << r.path();
    EXPECT_EQ(w.channels, 1) << r.path();
    EXPECT_EQ(w.rate, 8000) << r.path();
    // Whole 10 ms pieces: the player drops a shorter tail.
    EXPECT_GE(w.data_size, 1600) << r.path();
    EXPECT_EQ(w.data_size % 160, 0) << r.path();
    EXPECT_EQ(w.data_offset + w.data_size, int64_t(raw.size())) << r.path();
  }
}

TEST_F(shipped_audio, speech_is_levelled_near_minus_16_dbfs) {
  int speech = 0;
  for (auto const& r : audio_test::read_prompt_table()) {
    if (r.text[0] == '@') continue;
    speech++;
    auto const s = samples_of(r.path());
    // Without the generator's lead-in (30 ms) and pause after (120 ms).
    ASSERT_GT(s.size(), 240u + 960u + 800u) << r.path();
    double const level = test_support::rms_dbfs(s, 240, s.size() - 960);
    EXPECT_NEAR(level, -16.0, 1.5) << r.path() << " \"" << r.text << "\"";
  }
  EXPECT_GT(speech, 400);
}

// The tones of each tone language: frequencies and cadence as that country's network plays
// them, measured in 10 ms frames.
TEST_F(shipped_audio, tones_have_the_cadence_of_their_language) {
  struct case_ {
    char const* path;
    std::vector<double> hz;
    std::vector<int> cadence_ms;  // on, off, on, off ... for the whole file
  };
  std::vector<int> const en_busy = {375, 375, 375, 375, 375, 375, 375, 375};
  std::vector<int> const de_busy = {480, 480, 480, 480, 480, 480, 480, 480};
  std::vector<int> const us_busy = {500, 500, 500, 500, 500, 500, 500, 500};
  case_ const cases[] = {
      {"audio_en/ringback.wav", {400, 450}, {400, 200, 400, 2000}},
      {"audio_de/ringback.wav", {425}, {1000, 4000}},
      {"audio_us/ringback.wav", {440, 480}, {2000, 4000}},
      {"audio_en/busy.wav", {400}, en_busy},
      {"audio_de/busy.wav", {425}, de_busy},
      {"audio_us/busy.wav", {480, 620}, us_busy},
  };
  for (case_ const& c : cases) {
    auto const s = samples_of(c.path);
    auto const runs = test_support::on_off_runs(s);
    ASSERT_EQ(runs.size(), c.cadence_ms.size()) << c.path;
    for (size_t i = 0; i < runs.size(); i++) {
      EXPECT_EQ(runs[i].on, i % 2 == 0) << c.path << " run " << i;
      EXPECT_NEAR(runs[i].ms, c.cadence_ms[i], 20) << c.path << " run " << i;
      if (!runs[i].on) continue;
      size_t const from = runs[i].first, to = from + size_t(runs[i].ms) * 8;
      double total = 0;
      for (double hz : c.hz) {
        double share = test_support::frequency_share(s, hz, from, to);
        EXPECT_GT(share, 0.8 / double(c.hz.size())) << c.path << " " << hz << " Hz";
        total += share;
      }
      EXPECT_GT(total, 0.95) << c.path << ": energy outside the tone's frequencies";
      EXPECT_NEAR(test_support::rms_dbfs(s, from, to), -16.0, 1.0) << c.path;
    }
  }
}

TEST_F(shipped_audio, music_folder_holds_the_system_sounds) {
  // The beep before a recording: one short 1 kHz tone.
  auto const beep = samples_of("audio_moh/mb_beep.wav");
  EXPECT_GT(test_support::frequency_share(beep, 1000), 0.95);
  // A charge warning is three beeps, the plain charge beep one.
  int bursts = 0;
  for (auto const& run : test_support::on_off_runs(samples_of("audio_moh/bi_charge3.wav")))
    bursts += run.on;
  EXPECT_EQ(bursts, 3);
  // dingdong falls from the higher note to the lower, dongding rises.
  auto const ding = samples_of("audio_moh/dingdong.wav"), dong = samples_of("audio_moh/dongding.wav");
  ASSERT_GT(ding.size(), 8000u);
  EXPECT_GT(test_support::frequency_share(ding, 659, 0, 3000),
            test_support::frequency_share(ding, 523, 0, 3000));
  EXPECT_GT(test_support::frequency_share(ding, 523, 4000, 8000),
            test_support::frequency_share(ding, 659, 4000, 8000));
  EXPECT_GT(test_support::frequency_share(dong, 523, 0, 3000),
            test_support::frequency_share(dong, 659, 0, 3000));
  // Comfort noise is quiet and has no tone in it.
  auto const noise = samples_of("audio_moh/noise.wav");
  EXPECT_NEAR(test_support::rms_dbfs(noise), -45, 2);
  for (double hz : {300.0, 425.0, 1000.0})
    EXPECT_LT(test_support::frequency_share(noise, hz), 0.05);
}

TEST_F(shipped_audio, music_on_hold_is_music_that_loops_without_a_click) {
  auto const s = samples_of("audio_moh/moh.wav");
  ASSERT_EQ(s.size(), 24u * 8000);
  EXPECT_NEAR(test_support::rms_dbfs(s), -18, 1);
  // Never silent for long, and no single tone carries it.
  for (auto const& run : test_support::on_off_runs(s, -45))
    EXPECT_TRUE(run.on || run.ms <= 100) << "a gap of " << run.ms << " ms at " << run.first;
  for (double hz : {131.0, 262.0, 330.0, 392.0, 440.0})
    EXPECT_LT(test_support::frequency_share(s, hz), 0.3) << hz;
  // The step from the last sample back to the first is no bigger than the steps inside.
  int largest = 0;
  for (size_t i = 1; i < s.size(); i++) largest = std::max(largest, std::abs(s[i] - s[i - 1]));
  EXPECT_LE(std::abs(s.front() - s.back()), largest);
}

// The settings scan, run on the shipped set, finds English and German prompts and the tones of
// en, de and us, and registers the optional prompts that ship.
TEST_F(shipped_audio, settings_scan_sees_the_shipped_languages) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(audio_dir.c_str()), 0);
  load_settings();
  ASSERT_EQ(::chdir(cwd), 0);
  auto words = [](str const& value) {
    std::set<std::string> out;
    std::istringstream in(std::string(value.data(), size_t(value.length())));
    for (std::string w; in >> w;) out.insert(w);
    return out;
  };
  EXPECT_EQ(words(get_setting(setting::languages_tones)), (std::set<std::string>{"en", "de", "us"}));
  EXPECT_EQ(words(get_setting(setting::languages_audio)), (std::set<std::string>{"en", "de"}));
  struct case_ {
    char const* name;
    char const* language;
    bool exists;
  };
  case_ const cases[] = {
      {"$a/aa_sales.wav", "en", true},      {"$a/aa_sales.wav", "de", true},
      {"$a/mb_to_move2.wav", "de", true},   {"$a/mb_enter_choice2.wav", "en", true},
      {"$a/aa_other_inquiries.wav", "de", true}, {"$a/aa_sales.wav", "us", false},
  };
  for (case_ const& c : cases)
    EXPECT_EQ(audio_file_exists(str(c.name), str(c.language)), c.exists)
        << c.name << " " << c.language;
}

}  // namespace
