// Play lists, recordings, listeners, music on hold and the take-over of media state, driven
// through the playout one 10 ms frame at a time. Files the players read are put straight into
// the read cache, so no file thread is needed except where a recording is written.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/file.h"
#include "media/audio_files.h"
#include "media/listener.h"
#include "media/media_port.h"
#include "media/media_takeover.h"
#include "media/media_thread.h"
#include "media/music_on_hold.h"
#include "media/passthrough.h"
#include "media/play_list.h"
#include "media/playout.h"
#include "media/recording.h"
#include "core/wav_file.h"
#include "core/timer.h"
#include "media/rtp_send.h"
#include "media_fixture.h"
#include "rtp_fixture.h"

namespace {

using server_half_test::loopback;
using server_half_test::take_events;
using samples = std::vector<int16_t>;

samples tone_samples(double hz, int ms, int amplitude = 8000) {
  samples out;
  for (int i = 0; i < ms * 8; i++)
    out.push_back(int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000.0))));
  return out;
}

str bytes_of(samples const& s) { return str(reinterpret_cast<char const*>(s.data()), int(s.size() * 2)); }

samples samples_of(str const& bytes) {
  samples out(size_t(bytes.length() / 2));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Relative power of `hz` in the audio (Goertzel), 0 for silence; a pure tone at hz gives ~1.
double tone_share(samples const& s, double hz) {
  if (s.empty()) return 0;
  double w = 2 * M_PI * hz / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0, energy = 0;
  for (int16_t x : s) {
    double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  if (energy == 0) return 0;
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * power / (energy * double(s.size()));
}

bool silent(samples const& s) {
  for (int16_t x : s)
    if (x != 0) return false;
  return true;
}

// A PCM file of samples counting up from 1, so a frame tells where in the file it came from.
str counting_file(int count) {
  samples s;
  for (int i = 1; i <= count; i++) s.push_back(int16_t(i));
  return wav_header(wav_format_pcm, uint32_t(count * 2)) + bytes_of(s);
}

str pcm_file(samples const& s) { return wav_header(wav_format_pcm, uint32_t(s.size() * 2)) + bytes_of(s); }

class play_record : public media_test::media_fixture {
protected:
  int a = -1, b = -1;
  void SetUp() override {
    media_fixture::SetUp();
    // Ports of its own: the media test programs run side by side.
    store_setting(setting::port_begin, "36000");
    store_setting(setting::port_end, "36499");
    reset_rtp_port_cache();
    a = leg("rtp-a");
    b = leg("rtp-b");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
  }
  void TearDown() override {
    rtp_batch_timer.cancel();
    rtp_batch_due.clear();
    moh_rtps.clear();
    media_fixture::TearDown();
    mutex_guard guard(audio_mutex);
    audio_queue.clear();
    audio_cache.clear();
  }
  static void cache(char const* name, str const& data) {
    mutex_guard guard(audio_mutex);
    read_cache& entry = audio_cache[str(name)];
    entry.use_count = 1;
    entry.data = data;
  }
  // The port's next 10 ms as host-order samples.
  static samples frame(int index) {
    transcoder t;
    return samples_of(t.decode(codec_linear, next_frame(index, codec_linear), false));
  }
  static int events_named(char const* name) {
    int n = 0;
    for (std::string const& e : take_events())
      if (e.find(std::string("<sns:") + name + ">") != std::string::npos) n++;
    return n;
  }
};

// ---- Play lists ----

TEST_F(play_record, same_play_list_text_keeps_the_running_file_and_another_restarts) {
  cache("count.wav", counting_file(800));
  set_play_files(a, "count.wav");
  EXPECT_EQ(frame(a)[0], 1);
  EXPECT_EQ(frame(a)[0], 81);
  set_play_files(a, "count.wav");
  EXPECT_EQ(frame(a)[0], 161);
  set_play_files(a, "count.wav count.wav");
  EXPECT_EQ(frame(a)[0], 1);
}

TEST_F(play_record, blank_play_list_plays_nothing_and_reports_no_end) {
  media_ports[a].play_alert = true;
  set_play_files(a, "   ");
  EXPECT_FALSE(media_ports[a].player.is_open());
  EXPECT_TRUE(media_ports[a].play_queue.empty());
  EXPECT_TRUE(silent(frame(a)));
  EXPECT_EQ(events_named("DialogEOF"), 0);
}

TEST_F(play_record, prompt_list_with_a_pause_plays_in_order_then_ends_once) {
  cache("high.wav", pcm_file(tone_samples(1000, 50)));
  cache("low.wav", pcm_file(tone_samples(400, 50)));
  media_ports[a].play_alert = true;
  (void)take_events();
  set_play_files(a, "high.wav space2 low.wav");
  std::vector<samples> frames;
  for (int i = 0; i < 40; i++) frames.push_back(frame(a));
  // 5 frames of 1 kHz, 20 of pause, 5 of 400 Hz, then nothing.
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    if (i < 5)
      EXPECT_GT(tone_share(frames[size_t(i)], 1000), 0.9);
    else if (i >= 25 && i < 30)
      EXPECT_GT(tone_share(frames[size_t(i)], 400), 0.9);
    else
      EXPECT_TRUE(silent(frames[size_t(i)]));
  }
  EXPECT_EQ(events_named("DialogEOF"), 1);
  EXPECT_TRUE(media_ports[a].play_list.is_empty());
}

TEST_F(play_record, play_speed_moves_through_the_file) {
  struct speed_case {
    int speed;
    std::vector<int> first_samples;  // of the frames after the first one
  } const cases[] = {
      {1, {81, 161, 241}},
      {2, {81, 241, 401}},  // each piece played skips the next
      {0, {0, 0, 0}},        // paused: silence, nothing moves
  };
  for (speed_case const& c : cases) {
    SCOPED_TRACE(c.speed);
    set_play_files(a, str());
    cache("count.wav", counting_file(1600));
    set_play_files(a, "count.wav");
    EXPECT_EQ(frame(a)[0], 1);
    set_play_speed(a, c.speed);
    for (int expected : c.first_samples) EXPECT_EQ(frame(a)[0], expected);
    set_play_speed(a, 1);
  }
}

// ---- Music on hold ----

class moh_ring : public ::testing::Test {
protected:
  void SetUp() override { init_codecs("0 8 3 2 9 18"); }
  void TearDown() override { moh_rtps.clear(); }
  static str packet(uint8_t first, uint32_t ssrc, str const& payload, str const& extra = str()) {
    uint8_t h[12] = {first, 0, 0, 1, 0, 0, 0, 80};
    write_be32_at(h + 8, ssrc);
    return str(h, 12) + extra + payload;
  }
  static str ulaw_tone(int ms) {
    transcoder t;
    return t.encode(codec_ulaw, bytes_of(tone_samples(1000, ms)));
  }
  static rtimestamp at_ms(int64_t ms) { return rtimestamp::from_ms(1000000 + ms); }
};

TEST_F(moh_ring, headers_or_extensions_past_the_datagram_are_dropped) {
  struct header_case {
    char const* name;
    str datagram;
    bool stored;
  } const cases[] = {
      {"plain", packet(0x80, 1, ulaw_tone(20)), true},
      {"eleven bytes", str(char(0x80), 11), false},
      {"version 1", packet(0x40, 1, ulaw_tone(20)), false},
      {"15 CSRCs in 40 bytes", packet(0x8F, 1, str(char(0), 28)), false},
      {"extension word missing", packet(0x90, 1, str(char(0), 2)), false},
      {"extension longer than the datagram", packet(0x90, 1, ulaw_tone(20), str("\xBE\xDE\xFF\xFF", 4)), false},
      {"extension that fits", packet(0x90, 1, ulaw_tone(20), str("\xBE\xDE\x00\x01\x00\x00\x00\x00", 8)), true},
      {"header only", packet(0x90, 1, str(), str("\xBE\xDE\x00\x00", 4)), false},
  };
  for (header_case const& c : cases) {
    SCOPED_TRACE(c.name);
    moh_rtp source;
    source.receive(c.datagram, at_ms(0));
    EXPECT_EQ(source.write_position() != 0, c.stored);
  }
}

TEST_F(moh_ring, second_sender_takes_over_only_after_100_ms_of_silence) {
  moh_rtp source;
  source.receive(packet(0x80, 1, ulaw_tone(20)), at_ms(0));
  source.receive(packet(0x80, 2, ulaw_tone(20)), at_ms(99));
  EXPECT_EQ(source.write_position(), 160);
  source.receive(packet(0x80, 2, ulaw_tone(20)), at_ms(100));
  EXPECT_EQ(source.write_position(), 320);
  EXPECT_EQ(source.sender, str("\0\0\0\2", 4));
}

TEST_F(moh_ring, readers_keep_their_distance_from_the_writer) {
  struct drift_case {
    int packets;  // 20 ms packets before the first read
    int position_after;
  } const cases[] = {
      {0, 720},  // half a ring behind: no change
      {4, 800},  // writer 640, reader 720: 1200 behind, skips ahead
      {6, 640},  // writer 960, reader 720: 240 behind, falls back
  };
  for (drift_case const& c : cases) {
    SCOPED_TRACE(c.packets);
    moh_rtps.clear();
    moh_source reader;
    reader.open("rtp:0");  // no receiver: reads are silence
    EXPECT_EQ(reader.read(160), str(char(0), 160));
    moh_rtp& source = moh_rtps[36900];
    moh_source listening;
    listening.open("rtp:36900");
    EXPECT_EQ(listening.read_position(), 640);
    for (int i = 0; i < c.packets; i++)
      source.receive(packet(0x80, 7, ulaw_tone(20)), at_ms(20 * i));
    (void)listening.read(160);
    EXPECT_EQ(listening.read_position(), c.position_after);
  }
}

TEST_F(moh_ring, ring_repeats_its_last_160_ms_when_the_music_stops) {
  moh_rtp& source = moh_rtps[36901];
  moh_source listening;
  listening.open("rtp:36901");
  for (int i = 0; i < 8; i++) source.receive(packet(0x80, 7, ulaw_tone(20)), at_ms(20 * i));
  samples heard;
  for (int i = 0; i < 64; i++) {
    samples piece = samples_of(listening.read(160));
    heard.insert(heard.end(), piece.begin(), piece.end());
  }
  EXPECT_GT(tone_share(heard, 1000), 0.8);
}

TEST_F(play_record, music_file_loops_and_one_shorter_than_10_ms_is_silence) {
  cache("short.wav", pcm_file(tone_samples(1000, 5)));
  cache("music.wav", counting_file(240));
  moh_source tiny, music;
  tiny.open("short.wav");
  music.open("music.wav");
  for (int i = 0; i < 3; i++) EXPECT_EQ(tiny.read(160), str(char(0), 160));
  (void)music.read(160);  // loads and plays from the start; the next read lines up with the clock
  std::vector<int> firsts;
  for (int i = 0; i < 6; i++) firsts.push_back(samples_of(music.read(160))[0]);
  // Three pieces, played round and round from wherever the clock put the reader.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(firsts[size_t(i)], firsts[size_t(i + 3)]);
    EXPECT_EQ((firsts[size_t(i)] - 1) % 80, 0);
  }
}

