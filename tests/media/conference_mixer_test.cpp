#include "media/conference_mixer.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "codecs/g711.h"
#include "core/setting_values.h"
#include "media/audio_files.h"
#include "media/jitter_stream.h"
#include "media/media_port.h"
#include "media/passthrough.h"
#include "media/playout.h"
#include "media/rtp_receive.h"
#include "core/wav_file.h"
#include "media_fixture.h"

namespace {

constexpr int none = 99999;  // a member that sends nothing in the step

str constant_frame(int value) {
  int16_t samples[80];
  for (int16_t& s : samples) s = int16_t(value);
  return str(samples, 160);
}

// The L16 payload of a stream unit (network byte order) as samples.
std::vector<int> l16_samples(str const& payload) {
  std::vector<int> out;
  for (int i = 0; i + 1 < payload.length(); i += 2)
    out.push_back(int16_t(uint16_t(payload.char_at(i) << 8 | payload.char_at(i + 1))));
  return out;
}

std::vector<int> rtp_timeouts;  // seconds given to set_rtp_timeout, in order

class conference_mixer : public media_test::media_fixture {
protected:
  int port[4] = {-1, -1, -1, -1};

  void SetUp() override {
    media_fixture::SetUp();
    store_setting(setting::port_begin, "35500");
    store_setting(setting::port_end, "35999");
    reset_rtp_port_cache();
    rtp_timeouts.clear();
    call_port_media.set_rtp_timeout = [](int, int seconds) { rtp_timeouts.push_back(seconds); };
    char const* names[] = {"conf-a", "conf-b", "conf-c", "conf-d"};
    for (int i = 0; i < 4; i++) {
      port[i] = leg(names[i]);
      ASSERT_GE(port[i], 0);
    }
  }
  void TearDown() override {
    media_fixture::TearDown();
    EXPECT_TRUE(confmixs.empty()) << "a released port left a mixer behind";
    confmixs.clear();
    store_setting(setting::timeout_conference, "");
    audio_mutex.lock();
    audio_cache.clear();
    audio_queue.clear();
    audio_mutex.unlock();
  }

  // The next unit the mixer queued for port `i`: its samples, empty when none waits.
  std::vector<int> heard(int i) {
    media_port& p = media_ports[port[i]];
    int s = find_stream(p, conference_source);
    if (s < 0 || p.streams[s].is_empty()) return {};
    jitter_stream& stream = p.streams[s];
    EXPECT_EQ(stream.head().codec, codec_linear);
    std::vector<int> out = l16_samples(stream.head().payload);
    stream.pop();
    return out;
  }
  int first_heard(int i) {
    std::vector<int> samples = heard(i);
    return samples.empty() ? none : samples[0];
  }
};

// ---- Mixing and saturation ----

struct mix_case {
  char const* name;
  int in[3];         // constant value each member sends; `none` for nothing
  int announcement;  // constant value of the announcement; `none` for none
  int out[3];        // what each member hears
};

TEST_F(conference_mixer, every_member_hears_the_others_saturated_at_the_limits) {
  mix_case const cases[] = {
      {"three talk", {1000, 1000, 1000}, none, {2000, 2000, 2000}},
      {"with announcement", {1000, 1000, 1000}, 500, {2500, 2500, 2500}},
      {"clamped high", {20000, 20000, 0}, none, {20000, 20000, 32767}},
      {"clamped low", {-20000, -20000, 0}, none, {-20000, -20000, -32768}},
      {"all loud", {30000, 30000, 30000}, none, {32767, 32767, 32767}},
      {"talkers cancel out", {32767, -32768, 0}, none, {-32768, 32767, -1}},
      {"one sends nothing", {1000, none, 3000}, none, {3000, 4000, 1000}},
      {"nobody sends", {none, none, none}, 700, {700, 700, 700}},
      {"announcement clamped", {30000, 0, 0}, 10000, {10000, 32767, 32767}},
  };
  for (mix_case const& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++) set_conference(port[i], 5);
    confmix* mixer = find_confmix(5);
    ASSERT_NE(mixer, nullptr);
    if (c.announcement != none) {
      str pcm = constant_frame(c.announcement);
      audio_mutex.lock();
      audio_cache["level.wav"].data = wav_header(wav_format_pcm, 160) + pcm;
      audio_mutex.unlock();
      mixer->add_play_file("level.wav");
    }
    for (int i = 0; i < 3; i++)
      if (c.in[i] != none) mixer->member_input(port[i], constant_frame(c.in[i]));
    mixer->mix_step();
    for (int i = 0; i < 3; i++) {
      std::vector<int> samples = heard(i);
      ASSERT_EQ(samples.size(), 80u) << "member " << i;
      for (int s : samples) EXPECT_EQ(s, c.out[i]) << "member " << i;
    }
    for (int i = 0; i < 3; i++) set_conference(port[i], 0);
    EXPECT_EQ(find_confmix(5), nullptr);
    audio_mutex.lock();
    audio_cache.clear();
    audio_mutex.unlock();
  }
}

