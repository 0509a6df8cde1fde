// SRTP packet protection against libsrtp2 in both directions, and the receive-side checks.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/srtp.h"
#include "crypto_test_util.h"

using crypto_test::hex;
using crypto_test::to_str;

namespace {

constexpr uint32_t test_ssrc = 0x1234abcd;

std::string const key_material = crypto_test::unhex(
    "e1f97a0d3e018be0d64fa32c06de4139"  // master key
    "0ec675ad498afeebb6960b3aabe6");    // master salt

// One libsrtp2 session for one direction, keyed with key_material.
class libsrtp_session {
public:
  libsrtp_session(int tag_length, bool inbound) {
    static bool initialised = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialised);
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    if (tag_length == 10)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    else if (tag_length == 4)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = reinterpret_cast<unsigned char*>(const_cast<char*>(key_material.data()));
    policy.window_size = 128;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~libsrtp_session() { srtp_dealloc(session_); }

  srtp_t session_ = nullptr;
};

// An RTP packet: version 2, optional CSRCs and header extension, then the payload.
std::string rtp_packet(uint16_t sequence, uint32_t timestamp, std::string const& payload,
                       int csrcs = 0, int extension_words = -1) {
  std::string p;
  p += static_cast<char>(0x80 | (extension_words >= 0 ? 0x10 : 0) | csrcs);
  p += static_cast<char>(0);  // payload type 0 (PCMU)
  p += static_cast<char>(sequence >> 8);
  p += static_cast<char>(sequence);
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(timestamp >> shift);
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(test_ssrc >> shift);
  for (int i = 0; i < csrcs * 4; i++) p += static_cast<char>(0x40 + i);
  if (extension_words >= 0) {
    p += "\xbe\xde";
    p += static_cast<char>(0);
    p += static_cast<char>(extension_words);
    p += std::string(static_cast<size_t>(extension_words) * 4, '\x21');
  }
  return p + payload;
}

srtp_context our_context() {
  srtp_context context;
  context.init(to_str(key_material.substr(0, 16)), to_str(key_material.substr(16, 14)), 0);
  return context;
}

// Sequence numbers from 65,500 across the wrap, with varied payloads and header shapes.
std::vector<std::string> test_stream(std::mt19937& generator, int count) {
  std::vector<std::string> packets;
  for (int i = 0; i < count; i++) {
    uint16_t sequence = static_cast<uint16_t>(65500 + i);
    std::string payload = crypto_test::random_bytes(generator, generator() % 200);
    int shape = i % 5;
    packets.push_back(
        rtp_packet(sequence, 160u * i, payload, shape == 3 ? 2 : 0, shape == 4 ? 1 : -1));
  }
  return packets;
}

class srtp_interop : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(srtp_interop, libsrtp_unprotects_what_we_protect_across_a_wrap) {
  int tag_length = GetParam();
  std::mt19937 generator(3711 + tag_length);
  srtp_context sender = our_context();
  libsrtp_session receiver(tag_length, true);
  for (std::string const& plain : test_stream(generator, 100)) {
    str packet = to_str(plain);
    ASSERT_TRUE(sender.protect(packet, tag_length));
    ASSERT_EQ(packet.length(), static_cast<int>(plain.size()) + tag_length);
    std::string buffer(packet.data(), static_cast<size_t>(packet.length()));
    buffer.resize(buffer.size() + 64);
    int length = packet.length();
    ASSERT_EQ(srtp_unprotect(receiver.session_, buffer.data(), &length), srtp_err_status_ok);
    ASSERT_EQ(hex(buffer.substr(0, static_cast<size_t>(length))), hex(plain));
  }
  EXPECT_EQ(sender.roc, 1u);
}

TEST_P(srtp_interop, we_unprotect_what_libsrtp_protects_across_a_wrap) {
  int tag_length = GetParam();
  std::mt19937 generator(1889 + tag_length);
  libsrtp_session sender(tag_length, false);
  srtp_context receiver = our_context();
  for (std::string const& plain : test_stream(generator, 100)) {
    std::string buffer = plain + std::string(64, '\0');
    int length = static_cast<int>(plain.size());
    ASSERT_EQ(srtp_protect(sender.session_, buffer.data(), &length), srtp_err_status_ok);
    ASSERT_EQ(length, static_cast<int>(plain.size()) + tag_length);
    str packet = to_str(buffer.substr(0, static_cast<size_t>(length)));
    ASSERT_EQ(receiver.unprotect(packet, tag_length), srtp_status::ok);
    ASSERT_EQ(hex(packet), hex(plain));
  }
  EXPECT_EQ(receiver.roc, 1u);
}

INSTANTIATE_TEST_SUITE_P(tags, srtp_interop, ::testing::Values(10, 4, 0));

TEST(srtp, drops_tampered_truncated_and_replayed_packets) {
  srtp_context sender = our_context(), receiver = our_context();
  std::string plain = rtp_packet(100, 0, "twenty bytes of data");
  str packet = to_str(plain);
  ASSERT_TRUE(sender.protect(packet, 10));
  std::string wire(packet.data(), static_cast<size_t>(packet.length()));

  // Any changed byte (header, payload or tag) fails the tag.
  for (size_t at :
       {size_t{1}, size_t{3}, size_t{11}, size_t{12}, wire.size() - 11, wire.size() - 1}) {
    std::string tampered = wire;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    str p = to_str(tampered);
    EXPECT_EQ(receiver.unprotect(p, 10), srtp_status::bad_tag) << at;
    EXPECT_EQ(hex(p), hex(tampered)) << "a dropped packet is left as it was";
  }
  // Shorter than header plus tag, or a header that claims more than there is.
  for (size_t length : {size_t{0}, size_t{5}, size_t{12}, size_t{21}}) {
    str p = to_str(wire.substr(0, length));
    EXPECT_EQ(receiver.unprotect(p, 10), srtp_status::too_short) << length;
  }
  std::string claims_csrcs = wire;
  claims_csrcs[0] = static_cast<char>(0x8f);
  str p = to_str(claims_csrcs);
  EXPECT_EQ(receiver.unprotect(p, 10), srtp_status::too_short);
  std::string truncated = wire.substr(0, wire.size() - 1);
  p = to_str(truncated);
  EXPECT_EQ(receiver.unprotect(p, 10), srtp_status::bad_tag);

  // The genuine packet passes once, then is a replay.
  p = to_str(wire);
  EXPECT_EQ(receiver.unprotect(p, 10), srtp_status::ok);
  EXPECT_EQ(hex(p), hex(plain));
  p = to_str(wire);
  EXPECT_EQ(receiver.unprotect(p, 10), srtp_status::replayed);
}

TEST(srtp, replay_window_accepts_reordering_and_refuses_old_packets) {
  srtp_context sender = our_context(), receiver = our_context();
  std::vector<std::string> wire;
  for (uint16_t sequence = 1000; sequence < 1200; sequence++) {
    str packet = to_str(rtp_packet(sequence, 0, "abc"));
    ASSERT_TRUE(sender.protect(packet, 4));
    wire.emplace_back(packet.data(), static_cast<size_t>(packet.length()));
  }
  auto receive = [&](size_t n) {
    str p = to_str(wire[n]);
    return receiver.unprotect(p, 4);
  };
  EXPECT_EQ(receive(100), srtp_status::ok);
  EXPECT_EQ(receive(99), srtp_status::ok);        // late but inside the window
  EXPECT_EQ(receive(40), srtp_status::ok);        // 60 behind: still inside
  EXPECT_EQ(receive(36), srtp_status::replayed);  // 64 behind: outside the window
  EXPECT_EQ(receive(40), srtp_status::replayed);
  EXPECT_EQ(receive(199), srtp_status::ok);  // a jump forward clears the window
  EXPECT_EQ(receive(100), srtp_status::replayed);
  EXPECT_EQ(receive(198), srtp_status::ok);
}

// A restarted peer that reuses key and SSRC with a rollover counter of 0 cannot be told from a
// replay of its old packets; the media engine keys a fresh context for a new stream instead.
TEST(srtp, refuses_packets_from_an_old_rollover_counter) {
  srtp_context old_sender = our_context(), sender = our_context(), receiver = our_context();
  str old_packet = to_str(rtp_packet(500, 0, "old"));
  ASSERT_TRUE(old_sender.protect(old_packet, 10));
  str packet = to_str(rtp_packet(600, 0, "new"));
  ASSERT_TRUE(sender.crypt(reinterpret_cast<uint8_t*>(packet.writable_data()) + 12, 3, 600, 7));
  packet += sender.auth_tag(packet, 10);
  receiver.roc = 7;  // a receiver that followed the stream through seven wraps
  EXPECT_EQ(receiver.unprotect(packet, 10), srtp_status::ok);
  EXPECT_EQ(receiver.roc, 7u);
  EXPECT_EQ(receiver.unprotect(old_packet, 10), srtp_status::replayed);
}

// The single steps as a caller that builds its own headers uses them.
TEST(srtp, single_steps_round_trip_and_follow_the_rollover_counter) {
  srtp_context sender = our_context(), receiver = our_context();
  EXPECT_EQ(srtp_tag_length(str("AES_CM_128_HMAC_SHA1_80")), 10);
  EXPECT_EQ(srtp_tag_length(str("AES_CM_128_HMAC_SHA1_32")), 4);
  EXPECT_EQ(srtp_tag_length(str("AES_CM_128_HMAC_SHA1_0")), 0);

  sender.ssrc = test_ssrc;
  str payload("voice samples");
  ASSERT_TRUE(sender.crypt(payload, 3, 1));
  str packet = to_str(rtp_packet(3, 0, "")) + payload;
  str tag = sender.auth_tag(packet, 4);
  EXPECT_EQ(tag.length(), 4);
  EXPECT_TRUE(sender.auth_tag(packet, 0).is_empty());
  // The tag written into a caller's buffer is the same, clipped alike.
  for (int asked : {0, 4, 10, 20, 25}) {
    uint8_t raw[srtp_context::max_tag_length];
    int n = sender.auth_tag(reinterpret_cast<uint8_t const*>(packet.data()),
                            size_t(packet.length()), asked, raw);
    EXPECT_EQ(str(raw, n), sender.auth_tag(packet, asked)) << asked;
  }

  receiver.set_index(3);
  EXPECT_FALSE(receiver.check_tag(tag, packet, 0));
  EXPECT_TRUE(receiver.check_tag(tag, packet, 1));
  EXPECT_EQ(receiver.roc, 1u);
  EXPECT_FALSE(receiver.check_tag(str(), packet, 0)) << "an empty tag never matches";
  receiver.set_index(3);  // after the counter changed, so the IV carries the accepted one
  str received = packet.substr_from(12);
  ASSERT_TRUE(receiver.decrypt_with_ssrc(received, test_ssrc));
  EXPECT_EQ(received, str("voice samples"));

  // Crypting twice with the same index gives the plaintext back.
  str twice("hello");
  ASSERT_TRUE(sender.crypt(twice, 9, 0));
  ASSERT_TRUE(sender.crypt(twice, 9, 0));
  EXPECT_EQ(twice, str("hello"));
}

namespace {

// A sender report (with one report block) followed by an SDES CNAME chunk, as peers send them.
std::string rtcp_compound(uint32_t packets_sent) {
  std::string p = crypto_test::unhex("81c8000c");  // SR, one report block, 13 words
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(test_ssrc >> shift);
  p += std::string(16, '\x11');  // NTP and RTP timestamps
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(packets_sent >> shift);
  p += std::string(4, '\x22');          // octet count
  p += std::string(24, '\x33');         // report block
  p += crypto_test::unhex("81ca0004");  // SDES, one chunk, 5 words
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(test_ssrc >> shift);
  p += crypto_test::unhex("0108") + "velmora1" + std::string(2, '\0');
  return p;
}

}  // namespace

TEST(srtcp, interoperates_with_libsrtp_in_both_directions) {
  libsrtp_session libsrtp_receiver(10, true), libsrtp_sender(10, false);
  srtp_context sender = our_context(), receiver = our_context();
  for (uint32_t n = 0; n < 20; n++) {
    std::string plain = rtcp_compound(n);

    str ours = to_str(plain);
    ASSERT_TRUE(sender.protect_rtcp(ours, 10));
    ASSERT_EQ(ours.length(), static_cast<int>(plain.size()) + 14);
    std::string buffer(ours.data(), static_cast<size_t>(ours.length()));
    int length = ours.length();
    ASSERT_EQ(srtp_unprotect_rtcp(libsrtp_receiver.session_, buffer.data(), &length),
              srtp_err_status_ok)
        << n;
    ASSERT_EQ(hex(buffer.substr(0, static_cast<size_t>(length))), hex(plain));

    buffer = plain + std::string(64, '\0');
    length = static_cast<int>(plain.size());
    ASSERT_EQ(srtp_protect_rtcp(libsrtp_sender.session_, buffer.data(), &length),
              srtp_err_status_ok);
    str theirs = to_str(buffer.substr(0, static_cast<size_t>(length)));
    ASSERT_EQ(receiver.unprotect_rtcp(theirs, 10), srtp_status::ok) << n;
    ASSERT_EQ(hex(theirs), hex(plain));
  }
}

TEST(srtcp, drops_tampered_truncated_and_replayed_packets) {
  srtp_context sender = our_context(), receiver = our_context();
  str packet = to_str(rtcp_compound(1));
  ASSERT_TRUE(sender.protect_rtcp(packet, 10));
  std::string wire(packet.data(), static_cast<size_t>(packet.length()));
  for (size_t at : {size_t{0}, size_t{4}, size_t{9}, wire.size() - 12, wire.size() - 1}) {
    std::string tampered = wire;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x04);
    str p = to_str(tampered);
    srtp_status status = receiver.unprotect_rtcp(p, 10);
    EXPECT_TRUE(status == srtp_status::bad_tag || status == srtp_status::malformed) << at;
  }
  for (size_t length : {size_t{0}, size_t{7}, size_t{21}}) {
    str p = to_str(wire.substr(0, length));
    EXPECT_EQ(receiver.unprotect_rtcp(p, 10), srtp_status::too_short) << length;
  }
  str p = to_str(wire);
  EXPECT_EQ(receiver.unprotect_rtcp(p, 10), srtp_status::ok);
  p = to_str(wire);
  EXPECT_EQ(receiver.unprotect_rtcp(p, 10), srtp_status::replayed);
  str unauthenticated = to_str(rtcp_compound(2));
  EXPECT_FALSE(sender.protect_rtcp(unauthenticated, 0)) << "SRTCP authentication is mandatory";
}