int64_t test_clock = 0;
int64_t test_clock_ms() { return test_clock; }

TEST_F(play_record, ports_held_with_one_file_seconds_apart_hear_the_same_point) {
  cache("music.wav", counting_file(8000));  // 100 pieces of 10 ms
  int64_t (*saved_clock)() = moh_clock_ms;
  moh_clock_ms = test_clock_ms;
  test_clock = 5000;
  moh_source first, second;
  first.open("music.wav");
  (void)first.read(160);  // loads
  std::vector<int> heard_first;
  for (int i = 0; i < 40; i++, test_clock += 10)
    heard_first.push_back(samples_of(first.read(160))[0]);
  test_clock = 5300;
  second.open("music.wav");
  (void)second.read(160);
  std::vector<int> heard_second;
  for (int i = 0; i < 10; i++, test_clock += 10)
    heard_second.push_back(samples_of(second.read(160))[0]);
  moh_clock_ms = saved_clock;
  for (int i = 0; i < 10; i++) EXPECT_EQ(heard_second[size_t(i)], heard_first[size_t(30 + i)]) << i;
}

TEST_F(play_record, music_gain_and_fades) {
  struct gain_case {
    int volume, delta, destination;
    int sample_index;  // where to look
    int expected;      // 10000-sample music into silence
    int volume_after, delta_after;
  } const cases[] = {
      {65536, 0, 0, 0, 10000, 65536, 0},
      {32768, 0, 0, 0, 5000, 32768, 0},
      {0, 0, 0, 0, 0, 0, 0},
      {0, 64, 65536, 79, 10000 * 79 * 64 / 65536, 80 * 64, 64},
      {65536, -512, 0, 79, 10000 * (65536 - 79 * 512) / 65536, 65536 - 80 * 512, -512},
  };
  for (gain_case const& c : cases) {
    SCOPED_TRACE(c.volume);
    media_ports[a].moh_volume = c.volume;
    media_ports[a].moh_delta = c.delta;
    media_ports[a].moh_destination = c.destination;
    str frame(char(0), 160);
    mix_moh(a, frame, bytes_of(samples(80, 10000)));
    EXPECT_EQ(samples_of(frame)[size_t(c.sample_index)], c.expected);
    EXPECT_EQ(media_ports[a].moh_volume, c.volume_after);
    EXPECT_EQ(media_ports[a].moh_delta, c.delta_after);
  }
  // A fade in of 64 per sample reaches unity after 1024 samples and stops there.
  media_ports[a].moh_volume = 0;
  media_ports[a].moh_delta = 64;
  media_ports[a].moh_destination = 65536;
  for (int i = 0; i < 13; i++) {
    str frame(char(0), 160);
    mix_moh(a, frame, bytes_of(samples(80, 10000)));
  }
  EXPECT_EQ(media_ports[a].moh_volume, 65536);
  EXPECT_EQ(media_ports[a].moh_delta, 0);
}

