// RTCP of the call ports: packet layout and padding, where reports go and when they do not,
// the reception block's LSR, DLSR and loss, the CNAME cut, the BYE, and the jitter report.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <string>

#include "core/text.h"
#include "core/timer.h"
#include "media/rtcp.h"
#include "rtp_fixture.h"
#include "tests/media/libsrtp_ready.h"

namespace {

using namespace media_test;
using server_half_test::take_events;

uint32_t be32(str const& d, int at) {
  return read_be32_at(reinterpret_cast<uint8_t const*>(d.data()) + at);
}

// A sender report of the phone (RFC 3550 6.4.1) with NTP time 0x11223344.55667788.
str phone_sender_report() {
  uint8_t b[28] = {0x80, 200, 0, 6, 0xAB, 0xCD, 0xEF, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  b[14] = 0x77;
  b[15] = 0x88;
  return str(b, 28);
}

// A libsrtp2 session keyed with `key` (master key and salt, 30 bytes) for `suite`; its SRTCP
// policy is libsrtp2's default, AES-CM with an 80-bit tag, under either suite.
srtp_t libsrtp_session(str const& key, bool inbound, bool short_tag, bool short_rtcp_tag = false) {
  if (!media_test::libsrtp_ready()) return nullptr;
  srtp_policy_t policy{};
  if (short_tag)
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  else
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  if (short_rtcp_tag)
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtcp);
  else
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  static std::string key_bytes;
  key_bytes.assign(key.data(), 30);
  policy.key = reinterpret_cast<unsigned char*>(key_bytes.data());
  policy.window_size = 128;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
  return session;
}

char const* const suites[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"};

class rtcp : public rtp_fixture {
protected:
  // The phone's RTP and one RTCP packet have reached leg a.
  void hear_phone(bool with_rtp = true) {
    if (with_rtp) receive_rtp(a, rtp(0, 100, 8000, 0x0A0B0C0D, str(char(0xFF), 160)), at_a, at_ms(0));
    receive_rtcp(a, phone_sender_report(), at_a, at_ms(5));
  }
  // Exactly one packet reached the phone of leg a, and a phone with 32-bit SRTCP tags under
  // the _32 suite opens it with our key.
  bool short_tagged_phone_opens_one(str const& key) {
    std::vector<str> got = drain(phone_a);
    if (got.size() != 1u) return false;
    srtp_t reader = libsrtp_session(key, true, true, true);
    if (reader == nullptr) return false;
    std::string back(got[0].data(), size_t(got[0].length()));
    int back_length = int(back.size());
    bool opened = srtp_unprotect_rtcp(reader, back.data(), &back_length) == srtp_err_status_ok;
    srtp_dealloc(reader);
    return opened;
  }
};

TEST(rtcp_length, pads_to_whole_words_and_sets_the_padding_bit) {
  struct row {
    int bytes;
    int padded;
    int length_field;
  } rows[] = {{15, 16, 3}, {25, 28, 6}, {24, 24, 5}, {4, 4, 0}};
  for (row const& r : rows) {
    str packet = str(char(0x81), 1) + str(char(202), 1) + str('x', r.bytes - 2);
    str out = rtcp_set_length(packet);
    ASSERT_EQ(out.length(), r.padded) << r.bytes;
    EXPECT_EQ(int(out[2]) << 8 | out[3], r.length_field);
    EXPECT_EQ(out[0], r.padded > r.bytes ? 0xA1 : 0x81);
    if (r.padded > r.bytes) {
      EXPECT_EQ(int(out[r.padded - 1]), r.padded - r.bytes);
    }
  }
}

// RFC 3550 6.5 and 6.6: chunks and reasons end with null octets on a word boundary.
TEST(rtcp_length, sdes_and_bye_end_with_null_octets_on_a_word_boundary) {
  struct row {
    int cname_bytes;  // with its zero byte
    int packet_bytes;
    int length_field;
  } rows[] = {{4, 16, 3}, {14, 28, 6}, {16, 28, 6}, {17, 28, 6}, {18, 32, 7}};
  for (row const& r : rows) {
    str cname = str('x', r.cname_bytes - 1) + str(char(0), 1);
    str sdes = build_sdes(str("SSRC"), cname);
    ASSERT_EQ(sdes.length(), r.packet_bytes) << r.cname_bytes;
    EXPECT_EQ(int(sdes[2]) << 8 | sdes[3], r.length_field);
    EXPECT_EQ(sdes[0], 0x81) << r.cname_bytes;
    EXPECT_EQ(sdes[8], 1);
    EXPECT_EQ(int(sdes[9]), r.cname_bytes);
    for (int at = 10 + r.cname_bytes; at < r.packet_bytes; at++) EXPECT_EQ(sdes[at], 0) << at;
  }
  str bye = build_rtcp_bye(str("SSRC"), "Disconnect Call");
  EXPECT_EQ(bye.length(), 24);
  EXPECT_EQ(bye[0], 0x81);
  EXPECT_EQ(bye[1], 203);
  EXPECT_EQ(bye[3], 5);
  EXPECT_EQ(bye.substr(9, 15), str("Disconnect Call"));
  str other = build_rtcp_bye(str("SSRC"), "Call Disconnected");
  EXPECT_EQ(other.length(), 28);
  EXPECT_EQ(other[0], 0x81);
  EXPECT_EQ(other[3], 6);
  EXPECT_EQ(other.substr(26, 2), str(char(0), 2));
}

TEST(rtcp_length, cuts_a_cname_past_255_bytes_to_one_whole_item) {
  // A From user of 300 characters: the length byte would have said 45 and the item would have
  // run into the rest of the packet.
  str cname = str('u', 300) + "@example.com" + str(char(0), 1);
  str sdes = build_sdes(str("SSRC"), cname);
  EXPECT_EQ(int(sdes[9]), 255);
  EXPECT_EQ(sdes[10 + 254], 0);  // the item still ends with the zero byte
  EXPECT_EQ(sdes[10 + 255], 0);  // the end of the item list
  EXPECT_EQ((int(sdes[2]) << 8 | sdes[3]) + 1, sdes.length() / 4);
  EXPECT_EQ(sdes.length() % 4, 0);
  EXPECT_EQ(build_rtcp_bye(str("SSRC"), str('r', 400))[8], 255);
}

// A released port's report would send nothing: its timer stops with the port instead of
// waking the media thread for it.
TEST_F(rtcp, a_released_port_stops_its_report_timer) {
  int const idle = rtp_thread_queue.size();
  start_rtcp_reports(a);
  ASSERT_EQ(rtp_thread_queue.size(), idle + 1);
  free_call_port(a);
  EXPECT_EQ(rtp_thread_queue.size(), idle);
}

TEST_F(rtcp, report_goes_to_the_rtcp_source_with_a_block_about_the_remote) {
  hear_phone();
  media_ports[a].cname = str("PBX") + str(char(0), 1);
  media_ports[a].tx_packets = 7;
  media_ports[a].tx_octets = 1204;
  send_rtcp_sr(a);
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 1u);
  str d = got[0];
  ASSERT_EQ(d.length(), 52 + 16);
  EXPECT_EQ(d[0], 0x81);
  EXPECT_EQ(d[1], 200);
  EXPECT_EQ(d[3], 12);
  EXPECT_EQ(d.substr(4, 4), media_ports[a].ssrc);
  EXPECT_EQ(be32(d, 16), media_ports[a].timestamp);
  EXPECT_EQ(be32(d, 20), 7u);
  EXPECT_EQ(be32(d, 24), 1204u);
  EXPECT_EQ(be32(d, 28), 0x0A0B0C0Du);
  EXPECT_EQ(be32(d, 36), 100u);           // highest sequence received
  EXPECT_EQ(be32(d, 44), 0x33445566u);    // LSR: the middle of the phone's NTP time
  EXPECT_EQ(d[52], 0x81);                 // SDES, ending in null octets
  EXPECT_EQ(d[53], 202);
}

TEST_F(rtcp, dlsr_counts_in_65536ths_of_a_second_since_the_report_arrived) {
  hear_phone();
  media_port& p = media_ports[a];
  struct row {
    int64_t ms;
    uint32_t dlsr;
  } rows[] = {{0, 0}, {1000, 65536}, {40000, 2621440}, {3600000, 235929600u}};
  for (row const& r : rows) {
    str sr = build_sender_report(a, ms_timestamp::current(), p.last_sr_time + rtimestamp::from_ms(r.ms));
    EXPECT_EQ(be32(sr, 48), r.dlsr) << r.ms;
  }
  p.last_sr.clear();
  str sr = build_sender_report(a, ms_timestamp::current(), rtimestamp::current());
  EXPECT_EQ(be32(sr, 44), 0u);
  EXPECT_EQ(be32(sr, 48), 0u);
}

TEST_F(rtcp, fraction_lost_counts_underruns_against_received_packets) {
  hear_phone();
  media_port& p = media_ports[a];
  struct row {
    uint32_t received;
    int underruns;
    int fraction;
  } rows[] = {{100, 0, 0}, {100, 100, 128}, {0, 5, 255}, {0, 0, 0}, {300, 100, 64}};
  for (row const& r : rows) {
    p.rx_packets = r.received;
    p.underruns = r.underruns;
    str sr = build_sender_report(a, ms_timestamp::current(), rtimestamp::current());
    EXPECT_EQ(int(sr[32]), r.fraction) << r.received << " " << r.underruns;
    EXPECT_EQ(be32(sr, 32) & 0xFFFFFF, uint32_t(r.underruns));
  }
}

TEST_F(rtcp, ntp_time_counts_from_1900) {
  hear_phone();
  str sr = build_sender_report(a, ms_timestamp(uint64_t(1700000000) * 1000 + 500), rtimestamp::current());
  EXPECT_EQ(be32(sr, 8), 1700000000u + 2208988800u);
  EXPECT_EQ(be32(sr, 12), 500u * 4294967u);
}

TEST_F(rtcp, without_a_remote_ssrc_the_report_has_no_block) {
  hear_phone(false);
  ASSERT_TRUE(media_ports[a].remote_ssrc.is_empty());
  str sr = build_sender_report(a, ms_timestamp::current(), rtimestamp::current());
  EXPECT_EQ(sr.length(), 28);
  EXPECT_EQ(sr[0], 0x80);
  EXPECT_EQ(sr[3], 6);
}

TEST_F(rtcp, nothing_is_sent_without_rtcp_from_the_peer_or_without_symmetric_rtp) {
  receive_rtp(a, rtp(0, 100, 8000, 0x0A0B0C0D, str(char(0xFF), 160)), at_a, at_ms(0));
  media_ports[a].rtcp_active = true;
  send_rtcp_sr(a);
  send_rtcp_bye(a, "Disconnect Call");
  EXPECT_TRUE(drain(phone_a, 100).empty());

  receive_rtcp(b, phone_sender_report(), at_b, at_ms(5));
  media_ports[b].symmetric_rtp = false;
  media_ports[b].rtcp_active = true;
  send_rtcp_sr(b);
  send_rtcp_bye(b, "Disconnect Call");
  EXPECT_TRUE(drain(phone_b, 100).empty());
}

TEST_F(rtcp, bye_goes_out_once_per_start) {
  hear_phone();
  media_ports[a].rtcp_active = true;
  send_rtcp_bye(a, "Disconnect Call");
  send_rtcp_bye(a, "Call Disconnected");
  std::vector<str> got = drain(phone_a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length(), 24);
  EXPECT_EQ(got[0][1], 203);
  EXPECT_EQ(got[0].substr_from(9), str("Disconnect Call"));
}

TEST_F(rtcp, jitter_report_sums_both_streams_up_to_the_highest_level) {
  media_port& p = media_ports[a];
  p.streams[0].fill_total[0] = 4;
  p.streams[1].fill_window[0] = 6;
  p.streams[0].fill_total[1] = 900;
  p.streams[1].fill_total[2] = 90;
  p.peak_level = 1200;
  EXPECT_EQ(take_jitter_report(a), str("10/900/90 1200"));
  EXPECT_EQ(take_jitter_report(a), str("10/900/90"));
  for (jitter_stream& s : p.streams)
    for (int l = 0; l < jitter_stream::fill_levels; l++) s.fill_total[l] = s.fill_window[l] = 0;
  EXPECT_EQ(take_jitter_report(a), str("0"));
  p.streams[1].fill_window[16] = 1;
  EXPECT_EQ(take_jitter_report(a), str("0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/1"));

  (void)take_events();
  report_jitter(a);
  std::vector<std::string> events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("<Report>0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/1</Report>"), std::string::npos);
}

