/*
 * Checks how a media port turns its codec lists, keys and remote description into SDP, and whether
 * its SRTP contexts agree with libsrtp2. Tests get a port index from leg() and work on that entry
 * of media_ports. The SDP path runs from set_codecs through shared_codecs, which fills
 * offer_codecs, to write_sdp_media, which fills local_sdp; several tests set offer_codecs by hand
 * to exercise the last stage alone. The SRTP tests seal or open packets on both sides of the
 * 16-bit sequence wrap and compare whole packets byte for byte.
 */
#include "media/sdp_media.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/text.h"
#include "media/media_port.h"
#include "media_fixture.h"
#include "tests/media/libsrtp_ready.h"

namespace {

using media_test::media_fixture;

class sdp_media : public media_fixture {
protected:
  // Order and repeats are kept, so a comparison with the result also checks preference order and
  // duplicates.
  std::vector<int> ids(std::vector<char const*> const& names) {
    std::vector<int> out;
    for (char const* name : names) out.push_back(codec_from_name(name));
    return out;
  }
};

TEST_F(sdp_media, codec_list_from_text) {
  // Tokens may be static payload numbers or codec names. The order given is kept, "0 0" stays
  // doubled, unknown tokens are skipped without ending the list, and telephone-event is appended
  // though no row names it.
  struct {
    char const* text;
    std::vector<char const*> codecs;
  } const cases[] = {
      {"8 0", {"pcma", "pcmu", "telephone-event"}},
      {"18", {"g729", "telephone-event"}},
      {"pcmu g722", {"pcmu", "g722", "telephone-event"}},
      {"  0 \t\r\n", {"pcmu", "telephone-event"}},
      {"0 0", {"pcmu", "pcmu", "telephone-event"}},
      {"77 nonsense 8", {"pcma", "telephone-event"}},  // 77 is no static payload type
  };
  int a = leg("a");
  for (auto const& c : cases) {
    set_codecs(a, c.text, true);
    EXPECT_EQ(media_ports[a].codecs, ids(c.codecs)) << c.text;
    EXPECT_TRUE(media_ports[a].codec_lock);
  }
  // This call yields the whole local preference list in its own order, and that list has to end
  // with the DTMF codec.
  set_codecs(a, "", false);
  EXPECT_EQ(media_ports[a].codecs, std::vector<int>(local_codec_maping.preference.begin(),
                                                    local_codec_maping.preference.end()));
  EXPECT_EQ(media_ports[a].codecs.back(), codec_dtmf);
}

TEST_F(sdp_media, offer_puts_the_other_legs_codec_first) {
  int a = leg("a");
  int b = leg("b");
  set_codecs(a, "0 8", false);
  // The other leg's remote side takes pcma, which is second in a's own list of pcmu, pcma.
  // Connecting the legs must therefore move pcma to the front without dropping pcmu.
  media_ports[b].remote_codecs.add(8, codec_alaw);
  set_connected_port(a, b);
  shared_codecs(a);
  EXPECT_EQ(media_ports[a].offer_codecs, ids({"pcma", "pcmu", "telephone-event"}));
  // With no connected leg the own order returns, which shows that shared_codecs rebuilds the offer
  // and does not reorder the previous one.
  media_ports[a].connected_port = -1;
  shared_codecs(a);
  EXPECT_EQ(media_ports[a].offer_codecs, ids({"pcmu", "pcma", "telephone-event"}));
}

TEST_F(sdp_media, answer_keeps_the_remote_payload_types) {
  int a = leg("a");
  media_port& port = media_ports[a];
  // In this state the offer is cut down to what the remote named, here pcmu and telephone-event.
  port.offer_state = 1;
  port.remote_codecs.add(0, codec_ulaw);
  port.remote_codecs.add(96, codec_dtmf);
  shared_codecs(a);
  EXPECT_EQ(port.offer_codecs, ids({"pcmu", "telephone-event"}));
  // With the key cleared no a=crypto line is written, so the exact attribute list below starts
  // with an rtpmap.
  port.local_key = str();
  write_sdp_media(a);
  m_line const& audio = port.local_sdp.media_lines.at(0);
  // telephone-event goes out under the remote's number 96, not the 101 used when the remote has
  // assigned none.
  EXPECT_EQ(audio.formats, (std::vector<str>{"0", "96"}));
  EXPECT_EQ(audio.attributes,
            (std::vector<str>{"a=rtpmap:0 pcmu/8000", "a=rtpmap:96 telephone-event/8000",
                              "a=fmtp:96 0-16"}));
  EXPECT_EQ(audio.profile, "RTP/AVP");
  // telephone-event alone is no audio: nothing is offered.
  port.remote_codecs.clear();
  port.remote_codecs.add(101, codec_dtmf);
  shared_codecs(a);
  EXPECT_TRUE(port.offer_codecs.empty());
}

TEST_F(sdp_media, media_lines_as_written) {
  int a = leg("a");
  media_port& port = media_ports[a];
  port.offer_codecs = ids({"pcmu", "g729", "telephone-event"});
  write_sdp_media(a);
  m_line const& audio = port.local_sdp.media_lines.at(0);
  str crypto =
      "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + base64_encode(port.local_key, 2147483647);
  // The order matters to this comparison: crypto first, then for every codec its rtpmap followed
  // directly by its fmtp, if it has one.
  EXPECT_EQ(audio.attributes,
            (std::vector<str>{crypto, "a=rtpmap:0 pcmu/8000", "a=rtpmap:18 g729/8000",
                              "a=fmtp:18 annexb=no", "a=rtpmap:101 telephone-event/8000",
                              "a=fmtp:101 0-16"}));
  EXPECT_EQ(audio.formats, (std::vector<str>{"0", "18", "101"}));
  EXPECT_EQ(audio.direction, "a=sendrecv");
  // The 7 skips "inline:" itself. A 16-byte key and 14-byte salt make 30 bytes, and base64 turns
  // these into 30 / 3 * 4 = 40 characters with no padding.
  EXPECT_EQ(crypto.length() - crypto.find(str("inline:")) - 7, 40);
  // The SDP text: the media line carries the formats after the profile.
  str text = port.local_sdp.to_text(true);
  EXPECT_GE(text.find(str_format("m=audio %d RTP/AVP 0 18 101\r\n", port.rtp_port)), 0) << text;
  EXPECT_GE(text.find(crypto + "\r\n"), 0);
  // A secure port takes the SAVP profile at the next write.
  set_secure(a, true);
  port.ptime = "30";
  write_sdp_media(a);
  // The line is indexed again because the audio reference is good only while a second write leaves
  // the old element in place.
  EXPECT_EQ(port.local_sdp.media_lines[0].profile, "RTP/SAVP");
  EXPECT_EQ(port.local_sdp.media_lines[0].attributes.back(), "a=ptime:30");
}

TEST_F(sdp_media, direction_answers_the_remote) {
  // The answer is the remote's direction seen from our end: if it only sends, we only receive. The
  // two symmetric values map to themselves.
  struct {
    char const* remote;
    char const* ours;
  } const cases[] = {{"a=sendonly", "a=recvonly"},
                     {"a=recvonly", "a=sendonly"},
                     {"a=inactive", "a=inactive"},
                     {"a=sendrecv", "a=sendrecv"},
                     {"", "a=sendrecv"}};
  int a = leg("a");
  for (auto const& c : cases) {
    // A row without remote text adds no attribute line at all; SDP then takes sendrecv as the
    // default.
    str remote = str("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                     "m=audio 4000 RTP/AVP 0\r\n") +
                 (*c.remote ? str(c.remote) + "\r\n" : str());
    media_ports[a].remote_sdp = sdp_session(remote);
    media_ports[a].offer_codecs = ids({"pcmu"});
    write_sdp_media(a);
    EXPECT_EQ(media_ports[a].local_sdp.media_lines[0].direction, c.ours) << c.remote;
  }
}

TEST_F(sdp_media, new_key_replaces_the_one_crypto_line) {
  int a = leg("a");
  media_port& port = media_ports[a];
  port.offer_codecs = ids({"pcmu"});
  write_sdp_media(a);
  str before = port.local_sdp.media_lines[0].attributes[0];
  port.local_key = random_bytes(30);
  // This edits the SDP already written, so write_sdp_media has to run before it.
  update_sdp_crypto(a);
  int crypto_lines = 0;
  // Counting catches a new line being added beside the old one; the index 0 checks below also pin
  // its place.
  for (str const& line : port.local_sdp.media_lines[0].attributes)
    if (line.starts_with("a=crypto:")) crypto_lines++;
  EXPECT_EQ(crypto_lines, 1);
  EXPECT_NE(port.local_sdp.media_lines[0].attributes[0], before);
  EXPECT_EQ(port.local_sdp.media_lines[0].attributes[0],
            crypto_line(1, default_crypto_suite, port.local_key));
}

TEST_F(sdp_media, tag_length_by_suite) {
  int a = leg("a");
  // Lengths are in bytes: 32 bits give 4 and 80 bits give 10. The F8 row ends in _80 yet gives 0,
  // so the suffix alone must not decide.
  struct {
    char const* suite;
    int length;
  } const cases[] = {{"AES_CM_128_HMAC_SHA1_32", 4},
                     {"AES_CM_128_HMAC_SHA1_80", 10},
                     {"AES_CM_128_HMAC_SHA1_0", 0},
                     {"", 0},
                     {"F8_128_HMAC_SHA1_80", 0}};
  for (auto const& c : cases) {
    media_ports[a].crypto_suite = c.suite;
    EXPECT_EQ(srtp_tag_length(a), c.length) << c.suite;
  }
}

// The port's send context against libsrtp2 keyed with the same key, salt and SSRC, across the
// wrap of the 16-bit sequence number (RFC 3711 3.3.1).
TEST_F(sdp_media, send_context_matches_libsrtp2_across_rollover) {
  int a = leg("a");
  media_port& port = media_ports[a];
  for (char const* suite : {"AES_CM_128_HMAC_SHA1_32", "AES_CM_128_HMAC_SHA1_80"}) {
    port.crypto_suite = suite;
    int tag = srtp_tag_length(a);
    // Keying again for each suite starts a fresh context, to match the new libsrtp2 session. Bytes
    // 0 to 15 of local_key are the master key and 16 to 29 the salt.
    port.srtp_out.init(port.local_key.left(16), port.local_key.substr(16, 14),
                       (uint32_t(port.ssrc[0]) << 24) | (uint32_t(port.ssrc[1]) << 16) |
                           (uint32_t(port.ssrc[2]) << 8) | port.ssrc[3]);
    ASSERT_TRUE(media_test::libsrtp_ready());
    srtp_policy_t policy{};
    if (tag == 4)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    // srtp_create sets up RTCP too, although the test sends RTP alone.
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    // policy.key points into this string, so it must outlive the srtp_create call.
    std::string key(port.local_key.data(), 30);
    policy.key = reinterpret_cast<unsigned char*>(key.data());
    policy.window_size = 128;
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    for (int i = 0; i < 8; i++) {
      // Steps 0 to 3 give 65532 to 65535, and step 4 wraps to 0. From there both sides must count
      // one rollover, since that count enters both the keystream and the tag.
      uint16_t seq = uint16_t(65532 + i);
      std::string packet = {char(0x80), 0, char(seq >> 8), char(seq), 0, 0, 0, char(i)};
      // The SSRC also enters the keystream, so the header must carry the one srtp_out was keyed
      // with.
      packet.append(port.ssrc.data(), 4);
      packet.append(160, char(0x55 + i));
      str ours(packet.data(), int(packet.size()));
      ASSERT_TRUE(port.srtp_out.protect(ours, tag));
      std::string theirs = packet;
      // srtp_protect writes the tag behind the packet in the same buffer and updates length: 172
      // bytes become 176 or 182. The spare room is cut off again afterwards.
      theirs.resize(packet.size() + 16);
      int length = int(packet.size());
      ASSERT_EQ(srtp_protect(session, theirs.data(), &length), srtp_err_status_ok);
      theirs.resize(size_t(length));
      EXPECT_EQ(std::string(ours.data(), size_t(ours.length())), theirs) << suite << " " << seq;
    }
    srtp_dealloc(session);
  }
}

}  // namespace

namespace {

TEST_F(sdp_media, remote_crypto_lines) {
  str key = random_bytes(30);
  str good = base64_encode(key, 2147483647);
  // Accepted lines may lack "a=" and may carry parameters after "|". Key text must decode to 30
  // bytes: 20 characters give 15, and 36 plus padding give 27, so both are refused.
  struct {
    std::string line;
    bool accepted;
  } const cases[] = {
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(good.data(), 40), true},
      {"crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" + std::string(good.data(), 40) + "|2^20|1:4",
       true},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(good.data(), 39), false},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(good.data(), 20), false},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", false},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(good.data(), 36) + "====", false},
      {"a=crypto:1 F8_128_HMAC_SHA1_80 inline:" + std::string(good.data(), 40), false},
      {"a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + std::string(good.data(), 40), false},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80", false},
      {"a=crypto:", false},
      {"a=rtpmap:0 pcmu/8000", false},
  };
  int a = leg("a");
  for (auto const& c : cases) {
    // Clearing the key first makes the length check below show what this row stored, and that a
    // refused line stores nothing.
    media_ports[a].remote_key = str();
    str line(c.line.data(), int32_t(c.line.size()));
    EXPECT_EQ(take_remote_crypto(a, line), c.accepted) << c.line;
    EXPECT_EQ(media_ports[a].remote_key.length(), c.accepted ? 30 : 0) << c.line;
    if (c.accepted) {
      EXPECT_EQ(media_ports[a].remote_key, key);
    }
  }
  // The second row was the last one accepted. Later refused rows name tag 1 and the _80 suite, so
  // 7 and 4 here prove that a refused line leaves the earlier tag and suite alone.
  EXPECT_EQ(media_ports[a].crypto_tag, 7);
  EXPECT_EQ(srtp_tag_length(a), 4);
}

}  // namespace