TEST_F(play_record, music_over_rtp_reaches_the_held_party_through_the_media_thread) {
  media_ports[a].moh_volume = 65536;
  set_moh_source(a, "rtp:36902");
  EXPECT_EQ(media_ports[a].passthrough, 0);
  ASSERT_TRUE(moh_rtps[36902].socket4.is_open());
  udp sender;
  ASSERT_TRUE(sender.open(0, loopback(), false));
  ASSERT_TRUE(sender.set_destination(ip_port(loopback(), 36902)));
  transcoder t;
  // Eight packets of 20 ms fill the ring once; each is waited for before the next goes.
  for (int i = 0; i < 8; i++) {
    int before = moh_rtps[36902].write_position();
    str music = t.encode(codec_ulaw, bytes_of(tone_samples(1000, 20)));
    (void)sender.send_str(media_test::rtp(0, uint16_t(i), uint32_t(160 * i), 9, music));
    for (int pass = 0; pass < 100 && moh_rtps[36902].write_position() == before; pass++)
      rtp_thread_pass();
    ASSERT_NE(moh_rtps[36902].write_position(), before) << i;
  }
  samples heard;
  for (int i = 0; i < 16; i++) {
    samples f = frame(a);
    heard.insert(heard.end(), f.begin(), f.end());
  }
  EXPECT_GT(tone_share(heard, 1000), 0.8);
  set_moh_source(a, str());
  EXPECT_FALSE(media_ports[a].moh.is_active());
  moh_rtps.clear();
}