// A keyed port sends SRTCP (RFC 3711 3.4) that libsrtp2 opens, under both suites: the _32 one
// keeps the 80-bit SRTCP tag (RFC 4568). It used to go out in the clear, and phones dropped it.
// The same whether the send keys were derived already or left due by the set-up, when the first
// report derives them from the port's key and SSRC.
TEST_F(rtcp, keyed_ports_send_srtcp_that_libsrtp2_opens) {
  for (bool left_due : {false, true}) {
    for (char const* suite : suites) {
      SCOPED_TRACE(std::string(suite) + (left_due ? ", keys left due" : ", keys derived"));
      media_port& port = media_ports[a];
      port.crypto_suite = suite;
      hear_phone();
      port.local_key = random_bytes(30);
      if (left_due)
        port.send_keys_due = true;
      else
        port.srtp_out.init(port.local_key.left(16), port.local_key.substr(16, 14),
                           read_be32_at(reinterpret_cast<uint8_t const*>(port.ssrc.data())));
      port.rtcp_active = true;
      send_rtcp_sr(a);
      EXPECT_FALSE(port.send_keys_due);
      send_rtcp_bye(a, "Disconnect Call");
      std::vector<str> got = drain(phone_a);
      ASSERT_EQ(got.size(), 2u);
      srtp_t session = libsrtp_session(port.local_key, true, suite[21] == '3');
      ASSERT_NE(session, nullptr);
      for (int i = 0; i < 2; i++) {
        str const& d = got[i];
        // Index i with the E flag, then ten bytes of tag.
        ASSERT_GT(d.length(), 14);
        EXPECT_EQ(be32(d, d.length() - 14), 0x80000000u + uint32_t(i));
        std::string packet(d.data(), size_t(d.length()));
        int length = int(packet.size());
        ASSERT_EQ(srtp_unprotect_rtcp(session, packet.data(), &length), srtp_err_status_ok)
            << "packet " << i;
        EXPECT_EQ(length, d.length() - 14);
        EXPECT_EQ(uint8_t(packet[1]), i == 0 ? 200 : 203);
      }
      srtp_dealloc(session);
    }
  }
}