// Decoded RTP in, encoded audio out: the mixer sits between the receive path and the send
// path of real ports, whatever their codecs.
TEST_F(conference_mixer, received_rtp_reaches_the_other_members_send_path) {
  int const values[3] = {1000, 2000, 4000};
  for (int i = 0; i < 3; i++) {
    media_port& p = media_ports[port[i]];
    p.remote_codecs.add(96, codec_linear);
    p.remote_codecs.add(0, codec_ulaw);
    p.local_key.clear();
    set_conference(port[i], 9);
  }
  for (int i = 0; i < 3; i++) {
    // 20 ms of L16 in network byte order.
    str payload;
    for (int n = 0; n < 160; n++) {
      payload += char(uint16_t(values[i]) >> 8);
      payload += char(values[i] & 0xff);
    }
    uint8_t h[12] = {0x80, 96, 0, 1, 0, 0, 0, 80, 0, 0, 0, uint8_t(i + 1)};
    receive_rtp(port[i], str(h, 12) + payload,
                ip_port(server_half_test::loopback(), 40000 + 2 * i), rtimestamp::current());
  }
  EXPECT_EQ(find_confmix(9)->members.at(port[0]).waiting(), 2);
  find_confmix(9)->mix_step();
  // Port 0 sends L16: the unit leaves as it is. Port 1 sends PCMU: decoded and encoded.
  str l16 = next_frame(port[0], codec_linear);
  ASSERT_EQ(l16.length(), 160);
  EXPECT_EQ(l16_samples(l16)[0], 6000);
  str ulaw = next_frame(port[1], codec_ulaw);
  ASSERT_EQ(ulaw.length(), 80);
  int decoded = g711::decode_ulaw(uint8_t(ulaw.char_at(0)));
  EXPECT_NEAR(decoded, 5000, 160);
  str third = next_frame(port[2], codec_linear);
  EXPECT_EQ(l16_samples(third)[0], 3000);
  for (int i = 0; i < 3; i++) set_conference(port[i], 0);
}

// ---- Input queue ----

TEST_F(conference_mixer, a_seventh_waiting_frame_is_dropped) {
  set_conference(port[0], 5);
  set_conference(port[1], 5);
  confmix* mixer = find_confmix(5);
  for (int n = 1; n <= 7; n++) mixer->member_input(port[0], constant_frame(n * 100));
  confmix_member const& m = mixer->members.at(port[0]);
  EXPECT_EQ(m.waiting(), 6);
  // The six oldest are heard in order; then the member sends nothing.
  for (int n = 1; n <= 6; n++) {
    mixer->mix_step();
    EXPECT_EQ(first_heard(1), n * 100);
  }
  mixer->mix_step();
  EXPECT_EQ(first_heard(1), 0);
  // The queue goes round its eight slots without ever holding more than six.
  for (int round = 0; round < 20; round++) {
    for (int n = 0; n < 3; n++) mixer->member_input(port[0], constant_frame(round + 1));
    EXPECT_LE(m.waiting(), 6);
    for (int n = 0; n < 3; n++) {
      mixer->mix_step();
      EXPECT_EQ(first_heard(1), round + 1);
    }
  }
}