// The media thread keeps its descriptor set between collections; a socket closed and another
// opened on the same descriptor number in between must still be read.
TEST_F(play_record, media_thread_reads_a_socket_that_took_over_a_closed_descriptor) {
  media_ports[a].moh_volume = 65536;
  udp sender;
  ASSERT_TRUE(sender.open(0, loopback(), false));
  transcoder t;
  for (int32_t music_port : {36902, 36904}) {
    SCOPED_TRACE(music_port);
    set_moh_source(a, str("rtp:") + str(music_port, 0));
    moh_rtp& source = moh_rtps[music_port];
    ASSERT_TRUE(source.socket4.is_open());
    ASSERT_TRUE(sender.set_destination(ip_port(loopback(), music_port)));
    int before = source.write_position();
    str music = t.encode(codec_ulaw, bytes_of(tone_samples(1000, 20)));
    (void)sender.send_str(media_test::rtp(0, 1, 160, 9, music));
    for (int pass = 0; pass < 100 && source.write_position() == before; pass++) rtp_thread_pass();
    EXPECT_NE(source.write_position(), before);
    set_moh_source(a, str());
    moh_rtps.clear();  // closes the socket: the next one usually gets its descriptor number
  }
}

TEST_F(play_record, music_on_hold_holds_the_port_out_of_pass_through_while_it_plays) {
  connect_media(a, {call_ports[b].key});
  connect_media(b, {call_ports[a].key});
  update_passthrough(a);
  ASSERT_EQ(media_ports[a].passthrough, 1);
  cache("music.wav", counting_file(800));
  set_moh_source(a, "music.wav");
  EXPECT_EQ(media_ports[a].passthrough, 0);
  set_moh_source(a, "music.wav");  // the same source again changes nothing
  EXPECT_TRUE(media_ports[a].moh.is_active());
  set_moh_source(a, str());
  EXPECT_EQ(media_ports[a].passthrough, 1);
}

// ---- Listeners ----

