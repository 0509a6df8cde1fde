// The receive path, forwarding, pass-through and the send batch of two connected legs, driven
// packet by packet; what leaves the exchange is read at the legs' "phones".
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <set>

#include "codecs/transcoder.h"
#include "core/log.h"
#include "crypto/srtp.h"
#include "media/media_thread.h"
#include "net/udp_batch.h"
#include "rtp_fixture.h"

namespace {

using media_test::event;
using media_test::rtp;
using media_test::rtp_fixture;
using media_test::rtp_out;
using server_half_test::take_events;

constexpr uint32_t far_ssrc = 0x11223344;

str ulaw(int n, char fill = 0x7F) { return str(fill, n); }

class rtp_path_test : public rtp_fixture {
protected:
  struct arrival {
    str packet;
    bool from_elsewhere;
    int64_t ms;
  };
  struct relay_outcome {
    std::vector<str> wire;  // what B's phone heard, without the leg's SSRC (drawn afresh)
    uint32_t rx_packets, rx_octets, rx_ext_seq, tx_packets;
    int passthrough, drops;
  };
  // Feeds the packets to leg A by the string entry, respectively the datagram entry, after
  // connecting the legs with B's numbering at a fixed start.
  relay_outcome feed(std::vector<arrival> const& packets, bool datagrams) {
    connect();
    update_passthrough(a);
    update_passthrough(b);
    media_ports[b].seq = 7;
    media_ports[b].next_ext_seq = 7;
    media_ports[b].timestamp = 8000;
    ip_port elsewhere(at_a.address, at_a.port + 1);
    for (arrival const& p : packets) {
      ip_port const& source = p.from_elsewhere ? elsewhere : at_a;
      if (!datagrams) {
        receive_rtp(a, p.packet, source, at_ms(p.ms));
        continue;
      }
      sockaddr_storage sender;
      socklen_t length = source.to_sockaddr(&sender);
      receive_rtp_datagram(a, reinterpret_cast<uint8_t const*>(p.packet.data()),
                           p.packet.length(), reinterpret_cast<sockaddr*>(&sender), length,
                           at_ms(p.ms));
    }
    relay_outcome o;
    for (str const& d : drain(phone_b)) o.wire.push_back(d.left(8) + d.substr_from(12));
    media_port const& pa = media_ports[a];
    o.rx_packets = pa.rx_packets;
    o.rx_octets = pa.rx_octets;
    o.rx_ext_seq = pa.rx_ext_seq;
    o.drops = pa.srtp_drops;
    o.tx_packets = media_ports[b].tx_packets;
    o.passthrough = media_ports[b].passthrough;
    return o;
  }
  // The string entry's outcome, after checking that the datagram entry (on a fresh set-up)
  // gives the same.
  relay_outcome feed_both_entries(std::vector<arrival> const& packets) {
    relay_outcome by_string = feed(packets, false);
    TearDown();
    SetUp();
    relay_outcome by_datagram = feed(packets, true);
    EXPECT_EQ(by_datagram.wire, by_string.wire);
    EXPECT_EQ(by_datagram.rx_packets, by_string.rx_packets);
    EXPECT_EQ(by_datagram.rx_octets, by_string.rx_octets);
    EXPECT_EQ(by_datagram.rx_ext_seq, by_string.rx_ext_seq);
    EXPECT_EQ(by_datagram.tx_packets, by_string.tx_packets);
    EXPECT_EQ(by_datagram.passthrough, by_string.passthrough);
    EXPECT_EQ(by_datagram.drops, by_string.drops);
    return by_string;
  }
};

TEST_F(rtp_path_test, pass_through_maps_the_incoming_numbering_onto_the_leg) {
  connect();
  update_passthrough(a);
  update_passthrough(b);
  ASSERT_EQ(media_ports[a].passthrough, 1);
  ASSERT_EQ(media_ports[b].passthrough, 1);
  media_ports[b].seq = 7;
  media_ports[b].next_ext_seq = 7;
  media_ports[b].timestamp = 8000;
  receive_rtp(a, rtp(0, 1000, 4000, far_ssrc, ulaw(160), true), at_a, at_ms(0));
  receive_rtp(a, rtp(0, 1001, 4160, far_ssrc, ulaw(160)), at_a, at_ms(20));
  receive_rtp(a, rtp(0, 1003, 4480, far_ssrc, ulaw(160)), at_a, at_ms(60));  // 1002 lost
  std::vector<str> got = drain(phone_b);
  ASSERT_EQ(got.size(), 3u);
  rtp_out first = parse(got[0]), second = parse(got[1]), third = parse(got[2]);
  EXPECT_EQ(first.seq, 7);
  EXPECT_EQ(first.ts, 8000u);
  EXPECT_TRUE(first.marker());
  EXPECT_EQ(second.seq, 8);
  EXPECT_EQ(second.ts, 8160u);
  EXPECT_FALSE(second.marker());
  EXPECT_EQ(third.seq, 10);  // the gap is kept
  EXPECT_EQ(third.ts, 8480u);
  EXPECT_EQ(first.ssrc, read_be32_at(reinterpret_cast<uint8_t const*>(media_ports[b].ssrc.data())));
  EXPECT_EQ(first.payload, ulaw(160));
}

// A lost packet at the wrap: the rollover counter of the leg's SRTP index must still grow.
TEST_F(rtp_path_test, pass_through_rollover_counter_follows_the_extended_sequence) {
  connect();
  update_passthrough(b);
  media_port& q = media_ports[b];
  q.local_key = str("fedcba9876543210fedcba98765432");
  q.srtp_out.init(q.local_key.left(16), q.local_key.substr(16, 14),
                  read_be32_at(reinterpret_cast<uint8_t const*>(q.ssrc.data())));
  q.seq = 65534;
  q.next_ext_seq = 65534;
  q.roc = 0;
  receive_rtp(a, rtp(0, 65534, 100, far_ssrc, ulaw(160)), at_a, at_ms(0));
  receive_rtp(a, rtp(0, 0, 420, far_ssrc, ulaw(160)), at_a, at_ms(40));  // 65535 lost
  std::vector<str> got = drain(phone_b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(parse(got[1]).seq, 0);
  srtp_context check;
  check.init(q.local_key.left(16), q.local_key.substr(16, 14), 0);
  int tag = srtp_tag_length(q.crypto_suite);
  ASSERT_GT(tag, 0);
  str second = got[1];
  str authenticated = second.left(second.length() - tag);
  str received_tag = second.right(tag);
  EXPECT_FALSE(check.check_tag(received_tag, authenticated, 0)) << "index reused with roc 0";
  EXPECT_TRUE(check.check_tag(received_tag, authenticated, 1));
  EXPECT_EQ(q.roc, 1);
}

// The media thread hands datagrams over as the socket read them; whatever a packet is, what
// leaves the exchange and what the legs count must be what the string entry gives.
TEST_F(rtp_path_test, datagram_entry_relays_as_the_string_entry_does) {
  std::vector<arrival> const packets = {
      {rtp(0, 1000, 4000, far_ssrc, ulaw(160), true), false, 0},  // locks onto the stream
      {rtp(0, 1001, 4160, far_ssrc, ulaw(160)), false, 20},
      {rtp(0, 1003, 4480, far_ssrc, ulaw(160)), false, 60},  // 1002 lost
      {rtp(0, 1002, 4320, far_ssrc, ulaw(160)), false, 65},  // late
      {rtp(101, 1004, 4640, far_ssrc, event(5, false, 160)), false, 80},
      {rtp(101, 1005, 4640, far_ssrc, event(5, true, 320)), false, 100},
      {rtp(0, 1006, 4960, far_ssrc, ulaw(160)), true, 120},  // another source, once
      {rtp(0, 1007, 5120, far_ssrc, ulaw(160)), false, 140},
      {rtp(0, 1008, 5280, 0x55555555, ulaw(160)), false, 160},  // another SSRC too soon
      {str("\x00\x01\x00\x00keepalive!!", 13), false, 170},
      {rtp(0, 1009, 5440, far_ssrc, ulaw(20)), false, 180},
      {rtp(8, 1010, 5600, far_ssrc, ulaw(160)), false, 200},  // a codec B has no type for
      {rtp(0, 1011, 5760, far_ssrc, ulaw(160)), false, 220},
  };
  relay_outcome by_string = feed_both_entries(packets);
  EXPECT_GE(by_string.wire.size(), 6u);
  EXPECT_EQ(by_string.passthrough, 0) << "the PCMA packet makes B transcode";
}

TEST_F(rtp_path_test, different_packet_interval_falls_back_to_transcoding) {
  connect();
  update_passthrough(b);
  media_ports[b].packet_ms = 30;
  receive_rtp(a, rtp(0, 5, 800, far_ssrc, ulaw(160)), at_a, at_ms(0));
  EXPECT_EQ(media_ports[b].passthrough, 0);
  int s = find_stream(media_ports[b], a);
  ASSERT_GE(s, 0);
  jitter_stream& stream = media_ports[b].streams[s];
  ASSERT_EQ(stream.queued(), 2);
  EXPECT_EQ(stream.head().timestamp, 800u);
  EXPECT_EQ(stream.head().payload.length(), 80);
  EXPECT_TRUE(drain(phone_b, 50).empty());
}

TEST_F(rtp_path_test, payloads_are_cut_into_10_ms_units) {
  struct unit_case {
    int codec;
    int pt;
    int length;
    std::vector<int> sizes;  // of the queued units, in order
  };
  std::vector<unit_case> const cases = {
      {codec_alaw, 8, 160, {80, 80}},
      {codec_alaw, 8, 170, {80, 80}},
      {codec_gsm, 3, 33, {33, 0}},
      {codec_gsm, 3, 66, {33, 0, 33, 0}},
      {codec_gsm, 3, 65, {65, 0, 0, 0}},
      {codec_g726, 2, 80, {40, 40}},
      {codec_linear, 11, 320, {}},
  };
  connect();
  uint16_t seq = 100;
  for (unit_case const& c : cases) {
    media_ports[a].remote_codecs.add(c.pt, c.codec);
    int s = find_stream(media_ports[b], a);
    ASSERT_GE(s, 0);
    jitter_stream& stream = media_ports[b].streams[s];
    stream.clear_ring();
    receive_rtp(a, rtp(c.pt, seq, uint32_t(seq) * 1000, far_ssrc, str('\x11', c.length)), at_a,
                at_ms(seq));
    std::vector<int> sizes;
    uint32_t ts = uint32_t(seq) * 1000;
    while (!stream.is_empty()) {
      EXPECT_EQ(stream.head().timestamp, ts) << c.length;
      ts += 80;
      sizes.push_back(stream.head().payload.length());
      stream.pop();
    }
    EXPECT_EQ(sizes, c.sizes) << codec_name(c.codec) << " " << c.length;
    seq++;
  }
}

TEST_F(rtp_path_test, telephone_event_replaces_the_stream_and_its_end_empties_it) {
  connect();
  int s = find_stream(media_ports[b], a);
  jitter_stream& stream = media_ports[b].streams[s];
  receive_rtp(a, rtp(0, 1, 160, far_ssrc, ulaw(160)), at_a, at_ms(0));
  EXPECT_EQ(stream.queued(), 2);
  receive_rtp(a, rtp(101, 2, 320, far_ssrc, event(5, false, 160)), at_a, at_ms(20));
  ASSERT_EQ(stream.queued(), 1);
  EXPECT_EQ(stream.head().codec, codec_dtmf);
  EXPECT_EQ(stream.head().payload.length(), 5);
  EXPECT_EQ(stream.head().payload[4], 5);
  receive_rtp(a, rtp(101, 3, 320, far_ssrc, event(5, true, 320)), at_a, at_ms(40));
  EXPECT_EQ(stream.queued(), 0);
}

TEST_F(rtp_path_test, rfc4733_event_is_reported_once_per_event) {
  media_ports[a].analyse_dtmf = true;
  (void)take_events();
  for (int i = 0; i < 3; i++)
    receive_rtp(a, rtp(101, uint16_t(10 + i), 8000, far_ssrc, event(5, false, 400 * (i + 1))),
                at_a, at_ms(20 * i));
  for (int i = 0; i < 3; i++)
    receive_rtp(a, rtp(101, uint16_t(13 + i), 8000, far_ssrc, event(5, true, 1200)), at_a,
                at_ms(60 + 20 * i));
  receive_rtp(a, rtp(101, 16, 9600, far_ssrc, event(7, false, 160)), at_a, at_ms(120));
  int dtmf = 0;
  for (std::string const& e : take_events())
    if (e.find("DialogDTMF") != std::string::npos) dtmf++;
  EXPECT_EQ(dtmf, 2);
  EXPECT_EQ(media_ports[a].rx_event_pt, 101);
}

TEST_F(rtp_path_test, second_ssrc_within_the_guard_time_is_dropped) {
  struct guard_case {
    int64_t after_ms;
    bool taken;
  } const cases[] = {{50, false}, {99, false}, {150, true}};
  for (guard_case const& c : cases) {
    media_port& p = media_ports[a];
    p.remote_ssrc.clear();
    p.rx_packets = 0;
    receive_rtp(a, rtp(0, 1, 160, far_ssrc, ulaw(160)), at_a, at_ms(0));
    receive_rtp(a, rtp(0, 500, 99999, 0x55555555, ulaw(160)), at_a, at_ms(c.after_ms));
    EXPECT_EQ(p.rx_packets, c.taken ? 2u : 1u) << c.after_ms;
    EXPECT_EQ(read_be32_at(reinterpret_cast<uint8_t const*>(p.remote_ssrc.data())),
              c.taken ? 0x55555555u : far_ssrc)
        << c.after_ms;
  }
}

TEST_F(rtp_path_test, symmetric_rtp_follows_a_source_only_after_it_kept_sending) {
  media_port& p = media_ports[a];
  receive_rtp(a, rtp(0, 1, 160, far_ssrc, ulaw(160)), at_a, at_ms(0));
  EXPECT_EQ(p.rtp_destination, at_a);
  ip_port rebound(at_a.address, at_a.port + 1);
  // One packet from elsewhere, then the old source again: nothing moves.
  receive_rtp(a, rtp(0, 2, 320, far_ssrc, ulaw(160)), rebound, at_ms(20));
  receive_rtp(a, rtp(0, 3, 480, far_ssrc, ulaw(160)), at_a, at_ms(40));
  receive_rtp(a, rtp(0, 4, 640, far_ssrc, ulaw(160)), rebound, at_ms(160));
  EXPECT_EQ(p.rtp_destination, at_a);
  // The re-bound source keeps sending for the guard time: it is followed.
  for (int i = 0; i <= 6; i++)
    receive_rtp(a, rtp(0, uint16_t(5 + i), 800 + 160 * i, far_ssrc, ulaw(160)), rebound,
                at_ms(180 + 20 * i));
  EXPECT_EQ(p.rtp_destination, rebound);
  EXPECT_EQ(p.rtp_source, rebound);
}

// SRTP from the far side, keyed as its a=crypto line would key it.
class srtp_path_test : public rtp_path_test {
protected:
  str key = str("0123456789abcdef0123456789abcd");
  srtp_context far;
  void SetUp() override {
    rtp_path_test::SetUp();
    media_ports[a].remote_key = key;
    media_ports[a].crypto_suite = "AES_CM_128_HMAC_SHA1_80";
    far.init(key.left(16), key.substr(16, 14), far_ssrc);
  }
  str protect(str packet) {
    EXPECT_TRUE(far.protect(packet, 10));
    return packet;
  }
};

TEST_F(srtp_path_test, tampered_packets_are_dropped_and_counted) {
  connect();
  receive_rtp(a, protect(rtp(0, 1, 160, far_ssrc, ulaw(160))), at_a, at_ms(0));
  str bad = protect(rtp(0, 2, 320, far_ssrc, ulaw(160)));
  bad.set_char(20, char(bad[20] ^ 1));
  receive_rtp(a, bad, at_a, at_ms(20));
  str short_packet = rtp(0, 3, 480, far_ssrc, str()) + str("abc");  // shorter than its tag
  receive_rtp(a, short_packet, at_a, at_ms(40));
  EXPECT_EQ(media_ports[a].rx_packets, 1u);
  EXPECT_EQ(media_ports[a].srtp_drops, 2);
  int s = find_stream(media_ports[b], a);
  EXPECT_EQ(media_ports[b].streams[s].queued(), 2);  // the good packet, decrypted
  EXPECT_EQ(media_ports[b].streams[s].head().payload, ulaw(80));
}

// SRTP packets of the locked stream are relayed on the datagram's bytes too: what leaves, the
// counters and the drops must be those of the string entry, also for forged, replayed, late
// and event packets.
TEST_F(srtp_path_test, datagram_entry_relays_srtp_as_the_string_entry_does) {
  std::vector<arrival> packets;
  auto add = [&](str packet) { packets.push_back({packet, false, int64_t(packets.size()) * 20}); };
  add(protect(rtp(0, 1000, 4000, far_ssrc, ulaw(160), true)));  // locks on
  add(protect(rtp(0, 1001, 4160, far_ssrc, ulaw(160, 1))));
  str forged = protect(rtp(0, 1002, 4320, far_ssrc, ulaw(160, 2)));
  forged.set_char(30, char(forged[30] ^ 4));
  add(forged);
  add(protect(rtp(0, 1004, 4640, far_ssrc, ulaw(160, 3))));
  add(packets.back().packet);  // replayed
  add(protect(rtp(0, 1003, 4480, far_ssrc, ulaw(160, 4))));  // late
  add(protect(rtp(101, 1005, 4800, far_ssrc, event(5, false, 160))));
  add(protect(rtp(0, 1006, 4960, far_ssrc, ulaw(160, 5))));
  add(rtp(0, 1007, 5120, far_ssrc, str("ab")));  // shorter than its tag
  add(protect(rtp(0, 1008, 5280, far_ssrc, ulaw(160, 6))));
  relay_outcome by_string = feed_both_entries(packets);
  EXPECT_EQ(by_string.drops, 2) << "the forged and the short packet";
  EXPECT_GE(by_string.wire.size(), 6u);
  // The relayed audio leaves decrypted (the leg towards B has no key).
  ASSERT_FALSE(by_string.wire.empty());
  EXPECT_EQ(by_string.wire[1].substr_from(8), ulaw(160, 1));
}

TEST_F(srtp_path_test, new_ssrc_is_adopted_only_after_it_authenticates) {
  receive_rtp(a, protect(rtp(0, 1, 160, far_ssrc, ulaw(160))), at_a, at_ms(0));
  // A forged packet of a new SSRC after the guard time: no key, wrong tag.
  str forged = rtp(0, 9, 999, 0x66666666, ulaw(170));
  receive_rtp(a, forged, at_a, at_ms(500));
  EXPECT_EQ(read_be32_at(reinterpret_cast<uint8_t const*>(media_ports[a].remote_ssrc.data())),
            far_ssrc);
  // The real stream goes on, its context untouched.
  receive_rtp(a, protect(rtp(0, 2, 320, far_ssrc, ulaw(160))), at_a, at_ms(520));
  EXPECT_EQ(media_ports[a].rx_packets, 2u);
  // A genuine new stream (the far side restarted) is taken.
  srtp_context restarted;
  restarted.init(key.left(16), key.substr(16, 14), 0x77777777);
  str fresh = rtp(0, 40000, 5, 0x77777777, ulaw(160));
  ASSERT_TRUE(restarted.protect(fresh, 10));
  receive_rtp(a, fresh, at_a, at_ms(900));
  EXPECT_EQ(read_be32_at(reinterpret_cast<uint8_t const*>(media_ports[a].remote_ssrc.data())),
            0x77777777u);
  EXPECT_EQ(media_ports[a].rx_packets, 3u);
}

TEST_F(rtp_path_test, rtcp_from_another_address_is_ignored_once_a_source_is_known) {
  media_port& p = media_ports[a];
  receive_rtp(a, rtp(0, 1, 160, far_ssrc, ulaw(160)), at_a, at_ms(0));
  str rr("\x80\xC9\x00\x01\x11\x22\x33\x44", 8);
  ip_port rtcp_a(at_a.address, at_a.port + 1);
  receive_rtcp(a, rr, rtcp_a, at_ms(10));
  EXPECT_EQ(p.rtcp_source, rtcp_a);
  ip_port stranger(str(char(127), char(0), char(0), char(9)), 4000);
  receive_rtcp(a, rr, stranger, at_ms(20));
  EXPECT_EQ(p.rtcp_source, rtcp_a);
  EXPECT_EQ(p.last_media_time, at_ms(10));
}

// ---- The send batch ----

class send_batch_test : public rtp_fixture {
protected:
  void SetUp() override {
    rtp_fixture::SetUp();
    connect();  // a's stream is fed by b; no pass-through decided, so a transcodes
  }
  void feed_a(uint32_t ts, int units = 2) {
    for (int i = 0; i < units; i++)
      queue_rtp_payload(a, b, codec_ulaw, ts + uint32_t(80 * i), ulaw(80, char(0x10 + i)));
  }
  void batches(int n) {
    for (int i = 0; i < n; i++) next_rtp_batch();
  }
};

TEST_F(send_batch_test, first_packet_two_batches_after_start_then_every_second) {
  media_port& p = media_ports[a];
  int seq0 = p.seq;
  uint32_t ts0 = p.timestamp;
  feed_a(0, 2);
  start_rtp(a);  // runs one batch at once
  EXPECT_TRUE(drain(phone_a, 30).empty());
  batches(1);
  feed_a(160, 2);
  batches(2);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 2u);
  rtp_out one = parse(got[0]), two = parse(got[1]);
  EXPECT_EQ(one.seq, seq0);
  EXPECT_EQ(one.ts, ts0);
  EXPECT_TRUE(one.marker());
  EXPECT_EQ(one.pt(), 0);
  EXPECT_EQ(one.payload.length(), 160);
  EXPECT_EQ(two.seq, uint16_t(seq0 + 1));
  EXPECT_EQ(two.ts, ts0 + 160);
  EXPECT_FALSE(two.marker());
  EXPECT_EQ(p.tx_packets, 2u);
  EXPECT_EQ(p.tx_octets, 2u * 172);
}

TEST_F(send_batch_test, sequence_wrap_grows_the_rollover_counter) {
  media_port& p = media_ports[a];
  p.seq = 65535;
  start_rtp(a);
  feed_a(0, 4);
  batches(4);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(parse(got[0]).seq, 65535);
  EXPECT_EQ(parse(got[1]).seq, 0);
  EXPECT_EQ(p.roc, 1);
}

// RFC 3550 5.1: after far-end silence the timestamp still reflects the time that passed, and
// the packet that resumes the stream has the marker bit.
TEST_F(send_batch_test, silence_skips_packets_but_the_timestamp_runs_on) {
  media_port& p = media_ports[a];
  start_rtp(a);
  feed_a(0, 2);
  batches(2);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 1u);
  rtp_out last = parse(got[0]);
  batches(2 * 10);  // ten silent intervals
  EXPECT_TRUE(drain(phone_a, 30).empty());
  feed_a(5000, 2);
  batches(2);
  got = drain(phone_a);
  ASSERT_EQ(got.size(), 1u);
  rtp_out resumed = parse(got[0]);
  EXPECT_EQ(resumed.seq, uint16_t(last.seq + 1));
  EXPECT_EQ(resumed.ts, last.ts + 11 * 160);
  EXPECT_TRUE(resumed.marker());
  EXPECT_EQ(p.silent_batches, 0);
}