// A keyed port reads only SRTCP that authenticates; a plain or forged report changes nothing.
TEST_F(rtcp, keyed_ports_take_only_authenticated_srtcp) {
  media_port& port = media_ports[a];
  port.crypto_suite = suites[1];
  port.remote_key = random_bytes(30);
  port.srtp_in.init(port.remote_key.left(16), port.remote_key.substr(16, 14), 0);
  int drops = port.srtp_drops;
  receive_rtcp(a, phone_sender_report(), at_a, at_ms(5));
  EXPECT_TRUE(port.last_sr.is_empty());
  EXPECT_EQ(port.srtp_drops, drops + 1);

  srtp_t session = libsrtp_session(port.remote_key, false, true);
  ASSERT_NE(session, nullptr);
  std::string packet(phone_sender_report().data(), 28);
  packet.resize(28 + SRTP_MAX_TRAILER_LEN);
  int length = 28;
  ASSERT_EQ(srtp_protect_rtcp(session, packet.data(), &length), srtp_err_status_ok);
  srtp_dealloc(session);
  str sealed(packet.data(), length);
  str forged = sealed;
  forged.set_char(10, char(forged[10] ^ 1));
  receive_rtcp(a, forged, at_a, at_ms(6));
  EXPECT_TRUE(port.last_sr.is_empty());
  receive_rtcp(a, sealed, at_a, at_ms(7));
  EXPECT_FALSE(port.last_sr.is_empty());
  EXPECT_EQ(port.rtcp_source, at_a);
  // The same packet again is a replay.
  port.last_sr.clear();
  receive_rtcp(a, sealed, at_a, at_ms(8));
  EXPECT_TRUE(port.last_sr.is_empty());
}

