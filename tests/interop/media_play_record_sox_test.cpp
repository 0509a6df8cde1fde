// Prompts, recordings and music on hold judged by sox: prompt files made by sox play to a
// phone socket as RTP and sox finds their tones and the pause between them in what arrived;
// the recordings of a call open in soxi with the right length and hold both directions' tones;
// music sent as RTP by a python3 source reaches a held party as the tone it was.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/file.h"
#include "core/lock.h"
#include "media/audio_files.h"
#include "media/media_fixture.h"
#include "media/media_port.h"
#include "media/media_thread.h"
#include "media/music_on_hold.h"
#include "media/passthrough.h"
#include "media/play_list.h"
#include "media/playout.h"
#include "media/recording.h"
#include "media/rtp_send.h"
#include "support/test_support.h"

namespace {

using server_half_test::loopback;

class media_play_record_sox : public media_test::media_fixture {
protected:
  void SetUp() override {
    if (!test_support::have_program("sox") || !test_support::have_program("soxi") ||
        !test_support::have_program("python3"))
      GTEST_SKIP() << "sox or python3 is not installed";
    single_threaded = 0;  // the audio file thread runs beside the test: every lock is real
    media_fixture::SetUp();
    store_setting(setting::port_begin, "33600");
    store_setting(setting::port_end, "33799");
    reset_rtp_port_cache();
    dir = test_support::scratch_dir("media_play_record_sox");
    ASSERT_TRUE(start_audio_thread());
    a = leg("sox-a");
    ASSERT_GE(a, 0);
    ASSERT_TRUE(phone.open(0, loopback(), false));
    media_port& p = media_ports[a];
    p.remote_codecs.add(0, codec_ulaw);
    p.send_codec = codec_ulaw;
    p.packet_ms = 20;
    p.local_key.clear();
    ASSERT_TRUE(set_remote_media(a, ip_port(loopback(), phone.local_port())));
  }
  void TearDown() override {
    rtp_batch_timer.cancel();
    rtp_batch_due.clear();
    stop_audio_thread();
    moh_rtps.clear();
    {
      mutex_guard guard(audio_mutex);
      audio_cache.clear();
      audio_queue.clear();
    }
    media_fixture::TearDown();
  }
  std::string run(std::string const& command) {
    std::string output;
    EXPECT_EQ(test_support::run_command(command + " 2>&1", &output), 0) << command << output;
    return output;
  }
  // A number that sox prints after `label` ("Rough   frequency:", "RMS     amplitude:").
  static double value_after(std::string const& text, std::string const& label) {
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
  }
  // sox's statistics of [start, start + length) seconds of a file, after an optional filter.
  std::string stat(std::string const& file, double start, double length,
                   std::string const& filter = "") {
    return run("sox " + file + " -n trim " + std::to_string(start) + " " +
               std::to_string(length) + " " + filter + " stat");
  }
  // Waits (bounded) until the control half has been told that `file` is written.
  static bool written(std::string const& file) {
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
  // Runs the media thread until `ms` of audio have reached the phone, and returns that audio as
  // a mu-law file, each packet placed by its RTP timestamp (silence the port did not send
  // stays silent), as a receiving phone plays it.
  std::string capture(int ms, std::string const& name) {
    std::map<uint32_t, str> by_timestamp;
    auto span_ms = [&] {
      if (by_timestamp.empty()) return 0;
      return int((by_timestamp.rbegin()->first - by_timestamp.begin()->first) / 8 + 20);
    };
    start_rtp(a);
    // A bound, not a measurement: a phone that hears nothing fails below instead of hanging.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(ms / 1000 + 10);
    while (span_ms() < ms && std::chrono::steady_clock::now() < give_up) {
      rtp_thread_pass();
      pollfd p{phone.fd(), POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        str data;
        ip_port from;
        phone.receive(data, from);
        if (data.length() <= 12) continue;
        auto b = reinterpret_cast<uint8_t const*>(data.data());
        uint32_t ts = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        by_timestamp[ts] = data.substr_from(12);
      }
    }
    EXPECT_GE(span_ms(), ms);
    std::string audio;
    if (!by_timestamp.empty()) {
      uint32_t first = by_timestamp.begin()->first;
      for (auto const& [ts, payload] : by_timestamp) {
        size_t at = size_t(ts - first);
        if (at > 8000 * 60) break;
        if (audio.size() < at) audio.append(at - audio.size(), char(0xFF));  // mu-law silence
        audio.replace(at, size_t(payload.length()), payload.data(), size_t(payload.length()));
      }
    }
    std::string raw = dir + "/" + name + ".ul", wav = dir + "/" + name + ".wav";
    test_support::write_file(raw, audio);
    run("sox -t ul -r 8000 -c 1 " + raw + " -b 16 " + wav);
    return wav;
  }
  // The player yields silence until the file thread has cached its file: wait (bounded) for
  // that, so that the first frame played is the file's first.
  void wait_until_loaded() {
    for (int i = 0; i < 5000 && !media_ports[a].player.is_loaded(); i++) {
      (void)media_ports[a].player.read(160);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(media_ports[a].player.is_loaded());
    media_ports[a].player.rewind();
  }
  std::string dir;
  int a = -1;
  udp phone;
};

TEST_F(media_play_record_sox, prompt_list_reaches_the_phone_with_its_tones_and_pause) {
  run("sox -n -r 8000 -c 1 -b 16 " + dir + "/high.wav synth 0.4 sine 1000 vol 0.4");
  run("sox -n -r 8000 -c 1 -b 16 " + dir + "/low.wav synth 0.4 sine 400 vol 0.4");
  std::string list = dir + "/high.wav space5 " + dir + "/low.wav";
  set_play_files(a, str(list.c_str()));
  wait_until_loaded();
  std::string heard = capture(1250, "prompts");
  // 0.4 s of 1 kHz, a 0.5 s pause, 0.4 s of 400 Hz (a few ms in and out of each part).
  std::string high = stat(heard, 0.05, 0.3), pause = stat(heard, 0.5, 0.3),
              low = stat(heard, 0.95, 0.3);
  EXPECT_NEAR(value_after(high, "Rough   frequency:"), 1000, 60) << high;
  EXPECT_NEAR(value_after(low, "Rough   frequency:"), 400, 30) << low;
  EXPECT_GT(value_after(high, "RMS     amplitude:"), 0.2) << high;
  EXPECT_LT(value_after(pause, "RMS     amplitude:"), 0.01) << pause;
}

TEST_F(media_play_record_sox, call_recordings_open_in_sox_with_both_sides) {
  run("sox -n -r 8000 -c 1 -b 16 " + dir + "/prompt.wav synth 4 sine 400 vol 0.3");
  run("sox -n -r 8000 -c 1 -b 16 -t raw " + dir + "/said.raw synth 4 sine 1000 vol 0.3");
  std::string said = test_support::read_file(dir + "/said.raw");
  ASSERT_EQ(said.size(), 64000u);
  std::string prompt = dir + "/prompt.wav", pcm = dir + "/tape.wav", gsm = dir + "/record.wav";
  set_play_files(a, str(prompt.c_str()));
  set_recording(a, "tape", str(pcm.c_str()), false, 60);
  set_recording(a, "record", str(gsm.c_str()), true, 60);
  wait_until_loaded();
  for (int i = 0; i < 300; i++) {  // 3 s: the port plays 400 Hz, its remote says 1 kHz
    queue_received_audio(a, str(said.data() + 160 * i, 160));
    (void)next_frame(a, codec_ulaw);
  }
  set_recording(a, "tape", str(), false, 0);
  set_recording(a, "record", str(), true, 0);
  ASSERT_TRUE(written(pcm));
  ASSERT_TRUE(written(gsm));
  // Trimmed: 20 ms at the start and 120 ms at the end go; GSM keeps whole 40 ms blocks.
  EXPECT_EQ(std::atoi(run("soxi -s " + pcm).c_str()), (300 - 14) * 80);
  EXPECT_EQ(std::atoi(run("soxi -s " + gsm).c_str()), (300 - 14) * 80 / 320 * 320);
  EXPECT_NE(run("soxi -e " + gsm).find("GSM"), std::string::npos);
  // sox decodes the GSM file itself first: its trim on GSM input does not land where asked.
  std::string decoded = dir + "/record_decoded.wav";
  run("sox " + gsm + " -b 16 -e signed-integer " + decoded);
  for (std::string const& file : {pcm, decoded}) {
    SCOPED_TRACE(file);
    double high = value_after(stat(file, 0.2, 2, "sinc 950-1050"), "RMS     amplitude:");
    double low = value_after(stat(file, 0.2, 2, "sinc 350-450"), "RMS     amplitude:");
    double none = value_after(stat(file, 0.2, 2, "sinc 2000-3000"), "RMS     amplitude:");
    EXPECT_GT(high, 0.15);
    EXPECT_GT(low, 0.15);
    EXPECT_LT(none, 0.03);
  }
}

TEST_F(media_play_record_sox, music_from_an_rtp_source_reaches_the_held_party) {
  int music_port = test_support::free_port_in(33800, 33899);
  ASSERT_GT(music_port, 0);
  std::string music = dir + "/music.ul";
  run("sox -n -r 8000 -c 1 -t ul " + music + " synth 3 sine 1000 vol 0.4");
  // A source of its own: 20 ms PCMU packets at the real pace, RFC 3550 headers with a CSRC and
  // an extension, for 3 s.
  std::string script = dir + "/source.py";
  test_support::write_file(script,
                           "import socket, struct, sys, time\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "start = time.monotonic()\n"
                           "for n in range(len(data) // 160):\n"
                           "    head = struct.pack('!BBHII', 0x91, 0, n, n * 160, 0x5eed)\n"
                           "    head += struct.pack('!I', 42) + struct.pack('!HH', 0xBEDE, 1) + b'\\0' * 4\n"
                           "    s.sendto(head + data[n * 160:(n + 1) * 160], ('127.0.0.1', int(sys.argv[2])))\n"
                           "    time.sleep(max(0, start + (n + 1) * 0.02 - time.monotonic()))\n");
  media_ports[a].moh_volume = 65536;
  std::string source = "rtp:" + std::to_string(music_port);
  set_moh_source(a, str(source.c_str()));
  ASSERT_TRUE(moh_rtps[music_port].socket4.is_open());
  run("python3 " + script + " " + music + " " + std::to_string(music_port) + " >/dev/null 2>&1 &");
  // Wait (bounded) for the first music packet before the phone starts listening.
  for (int i = 0; i < 3000 && moh_rtps[music_port].last_packet.is_zero(); i++) rtp_thread_pass();
  ASSERT_FALSE(moh_rtps[music_port].last_packet.is_zero());
  std::string heard = capture(1500, "music");
  std::string middle = stat(heard, 0.3, 1.0);
  EXPECT_NEAR(value_after(middle, "Rough   frequency:"), 1000, 60) << middle;
  EXPECT_GT(value_after(middle, "RMS     amplitude:"), 0.2) << middle;
  double off_band = value_after(stat(heard, 0.3, 1.0, "sinc 2000-3500"), "RMS     amplitude:");
  EXPECT_LT(off_band, 0.05);
}

}  // namespace