// A G.729 stream that runs dry for a packet goes on where it was. G.729 predicts each frame
// from the ones before, and the far end's decoder never sees the gap: resetting the encoder at
// the next talkspurt left that decoder predicting from the old state, and the tone came out
// several dB too loud for more than a second.
TEST_F(send_batch_test, g729_after_a_gap_decodes_at_the_level_before_it) {
  media_port& p = media_ports[a];
  p.remote_codecs.add(18, codec_g729);
  p.send_codec = codec_g729;
  transcoder source;
  str linear;  // 1 kHz at a quarter of full scale, 10 ms
  for (int i = 0; i < 80; i++) {
    int16_t const sample = int16_t(8192 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    linear += str(reinterpret_cast<char const*>(&sample), 2);
  }
  str const unit = source.encode(codec_ulaw, linear);
  ASSERT_EQ(unit.length(), 80);
  start_rtp(a);
  int const packets = 120, gap = 50;
  for (int k = 0; k < packets; k++) {
    if (k != gap) {
      queue_rtp_payload(a, b, codec_ulaw, uint32_t(160 * k), unit);
      queue_rtp_payload(a, b, codec_ulaw, uint32_t(160 * k + 80), unit);
    }
    batches(2);
  }
  std::vector<str> got = drain(phone_a);
  ASSERT_GE(got.size(), size_t(packets - 3));
  transcoder far_end;
  std::vector<double> levels;  // dB of each packet's decoded audio
  int gaps = 0;
  for (size_t i = 0; i < got.size(); i++) {
    rtp_out const o = parse(got[i]);
    ASSERT_EQ(o.pt(), 18);
    if (i > 0 && o.ts - parse(got[i - 1]).ts != 160) gaps++;
    str const audio = far_end.decode(codec_g729, o.payload, false);
    ASSERT_EQ(audio.length(), 320);
    double energy = 0;
    for (int32_t at = 0; at + 1 < audio.length(); at += 2) {
      int16_t sample;
      std::memcpy(&sample, audio.data() + at, 2);
      energy += double(sample) * sample;
    }
    levels.push_back(10 * std::log10(energy / 160 + 1));
  }
  ASSERT_EQ(gaps, 1);  // the packet without audio was not sent
  auto mean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; i++) sum += levels[i];
    return sum / double(to - from);
  };
  double const before = mean(20, gap - 5);
  for (size_t i = gap; i + 10 <= levels.size(); i += 10)
    EXPECT_NEAR(mean(i, i + 10), before, 1.0) << "packets " << i << " to " << i + 10;
}