// A peer that shortens the SRTCP tag to 32 bits under an _32 suite (baresip's libre does) is
// understood, and answered with the same tag length; under _80 a short tag is a forgery.
TEST_F(rtcp, a_peer_with_short_srtcp_tags_gets_short_tags_back) {
  for (char const* suite : suites) {
    SCOPED_TRACE(suite);
    bool short_suite = suite[21] == '3';
    media_port& port = media_ports[a];
    port.crypto_suite = suite;
    port.last_sr.clear();
    port.remote_key = random_bytes(30);
    port.srtp_in.init(port.remote_key.left(16), port.remote_key.substr(16, 14), 0);
    port.local_key = random_bytes(30);
    port.srtp_out.init(port.local_key.left(16), port.local_key.substr(16, 14),
                       read_be32_at(reinterpret_cast<uint8_t const*>(port.ssrc.data())));
    srtp_t peer = libsrtp_session(port.remote_key, false, short_suite, true);
    ASSERT_NE(peer, nullptr);
    std::string packet(phone_sender_report().data(), 28);
    packet.resize(28 + SRTP_MAX_TRAILER_LEN);
    int length = 28;
    ASSERT_EQ(srtp_protect_rtcp(peer, packet.data(), &length), srtp_err_status_ok);
    srtp_dealloc(peer);
    ASSERT_EQ(length, 28 + 4 + 4);
    receive_rtcp(a, str(packet.data(), length), at_a, at_ms(5));
    EXPECT_EQ(port.last_sr.is_empty(), !short_suite);
    if (!short_suite) continue;
    send_rtcp_sr(a);
    EXPECT_TRUE(short_tagged_phone_opens_one(port.local_key));
  }
}