TEST_F(conference_mixer, pieces_that_are_not_a_whole_frame_are_ignored) {
  set_conference(port[0], 5);
  confmix* mixer = find_confmix(5);
  for (int length : {0, 1, 159, 161, 320}) mixer->member_input(port[0], str(char(7), length));
  EXPECT_EQ(mixer->members.at(port[0]).waiting(), 0);
  EXPECT_EQ(mixer->members.at(port[0]).input_level, 0);
  confmix_member m;
  EXPECT_TRUE(m.accept_input(str(char(7), 100)));  // accepted, no level moves
  EXPECT_EQ(m.input_level, 0);
}

// ---- The gate ----

struct gate_case {
  int input_level, threshold, output_level, peak;
  bool accepted;
  int new_threshold, new_input_level;
};

TEST_F(conference_mixer, gate_keeps_quiet_members_that_hear_loud_audio_out) {
  gate_case const cases[] = {
      // Quiet and hearing three times as loud: rejected; the threshold sinks towards 1024.
      {100, 1024, 3000, 100, false, 1024, 100},
      {100, 2048, 3000, 100, false, 2047, 100},
      // Loud speech (above four times the threshold) raises it by 1/255.
      {5000, 1024, 0, 5000, true, 1028, 5000},
      {5000, 1024, 30000, 5000, true, 1028, 5000},
      // Above the threshold but not four times: accepted, threshold kept.
      {2000, 1024, 30000, 2000, true, 1024, 2000},
      // Below the threshold, accepted for one of three reasons.
      {100, 1024, 1023, 100, true, 1024, 100},   // hears little
      {100, 1024, 150, 100, true, 1024, 100},    // peak above half the output level
      {600, 1024, 1100, 100, true, 1024, 596},   // input above half the output level
      // Fast rise: the level goes an eighth of the way up.
      {0, 1024, 3000, 8000, true, 1024, 1000},
      // Rejection at the edges of the three conditions.
      {100, 1024, 1024, 100, false, 1024, 100},  // output 1024: no longer "little"
      {550, 1024, 1100, 550, false, 1024, 550},  // input and peak both at half the output
      {550, 1024, 1100, 551, true, 1024, 550},   // peak just above half the output
  };
  for (gate_case const& c : cases) {
    confmix_member m;
    m.input_level = c.input_level;
    m.threshold = c.threshold;
    m.output_level = c.output_level;
    int16_t samples[80] = {};
    samples[17] = int16_t(c.peak);
    samples[3] = -30000;  // negative excursions do not count
    EXPECT_EQ(m.accept_samples(samples), c.accepted)
        << c.input_level << " " << c.threshold << " " << c.output_level << " " << c.peak;
    EXPECT_EQ(m.threshold, c.new_threshold) << c.input_level << " " << c.peak;
    EXPECT_EQ(m.input_level, c.new_input_level) << c.input_level << " " << c.peak;
  }
}

TEST_F(conference_mixer, peak_ignores_negative_samples) {
  int16_t samples[80];
  for (int16_t& s : samples) s = -5000;
  EXPECT_EQ(frame_peak(samples, 80), 0);
  samples[79] = 12;
  EXPECT_EQ(frame_peak(samples, 80), 12);
}

TEST_F(conference_mixer, threshold_never_sinks_below_1024) {
  confmix_member m;
  m.threshold = 1030;
  m.output_level = 20000;
  int16_t quiet[80] = {};
  for (int n = 0; n < 10000; n++) (void)m.accept_samples(quiet);
  EXPECT_EQ(m.threshold, 1024);
  EXPECT_FALSE(m.accept_samples(quiet));
}