TEST_F(send_batch_test, the_51st_silent_interval_is_sent) {
  start_rtp(a);
  batches(2 * 50);
  EXPECT_TRUE(drain(phone_a, 30).empty());
  batches(2);
  EXPECT_EQ(drain(phone_a).size(), 1u);
}

TEST_F(send_batch_test, relayed_event_repeats_then_ends_three_times) {
  media_port& p = media_ports[a];
  start_rtp(a);
  feed_a(0, 2);
  batches(2);
  (void)drain(phone_a);
  uint32_t event_ts = p.timestamp;
  queue_rtp_event(a, b, 777, 5);
  batches(2 * 5);
  int s = find_stream(p, b);
  p.streams[s].clear_ring();  // the far side's end bit arrived
  batches(2);
  feed_a(9000, 2);
  batches(2);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 9u);
  for (int i = 0; i < 5; i++) {
    rtp_out e = parse(got[size_t(i)]);
    EXPECT_EQ(e.pt(), 101);
    EXPECT_EQ(e.ts, event_ts);
    EXPECT_EQ(e.marker(), i == 0);
    EXPECT_EQ(e.payload, event(5, false, 160 * (i + 1))) << i;
  }
  for (int i = 5; i < 8; i++) {
    rtp_out e = parse(got[size_t(i)]);
    EXPECT_EQ(e.payload, event(5, true, 960));
    EXPECT_EQ(e.seq, parse(got[5]).seq);
  }
  rtp_out audio = parse(got[8]);
  EXPECT_EQ(audio.pt(), 0);
  EXPECT_TRUE(audio.marker());
  EXPECT_EQ(audio.ts, event_ts + 6 * 160);
}

