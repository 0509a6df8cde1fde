// WAV files between the exchange and sox: recordings of the audio file thread open in sox and
// soxi with the right sample count, and files made by sox (PCM, mu-law, GSM) play back exactly
// as sox decodes them, up to the last whole 10 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "callport/server_half_fixture.h"
#include "core/file.h"
#include "core/lock.h"
#include "media/audio_files.h"
#include "media/audio_player.h"
#include "core/wav_file.h"
#include "support/test_support.h"

namespace {

using server_half_test::server_half_fixture;

class media_wav_sox : public server_half_fixture {
protected:
  void SetUp() override {
    if (!test_support::have_program("sox") || !test_support::have_program("soxi"))
      GTEST_SKIP() << "sox is not installed";
    single_threaded = 0;  // the audio file thread runs beside the test: every lock is real
    server_half_fixture::SetUp();
    dir = test_support::scratch_dir("media_wav_sox");
    ASSERT_TRUE(start_audio_thread());
  }
  void TearDown() override {
    stop_audio_thread();
    audio_cache.clear();
    server_half_fixture::TearDown();
  }
  // Waits (bounded) until every request queued so far has been served.
  void drain() {
    int64_t target = audio_requests_served();
    queue_audio_release("no such file");
    for (int i = 0; i < 20000 && audio_requests_served() <= target; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    audio_mutex.lock();
    bool empty = audio_queue.empty();
    audio_mutex.unlock();
    if (!empty) drain();
  }
  std::string run(std::string const& command) {
    std::string output;
    EXPECT_EQ(test_support::run_command(command + " 2>&1", &output), 0) << command << output;
    return output;
  }
  // What our player makes of a file, 10 ms at a time, until the end.
  std::string play(std::string const& file) {
    audio_player player;
    player.open(str(file.c_str()), false);
    drain();
    std::string out;
    for (str piece = player.read(160); !piece.is_empty(); piece = player.read(160))
      out.append(piece.data(), size_t(piece.length()));
    return out;
  }
  std::string dir;
};

TEST_F(media_wav_sox, recordings_open_in_sox_with_their_sample_count) {
  std::string source = dir + "/tone.raw";
  run("sox -D -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + source +
      " synth 3 sine 300-3000 vol 0.5");
  str audio = read_file(str(source.c_str()));
  ASSERT_EQ(audio.length(), 48000);
  struct {
    char const* name;
    uint32_t format;
    int samples;  // whole 40 ms GSM blocks only
  } const cases[] = {{"pcm.wav", wav_format_pcm, 24000}, {"gsm.wav", wav_format_gsm, 24000}};
  for (auto const& c : cases) {
    std::string file = dir + "/" + c.name;
    audio_recorder recorder;
    recorder.trim = false;
    recorder.start(str(file.c_str()), c.format, 60);
    for (int i = 0; i < 300; i++) recorder.record(audio.substr(i * 160, 160));
    recorder.stop();
    drain();
    EXPECT_EQ(run("soxi -s " + file), std::to_string(c.samples) + "\n") << c.name;
    // sox reads it through to the end without complaint.
    std::string raw = dir + "/back.raw";
    run("sox " + file + " -t raw -e signed-integer -b 16 " + raw);
    EXPECT_EQ(test_support::read_file(raw).size(), size_t(c.samples) * 2) << c.name;
    if (c.format == wav_format_pcm) {
      EXPECT_EQ(test_support::read_file(raw), std::string(audio.data(), 48000));
    }
  }
}

TEST_F(media_wav_sox, files_made_by_sox_play_sample_exact) {
  struct {
    char const* name;
    char const* options;
  } const cases[] = {
      {"pcm", "-e signed-integer -b 16"}, {"ulaw", "-e u-law"}, {"gsm", "-e gsm-full-rate"}};
  for (auto const& c : cases) {
    std::string file = dir + "/sox_" + c.name + ".wav";
    // 1.234 s: not a whole number of 10 ms pieces (nor of 40 ms GSM blocks).
    run(std::string("sox -D -n -r 8000 -c 1 ") + c.options + " " + file +
        " synth 1.234 sine 440 vol 0.7");
    std::string raw = dir + "/sox_" + c.name + ".raw";
    run("sox " + file + " -t raw -e signed-integer -b 16 " + raw);
    std::string reference = test_support::read_file(raw);
    std::string ours = play(file);
    size_t whole = reference.size() / 160 * 160;
    ASSERT_GE(ours.size(), whole - 640) << c.name;
    ASSERT_LE(ours.size(), whole) << c.name;
    EXPECT_EQ(ours, reference.substr(0, ours.size())) << c.name;
    if (std::string(c.name) != "gsm") {
      EXPECT_EQ(ours.size(), whole) << c.name;
    }
  }
}

}  // namespace