TEST_F(play_record, listener_hears_both_sides_of_the_monitored_call) {
  int l = leg("listener");
  cache("low.wav", pcm_file(tone_samples(400, 500)));
  set_play_files(a, "low.wav");  // what A's remote hears
  add_listener(a, call_ports[l].key);
  samples heard;
  for (int i = 0; i < 20; i++) {
    queue_received_audio(a, bytes_of(tone_samples(1000, 10)));  // what A's remote says
    (void)next_frame(a, codec_ulaw);
    samples f = frame(l);
    heard.insert(heard.end(), f.begin(), f.end());
  }
  EXPECT_GT(tone_share(heard, 400), 0.3);
  EXPECT_GT(tone_share(heard, 1000), 0.3);
  // Deciding pass-through again must not make the listener relay a peer it does not have.
  update_passthrough(l);
  EXPECT_EQ(media_ports[l].passthrough, 0);
  remove_listener(a, call_ports[l].key);
  EXPECT_TRUE(media_ports[a].listeners.empty());
  EXPECT_EQ(find_stream(media_ports[l], a + listener_source_offset), -1);
}

TEST_F(play_record, listener_keys_that_name_no_other_port_change_nothing) {
  for (str const& key : {str("nosuch#t"), call_ports[a].key, str()}) {
    add_listener(a, key);
    EXPECT_TRUE(media_ports[a].listeners.empty()) << key;
  }
}

TEST_F(play_record, freeing_a_monitored_port_ends_its_listeners) {
  int l = leg("listener");
  str key = call_ports[l].key;
  add_listener(a, key);
  (void)take_events();
  free_call_port(a);
  EXPECT_TRUE(call_ports[l].is_free());
  bool hangup = false;
  for (std::string const& e : take_events())
    if (e.find("<sns:DialogHangup>") != std::string::npos && e.find("listener#t") != std::string::npos)
      hangup = true;
  EXPECT_TRUE(hangup);
  a = -1;
}

// ---- Recordings ----