// A phone that goes on sending audio during an event (baresip sends it with the event's own
// timestamp): the key is relayed as one event, not ended by the audio and started again.
TEST_F(send_batch_test, audio_during_an_event_does_not_split_it) {
  start_rtp(a);
  feed_a(0, 2);
  batches(2);
  (void)drain(phone_a);
  uint32_t const key_ts = 48000;
  for (int i = 0; i < 6; i++) {
    bool const end = i >= 4;
    receive_rtp(b, rtp(101, uint16_t(2 * i + 1), key_ts, far_ssrc, event(10, end, 160 * (i + 1))),
                at_b, at_ms(20 * i));
    batches(2);
    receive_rtp(b, rtp(0, uint16_t(2 * i + 2), key_ts + uint32_t(160 * i), far_ssrc, ulaw(160)),
                at_b, at_ms(20 * i + 1));
    batches(2);
  }
  batches(4);
  std::set<uint32_t> event_timestamps;
  int ends = 0;
  for (str const& d : drain(phone_a)) {
    rtp_out o = parse(d);
    if (o.pt() != 101) continue;
    event_timestamps.insert(o.ts);
    if (o.payload[1] & 0x80) ends++;
  }
  EXPECT_EQ(event_timestamps.size(), 1u);
  EXPECT_EQ(ends, 3);  // one end, sent three times
}