// The end of a telephone event drops what waits and both levels; the threshold stays.
TEST_F(conference_mixer, end_of_key_tone_resets_the_member) {
  set_conference(port[0], 5);
  set_conference(port[1], 5);
  confmix* mixer = find_confmix(5);
  for (int n = 0; n < 200; n++) mixer->member_input(port[0], constant_frame(8000));
  confmix_member& m = mixer->members.at(port[0]);
  mixer->member_input(port[1], constant_frame(5000));
  mixer->mix_step();  // port 0 hears port 1
  ASSERT_GT(m.output_level, 0);
  ASSERT_GT(m.input_level, 0);
  ASSERT_GT(m.threshold, 1024);
  int threshold = m.threshold;
  media_conference_input(port[0], str(), true);
  EXPECT_EQ(m.waiting(), 0);
  EXPECT_EQ(m.input_level, 0);
  EXPECT_EQ(m.output_level, 0);
  EXPECT_EQ(m.threshold, threshold);
}

// ---- Membership and timer ----

TEST_F(conference_mixer, first_member_creates_the_mixer_and_the_last_erases_it) {
  EXPECT_EQ(confmix_count(), 0);
  rtimestamp before = rtimestamp::current();
  set_conference(port[0], 5);
  rtimestamp after = rtimestamp::current();
  confmix* mixer = find_confmix(5);
  ASSERT_NE(mixer, nullptr);
  EXPECT_EQ(confmix_count(), 1);
  // The first run comes 20 ms after the first member joined.
  EXPECT_TRUE(mixer->timer.is_armed());
  EXPECT_GE(mixer->due.value, (before + rtimestamp::from_ms(20)).value);
  EXPECT_LE(mixer->due.value, (after + rtimestamp::from_ms(20)).value);
  EXPECT_GE(find_stream(media_ports[port[0]], conference_source), 0);
  set_conference(port[1], 5);
  set_conference(port[2], -7);  // a room's key: "-" and the account id
  EXPECT_EQ(confmix_count(), 2);
  EXPECT_EQ(find_confmix(5)->members.size(), 2u);
  int armed = rtp_thread_queue.size();
  set_conference(port[0], 0);
  EXPECT_EQ(find_stream(media_ports[port[0]], conference_source), -1);
  EXPECT_NE(find_confmix(5), nullptr);
  set_conference(port[1], 0);
  EXPECT_EQ(find_confmix(5), nullptr);
  EXPECT_EQ(rtp_thread_queue.size(), armed - 1);  // its timer went with it
  set_conference(port[2], 0);
  EXPECT_EQ(confmix_count(), 0);
  // A run that was due for a mixer that is gone does nothing and arms nothing.
  confmix::next_sample(5);
  EXPECT_EQ(confmix_count(), 0);
}

TEST_F(conference_mixer, moving_to_another_conference_leaves_the_old_one) {
  set_conference(port[0], 5);
  set_conference(port[1], 5);
  set_conference(port[0], 6);
  EXPECT_EQ(find_confmix(5)->members.count(port[0]), 0u);
  EXPECT_EQ(find_confmix(6)->members.count(port[0]), 1u);
  EXPECT_EQ(media_ports[port[0]].conference, 6);
  // One stream of source 512, not two.
  int with_mixer = 0;
  for (jitter_stream const& s : media_ports[port[0]].streams)
    with_mixer += s.source == conference_source;
  EXPECT_EQ(with_mixer, 1);
  set_conference(port[0], 0);
  set_conference(port[1], 0);
}