namespace {

// The receive context keyed from a remote a=crypto line opens what libsrtp2 protected with the
// same key, across the sequence wrap.
TEST_F(sdp_media, receive_context_opens_libsrtp2_packets_across_rollover) {
  int a = leg("a");
  str key = random_bytes(30);
  // The test never keys srtp_in itself; accepting the line has to do that.
  ASSERT_TRUE(take_remote_crypto(
      a, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + base64_encode(key, 2147483647)));
  ASSERT_TRUE(media_test::libsrtp_ready());
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  std::string key_bytes(key.data(), 30);
  policy.key = reinterpret_cast<unsigned char*>(key_bytes.data());
  policy.window_size = 128;
  srtp_t session = nullptr;
  ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  for (int i = 0; i < 8; i++) {
    uint16_t seq = uint16_t(65532 + i);
    std::string packet = {char(0x80), 0,       char(seq >> 8), char(seq), 0,    0,
                          0,          char(i), 0x12,           0x34,      0x56, 0x78};
    packet.append(160, char(0x20 + i));
    std::string sealed = packet;
    sealed.resize(packet.size() + 16);
    int length = int(packet.size());
    ASSERT_EQ(srtp_protect(session, sealed.data(), &length), srtp_err_status_ok);
    str received(sealed.data(), length);
    // The rollover count is not sent in the packet, so the receiver must infer it when 0 follows
    // 65535. unprotect works in place and must also remove the 10-byte tag, or the comparison with
    // the plain packet fails.
    ASSERT_EQ(media_ports[a].srtp_in.unprotect(received, srtp_tag_length(a)), srtp_status::ok)
        << seq;
    EXPECT_EQ(std::string(received.data(), size_t(received.length())), packet) << seq;
  }
  srtp_dealloc(session);
}

}  // namespace