TEST_F(send_batch_test, event_towards_a_peer_without_telephone_event_is_sent_as_tone) {
  media_port& p = media_ports[a];
  p.remote_codecs.clear();
  p.remote_codecs.add(0, codec_ulaw);
  start_rtp(a);
  queue_rtp_event(a, b, 777, 1);
  batches(2 * 3);
  int s = find_stream(p, b);
  p.streams[s].clear_ring();
  batches(2);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 4u);
  for (str const& g : got) {
    EXPECT_EQ(parse(g).pt(), 0);
    EXPECT_EQ(parse(g).payload.length(), 160);
  }
  EXPECT_EQ(p.send_tone_phase.low, 0);
  EXPECT_EQ(p.send_tone_phase.high, 0);
}

TEST_F(send_batch_test, hold_sends_only_a_keep_alive_every_two_seconds) {
  start_rtp(a);
  set_on_hold(a, true);
  media_port& p = media_ports[a];
  uint32_t ts = p.timestamp;
  feed_a(0, 2);
  batches(2 * 100);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], str(char(0), 4));
  EXPECT_EQ(p.timestamp, ts + 100 * 80);
}

TEST_F(send_batch_test, pass_through_is_decided_by_what_the_port_does) {
  update_passthrough(a);
  EXPECT_EQ(media_ports[a].passthrough, 1);
  set_on_hold(a, true);
  EXPECT_EQ(media_ports[a].passthrough, 0);
  set_on_hold(a, false);
  EXPECT_EQ(media_ports[a].passthrough, 1);
  media_ports[a].recordings[str("tape")].file = "x.wav";
  update_passthrough(a);
  EXPECT_EQ(media_ports[a].passthrough, 0);
  EXPECT_TRUE(rtp_batch_timer.is_armed());
  media_ports[a].recordings.clear();
  store_setting(setting::allow_pass_through, "false");
  update_passthrough(a);
  EXPECT_EQ(media_ports[a].passthrough, 0);
  store_setting(setting::allow_pass_through, "False");
  update_passthrough(a);
  EXPECT_EQ(media_ports[a].passthrough, 1);
  store_setting(setting::allow_pass_through, "");
}