// The called phone's first SRTCP may arrive before its answer (and key) is read. That packet
// must not set the RTCP destination: our reports would go out with the 80-bit tag before the
// peer's 32-bit one is learnt, and the phone would reject them. Once the key is known the
// phone's next report (here a bare receiver report, too short for an 80-bit tag) teaches the
// tag length, and what we send then opens.
TEST_F(rtcp, srtcp_before_the_answer_is_read_sets_no_destination) {
  media_port& port = media_ports[a];
  port.crypto_suite = suites[1];
  port.local_key = random_bytes(30);
  port.srtp_out.init(port.local_key.left(16), port.local_key.substr(16, 14),
                     read_be32_at(reinterpret_cast<uint8_t const*>(port.ssrc.data())));
  port.rtcp_active = true;
  str phone_key = random_bytes(30);
  auto sealed = [&](str const& plain) {
    srtp_t peer = libsrtp_session(phone_key, false, true, true);
    std::string packet(plain.data(), size_t(plain.length()));
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    int length = plain.length();
    EXPECT_EQ(srtp_protect_rtcp(peer, packet.data(), &length), srtp_err_status_ok);
    srtp_dealloc(peer);
    return str(packet.data(), length);
  };
  receive_rtcp(a, sealed(phone_sender_report()), at_a, at_ms(5));
  EXPECT_FALSE(is_usable(port.rtcp_source));
  send_rtcp_sr(a);
  EXPECT_TRUE(drain(phone_a).empty());

  port.remote_key = phone_key;
  port.srtp_in.init(phone_key.left(16), phone_key.substr(16, 14), 0);
  uint8_t rr[8] = {0x80, 201, 0, 1, 0xAB, 0xCD, 0xEF, 0x01};
  receive_rtcp(a, sealed(str(rr, 8)), at_a, at_ms(6));
  ASSERT_EQ(port.rtcp_source, at_a);
  EXPECT_EQ(port.srtcp_tag, 4);
  send_rtcp_sr(a);
  EXPECT_TRUE(short_tagged_phone_opens_one(port.local_key));
}

}  // namespace
