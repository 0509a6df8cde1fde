// An operator's own recordings in the formats sox writes (stereo, 44.1 kHz, A-law, mu-law, GSM,
// 8-bit, cut short): each plays through the player as the reader's rules say, none stops the
// media side. The source is a shipped prompt (<build>/audio).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/lock.h"
#include "core/wav_file.h"
#include "media/audio_files.h"
#include "media/audio_player.h"
#include "media_fixture.h"
#include "net/log_capture.h"
#include "support/audio_measure.h"
#include "support/test_support.h"

namespace {

std::string const prompt = std::string(VELMORA_BINARY_DIR) + "/audio/audio_en/aa_welcome_auto.wav";

class operator_wav : public media_test::media_fixture {
protected:
  void SetUp() override {
    if (!test_support::have_program("sox") || test_support::read_file(prompt).empty())
      GTEST_SKIP() << "no sox or no shipped prompts in " << prompt;
    single_threaded = 0;
    media_fixture::SetUp();
    dir = test_support::scratch_dir("operator_wav");
    ASSERT_TRUE(start_audio_thread());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    stop_audio_thread();
    audio_queue.clear();
    audio_cache.clear();
    media_fixture::TearDown();
  }
  // Plays the whole file the way a call port does, 10 ms at a time: the bytes played. Bounded
  // (a minute of audio, 10 s of waiting for the file thread), so a reader that never ends
  // fails instead of hanging.
  std::string play(std::string const& name) {
    audio_player player;
    player.open(str((dir + "/" + name).c_str()), false);
    std::string played;
    for (int pieces = 0, waits = 0; pieces < 6000 && waits < 10000;) {
      str piece = player.read(160);
      if (piece.is_empty()) break;
      // Silence while the audio file thread loads the file: wait for it.
      if (!player.is_loaded()) {
        waits++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      pieces++;
      EXPECT_EQ(piece.length(), 160);
      played.append(piece.data(), size_t(piece.length()));
    }
    player.close();
    return played;
  }
  std::string convert(std::string const& name, std::string const& sox_options) {
    EXPECT_EQ(test_support::run_command("sox " + prompt + " " + sox_options + " " + dir + "/" +
                                        name + " 2>&1"),
              0)
        << name;
    return name;
  }
  std::string dir;
};

std::vector<int16_t> as_samples(std::string const& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

TEST_F(operator_wav, other_channel_counts_and_rates_are_logged_and_played_on) {
  net_test::log_capture log;
  struct case_ {
    char const* name;
    char const* options;
    char const* logged;
  };
  case_ const cases[] = {
      {"stereo.wav", "-c 2", "has 2 channels (should be 1)"},
      {"cd.wav", "-r 44100", "has a sampling rate of 44100 (should be 8000)"},
      {"cd_stereo.wav", "-r 44100 -c 2", "has a sampling rate of 44100 (should be 8000)"},
      {"eight_bit.wav", "-b 8", ""},
      {"alaw.wav", "-e a-law", ""},
  };
  for (case_ const& c : cases) {
    log.reset();
    std::string const file = convert(c.name, c.options);
    std::string const raw = test_support::read_file(dir + "/" + file);
    std::string const played = play(file);
    // The data chunk, read as 16-bit mono at 8000 per second: whole 10 ms pieces of it.
    wav_layout const w = walk_wav(raw.data(), int64_t(raw.size()));
    EXPECT_EQ(int64_t(played.size()), w.data_size / 160 * 160) << c.name;
    if (*c.logged) {
      EXPECT_TRUE(log.has("WAV: File " + dir + "/" + file + " " + c.logged)) << c.name;
    }
  }
  // Stereo at 44.1 kHz says both.
  log.reset();
  play("cd_stereo.wav");
  EXPECT_TRUE(log.has("WAV: File " + dir + "/cd_stereo.wav has 2 channels (should be 1)"));
}

TEST_F(operator_wav, mu_law_and_gsm_recordings_play_as_speech) {
  double const original = test_support::rms_dbfs(
      test_support::wav_pcm_samples(test_support::read_file(prompt)));
  for (char const* options : {"-e u-law", "-e gsm-full-rate"}) {
    std::string const file = convert(std::string(options).substr(3) + ".wav", options);
    std::string const played = play(file);
    ASSERT_GT(played.size(), 16000u) << options;
    // Decoded, it is the prompt again: the same level within a few dB.
    EXPECT_NEAR(test_support::rms_dbfs(as_samples(played)), original, 3) << options;
  }
}

TEST_F(operator_wav, a_cut_off_recording_plays_until_its_data_runs_out) {
  std::string const whole = test_support::read_file(prompt);
  // Cut inside the data, at an odd byte: the header still promises all of it.
  size_t const cut = 44 + 16000 + 77;
  ASSERT_GT(whole.size(), cut);
  test_support::write_file(dir + "/cut.wav", whole.substr(0, cut));
  std::string const played = play("cut.wav");
  EXPECT_EQ(played.size(), (cut - 44) / 160 * 160);
  EXPECT_TRUE(played == whole.substr(44, played.size()));
  // Only the header, and a header cut inside its own chunks: nothing to play, no harm.
  test_support::write_file(dir + "/header.wav", whole.substr(0, 44));
  test_support::write_file(dir + "/half_header.wav", whole.substr(0, 30));
  EXPECT_TRUE(play("header.wav").empty());
  EXPECT_TRUE(play("half_header.wav").empty());
}

}  // namespace