class recording_files : public play_record {
protected:
  void SetUp() override {
    // The audio file thread runs beside the test, so every lock must be real from here on.
    single_threaded = 0;
    play_record::SetUp();
    make_directories("rec/x");
    ASSERT_TRUE(start_audio_thread());
    (void)take_events();
  }
  void TearDown() override {
    stop_audio_thread();
    play_record::TearDown();
  }
  // Waits (bounded, no timing asserted) until FileWritten for `file` has been posted.
  static bool written(char const* file) {
    for (int i = 0; i < 5000; i++) {
      ctrl_queue_mutex.lock();
      bool found = false;
      for (bus_entry const& e : ctrl_queue)
        if (std::string(e.envelope.data(), size_t(e.envelope.length())).find(file) != std::string::npos)
          found = true;
      ctrl_queue_mutex.unlock();
      if (found) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // 100 frames of the port: it plays 400 Hz to its remote while the remote says 1 kHz.
  void talk(int frames) {
    for (int i = 0; i < frames; i++) {
      queue_received_audio(a, bytes_of(tone_samples(1000, 10)));
      (void)next_frame(a, codec_ulaw);
    }
  }
};

TEST_F(recording_files, recording_holds_both_directions_of_the_call) {
  cache("low.wav", pcm_file(tone_samples(400, 2000)));
  set_play_files(a, "low.wav");
  set_recording(a, "tape", "rec/both.wav", false, 60);
  EXPECT_EQ(media_ports[a].passthrough, 0);
  talk(100);
  set_recording(a, "tape", str(), false, 0);
  EXPECT_TRUE(media_ports[a].recordings.empty());
  ASSERT_TRUE(written("rec/both.wav"));
  wav_contents file = parse_wav_file(read_file("rec/both.wav", true));
  EXPECT_EQ(file.format, wav_format_pcm);
  // Trimmed: the first 20 ms and the last 120 ms of the 1 s offered are cut.
  EXPECT_EQ(file.data.length(), (100 - 2 - 12) * 160);
  samples audio = samples_of(file.data);
  EXPECT_GT(tone_share(audio, 400), 0.3);
  EXPECT_GT(tone_share(audio, 1000), 0.3);
}

TEST_F(recording_files, restarting_a_recording_id_finishes_the_first_file) {
  set_recording(a, "record", "rec/first.wav", true, 60);
  talk(50);
  set_recording(a, "record", "rec/second.wav", true, 60);
  EXPECT_TRUE(written("rec/first.wav"));
  talk(50);
  clear_recordings(a);
  ASSERT_TRUE(written("rec/second.wav"));
  wav_contents second = parse_wav_file(read_file("rec/second.wav", true));
  EXPECT_EQ(second.format, wav_format_gsm);
  EXPECT_GT(second.data.length(), 0);
}

TEST_F(recording_files, rename_moves_the_running_recording_and_unknown_ids_change_nothing) {
  set_recording(a, "record", "rec/old.wav", false, 60);
  rename_recording(a, "nosuch", "rec/other.wav");
  set_recording(a, "nosuch", str(), false, 0);
  EXPECT_EQ(media_ports[a].recordings.size(), 1u);
  talk(10);
  rename_recording(a, "record", "rec/new.wav");
  talk(10);
  set_recording(a, "record", str(), false, 0);
  ASSERT_TRUE(written("rec/new.wav"));
  EXPECT_TRUE(read_file("rec/old.wav", true).is_empty());
  EXPECT_FALSE(read_file("rec/new.wav", true).is_empty());
  EXPECT_TRUE(read_file("rec/other.wav", true).is_empty());
}

TEST_F(recording_files, looping_list_with_nothing_to_play_stops_instead_of_spinning) {
  media_ports[a].play_loop = true;
  media_ports[a].play_alert = true;
  set_play_files(a, "missing.wav");
  (void)take_events();
  int64_t before = audio_requests_served();
  for (int i = 0; i < 200; i++) {
    (void)next_frame(a, codec_ulaw);
    // Lets the file thread answer between frames, as 10 ms of real time would.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One read and one release of the file, not two requests every frame.
  EXPECT_LE(audio_requests_served() - before, 4);
  EXPECT_EQ(events_named("DialogEOF"), 1);
  EXPECT_FALSE(media_ports[a].player.is_open());
  // A list that plays something loops on.
  cache("tick.wav", counting_file(160));
  set_play_files(a, "tick.wav");
  for (int i = 0; i < 20; i++) (void)next_frame(a, codec_ulaw);
  EXPECT_TRUE(media_ports[a].player.is_open());
}

// ---- Take-over ----

TEST_F(play_record, take_over_moves_play_list_music_recordings_and_cuts_old_links) {
  int c = leg("c");
  connect_media(c, {call_ports[b].key});
  ASSERT_GE(find_stream(media_ports[b], c), 0);
  cache("count.wav", counting_file(800));
  set_play_files(a, "count.wav");
  EXPECT_EQ(frame(a)[0], 1);
  media_ports[a].play_loop = true;
  media_ports[a].moh_volume = 1234;
  media_ports[a].moh_file = "music.wav";
  media_ports[a].recordings[str("tape")].file = "x.wav";
  copy_media_state(c, a);
  media_port const& to = media_ports[c];
  EXPECT_EQ(to.play_list, str("count.wav"));
  EXPECT_TRUE(to.play_loop);
  EXPECT_EQ(to.moh_volume, 1234);
  EXPECT_EQ(to.moh_file, str("music.wav"));
  EXPECT_EQ(to.recordings.size(), 1u);
  EXPECT_TRUE(to.connected.empty());
  EXPECT_EQ(find_stream(media_ports[b], c), -1);
  // One shared reader: what one port plays, the other does not play again.
  EXPECT_EQ(frame(c)[0], 81);
  EXPECT_EQ(frame(a)[0], 161);
  media_ports[a].recordings.clear();
  media_ports[c].recordings.clear();
}

TEST_F(play_record, take_over_moves_the_dialog_timers_to_the_new_port) {
  int c = leg("c");
  ASSERT_NE(call_port_media.set_dialog_timeout, nullptr);
  call_port_media.set_dialog_timeout(a, 0, "menu", "x");
  call_port_media.set_dialog_timeout(c, 0, "stale", "y");
  copy_media_state(c, a);
  (void)take_events();
  for (int i = 0; i < 10; i++) (void)sip_thread_queue.run_first();  // only what is due runs
  int menu_for_c = 0, stale = 0;
  for (std::string const& e : take_events()) {
    if (e.find("DialogTimoutReport") == std::string::npos) continue;
    if (e.find("c#t") != std::string::npos && e.find("menu") != std::string::npos) menu_for_c++;
    if (e.find("stale") != std::string::npos) stale++;
  }
  EXPECT_EQ(menu_for_c, 1);
  EXPECT_EQ(stale, 0);
}

}  // namespace