TEST_F(conference_mixer, joining_and_leaving_set_the_conference_rtp_timeout) {
  struct {
    char const* setting;
    int seconds;
  } const cases[] = {{"", 10}, {"5", 10}, {"10", 10}, {"3600", 3600}, {"x", 10}, {"-4", 10}};
  for (auto const& c : cases) {
    store_setting(setting::timeout_conference, c.setting);
    rtp_timeouts.clear();
    set_conference(port[0], 5);
    set_conference(port[0], 5);  // the current number: nothing at all
    set_conference(port[0], 0);
    set_conference(port[0], 0);
    EXPECT_EQ(rtp_timeouts, (std::vector<int>{c.seconds, c.seconds})) << c.setting;
  }
}

TEST_F(conference_mixer, schedule_keeps_20_ms_steps_and_runs_a_late_mixer_at_once) {
  set_conference(port[0], 5);
  confmix* mixer = find_confmix(5);
  rtimestamp t0(1000000000000);
  mixer->due = t0;
  mixer->schedule_at(t0 + rtimestamp::from_ms(3));
  EXPECT_EQ(mixer->due, t0 + rtimestamp::from_ms(20));
  // 50 ms late: due now, and the next steps follow from there.
  rtimestamp late = t0 + rtimestamp::from_ms(90);
  mixer->schedule_at(late);
  EXPECT_EQ(mixer->due, late);
  mixer->schedule_at(late + rtimestamp::from_ms(1));
  EXPECT_EQ(mixer->due, late + rtimestamp::from_ms(20));
  mixer->due.clear();
  mixer->schedule_at(t0);
  EXPECT_EQ(mixer->due, t0 + rtimestamp::from_ms(10));
  set_conference(port[0], 0);
}

TEST_F(conference_mixer, a_timer_run_mixes_two_steps) {
  set_conference(port[0], 5);
  set_conference(port[1], 5);
  confmix* mixer = find_confmix(5);
  for (int n = 1; n <= 3; n++) mixer->member_input(port[0], constant_frame(n * 10));
  confmix::next_sample(5);
  EXPECT_EQ(first_heard(1), 10);
  EXPECT_EQ(first_heard(1), 20);
  EXPECT_EQ(first_heard(1), none);
  EXPECT_EQ(mixer->members.at(port[0]).waiting(), 1);
  EXPECT_TRUE(mixer->timer.is_armed());
  set_conference(port[0], 0);
  set_conference(port[1], 0);
}

// A port whose two streams are taken hears nothing of the conference; the others still hear it.
TEST_F(conference_mixer, member_without_a_free_stream_is_still_heard) {
  media_port& full = media_ports[port[0]];
  attach_stream(full, port[2]);
  attach_stream(full, port[3]);
  set_conference(port[0], 5);
  set_conference(port[1], 5);
  EXPECT_EQ(find_stream(full, conference_source), -1);
  find_confmix(5)->member_input(port[0], constant_frame(1234));
  find_confmix(5)->mix_step();
  EXPECT_EQ(first_heard(1), 1234);
  EXPECT_EQ(first_heard(0), none);
  set_conference(port[0], 0);
  set_conference(port[1], 0);
  // Leaving did not take a stream that belongs to someone else.
  EXPECT_EQ(full.streams[0].source, port[2]);
  EXPECT_EQ(full.streams[1].source, port[3]);
}

// A member whose RTP stops is heard by nobody and hears everybody, with no frame of it
// repeated; when its port is released (its RTP timeout) the mixer forgets it, and the last
// release takes the mixer and its timer.
TEST_F(conference_mixer, member_whose_rtp_stops_leaves_no_stuck_state) {
  for (int i = 0; i < 3; i++) set_conference(port[i], 5);
  confmix* mixer = find_confmix(5);
  for (int step = 0; step < 10; step++) {
    mixer->member_input(port[0], constant_frame(100));
    mixer->member_input(port[1], constant_frame(200));
    if (step < 4) mixer->member_input(port[2], constant_frame(400));
    mixer->mix_step();
    int expect_2 = step < 4 ? 400 : 0;
    EXPECT_EQ(first_heard(0), 200 + expect_2) << step;
    EXPECT_EQ(first_heard(1), 100 + expect_2) << step;
    EXPECT_EQ(first_heard(2), 300) << step;
  }
  free_call_port(port[2]);
  EXPECT_EQ(mixer->members.count(port[2]), 0u);
  EXPECT_EQ(media_ports[port[2]].conference, 0);
  mixer->member_input(port[0], constant_frame(100));
  mixer->mix_step();
  EXPECT_EQ(first_heard(1), 100);
  // A freed port cannot join, so no member can outlive its port.
  rtp_timeouts.clear();
  set_conference(port[2], 5);
  EXPECT_EQ(mixer->members.count(port[2]), 0u);
  EXPECT_TRUE(rtp_timeouts.empty());
  free_call_port(port[0]);
  free_call_port(port[1]);
  EXPECT_EQ(confmix_count(), 0);
}