// The batch stops with the last port it serves instead of ticking once more for nobody.
TEST_F(send_batch_test, the_batch_stops_with_its_last_port) {
  start_rtp(a);
  start_rtp(b);
  ASSERT_TRUE(rtp_batch_timer.is_armed());
  free_call_port(a);
  EXPECT_TRUE(rtp_batch_timer.is_armed());  // b is still served
  free_call_port(b);
  EXPECT_FALSE(rtp_batch_timer.is_armed());
  EXPECT_TRUE(rtp_batch_due.is_zero());
}

TEST_F(send_batch_test, rtp_destination_needs_a_usable_address) {
  media_port& p = media_ports[a];
  ip_port held(str(char(0), 4), 4000);
  EXPECT_FALSE(set_remote_media(a, held));
  EXPECT_EQ(p.rtp_destination, at_a);
  p.symmetric_rtp = false;
  p.rtp_source = ip_port(at_a.address, 5004);
  ip_port sdp(at_a.address, 4000);
  EXPECT_TRUE(set_remote_media(a, sdp));
  EXPECT_EQ(p.rtp_destination, sdp);
  p.symmetric_rtp = true;
  EXPECT_TRUE(set_rtp_destination(a));
  EXPECT_EQ(p.rtp_destination, p.rtp_source);
}

}  // namespace

