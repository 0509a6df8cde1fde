// Two set-up legs A and B of one call, each with a "phone" of its own: a loopback socket that
// stands for the remote party, named in the leg's SDP address. The legs speak PCMU (payload
// type 0) and telephone-event (101) at 20 ms unless a test changes that.
#pragma once

#include <poll.h>

#include <cstring>
#include <vector>

#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "media/media_port.h"
#include "media/passthrough.h"
#include "media/playout.h"
#include "media/rtp_packet.h"
#include "media/rtp_receive.h"
#include "media/rtp_send.h"
#include "media_fixture.h"

namespace media_test {

using server_half_test::loopback;

struct rtp_out {
  uint8_t b1 = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  str payload;
  int pt() const { return b1 & 0x7F; }
  bool marker() const { return (b1 & 0x80) != 0; }
};

inline str rtp(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc, str const& payload,
               bool marker = false) {
  uint8_t h[12];
  h[0] = 0x80;
  h[1] = uint8_t((marker ? 0x80 : 0) | pt);
  h[2] = uint8_t(seq >> 8);
  h[3] = uint8_t(seq);
  write_be32_at(h + 4, ts);
  write_be32_at(h + 8, ssrc);
  str out(h, 12);
  out += payload;
  return out;
}

inline str event(int code, bool end, int duration) {
  char b[4] = {char(code), char(end ? 0x8A : 0x0A), char(duration >> 8), char(duration)};
  return str(b, 4);
}

class rtp_fixture : public media_fixture {
protected:
  int a = -1, b = -1;
  udp phone_a, phone_b;
  ip_port at_a, at_b;  // the phones' addresses

  void SetUp() override {
    media_fixture::SetUp();
    rtp_batch_timer.cancel();
    rtp_batch_due.clear();
    store_setting(setting::symmetrical_rtp, "true");
    // A range of its own: media_port_test counts on having 31000-31999 to itself while the
    // test programs run side by side.
    store_setting(setting::port_begin, "35000");
    store_setting(setting::port_end, "35499");
    reset_rtp_port_cache();
    a = leg("rtp-a");
    b = leg("rtp-b");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(phone_a.open(0, loopback(), false));
    ASSERT_TRUE(phone_b.open(0, loopback(), false));
    at_a = ip_port(loopback(), phone_a.local_port());
    at_b = ip_port(loopback(), phone_b.local_port());
    for (int i : {a, b}) {
      media_port& p = media_ports[i];
      p.remote_codecs.add(0, codec_ulaw);
      p.remote_codecs.add(101, codec_dtmf);
      p.send_codec = codec_ulaw;
      p.packet_ms = 20;
      // Plain RTP, as after an answer without a=crypto.
      p.local_key.clear();
    }
    ASSERT_TRUE(set_remote_media(a, at_a));
    ASSERT_TRUE(set_remote_media(b, at_b));
  }
  void TearDown() override {
    rtp_batch_timer.cancel();
    rtp_batch_due.clear();
    media_fixture::TearDown();
  }

  void connect() {
    connect_media(a, {call_ports[b].key});
    connect_media(b, {call_ports[a].key});
  }
  // The address the exchange's leg sends from (what a phone answers to).
  ip_port leg_address(int leg) { return ip_port(loopback(), media_ports[leg].rtp4.local_port()); }

  // Every datagram waiting at the phone, read until 200 ms pass without one (bounded).
  static std::vector<str> drain(udp& phone, int quiet_ms = 200) {
    std::vector<str> out;
    for (int i = 0; i < 10000; i++) {
      pollfd p{phone.fd(), POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      str data;
      ip_port from;
      phone.receive(data, from);
      if (!data.is_empty()) out.push_back(data);
    }
    return out;
  }
  static rtp_out parse(str const& d) {
    rtp_out o;
    if (d.length() < 12) return o;
    auto p = reinterpret_cast<uint8_t const*>(d.data());
    o.b1 = p[1];
    o.seq = uint16_t(p[2] << 8 | p[3]);
    o.ts = read_be32_at(p + 4);
    o.ssrc = read_be32_at(p + 8);
    o.payload = d.substr_from(12);
    return o;
  }
  static rtimestamp at_ms(int64_t ms) { return rtimestamp::from_ms(1000000 + ms); }
};

}  // namespace media_test
