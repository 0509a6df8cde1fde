// Audio through two connected legs of the media engine, judged from the audio itself: a small
// sender (python3) plays a 1 kHz tone made by sox into leg A as RTP, leg B's "phone" keeps
// what leaves the exchange, and sox (or spandsp for G.722) decodes it. The test measures the
// tone's frequency and level and looks for gaps; tshark's RTP dissector reads the capture for
// sequence numbers, timestamps, SSRC and marker bits. The media thread runs for real. A call
// from a G.729 phone to a G.711 phone is judged both ways with bcg729 (voice activity
// detection off) at the G.729 end: it encodes the tone sent in and decodes what comes out.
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
#include "core/ip_text.h"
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
#include "tests/interop/tshark_capture.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif
#ifdef HAVE_REF_bcg729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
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

// Two call ports connected to each other; `phone_b` is the phone that listens to one of them
// (leg B unless a test says otherwise).
class media_rtp_legs : public ::testing::Test {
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
    configure_call(leg_codec{"pcmu", 0, &codec_ulaw, "-t raw -e u-law -r 8000 -c 1"}, out, a);
  }
  // A call between a phone on leg A speaking `on_a` and one on leg B speaking `on_b`; the
  // sender plays into `into`, and `phone_b` listens to the other leg.
  void configure_call(leg_codec const& on_a, leg_codec const& on_b, int into) {
    mutex_guard guard(srv_run_mutex);
    int out = into == a ? b : a;
    for (auto [port, c] : {std::pair{a, &on_a}, std::pair{b, &on_b}}) {
      media_port& m = media_ports[port];
      m.remote_codecs.add(c->pt, *c->codec);
      m.remote_codecs.add(101, codec_dtmf);
      m.send_codec = *c->codec;
      m.local_key.clear();
    }
    (void)set_remote_media(into, ip_port(loopback(), 9));  // the sender's real source wins
    (void)set_remote_media(out, ip_port(loopback(), phone_b.local_port()));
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
  int port_of(int leg) {
    mutex_guard guard(srv_run_mutex);
    return media_ports[leg].rtp4.local_port();
  }
  int port_of_a() { return port_of(a); }

  // Runs the sender into A (or `into`, with payload type `pt` and `bytes` a packet) with tshark
  // capturing what reaches `phone_b`; returns the packets it received, in order.
  std::vector<str> stream_tone(std::string const& pcmu_file, std::string const& capture,
                               std::string const& extra = "", int into = -1, int pt = 0,
                               int bytes = 160) {
    int phone_port = phone_b.local_port();
    tshark_capture tshark;
    EXPECT_TRUE(tshark.start("-q -w " + capture + " -f 'udp dst port " +
                                 std::to_string(phone_port) + "'",
                             capture + ".log"));
    start_media();
    std::string sender = "python3 " + test_support::source_path("interop/data/media/rtp_send.py") +
                         " " + pcmu_file + " 127.0.0.1 " +
                         std::to_string(port_of(into < 0 ? a : into)) + " --pt " +
                         std::to_string(pt) + " --bytes " + std::to_string(bytes) + " " + extra;
    std::vector<str> got;
    FILE* child = ::popen(sender.c_str(), "r");
    EXPECT_NE(child, nullptr);
    // Read B's phone while the sender runs; stop 500 ms after the last datagram. The first
    // may take long on a loaded machine (the sender is a python3 that must start first).
    for (int i = 0; i < 100000; i++) {
      pollfd p{phone_b.fd(), POLLIN, 0};
      if (::poll(&p, 1, got.empty() ? 15000 : 500) <= 0) break;
      str data;
      ip_port from;
      phone_b.receive(data, from);
      if (data.length() > 12) got.push_back(data);
    }
    if (child) ::pclose(child);
    stop_media();
    tshark.stop();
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

class media_rtp_peers : public media_rtp_legs, public ::testing::WithParamInterface<leg_codec> {};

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

// B's phone is on IPv6 while no SDP of ours has named an IPv6 address (a peer offering IPv6
// media over IPv4 signalling): B's IPv6 pair opens when its media is sent there, on B's own port
// numbers, and the tone reaches the phone whole from that port.
TEST_F(media_rtp_legs, an_ipv6_phone_hears_the_tone_through_the_pair_opened_for_it) {
  str const loopback6 = parse_ip_address(str("::1"));
  int rtp_port_b = 0;
  {
    mutex_guard guard(srv_run_mutex);
    system_ipv6 = true;
    store_setting(setting::port_bind6, "::1");
    reset_rtp_port_cache();
    ASSERT_FALSE(media_ports[b].rtp6.is_open());
    rtp_port_b = media_ports[b].rtp_port;
  }
  if (!phone_b.open(0, loopback6, false)) GTEST_SKIP() << "no IPv6 loopback here";
  (void)phone_b.set_receive_buffer(1 << 20);
  configure(leg_codec{"pcmu", 0, &codec_ulaw, "-t raw -e u-law -r 8000 -c 1"});
  {
    mutex_guard guard(srv_run_mutex);
    (void)set_remote_media(b, ip_port(loopback6, phone_b.local_port()));
    ASSERT_TRUE(media_ports[b].rtp6.is_open());
    EXPECT_EQ(media_ports[b].rtp6.local_port(), rtp_port_b);
    EXPECT_EQ(media_ports[b].rtcp6.local_port(), rtp_port_b + 1);
    EXPECT_FALSE(media_ports[a].rtp6.is_open());
  }
  std::string capture = dir + "/ipv6.pcap";
  std::vector<str> packets = stream_tone(tone(2.0), capture);
  EXPECT_GE(packets.size(), 90u);
  std::string sources;
  run_command("tshark -r " + capture + " -T fields -e ipv6.src -e udp.srcport 2>/dev/null | sort -u",
              &sources);
  EXPECT_EQ(sources, "::1\t" + std::to_string(rtp_port_b) + "\n");
  store_setting(setting::port_bind6, "");
  system_ipv6 = false;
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

#ifdef HAVE_REF_bcg729

// bcg729 with voice activity detection off: every 10 ms is one 10-byte frame, as "annexb=no"
// asks of both ends.
std::string bcg729_encode(std::vector<int16_t> const& x) {
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
  std::string frames;
  for (size_t at = 0; at + 80 <= x.size(); at += 80) {
    uint8_t frame[10];
    uint8_t length = 0;
    bcg729Encoder(enc, &x[at], frame, &length);
    EXPECT_EQ(length, 10);
    frames.append(reinterpret_cast<char const*>(frame), 10);
  }
  closeBcg729EncoderChannel(enc);
  return frames;
}

std::vector<int16_t> bcg729_decode(std::string const& frames) {
  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  std::vector<int16_t> out(frames.size() / 10 * 80);
  for (size_t f = 0; f < frames.size() / 10; f++)
    bcg729Decoder(dec, reinterpret_cast<uint8_t const*>(frames.data()) + f * 10, 10, 0, 0, 0,
                  &out[f * 80]);
  closeBcg729DecoderChannel(dec);
  return out;
}

// A call from a G.729 phone (leg A, payload 18) to a G.711 phone (leg B, PCMU), both ways.
// true: bcg729's G.729 of a 1 kHz tone goes into A and B's PCMU is judged; false: the PCMU tone
// goes into B and A's G.729 is decoded by bcg729. Either way the level must be that of bcg729's
// own coding of the same tone, the frequency exact and the tone without gaps.
class media_rtp_g729 : public media_rtp_legs, public ::testing::WithParamInterface<bool> {};

TEST_P(media_rtp_g729, tone_crosses_the_transcoder) {
  bool from_g729 = GetParam();
  leg_codec const g729{"g729", 18, &codec_g729, ""};
  leg_codec const pcmu{"pcmu", 0, &codec_ulaw, "-t raw -e u-law -r 8000 -c 1"};
  // Without dither (-D), so that every run codes the same samples.
  std::string ulaw = dir + "/tone3.ul";
  ASSERT_EQ(run_command("sox -D -n -r 8000 -c 1 -t raw -e u-law " + ulaw +
                        " synth 3 sine 1000 vol 0.5 2>/dev/null"),
            0);
  ASSERT_EQ(run_command("sox -t raw -e u-law -r 8000 -c 1 " + ulaw +
                        " -t raw -e signed-integer -b 16 " + dir + "/source.s16"),
            0);
  std::vector<int16_t> source = read_s16(dir + "/source.s16");
  std::string frames = bcg729_encode(source);
  measured reference = measure(bcg729_decode(frames));
  ASSERT_NEAR(reference.frequency, 1000, 3);

  std::string sent = ulaw;
  if (from_g729) {
    sent = dir + "/source.g729";
    test_support::write_file(sent, frames);
  }
  configure_call(g729, pcmu, from_g729 ? a : b);
  std::string capture = dir + (from_g729 ? "/to_pcmu.pcap" : "/to_g729.pcap");
  std::vector<str> packets = stream_tone(sent, capture, "", from_g729 ? a : b,
                                         from_g729 ? 18 : 0, from_g729 ? 20 : 160);
  ASSERT_GE(packets.size(), 140u);
  {
    // The leg that plays to the listening phone makes its own stream: it transcodes.
    mutex_guard guard(srv_run_mutex);
    EXPECT_EQ(media_ports[from_g729 ? b : a].passthrough, 0);
  }
  measured m;
  if (from_g729) {
    for (str const& p : packets) EXPECT_EQ(uint8_t(p.data()[1]) & 0x7F, 0);
    m = decode_and_measure(pcmu, packets, dir);
  } else {
    // 20 ms packets of two whole frames each.
    std::string received;
    for (str const& p : packets) {
      EXPECT_EQ(uint8_t(p.data()[1]) & 0x7F, 18);
      str payload = p.substr_from(12);
      EXPECT_EQ(payload.length(), 20);
      received.append(payload.data(), size_t(payload.length()) / 10 * 10);
    }
    m = measure(bcg729_decode(received));
  }
  EXPECT_NEAR(m.frequency, 1000, 5);
  EXPECT_NEAR(m.rms_db, reference.rms_db, 1.5);
  EXPECT_EQ(m.gaps, 0);
  expect_continuous(rtp_rows(capture), 140, 2);
  std::printf("%s: %zu packets, %.1f Hz, %.2f dBFS (bcg729 alone %.1f Hz, %.2f dBFS), %d gaps\n",
              from_g729 ? "g729 to pcmu" : "pcmu to g729", packets.size(), m.frequency,
              m.rms_db, reference.frequency, reference.rms_db, m.gaps);
}

INSTANTIATE_TEST_SUITE_P(directions, media_rtp_g729, ::testing::Values(true, false),
                         [](auto const& info) {
                           return std::string(info.param ? "g729_to_pcmu" : "pcmu_to_g729");
                         });

#endif

}  // namespace
