// RTP as sipp's play_pcap_audio replays it: captures (Ethernet, IPv4, UDP) built in the test,
// RTP headers, RFC 4733 keys and a tone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace rtp_capture_test {

// A capture (Ethernet, IPv4, UDP) of RTP packets, 20 ms apart, as sipp's play_pcap_audio
// replays it.
inline std::string rtp_capture(std::vector<std::string> const& packets) {
  std::string out;
  auto u16 = [&](int v) { out += char(v & 0xff), out += char((v >> 8) & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  u32(0xa1b2c3d4), u16(2), u16(4), u32(0), u32(0), u32(65535), u32(1);
  for (size_t n = 0; n < packets.size(); n++) {
    std::string const& rtp = packets[n];
    int const udp_length = 8 + int(rtp.size());
    std::string udp = {char(0x1f), char(0x40), char(0x1f), char(0x40), char(udp_length >> 8),
                       char(udp_length & 0xff), char(0), char(0)};
    int const ip_length = 20 + udp_length;
    std::string ip = {char(0x45), char(0), char(ip_length >> 8), char(ip_length & 0xff),
                      char(0), char(0), char(0), char(0), char(64), char(17), char(0), char(0),
                      char(127), char(0), char(0), char(1), char(127), char(0), char(0), char(1)};
    std::string eth(12, char(0));
    eth += char(0x08), eth += char(0x00);
    std::string const frame = eth + ip + udp + rtp;
    u32(uint32_t(1 + n / 50)), u32(uint32_t((n % 50) * 20000)), u32(uint32_t(frame.size())),
        u32(uint32_t(frame.size()));
    out += frame;
  }
  return out;
}

// An RTP header: payload type (with the marker), sequence number, timestamp, SSRC 0x12345678.
inline std::string rtp_header(int marker_and_pt, int seq, uint32_t ts) {
  return {char(0x80), char(marker_and_pt), char(seq >> 8), char(seq & 0xff),
          char(ts >> 24), char((ts >> 16) & 0xff), char((ts >> 8) & 0xff), char(ts & 0xff),
          char(0x12), char(0x34), char(0x56), char(0x78)};
}

// One RFC 4733 key: `key` held for 120 ms, its three end packets repeated as RFC 4733 asks,
// payload type 101.
inline std::string rfc4733_capture(int key) {
  std::vector<std::string> packets;
  for (int n = 0; n < 9; n++) {
    bool const end = n >= 6;
    int const duration = 160 * (end ? 6 : n + 1);
    packets.push_back(rtp_header(n == 0 ? 0x80 | 101 : 101, n + 1, 0x1000) +
                      std::string{char(key), char(end ? 0x80 | 10 : 10), char(duration >> 8),
                                  char(duration & 0xff)});
  }
  return rtp_capture(packets);
}

// Appends the nine packets of key `k` ('0'..'9', '*', '#') as in rfc4733_capture, with event
// timestamp `ts`, numbering on from `seq`; `ts` moves past the event.
inline void append_rfc4733_key(std::vector<std::string>& packets, char k, int& seq, uint32_t& ts) {
  int const key = k == '*' ? 10 : k == '#' ? 11 : k - '0';
  for (int n = 0; n < 9; n++) {
    bool const end = n >= 6;
    int const duration = 160 * (end ? 6 : n + 1);
    packets.push_back(rtp_header(n == 0 ? 0x80 | 101 : 101, seq++, ts) +
                      std::string{char(key), char(end ? 0x80 | 10 : 10), char(duration >> 8),
                                  char(duration & 0xff)});
  }
  ts += 160 * 9;
}

// Several keys ('0'..'9', '*' = 10, '#' = 11), each as in rfc4733_capture with its own event
// timestamp, separated by `gap` packets of PCMU silence (20 ms each).
inline std::string rfc4733_keys_capture(std::string const& keys, int gap) {
  std::vector<std::string> packets;
  int seq = 1;
  uint32_t ts = 0x1000;
  for (char k : keys) {
    append_rfc4733_key(packets, k, seq, ts);
    for (int n = 0; n < gap; n++, ts += 160)
      packets.push_back(rtp_header(0, seq++, ts) + std::string(160, char(0xff)));
  }
  return rtp_capture(packets);
}

// `seconds` of a 1 kHz tone at -6 dBFS in 20 ms PCMU packets (made by sox), written as a
// capture to `path`; false when sox failed.
inline bool write_tone_capture(std::string const& path, int seconds) {
  std::string const raw = path + ".ul";
  if (test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + raw + " synth " +
                                std::to_string(seconds) + " sine 1000 vol -6dB 2>/dev/null") != 0)
    return false;
  std::string const audio = test_support::read_file(raw);
  std::vector<std::string> packets;
  for (size_t at = 0, n = 0; at + 160 <= audio.size(); at += 160, n++)
    packets.push_back(rtp_header(n == 0 ? 0x80 : 0, int(n + 1), uint32_t(160 * n)) +
                      audio.substr(at, 160));
  test_support::write_file(path, rtp_capture(packets));
  return !packets.empty();
}

// A caller's side of a call as a timeline of RTP packets 20 ms apart: RFC 4733 keys, PCMU
// silence and stretches of `tone` (raw u-law, e.g. made by sox), replayed by sipp from the
// capture rtp_capture(packets) makes.
struct rtp_timeline {
  std::vector<std::string> packets;
  int seq = 1;
  uint32_t ts = 0x1000;
  std::string tone;

  // Each key is followed by 200 ms of silence.
  rtp_timeline& keys(std::string const& k) {
    for (char c : k) {
      append_rfc4733_key(packets, c, seq, ts);
      silence(200);
    }
    return *this;
  }
  rtp_timeline& silence(int ms) { return audio(ms, false); }
  rtp_timeline& audio(int ms, bool with_tone) {
    for (int n = 0; n < ms / 20; n++, ts += 160) {
      std::string payload(160, char(0xff));
      if (with_tone) payload = tone.substr((size_t(n) * 160) % (tone.size() - 160), 160);
      packets.push_back(rtp_header(0, seq++, ts) + payload);
    }
    return *this;
  }
  int milliseconds() const { return int(packets.size()) * 20; }
};

}  // namespace rtp_capture_test