namespace {

// The batch keeps its 10 ms grid: a lag of up to 40 ms is caught up back to back, a longer
// stall drops the missed steps instead of sending them as a burst.
TEST_F(send_batch_test, late_batches_catch_up_only_within_40_ms) {
  start_rtp(a);
  struct lag_case {
    int64_t late_ms;
    bool caught_up;
  } const cases[] = {{5, true}, {20, true}, {35, true}, {60, false}, {200, false}};
  for (lag_case const& c : cases) {
    // The batch reads the clock itself, some time after `before`: a lag of 35 ms is caught up
    // only if that time is under 5 ms. A step that took longer than the case's distance to
    // the limit (a loaded machine) says nothing about the rule: it is taken again.
    rtimestamp before, after, old_due;
    for (int attempt = 0; attempt < 100; attempt++) {
      before = rtimestamp::current();
      rtp_batch_due = before - rtimestamp::from_ms(c.late_ms + 10);
      old_due = rtp_batch_due;
      next_rtp_batch();
      after = rtimestamp::current();
      if (!c.caught_up || after - before <= rtimestamp::from_ms(40 - c.late_ms)) break;
    }
    EXPECT_TRUE(rtp_batch_timer.is_armed());
    EXPECT_LE(rtp_batch_timer.ms_left(), 0) << c.late_ms;  // runs again at once
    if (c.caught_up) {
      EXPECT_EQ(rtp_batch_due, old_due + rtimestamp::from_ms(10)) << c.late_ms;
    } else {
      EXPECT_GE(rtp_batch_due, before + rtimestamp::from_ms(10)) << c.late_ms;
      EXPECT_LE(rtp_batch_due, after + rtimestamp::from_ms(10)) << c.late_ms;
    }
  }
}

}  // namespace

// The media thread reads what reaches a port's socket, also after other ports came and went:
// a change of one port's sockets collects that port again, and a released port's descriptor,
// reused by the next port's socket, is read for the new port.
TEST_F(rtp_path_test, media_thread_reads_the_sockets_of_ports_that_came_and_went) {
  udp phone;
  ASSERT_TRUE(phone.open(0, server_half_test::loopback(), false));
  // Sends one datagram to the leg's RTP socket and runs passes until the thread read it.
  auto reaches = [&](int leg) {
    uint64_t before = media_datagrams_read.load();
    ip_port to(server_half_test::loopback(), media_ports[leg].rtp4.local_port());
    if (!phone.set_destination(to)) return false;
    (void)phone.send_str(media_test::rtp(0, 1, 160, 77, str(char(0x7F), 160)));
    for (int pass = 0; pass < 200 && media_datagrams_read.load() == before; pass++)
      rtp_thread_pass();
    return media_datagrams_read.load() != before;
  };
  EXPECT_TRUE(reaches(a));
  EXPECT_TRUE(reaches(b));
  struct step {
    char const* what;
    bool release_a;
  } const steps[] = {{"a released, c set up", true}, {"c released, d set up", false}};
  int newest = a;
  for (step const& s : steps) {
    int gone = s.release_a ? a : newest;
    free_call_port(gone);
    int next = leg(s.release_a ? "rtp-c" : "rtp-d");
    ASSERT_GE(next, 0) << s.what;
    ASSERT_TRUE(set_remote_media(next, at_a)) << s.what;
    EXPECT_TRUE(reaches(next)) << s.what;
    EXPECT_TRUE(reaches(b)) << s.what;  // untouched by the others' changes
    newest = next;
  }
  free_call_port(newest);
  EXPECT_TRUE(reaches(b));
}