// A port that relayed its one peer's packets unchanged runs its send batch once it is a member,
// or the mix would never leave it.
TEST_F(conference_mixer, joining_ends_pass_through_and_leaving_restores_it) {
  for (int i : {0, 1}) {
    media_port& p = media_ports[port[i]];
    p.remote_codecs.add(0, codec_ulaw);
    p.send_codec = codec_ulaw;
  }
  connect_media(port[0], {call_ports[port[1]].key});
  connect_media(port[1], {call_ports[port[0]].key});
  update_passthrough(port[0]);
  ASSERT_EQ(media_ports[port[0]].passthrough, 1);
  set_conference(port[0], 5);
  EXPECT_EQ(media_ports[port[0]].passthrough, 0);
  set_conference(port[0], 0);
  EXPECT_EQ(media_ports[port[0]].passthrough, 1);
}

// ---- Announcements ----

TEST_F(conference_mixer, announcements_play_in_order_each_from_the_step_after_the_last) {
  set_conference(port[0], 5);
  confmix* mixer = find_confmix(5);
  EXPECT_TRUE(play_conference_announcement(5, "space1 tone.wav"));  // 100 ms of silence first
  EXPECT_FALSE(play_conference_announcement(6, "x.wav"));
  EXPECT_TRUE(mixer->player.is_open());
  EXPECT_EQ(mixer->files, "tone.wav");
  mixer->add_play_file("c.wav");
  EXPECT_EQ(mixer->files, "tone.wav c.wav");
  audio_mutex.lock();
  audio_cache["tone.wav"].data = wav_header(wav_format_pcm, 320) + constant_frame(300) +
                                 constant_frame(301);
  audio_mutex.unlock();
  for (int n = 0; n < 10; n++) {
    mixer->mix_step();
    EXPECT_EQ(first_heard(0), 0) << n;
  }
  // The step that finds the end of space1 opens tone.wav; it is heard from the next step on.
  mixer->mix_step();
  EXPECT_EQ(first_heard(0), 0);
  EXPECT_EQ(mixer->files, "c.wav");
  mixer->mix_step();
  EXPECT_EQ(first_heard(0), 300);
  mixer->mix_step();
  EXPECT_EQ(first_heard(0), 301);
  // c.wav could not be read (the audio file thread left it empty): it ends at once and the
  // next one starts.
  audio_mutex.lock();
  audio_cache["c.wav"].data = str();
  audio_cache["d.wav"].data = wav_header(wav_format_pcm, 160) + constant_frame(302);
  audio_mutex.unlock();
  mixer->add_play_file("d.wav");
  EXPECT_EQ(mixer->files, "c.wav d.wav");
  mixer->mix_step();  // the end of tone.wav: c.wav opens
  EXPECT_EQ(mixer->files, "d.wav");
  mixer->mix_step();  // c.wav gives nothing: d.wav opens
  EXPECT_EQ(mixer->files, "");
  EXPECT_EQ(first_heard(0), 0);
  EXPECT_EQ(first_heard(0), 0);
  mixer->mix_step();
  EXPECT_EQ(first_heard(0), 302);
  set_conference(port[0], 0);
}

}  // namespace