// The first packet after the sequence number wraps must be decrypted with the new rollover
// counter (not the one held before its tag was checked), and a stream without tags follows
// the wrap by its sequence numbers alone.
TEST(srtp, decrypts_the_first_packet_after_a_wrap_with_the_new_rollover_counter) {
  for (int tag_length : {10, 4, 0}) {
    srtp_context sender = our_context(), receiver = our_context();
    for (uint16_t sequence : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
      std::string plain = rtp_packet(sequence, 0, "payload at " + std::to_string(sequence));
      str packet = to_str(plain);
      ASSERT_TRUE(sender.protect(packet, tag_length));
      ASSERT_EQ(receiver.unprotect(packet, tag_length), srtp_status::ok)
          << tag_length << " " << sequence;
      EXPECT_EQ(hex(packet), hex(plain)) << tag_length << " " << sequence;
    }
    EXPECT_EQ(receiver.roc, 1u) << tag_length;
  }
}

namespace {

// A context keyed with key_material for `ssrc`.
srtp_context keyed_context(uint32_t ssrc) {
  srtp_context context;
  context.init(to_str(key_material.substr(0, 16)), to_str(key_material.substr(16, 14)), ssrc);
  return context;
}

}  // namespace

// A send context counts as just initialised only until it protects or checks a packet on
// either channel; one that does would change if it were initialised again.
TEST(srtp, as_initialised_until_a_packet_is_protected_or_checked) {
  srtp_context peer = keyed_context(test_ssrc);
  str from_peer = to_str(rtp_packet(7, 0, "from the peer"));
  ASSERT_TRUE(peer.protect(from_peer, 10));
  str rtcp_from_peer = to_str(rtcp_compound(1));
  ASSERT_TRUE(peer.protect_rtcp(rtcp_from_peer, 10));

  struct use_case {
    char const* name;
    bool (*use)(srtp_context&, str const&, str const&);
  };
  use_case const uses[] = {
      {"protect",
       [](srtp_context& c, str const&, str const&) {
         str p = to_str(rtp_packet(1, 0, "payload"));
         return c.protect(p, 10);
       }},
      {"protect_rtcp",
       [](srtp_context& c, str const&, str const&) {
         str p = to_str(rtcp_compound(2));
         return c.protect_rtcp(p, 10);
       }},
      {"unprotect",
       [](srtp_context& c, str const& rtp, str const&) {
         str p = to_str(std::string(rtp.data(), size_t(rtp.length())));
         return c.unprotect(p, 10) == srtp_status::ok;
       }},
      {"unprotect_rtcp",
       [](srtp_context& c, str const&, str const& rtcp) {
         str p = to_str(std::string(rtcp.data(), size_t(rtcp.length())));
         return c.unprotect_rtcp(p, 10) == srtp_status::ok;
       }},
      {"crypt at rollover 1",
       [](srtp_context& c, str const&, str const&) {
         str p = to_str("four");
         return c.crypt(p, 5, 1);
       }},
  };
  for (auto const& u : uses) {
    SCOPED_TRACE(u.name);
    srtp_context context = keyed_context(test_ssrc);
    EXPECT_TRUE(context.as_initialised(test_ssrc));
    EXPECT_FALSE(context.as_initialised(test_ssrc + 1));
    ASSERT_TRUE(u.use(context, from_peer, rtcp_from_peer));
    EXPECT_FALSE(context.as_initialised(test_ssrc));
    context.init(to_str(key_material.substr(0, 16)), to_str(key_material.substr(16, 14)),
                 test_ssrc);
    EXPECT_TRUE(context.as_initialised(test_ssrc));
  }

  // A crypt at rollover 0 (an event payload) leaves nothing behind: what the context protects
  // next is what a context initialised again protects.
  srtp_context kept = keyed_context(test_ssrc);
  str event = to_str("evnt");
  ASSERT_TRUE(kept.crypt(event, 9, 0));
  EXPECT_TRUE(kept.as_initialised(test_ssrc));
  srtp_context again = keyed_context(test_ssrc);
  str a = to_str(rtp_packet(10, 160, "the same payload"));
  str b = to_str(rtp_packet(10, 160, "the same payload"));
  ASSERT_TRUE(kept.protect(a, 4));
  ASSERT_TRUE(again.protect(b, 4));
  EXPECT_EQ(hex(a), hex(b));
}