// A released port's sockets wait in the pool still in the media thread's set: what reaches them
// there is dropped unread by any port, and the port that takes them next is read as any other.
TEST_F(rtp_path_test, media_thread_drops_what_reaches_a_pooled_socket) {
  rtimestamp saved_age = media_socket_reuse_age, saved_straggle = media_socket_straggle_limit;
  media_socket_reuse_age = rtimestamp();
  // A straggler of the old call, however long the passes take here: the pair serves again.
  media_socket_straggle_limit = rtimestamp::from_seconds(3600);
  udp phone;
  ASSERT_TRUE(phone.open(0, server_half_test::loopback(), false));
  int number = media_ports[a].rtp_port;
  int fd = media_ports[a].rtp4.fd();
  for (int pass = 0; pass < 3; pass++) rtp_thread_pass();
  free_call_port(a);
  ASSERT_EQ(media_socket_pool_pairs(), 1);
  for (int pass = 0; pass < 3; pass++) rtp_thread_pass();
  uint64_t before = media_datagrams_read.load();
  ASSERT_TRUE(phone.set_destination(ip_port(server_half_test::loopback(), number)));
  ASSERT_TRUE(phone.send_str(media_test::rtp(0, 1, 160, 77, str(char(0x7F), 160))));
  pollfd waiting{fd, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 2000), 1);
  for (int pass = 0; pass < 200 && poll(&waiting, 1, 0) == 1; pass++) rtp_thread_pass();
  EXPECT_EQ(poll(&waiting, 1, 0), 0);
  EXPECT_EQ(media_datagrams_read.load(), before);
  int c = leg("rtp-pooled");
  ASSERT_GE(c, 0);
  ASSERT_EQ(media_ports[c].rtp_port, number);
  ASSERT_TRUE(set_remote_media(c, at_a));
  for (int pass = 0; pass < 200 && media_datagrams_read.load() == before; pass++) {
    if (pass % 20 == 0) (void)phone.send_str(media_test::rtp(0, 2, 320, 77, str(char(0x7F), 160)));
    rtp_thread_pass();
  }
  EXPECT_GT(media_datagrams_read.load(), before);
  free_call_port(c);
  media_socket_reuse_age = saved_age;
  media_socket_straggle_limit = saved_straggle;
}

// The media thread reads ready sockets through its ring (many sockets in one system call) or,
// where the system refuses io_uring, socket by socket: what each phone hears must be the same
// datagrams in the same order either way, also when bursts make it read several at once.
TEST_F(rtp_path_test, media_thread_relays_alike_through_the_ring_and_socket_by_socket) {
  struct outcome {
    std::vector<str> at_a, at_b;
    uint32_t tx_a, tx_b;
  };
  int const bursts = 4, per_burst = 6;
  auto run = [&](bool forbid) {
    udp_batch_forbid(forbid);
    connect();
    update_passthrough(a);
    update_passthrough(b);
    // The legs' own numbering starts at random: the same start for both runs.
    for (int leg : {a, b}) {
      media_ports[leg].seq = 7;
      media_ports[leg].next_ext_seq = 7;
      media_ports[leg].timestamp = 8000;
    }
    ip_port to_a = leg_address(a), to_b = leg_address(b);
    EXPECT_TRUE(phone_a.set_destination(to_a));
    EXPECT_TRUE(phone_b.set_destination(to_b));
    uint64_t before = media_datagrams_read.load();
    uint16_t seq = 100;
    for (int burst = 0; burst < bursts; burst++) {
      for (int i = 0; i < per_burst; i++, seq++) {
        uint32_t ts = uint32_t(seq) * 160;
        (void)phone_a.send_str(rtp(0, seq, ts, far_ssrc, ulaw(160, char(seq))));
        (void)phone_b.send_str(rtp(0, seq, ts, far_ssrc + 1, ulaw(160, char(~seq))));
      }
      uint64_t want = before + uint64_t(2 * per_burst * (burst + 1));
      for (int pass = 0; pass < 400 && media_datagrams_read.load() < want; pass++)
        rtp_thread_pass();
      EXPECT_EQ(media_datagrams_read.load(), want) << "burst " << burst;
    }
    outcome o;
    // The legs' SSRCs are drawn afresh for each run. Loopback delivers within the send, so
    // everything relayed waits at the phones already: a short quiet ends each read.
    for (str const& d : drain(phone_a, 50)) o.at_a.push_back(d.left(8) + d.substr_from(12));
    for (str const& d : drain(phone_b, 50)) o.at_b.push_back(d.left(8) + d.substr_from(12));
    o.tx_a = media_ports[a].tx_packets;
    o.tx_b = media_ports[b].tx_packets;
    udp_batch_forbid(false);
    return o;
  };
  udp_batch_counts before = udp_batch_totals();
  outcome by_ring = run(false);
  bool ring_used = udp_batch_totals().received > before.received;
  TearDown();
  SetUp();
  outcome one_by_one = run(true);
  EXPECT_EQ(by_ring.at_a, one_by_one.at_a);
  EXPECT_EQ(by_ring.at_b, one_by_one.at_b);
  EXPECT_EQ(by_ring.tx_a, one_by_one.tx_a);
  EXPECT_EQ(by_ring.tx_b, one_by_one.tx_b);
  EXPECT_EQ(one_by_one.at_b.size(), size_t(bursts * per_burst));
  EXPECT_EQ(one_by_one.at_a.size(), size_t(bursts * per_burst));
  if (!ring_used) std::printf("io_uring unavailable here: both runs read socket by socket\n");
}
