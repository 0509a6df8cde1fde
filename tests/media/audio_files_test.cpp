#include "media/audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/file.h"
#include "core/lock.h"
#include "media/audio_player.h"
#include "core/wav_file.h"
#include "media_fixture.h"

namespace {

using server_half_test::take_events;

// A PCM file of `samples` samples counting up from 1.
str pcm_file(int samples) {
  str data;
  for (int i = 1; i <= samples; i++) {
    data += char(i & 0xff);
    data += char((i >> 8) & 0xff);
  }
  return wav_header(wav_format_pcm, uint32_t(data.length())) + data;
}

str tone(int pieces) {
  str out;
  for (int i = 0; i < pieces * 80; i++) {
    int16_t s = int16_t((i % 40) * 600 - 12000);
    out.append_bytes(&s, 2);
  }
  return out;
}

class audio_files : public media_test::media_fixture {
protected:
  void SetUp() override {
    // The audio file thread runs beside the test: every lock (and the string rings' lock) must
    // be real from here on, as the daemon's thread starter makes them before its first thread.
    single_threaded = 0;
    media_fixture::SetUp();
    (void)take_events();
  }
  void TearDown() override {
    stop_audio_thread();
    audio_queue.clear();
    audio_cache.clear();
    media_fixture::TearDown();
  }
  // Waits until the thread has served everything queued so far. A bound instead of a hang; no
  // assertion on how long it took.
  void drain() { audio_queue_wait(); }
  static void audio_queue_wait() {
    for (int i = 0; i < 20000; i++) {
      audio_mutex.lock();
      bool empty = audio_queue.empty();
      int64_t before = audio_requests_served();
      audio_mutex.unlock();
      if (empty) {
        // One more request through the queue proves the one being served is done.
        queue_audio_release("no such file");
        while (audio_requests_served() <= before)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        audio_mutex.lock();
        bool still_empty = audio_queue.empty();
        audio_mutex.unlock();
        if (still_empty) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the audio file thread did not drain its queue";
  }
  // Waits (bounded) until the thread's sweeps have dropped every unused entry; false when one
  // stays.
  static bool cache_empties() { return cache_holds_only(nullptr); }
  static bool cache_holds_only(char const* file) {
    for (int i = 0; i < 5000; i++) {
      {
        mutex_guard held(audio_mutex);
        bool only = file == nullptr ? audio_cache.empty()
                                    : audio_cache.size() == 1 && audio_cache.count(file) == 1;
        if (only) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int file_written_events(char const* file) {
    int n = 0;
    for (std::string const& e : take_events())
      if (e.find("FileWritten") != std::string::npos && e.find(file) != std::string::npos) n++;
    return n;
  }
};

TEST_F(audio_files, player_is_silent_while_loading_then_plays_sample_exact) {
  ASSERT_TRUE(write_file(pcm_file(1000), "count.wav"));
  audio_player player;
  player.open("count.wav", false);
  // The thread is not running yet: silence, and not the end.
  str first = player.read(160);
  EXPECT_EQ(first, str(char(0), 160));
  EXPECT_FALSE(player.is_loaded());
  ASSERT_TRUE(start_audio_thread());
  drain();
  str expected = pcm_file(1000).substr_from(44);
  str played;
  for (;;) {
    str piece = player.read(160);
    if (piece.is_empty()) break;
    played += piece;
  }
  // 1000 samples: 12 whole pieces of 80; the last 40 samples are not played.
  EXPECT_EQ(played, expected.left(1920));
  player.close();
  drain();
  EXPECT_TRUE(cache_empties());
}

TEST_F(audio_files, generated_silence_and_speeds) {
  ASSERT_TRUE(start_audio_thread());
  audio_player silence;
  silence.open("space10", false);
  int bytes = 0;
  for (str p = silence.read(160); !p.is_empty(); p = silence.read(160)) bytes += p.length();
  EXPECT_EQ(bytes, 16000);

  ASSERT_TRUE(write_file(pcm_file(800), "ten.wav"));  // ten pieces of 80 samples
  audio_player player;
  player.open("ten.wav", false);
  drain();
  str all = pcm_file(800).substr_from(44);
  auto piece = [&](int n) { return all.substr(n * 160, 160); };
  player.set_speed(0);
  EXPECT_EQ(player.read(160), str(char(0), 160));
  player.set_speed(2);
  EXPECT_EQ(player.read(160), piece(0));
  EXPECT_EQ(player.read(160), piece(2));
  player.set_speed(-1);
  EXPECT_EQ(player.read(160), piece(4));
  EXPECT_EQ(player.read(160), piece(3));
  EXPECT_EQ(player.read(160), piece(2));
  EXPECT_EQ(player.read(160), piece(1));
  EXPECT_EQ(player.read(160), piece(0));
  // Past the start: paused at position 0.
  EXPECT_EQ(player.read(160), str(char(0), 160));
  EXPECT_EQ(player.length_ms(), 100);
}

TEST_F(audio_files, missing_file_plays_as_empty) {
  ASSERT_TRUE(start_audio_thread());
  audio_player player;
  player.open("space0", false);  // "space0" is an ordinary (missing) file name
  drain();
  EXPECT_TRUE(player.read(160).is_empty());
  player.open("", false);
  EXPECT_FALSE(player.is_open());
}

TEST_F(audio_files, pcm_recording_is_trimmed_and_reported_once_written) {
  ASSERT_TRUE(start_audio_thread());
  audio_recorder recorder;
  recorder.start("rec/pcm.wav", wav_format_pcm, 60);
  str audio = tone(100);
  for (int i = 0; i < 100; i++) recorder.record(audio.substr(i * 160, 160));
  recorder.stop();
  drain();
  str file = read_file("rec/pcm.wav");
  ASSERT_FALSE(file.is_empty());
  wav_layout layout = walk_wav(file);
  // 20 ms cut at the start, 120 ms at the end.
  EXPECT_EQ(layout.data_size, 86 * 160);
  EXPECT_EQ(file.substr(44, 86 * 160), audio.substr(2 * 160, 86 * 160));
  EXPECT_EQ(file_written_events("rec/pcm.wav"), 1);
}

TEST_F(audio_files, gsm_recording_plays_back) {
  ASSERT_TRUE(start_audio_thread());
  audio_recorder recorder;
  recorder.trim = false;
  recorder.start("gsm.wav", wav_format_gsm, 60);
  str audio = tone(100);
  for (int i = 0; i < 100; i++) recorder.record(audio.substr(i * 160, 160));
  recorder.stop();
  drain();
  str file = read_file("gsm.wav");
  EXPECT_EQ(file.length(), 60 + 25 * 65);
  audio_player player;
  player.open("gsm.wav", false);
  drain();
  int bytes = 0;
  for (str p = player.read(160); !p.is_empty(); p = player.read(160)) bytes += p.length();
  EXPECT_EQ(bytes, 16000);
}

TEST_F(audio_files, failed_write_is_not_reported_as_written) {
  ASSERT_TRUE(write_file("x", "blocker"));
  ASSERT_TRUE(start_audio_thread());
  audio_recorder recorder;
  recorder.trim = false;
  recorder.start("blocker/sub.wav", wav_format_pcm, 60);  // a file where a folder should be
  recorder.record(tone(1));
  recorder.stop();
  drain();
  EXPECT_EQ(file_written_events("blocker/sub.wav"), 0);
}

TEST_F(audio_files, growing_recording_has_its_sizes_on_disk) {
  ASSERT_TRUE(start_audio_thread());
  audio_recorder recorder;
  recorder.trim = false;
  recorder.start("long.wav", wav_format_pcm, 60);
  str audio = tone(1);
  for (int i = 0; i < 420; i++) recorder.record(audio);  // past the 64000-byte flush
  drain();
  // As a crash would leave it: the flushed part plays.
  str file = read_file("long.wav");
  wav_layout layout = walk_wav(file);
  EXPECT_EQ(layout.data_size, file.length() - 44);
  EXPECT_GT(layout.data_size, 64000);
  EXPECT_EQ(read_le32(file.data() + 4), uint32_t(file.length() - 8));
  EXPECT_EQ(file_written_events("long.wav"), 0);
  recorder.rename("moved/long.wav");
  recorder.stop();
  drain();
  EXPECT_FALSE(file_exists("long.wav"));
  EXPECT_EQ(walk_wav(read_file("moved/long.wav")).data_size, 420 * 160);
  EXPECT_EQ(file_written_events("moved/long.wav"), 1);
}

// The audio file thread is stuck in a slow open (a FIFO nobody writes yet); the media side goes
// on: players of cached files play, new requests queue, the cache status answers.
TEST_F(audio_files, slow_file_system_call_does_not_block_the_media_side) {
  ASSERT_TRUE(write_file(pcm_file(800), "ready.wav"));
  ASSERT_TRUE(start_audio_thread());
  audio_player ready;
  ready.open("ready.wav", false);
  drain();
  unlink("slow.wav");
  ASSERT_EQ(mkfifo("slow.wav", 0600), 0);
  audio_player slow;
  slow.open("slow.wav", false);
  // Wait until the thread has taken the request: the queue is empty while it sits in open().
  for (int i = 0; i < 10000; i++) {
    audio_mutex.lock();
    bool taken = audio_queue.empty();
    audio_mutex.unlock();
    if (taken) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  audio_player later;
  later.open("ready.wav", false);  // queued behind the stuck request
  str all = pcm_file(800).substr_from(44);
  for (int i = 0; i < 10; i++) EXPECT_EQ(ready.read(160), all.substr(i * 160, 160));
  EXPECT_EQ(slow.read(160), str(char(0), 160));  // still loading: silence, not the end
  EXPECT_FALSE(slow.is_loaded());
  EXPECT_EQ(wav_cache_status(), "WAV cache: 1");
  // Release the thread.
  int fd = open("slow.wav", O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  drain();
  EXPECT_TRUE(slow.read(160).is_empty());  // a FIFO has no size: an empty file
  EXPECT_EQ(later.read(160), all.left(160));
}

TEST_F(audio_files, delete_drops_the_cache_entry) {
  ASSERT_TRUE(write_file(pcm_file(800), "gone.wav"));
  ASSERT_TRUE(start_audio_thread());
  audio_player player;
  player.open("gone.wav", false);
  drain();
  EXPECT_FALSE(player.read(160).is_empty());
  queue_audio_delete("gone.wav");
  drain();
  EXPECT_FALSE(file_exists("gone.wav"));
  EXPECT_TRUE(player.read(160).is_empty());
}

// Players that share a cached file (calls hearing one ringback) take and give back the entry
// without the thread: nothing is queued for it, and the count of served requests moves on. The
// last player's release still goes through the queue, so a reopening player keeps the entry.
TEST_F(audio_files, shared_cache_entry_is_taken_and_given_back_without_the_thread) {
  ASSERT_TRUE(write_file(pcm_file(800), "shared.wav"));
  ASSERT_TRUE(start_audio_thread());
  audio_player first;
  first.open("shared.wav", false);
  drain();
  stop_audio_thread();
  int64_t before = audio_requests_served();
  str all = pcm_file(800).substr_from(44);
  for (int round = 0; round < 3; round++) {
    audio_player second;
    second.open("shared.wav", false);
    EXPECT_EQ(second.read(160), all.left(160)) << round;
    second.close();
  }
  EXPECT_EQ(audio_requests_served(), before + 6);
  mutex_guard held(audio_mutex);
  EXPECT_TRUE(audio_queue.empty());
  EXPECT_EQ(audio_cache["shared.wav"].use_count, 1);
}

// The last player's release leaves the entry unused in the cache: the next call's ringback takes
// the same copy up again without the thread. The thread drops an entry unused for a second.
TEST_F(audio_files, last_release_keeps_the_entry_until_the_thread_drops_it_unused) {
  ASSERT_TRUE(write_file(pcm_file(800), "last.wav"));
  ASSERT_TRUE(start_audio_thread());
  audio_player player;
  player.open("last.wav", false);
  drain();
  stop_audio_thread();
  int64_t before = audio_requests_served();
  str all = pcm_file(800).substr_from(44);
  for (int round = 0; round < 3; round++) {
    player.close();
    player.open("last.wav", false);
    EXPECT_EQ(player.read(160), all.left(160)) << round;
  }
  player.close();
  EXPECT_EQ(audio_requests_served(), before + 7);
  {
    mutex_guard held(audio_mutex);
    EXPECT_TRUE(audio_queue.empty());
    EXPECT_EQ(audio_cache.count("last.wav"), 1u);
    EXPECT_EQ(audio_cache["last.wav"].use_count, 0);
  }
  ASSERT_TRUE(start_audio_thread());
  EXPECT_TRUE(cache_empties());
}

// A held entry is never dropped, however long it is held.
TEST_F(audio_files, an_entry_in_use_outlives_the_sweeps) {
  ASSERT_TRUE(write_file(pcm_file(800), "held.wav"));
  ASSERT_TRUE(start_audio_thread());
  audio_player player;
  player.open("held.wav", false);
  drain();
  {
    mutex_guard held(audio_mutex);
    audio_cache["held.wav"].idle_since = 1;  // as if released long ago, but still used
  }
  audio_player other;
  other.open("gone.wav", false);
  drain();
  other.close();
  EXPECT_EQ(wav_cache_status(), "WAV cache: 2");
  EXPECT_TRUE(cache_holds_only("held.wav"));
  str all = pcm_file(800).substr_from(44);
  EXPECT_EQ(player.read(160), all.left(160));
}

// A looping play list closes its file at the end and opens it again at once. The player can
// take the header from the cache entry before the audio thread has served the release; the
// release must then not drop the entry that the queued read is about to take up again, or the
// next read finds nothing and the file ends after 10 ms (a looped ringback fell silent).
TEST_F(audio_files, reopening_before_the_release_is_served_plays_the_whole_file) {
  ASSERT_TRUE(write_file(pcm_file(800), "again.wav"));
  ASSERT_TRUE(start_audio_thread());
  audio_player player;
  player.open("again.wav", false);
  drain();
  str all = pcm_file(800).substr_from(44);
  EXPECT_EQ(player.read(160), all.left(160));
  // The thread is held while the player closes and reopens: release and read wait in the queue.
  stop_audio_thread();
  player.close();
  player.open("again.wav", false);
  EXPECT_EQ(player.read(160), all.left(160));  // the header and audio of the cached copy
  // Gone from disk: only the cached copy can still play it.
  ASSERT_EQ(::unlink("again.wav"), 0);
  ASSERT_TRUE(start_audio_thread());
  drain();
  for (int i = 1; i < 10; i++) EXPECT_EQ(player.read(160), all.substr(i * 160, 160)) << i;
  EXPECT_TRUE(player.read(160).is_empty());
  player.close();
  drain();
  EXPECT_TRUE(cache_empties());
}

}  // namespace
