// Audio through two connected legs of the media engine, judged from the audio itself: a small
// sender (python3) plays a 1 kHz tone made by sox into leg A as RTP, leg B's "phone" keeps
// what leaves the exchange, and sox (or spandsp for G.722) decodes it. The test measures the
// tone's frequency and level and looks for gaps; tshark's RTP dissector reads the capture for
// sequence numbers, timestamps, SSRC and marker bits. The media thread runs for real.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/random.h>
#include <thread>

#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/lock.h"
#include "core/setting_values.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "media/media_thread.h"
#include "media/passthrough.h"
#include "media/rtp_packet.h"
#include "media/rtp_send.h"
#include "net/network_config.h"
#include "sip/transport/server_lock.h"
#include "support/test_support.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif

namespace {

using test_support::run_command;

str loopback() { return str(char(127), char(0), char(0), char(1)); }

struct leg_codec {
  char const* name;
  int pt;
  int* codec;
  char const* sox_type;  // how sox reads the raw payloads; "" for G.722 (spandsp decodes)
};

struct measured {
  double frequency = 0;  // Hz, from zero crossings
  double rms_db = -200;  // dBFS of the middle
  int gaps = 0;          // 20 ms blocks of near silence inside the tone
  int samples = 0;
};

// Frequency by zero crossings and level of 16-bit samples, skipping the first and last 200 ms.
measured measure(std::vector<int16_t> const& s) {
  measured m;
  m.samples = int(s.size());
  size_t from = 1600, to = s.size() > 1600 ? s.size() - 1600 : 0;
  if (to <= from + 800) return m;
  int crossings = 0;
  double energy = 0;
  for (size_t i = from; i < to; i++) {
    if ((s[i - 1] < 0) != (s[i] < 0)) crossings++;
    energy += double(s[i]) * s[i];
  }
  double seconds = double(to - from) / 8000.0;
  m.frequency = crossings / 2.0 / seconds;
  m.rms_db = 20 * std::log10(std::sqrt(energy / double(to - from)) / 32768.0);
  for (size_t at = from; at + 160 <= to; at += 160) {
    double e = 0;
    for (size_t i = at; i < at + 160; i++) e += double(s[i]) * s[i];
    if (std::sqrt(e / 160) < 300) m.gaps++;
  }
  return m;
}

std::vector<int16_t> read_s16(std::string const& path) {
  std::string bytes = test_support::read_file(path);
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

struct rtp_row {
  long seq;
  long ts;
  std::string ssrc;
  int marker;
};

class media_rtp_peers : public ::testing::TestWithParam<leg_codec> {
protected:
  std::string dir;
  int a = -1, b = -1;
  udp phone_b;
  std::atomic<bool> stop{false};
  std::thread media;

  void SetUp() override {
    for (char const* p : {"sox", "python3", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    dir = test_support::scratch_dir("media_rtp");
    single_threaded = 0;
    mutex_guard guard(srv_run_mutex);
    init_codecs("0 8 3 2 9 18");
    media_register();
    system_ipv4 = true;
    system_ipv6 = false;
    store_setting(setting::port_begin, "33000");
    store_setting(setting::port_end, "33999");
    store_setting(setting::port_bind4, "127.0.0.1");
    store_setting(setting::symmetrical_rtp, "true");
    store_setting(setting::allow_pass_through, "true");
    store_setting(setting::packet_size, "20");
    reset_rtp_port_cache();
    a = alloc_call_port("peers-a", "t");
    b = alloc_call_port("peers-b", "t");
    setup_call_port(a);
    setup_call_port(b);
    ASSERT_TRUE(phone_b.open(0, loopback(), false));
    (void)phone_b.set_receive_buffer(1 << 20);
  }
  void TearDown() override {
    stop_media();
    mutex_guard guard(srv_run_mutex);
    rtp_batch_timer.cancel();
    rtp_batch_due.clear();
    while (!call_port_index2.empty()) free_call_port(call_port_index2.begin()->second);
  }

  // Both legs plain RTP at 20 ms; A hears the sender as PCMU, B's phone wants `out`.
  void configure(leg_codec const& out) {
    mutex_guard guard(srv_run_mutex);
    media_port& pa = media_ports[a];
    media_port& pb = media_ports[b];
    pa.remote_codecs.add(0, codec_ulaw);
    pa.remote_codecs.add(101, codec_dtmf);
    pa.send_codec = codec_ulaw;
    pb.remote_codecs.add(out.pt, *out.codec);
    pb.remote_codecs.add(101, codec_dtmf);
    pb.send_codec = *out.codec;
    pa.local_key.clear();
    pb.local_key.clear();
    (void)set_remote_media(a, ip_port(loopback(), 9));  // the sender's real source wins
    (void)set_remote_media(b, ip_port(loopback(), phone_b.local_port()));
    connect_media(a, {call_ports[b].key});
    connect_media(b, {call_ports[a].key});
    update_passthrough(a);
    update_passthrough(b);
    start_rtp(a);
    start_rtp(b);
  }
  void start_media() {
    media = std::thread([this] {
      srv_run_mutex.lock();
      while (!stop.load()) rtp_thread_pass();
      srv_run_mutex.unlock();
    });
  }
  void stop_media() {
    stop = true;
    if (media.joinable()) media.join();
  }
  int port_of_a() {
    mutex_guard guard(srv_run_mutex);
    return media_ports[a].rtp4.local_port();
  }

  // Runs the sender into A with tshark capturing B's side; returns B's payloads in order.
  std::vector<str> stream_tone(std::string const& pcmu_file, std::string const& capture,
                               std::string const& extra = "") {
    int phone_port = phone_b.local_port();
    std::string tshark = "tshark -q -i lo -w " + capture + " -f 'udp dst port " +
                         std::to_string(phone_port) + "' >/dev/null 2>&1 & echo $!";
    std::string pid_text;
    run_command(tshark, &pid_text);
    ::usleep(1500000);  // tshark needs a moment before it captures
    start_media();
    std::string sender = "python3 " + test_support::source_path("interop/data/media/rtp_send.py") +
                         " " + pcmu_file + " 127.0.0.1 " + std::to_string(port_of_a()) +
                         " --pt 0 --bytes 160 " + extra;
    std::vector<str> got;
    FILE* child = ::popen(sender.c_str(), "r");
    EXPECT_NE(child, nullptr);
    // Read B's phone while the sender runs; stop 500 ms after the last datagram.
    for (int i = 0; i < 100000; i++) {
      pollfd p{phone_b.fd(), POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) break;
      str data;
      ip_port from;
      phone_b.receive(data, from);
      if (data.length() > 12) got.push_back(data);
    }
    if (child) ::pclose(child);
    stop_media();
    ::usleep(300000);
    int pid = std::atoi(pid_text.c_str());
    if (pid > 0) ::kill(pid, SIGINT);
    ::usleep(500000);
    return got;
  }

  std::vector<rtp_row> rtp_rows(std::string const& capture) {
    std::string out;
    run_command("tshark -r " + capture + " -d udp.port==" + std::to_string(phone_b.local_port()) +
                    ",rtp -T fields -e rtp.seq -e rtp.timestamp -e rtp.ssrc -e rtp.marker 2>/dev/null",
                &out);
    std::vector<rtp_row> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      rtp_row r;
      std::string marker;
      if (f >> r.seq >> r.ts >> r.ssrc >> marker) {
        r.marker = marker == "1" || marker == "True" ? 1 : 0;
        rows.push_back(r);
      }
    }
    return rows;
  }

  // Sequence + 1 from packet to packet, one SSRC, marker on the first; the timestamp + 160,
  // or a whole number of intervals more where the exchange skipped a packet whose audio had
  // not arrived yet (at most `skips` times: the playout then holds one packet more).
  void expect_continuous(std::vector<rtp_row> const& rows, size_t at_least, int skips) {
    ASSERT_GE(rows.size(), at_least);
    EXPECT_EQ(rows.front().marker, 1);
    int seq_breaks = 0, ts_breaks = 0, skipped = 0;
    for (size_t i = 1; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].ssrc, rows[0].ssrc) << i;
      if ((rows[i].seq - rows[i - 1].seq + 65536) % 65536 != 1) seq_breaks++;
      long step = (rows[i].ts - rows[i - 1].ts + 4294967296L) % 4294967296L;
      if (step != 160) (step % 160 == 0 && step <= 160 * 5 ? skipped : ts_breaks)++;
    }
    EXPECT_EQ(seq_breaks, 0);
    EXPECT_EQ(ts_breaks, 0);
    EXPECT_LE(skipped, skips);
  }

  std::string tone(double seconds) {
    std::string file = dir + "/tone.ul";
    EXPECT_EQ(run_command("sox -n -r 8000 -c 1 -t raw -e u-law " + file + " synth " +
                          std::to_string(seconds) + " sine 1000 vol 0.5 2>/dev/null"),
              0);
    return file;
  }
};

measured decode_and_measure(leg_codec const& c, std::vector<str> const& packets,
                            std::string const& dir) {
  std::string raw;
  for (str const& p : packets) {
    str payload = p.substr_from(12);
    raw.append(payload.data(), size_t(payload.length()));
  }
  std::string encoded = dir + "/received." + c.name;
  std::string linear = dir + "/received.s16";
  test_support::write_file(encoded, raw);
  if (std::string(c.sox_type).empty()) {
#ifndef HAVE_REF_spandsp
    return measured();
#else
    // spandsp decodes at 16 kHz, both bands; every second sample is the tone at 8 kHz.
    g722_decode_state_t* state = g722_decode_init(nullptr, 64000, 0);
    std::vector<int16_t> wide(raw.size() * 2 + 16);
    int n = g722_decode(state, wide.data(), reinterpret_cast<uint8_t const*>(raw.data()),
                        int(raw.size()));
    g722_decode_free(state);
    std::vector<int16_t> out;
    for (int i = 0; i + 1 < n; i += 2) out.push_back(wide[size_t(i)]);
    return measure(out);
#endif
  }
  EXPECT_EQ(run_command("sox " + std::string(c.sox_type) + " " + encoded +
                        " -t raw -e signed-integer -b 16 -r 8000 -c 1 " + linear + " 2>/dev/null"),
            0);
  return measure(read_s16(linear));
}

TEST_P(media_rtp_peers, tone_arrives_whole) {
  leg_codec const& c = GetParam();
#ifndef HAVE_REF_spandsp
  if (std::string(c.sox_type).empty()) GTEST_SKIP() << "spandsp is not installed";
#endif
  std::string source = tone(2.0);
  // The source's own level, as sox reads it.
  ASSERT_EQ(run_command("sox -t raw -e u-law -r 8000 -c 1 " + source +
                        " -t raw -e signed-integer -b 16 " + dir + "/source.s16"),
            0);
  measured original = measure(read_s16(dir + "/source.s16"));
  configure(c);
  std::string capture = dir + "/" + c.name + ".pcap";
  std::vector<str> packets = stream_tone(source, capture);
  ASSERT_GE(packets.size(), 90u);
  bool pass_through = std::string(c.name) == "pcmu";
  {
    mutex_guard guard(srv_run_mutex);
    // PCMU to PCMU passes through; every other codec is transcoded by B's own stream.
    EXPECT_EQ(media_ports[b].passthrough, pass_through ? 1 : 0);
  }
  measured m = decode_and_measure(c, packets, dir);
  EXPECT_NEAR(m.frequency, 1000, 15);
  // The 8 kHz interpolation into G.722 passes 1 kHz at (1 + cos(pi/8)) / 2, 0.3 dB down
  // (tests/codecs/g722_test.cpp models it); otherwise spandsp plays our G.722 at its level.
  double expected_db = original.rms_db;
  if (*c.codec == codec_g722) expected_db += 20 * std::log10((1 + std::cos(M_PI / 8)) / 2);
  EXPECT_NEAR(m.rms_db, expected_db, 1.5);
  EXPECT_EQ(m.gaps, 0);
  expect_continuous(rtp_rows(capture), 90, pass_through ? 0 : 2);
  std::printf("%s: %zu packets, %.1f Hz, %.2f dBFS (source %.2f), %d gaps\n", c.name,
              packets.size(), m.frequency, m.rms_db, original.rms_db, m.gaps);
}

// 100,000 random datagrams (random lengths up to 1,500 bytes, now and then 64 KB; some with an
// RTP version 2 first byte) at leg A's RTP and RTCP ports while the media thread runs: nothing
// crashes, no port is given up, and the tone sent afterwards still arrives whole.
TEST_P(media_rtp_peers, random_datagrams_end_nothing) {
  leg_codec const& c = GetParam();
  if (std::string(c.name) != "pcmu") GTEST_SKIP() << "once is enough";
  configure(c);
  int rtp_port = port_of_a();
  udp noise;
  ASSERT_TRUE(noise.open(0, loopback(), false));
  start_media();
  std::vector<uint8_t> buffer(65536);
  for (int i = 0; i < 100000; i++) {
    uint16_t length = 0;
    (void)getrandom(&length, sizeof length, 0);
    size_t n = i % 1000 == 999 ? 65000 : length % 1500;
    (void)getrandom(buffer.data(), n, 0);
    if (n > 0 && i % 3 == 0) buffer[0] = uint8_t(0x80 | (buffer[0] & 0x3F));
    (void)noise.send_to(ip_port(loopback(), rtp_port + (i % 2)), buffer.data(), int(n));
    if (i % 200 == 0) ::usleep(1000);  // let the queue drain: loss is not what is tested
  }
  stop_media();
  {
    mutex_guard guard(srv_run_mutex);
    EXPECT_FALSE(call_ports[a].is_free());
    EXPECT_FALSE(call_ports[b].is_free());
    EXPECT_EQ(media_ports[a].connected.count(b), 1u);
  }
  // The noise locked some SSRC; the real stream takes over after 100 ms of quiet.
  stop = false;
  std::vector<str> packets = stream_tone(tone(2.0), dir + "/after_noise.pcap");
  ASSERT_GE(packets.size(), 90u);
  measured m = decode_and_measure(c, packets, dir);
  EXPECT_NEAR(m.frequency, 1000, 15);
  EXPECT_EQ(m.gaps, 0);
}

INSTANTIATE_TEST_SUITE_P(codecs, media_rtp_peers,
                         ::testing::Values(leg_codec{"pcmu", 0, &codec_ulaw, "-t raw -e u-law -r 8000 -c 1"},
                                           leg_codec{"pcma", 8, &codec_alaw, "-t raw -e a-law -r 8000 -c 1"},
                                           leg_codec{"gsm", 3, &codec_gsm, "-t gsm -r 8000 -c 1"},
                                           leg_codec{"g722", 9, &codec_g722, ""}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
