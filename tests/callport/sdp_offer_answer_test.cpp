// SDP offer and answer of a call port: codecs, telephone-event, packet time, hold, SDES keys,
// re-offers, the offer/answer state, SDP pass-through, and hostile SDP.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "callport/call_port_requests.h"
#include "callport/call_port_responses.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "media/sdp_media.h"
#include "outgoing_fixture.h"
#include "sip/syntax/sip_keywords.h"

namespace {

using outgoing_test::outgoing_fixture;
using outgoing_test::sent;
using outgoing_test::text_of;

// An SDP text: session connection `c` (none when empty), then one audio line with `formats`
// and `lines` (each ends with CR LF).
std::string sdp_text(std::string const& formats, std::string const& lines = "",
                     std::string const& c = "127.0.0.2", int port = 4000) {
  // An empty `c` leaves out the whole session-level c= line, while the o= line keeps its address.
  // `lines` follow the m= line, so everything passed there, a c= line included, belongs to the
  // audio line. With formats "0 8" and the defaults, the last line reads "m=audio 4000 RTP/AVP 0
  // 8".
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\n" + (c.empty() ? "" : "c=IN IP4 " + c + "\r\n") +
         "t=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + formats + "\r\n" + lines;
}

// Gives the base64 form that follows "inline:" in a crypto line. 30 bytes give 40 characters
// without padding. Shorter input is encoded just the same, which is how the tests make keys of a
// wrong length.
std::string key_text(std::string const& thirty) {
  str encoded = base64_encode(str(thirty.c_str()), 2147483647);
  return std::string(encoded.data(), size_t(encoded.length()));
}

// Both keys are plain ASCII so that they can be compared as text. The 30 bytes are a 16-byte
// master key followed by a 14-byte salt, the split used where the tests key an SRTP context
// themselves.
std::string const key_a = "0123456789abcdef0123456789abcd";  // 30 bytes
std::string const key_b = "fedcba9876543210fedcba98765432";

// Helpers for one negotiation: answering() makes the port, far_sdp() feeds it the other side's
// SDP, and our_answer() negotiates and returns the SDP text that was sent. The order matters,
// because the answer is built from what far_sdp() left in the port and its media.
class sdp_offer_answer : public outgoing_fixture {
protected:
  // Reads the SDP as the far side's, as if it came over the transport.
  void far_sdp(call_port& port, std::string const& text, bool tls = false) {
    // Content-Length is computed from `text`, so the parser sees the whole body whatever its size.
    // The Via header says UDP in each case; the transport that counts is the one set on the parsed
    // message below.
    sip_message m(str(("INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK-q\r\n"
                       "From: <sip:200@127.0.0.2>;tag=f\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: q\r\n"
                       "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n" + text).c_str()));
    m.transport = tls ? transport_type::tls : transport_type::udp;
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // needs a function returning void. That is why the helper reports nothing back to its caller.
    ASSERT_EQ(m.sdp_bodies.size(), 1u);
    EXPECT_TRUE(port.take_message_sdp(m));
  }
  // Our answer, as shared_codecs and write_sdp_media make it.
  std::string our_answer(call_port& port) {
    shared_codecs(port.index);
    write_sdp_media(port.index);
    port.choose_send_codec();
    // What goes on the wire: the port's answer to the far INVITE.
    sip_message invite(str("INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.2;branch=z9hG4bK-q\r\n"
                           "From: <sip:200@127.0.0.2>;tag=f\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: q\r\n"
                           "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"));
    // The request is marked as TLS whatever transport far_sdp() used. A missing a=crypto line in
    // the answer therefore comes from the key negotiation and not from the transport of this
    // INVITE.
    invite.transport = transport_type::tls;
    port.last_invite.set(invite);
    // Messages sent earlier, such as by a previous answer, must not count, since the check below
    // wants exactly one.
    sent.clear();
    port.send_sdp_response(200, "Ok", media(port).local_sdp);
    // Takes the made-up INVITE away again, so that it does not stay open on the port while a test
    // goes on with a further offer.
    port.last_invite.clear();
    // Without exactly one message carrying SDP the result is empty, so a caller searching for an
    // expected line fails there instead of indexing into an empty list.
    if (sent.size() != 1 || sent[0].sdp_bodies.empty()) return "";
    return text_of(sent[0].sdp_bodies[0].to_text(true));
  }
  // The default preference is PCMU, PCMA, G.729 (0, 8, 18). Tests that need another order call
  // set_codecs() again before the far SDP is read.
  call_port& answering() {
    call_port& port = outgoing("answering");
    set_codecs(port.index, "0 8 18", false);
    return port;
  }
  // An incoming and an answering port, connected, that have relayed a first SDP to each other.
  std::pair<call_port&, call_port&> relaying_pair() {
    call_port& a = incoming();
    call_port& b = answering();
    // The link is entered on both sides, as each port has to find the other: SDP arriving at one
    // is relayed to the other, and a refusal at one ends the mode of both.
    media(a).connected.insert(b.index);
    media(b).connected.insert(a.index);
    a.passthrough_sdp_mode = b.passthrough_sdp_mode = 2;
    // The pair holds references, so `auto [a, b]` in a test names the fixture's own ports and not
    // copies of them.
    return {a, b};
  }
};

// Here the port is the offerer, and the order of the answer decides, not our own. Having offered
// "0 18" and received "18 0 8", it sends G.729. Opus is picked although "0 8" was offered, because
// 96 has an rtpmap naming a known codec; 77 resolves to nothing, so the next format, 8, is used.
TEST_F(sdp_offer_answer, send_codec_follows_the_first_known_codec_of_the_answer) {
  struct {
    char const* ours;
    std::string answer;
    char const* send;
  } const cases[] = {
      {"0 18", sdp_text("18 0 8"), "g729/8000"},
      {"18 0", sdp_text("0 18"), "pcmu/8000"},
      {"0 8", sdp_text("96 8", "a=rtpmap:96 opus/48000/2\r\n"), "opus/48000"},
      {"0 8", sdp_text("77 8"), "pcma/8000"},  // 77 is no static type and has no rtpmap
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    call_port& port = outgoing("offerer");
    set_codecs(port.index, c.ours, false);
    shared_codecs(port.index);
    write_sdp_media(port.index);
    port.send_invite();
    // State 3 is an offer sent and not yet answered; the far SDP is then read as the answer and
    // moves it to 2. Without send_invite() first, the same SDP would count as an offer and lead to
    // 1.
    EXPECT_EQ(media(port).offer_state, 3);
    far_sdp(port, c.answer);
    EXPECT_EQ(media(port).offer_state, 2);
    EXPECT_EQ(text_of(codec_name(media(port).send_codec)), c.send);
    free_call_port(port.index);
  }
}

// As answerer, the port keeps its own order: ours "0 8 18" against an offer of "18 8" gives "8 18"
// and sends PCMA. A codec the connected leg's far side offered moves to the front if this offer
// has it too, so partner "18" gives "18 0 8". Telephone-event comes after the audio codecs, and a
// dynamic number is answered with the offerer's number, 96 for PCMU in the last row.
TEST_F(sdp_offer_answer, answer_codec_order_and_send_codec) {
  struct {
    char const* ours;
    std::string offer;
    char const* partner_far;  // formats the connected leg's far side offered, "" for no partner
    char const* m_line;
    char const* send;
  } const cases[] = {
      {"0 8 18", sdp_text("18 8"), "", "m=audio 0 RTP/AVP 8 18", "pcma/8000"},
      {"0 8 18", sdp_text("18 8 0 101", "a=rtpmap:101 telephone-event/8000\r\n"), "",
       "RTP/AVP 0 8 18 101", "pcmu/8000"},
      {"0 8 18", sdp_text("0 8 18"), "18", "RTP/AVP 18 0 8", "g729/8000"},
      {"8 0", sdp_text("0 8"), "3", "RTP/AVP 8 0", "pcma/8000"},  // the partner's GSM is not offered
      {"0", sdp_text("96", "a=rtpmap:96 pcmu/8000\r\n"), "", "RTP/AVP 96", "pcmu/8000"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.offer);
    call_port& port = answering();
    set_codecs(port.index, c.ours, false);
    // -1 means the row has no partner; the check at the end of the loop relies on it to free only
    // a port that was allocated.
    int partner = -1;
    if (*c.partner_far) {
      partner = alloc_call_port("partner", "p");
      setup_call_port(partner);
      far_sdp(call_ports[partner], sdp_text(c.partner_far));
      // The partner's far SDP and the links in both directions have to be in place before
      // our_answer(), since the codec order is worked out there.
      media_ports[partner].connected.insert(port.index);
      media(port).connected.insert(partner);
      media(port).connected_port = partner;
    }
    far_sdp(port, c.offer);
    std::string answer = our_answer(port);
    std::string m = c.m_line;
    // "m=audio 0 " is 10 characters long, so "m=audio 0 RTP/AVP 8 18" becomes "RTP/AVP 8 18",
    // which matches whatever local port was given.
    if (m.rfind("m=audio 0 ", 0) == 0) m = m.substr(10);  // the port number varies
    EXPECT_NE(answer.find(m), std::string::npos) << answer;
    EXPECT_EQ(text_of(codec_name(media(port).send_codec)), c.send);
    if (partner >= 0) free_call_port(partner);
    free_call_port(port.index);
  }
}

TEST_F(sdp_offer_answer, telephone_event_replaces_inband_detection) {
  store_setting(setting::inband_decoding, "true");
  call_port& port = answering();
  // The flag is set by hand. The first SDP has no telephone-event and must leave it on; the second
  // maps 101 to telephone-event and must switch it off, or a digit could be detected both in the
  // audio and as an event.
  media(port).inband_dtmf = true;
  far_sdp(port, sdp_text("0 8"));
  EXPECT_TRUE(media(port).inband_dtmf);
  far_sdp(port, sdp_text("0 8 101", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"));
  EXPECT_EQ(media(port).remote_codecs.get_codec(101), codec_dtmf);
  EXPECT_FALSE(media(port).inband_dtmf);
  std::string answer = our_answer(port);
  EXPECT_NE(answer.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << answer;
  store_setting(setting::inband_decoding, "");
}

// A value is taken when it is a multiple of 10 from 10 to 200, as the rows 20, 30 and 200 show;
// otherwise the length stays at the configured 20 and nothing is kept. 25 fails on the step and
// 210 on the limit. 2147483640 is a multiple of 10 that still fits an int, so only the upper limit
// refuses it, while 99999999999999 does not fit an int at all.
TEST_F(sdp_offer_answer, packet_time) {
  store_setting(setting::packet_size, "20");
  struct {
    char const* ptime;
    int length;
    char const* kept;
  } const cases[] = {
      {"30", 30, "30"}, {"20", 20, "20"}, {"200", 200, "200"}, {"25", 20, ""}, {"0", 20, ""},
      {"-10", 20, ""},  {"abc", 20, ""},  {"210", 20, ""},     {"99999999999999", 20, ""},
      {"2147483640", 20, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ptime);
    call_port& port = answering();
    far_sdp(port, sdp_text("0", std::string("a=ptime:") + c.ptime + "\r\n"));
    EXPECT_EQ(media(port).packet_ms, c.length);
    EXPECT_EQ(text_of(media(port).ptime), c.kept);
    std::string answer = our_answer(port);
    // The answer repeats a=ptime only if the far side's value was kept. A ptime of 20 is echoed
    // although it equals the configured length, while a refused one also gives 20 but no line.
    bool echoed = answer.find("a=ptime:") != std::string::npos;
    EXPECT_EQ(echoed, *c.kept != 0) << answer;
    free_call_port(port.index);
  }
  store_setting(setting::packet_size, "");
}

// A zero address counts as a hold at session level and also on the media line, where it overrides
// a usable session address. The answer mirrors the offer: a hold or sendonly gives recvonly,
// inactive stays inactive, and no direction gives sendrecv.
TEST_F(sdp_offer_answer, zero_connection_address_is_a_hold) {
  struct {
    std::string offer;
    char const* answer_direction;
  } const cases[] = {
      {sdp_text("0", "", "0.0.0.0"), "a=recvonly"},
      {sdp_text("0", "c=IN IP4 0.0.0.0\r\n", "127.0.0.2"), "a=recvonly"},  // media-level c=
      {sdp_text("0", "a=sendonly\r\n"), "a=recvonly"},
      {sdp_text("0", "a=inactive\r\n"), "a=inactive"},
      {sdp_text("0"), "a=sendrecv"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.offer);
    call_port& port = answering();
    far_sdp(port, c.offer);
    std::string answer = our_answer(port);
    EXPECT_NE(answer.find(c.answer_direction), std::string::npos) << answer;
    free_call_port(port.index);
  }
}

TEST_F(sdp_offer_answer, srtp_keys_are_taken_over_tls_only) {
  // This line comes first in its offers, so a reader that stopped at the first crypto line would
  // end up without a key.
  std::string const unsupported = "a=crypto:1 F8_128_HMAC_SHA1_80 inline:" + key_text(key_b) + "\r\n";
  // The "|2^20|1:4" after the key holds the optional lifetime and MKI fields of SDES. They have to
  // be cut off before decoding, as the expected remote key is exactly the 30 bytes of key_a.
  std::string const good = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + key_text(key_a) + "|2^20|1:4\r\n";
  std::string const short_key = "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + key_text("12345") + "\r\n";
  std::string const unauthenticated = "a=crypto:4 AES_CM_128_HMAC_SHA1_0 inline:" + key_text(key_b) + "\r\n";
  struct {
    char const* name;
    std::string lines;
    bool tls;
    bool allow_unauthenticated;
    char const* key;  // the remote key taken, "" for none
    char const* suite;
    int tag;
  } const cases[] = {
      {"second line of a supported suite", unsupported + good, true, false, key_a.c_str(),
       "AES_CM_128_HMAC_SHA1_80", 2},
      {"the same over UDP", unsupported + good, false, false, "", "", 0},
      {"a key of 5 bytes is ignored", short_key + good, true, false, key_a.c_str(),
       "AES_CM_128_HMAC_SHA1_80", 2},
      {"only a 5-byte key", short_key, true, false, "", "", 0},
      {"unauthenticated suite refused", unauthenticated, true, false, "", "", 0},
      {"unauthenticated suite when allowed", unauthenticated, true, true, key_b.c_str(),
       "AES_CM_128_HMAC_SHA1_0", 4},
      {"no crypto line", "", true, false, "", "", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, so no row depends on the one before; the last row leaves it false.
    accept_unauthenticated_srtp = c.allow_unauthenticated;
    call_port& port = answering();
    // A port starts out with a local key of its own. That makes the later check meaningful: the
    // key is empty at the end only because the negotiation dropped it.
    ASSERT_EQ(media(port).local_key.length(), 30);
    far_sdp(port, sdp_text("0", c.lines), c.tls);
    EXPECT_EQ(text_of(media(port).remote_key), c.key);
    std::string answer = our_answer(port);
    bool has_crypto = answer.find("a=crypto:") != std::string::npos;
    EXPECT_EQ(has_crypto, *c.key != 0) << answer;
    // Tag and suite must be those of the line that was accepted, not of the first line offered:
    // with the F8 line skipped, the tag is 2.
    if (*c.key) {
      EXPECT_EQ(text_of(media(port).crypto_suite), c.suite);
      EXPECT_EQ(media(port).crypto_tag, c.tag);
    } else {
      EXPECT_TRUE(media(port).local_key.is_empty());  // plain RTP from now on
    }
    free_call_port(port.index);
  }
}

TEST_F(sdp_offer_answer, the_same_key_again_keeps_the_receive_context) {
  std::string const offer =
      sdp_text("0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key_text(key_a) + "\r\n");
  call_port& port = answering();
  far_sdp(port, offer, true);
  // A packet of the far side, protected with its key; the receive context takes it once.
  srtp_context sender;
  // The context is keyed with the first 16 bytes as key and the next 14 as salt. The SSRC
  // 0x11223344 is the same as bytes 8 to 11 of the packet below.
  sender.init(str(key_a.c_str()).left(16), str(key_a.c_str()).substr(16, 14), 0x11223344);
  str packet(std::string("\x80\x00\x00\x01\x00\x00\x00\xa0\x11\x22\x33\x44payloadpayload", 26).c_str(), 26);
  // The RTP header contains zero bytes, so the length has to be given: 12 header bytes and 14 of
  // payload make 26. Measured as a C string, the packet would end after its second byte.
  packet = str(std::string("\x80\x00\x00\x01\x00\x00\x00\xa0\x11\x22\x33\x44payloadpayload", 26).data(), 26);
  ASSERT_TRUE(sender.protect(packet, 10));
  // unprotect() works on the string it is given, so each attempt gets a copy and `packet` stays
  // protected for the second one.
  str first = packet;
  ASSERT_EQ(media(port).srtp_in.unprotect(first, 10), srtp_status::ok);
  far_sdp(port, offer, true);  // a re-INVITE with the same key
  str again = packet;
  // "Replayed" is the proof that the context survived: it still remembers the sequence number of
  // the first attempt. A context keyed afresh by the repeated offer would have answered ok, as it
  // did above.
  EXPECT_EQ(media(port).srtp_in.unprotect(again, 10), srtp_status::replayed);
  // A new key keys the context afresh.
  far_sdp(port, sdp_text("0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key_text(key_b) + "\r\n"), true);
  EXPECT_EQ(text_of(media(port).remote_key), key_b);
}

// The "a=crypto:" prefix is optional and text after "|" is ignored. A tag may have up to 9 digits
// and suite names are matched by case. The key must be 40 base64 characters that decode to 30
// bytes: the row ending in "*" keeps the length at 40, so only a check of the characters can
// refuse it.
TEST(read_remote_crypto, takes_only_whole_keys_of_known_suites) {
  std::string const good = key_text(key_a);
  struct {
    std::string value;
    bool taken;
  } const cases[] = {
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + good, true},
      {"a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" + good + "|2^20|1:4", true},
      {"123456789 AES_CM_128_HMAC_SHA1_80 inline:" + good, true},
      {"1234567890 AES_CM_128_HMAC_SHA1_80 inline:" + good, false},  // tag of 10 digits
      {"-1 AES_CM_128_HMAC_SHA1_80 inline:" + good, false},
      {"x AES_CM_128_HMAC_SHA1_80 inline:" + good, false},
      {"1 AES_CM_128_HMAC_SHA1_80", false},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:", false},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key_text("12345"), false},  // 5 bytes
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + good + "A", false},         // 41 characters
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key_text(key_a.substr(0, 29)) + "=", false},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + good.substr(0, 39) + "*", false},
      {"1 aes_cm_128_hmac_sha1_80 inline:" + good, false},
      {"1 AES_CM_128_HMAC_SHA1_0 inline:" + good, false},  // unauthenticated: refused by default
      {"1 F8_128_HMAC_SHA1_80 inline:" + good, false},
      {"", false},
  };
  for (auto const& c : cases) {
    int tag = -1;
    str suite, key;
    EXPECT_EQ(read_remote_crypto(str(c.value.c_str()), tag, suite, key), c.taken) << c.value;
    if (c.taken) {
      EXPECT_EQ(text_of(key), key_a);
    }
  }
}

// The offer/answer state: one row per event from each state.
struct offer_step {
  // The offer/answer state forced on the port before the event.
  int from;
  char const* event;  // "far sdp", "invite", "update", "update answered"
  // The SIP status the call has reached when the event happens. It matters for "update", where the
  // same starting state leads to different results.
  int state_code;
  int to;
};

// Deriving from the fixture gives the parameterised test the same ports and helpers as the plain
// tests.
class offer_state_machine : public sdp_offer_answer,
                            public ::testing::WithParamInterface<offer_step> {};

TEST_P(offer_state_machine, moves) {
  offer_step const& step = GetParam();
  call_port& port = answering();
  sip_message ok(str("SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                     "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                     "Call-ID: answering\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.2:5070>\r\n"
                     "Content-Length: 0\r\n\r\n"));
  // The 200 teaches the port a contact and the tag is set, so that requests within the dialog,
  // such as the UPDATE, have somewhere to go.
  port.learn_route_set(ok);
  port.remote.set_tag("far");
  shared_codecs(port.index);
  write_sdp_media(port.index);
  // Forced only after the codecs and local SDP are prepared, so that nothing in the preparation
  // can overwrite the starting state under test.
  media(port).offer_state = step.from;
  port.state_code = step.state_code;
  std::string event = step.event;
  if (event == "far sdp") {
    far_sdp(port, sdp_text("0 8"));
  } else if (event == "invite") {
    port.send_invite();
  } else if (event == "update") {
    port.send_update();
  } else {
    std::string body = sdp_text("0");
    sip_message update(str(("UPDATE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK-u\r\n"
                            "From: <sip:200@pbx.example>;tag=far\r\nTo: <sip:100@pbx.example>;tag=ourtag\r\n"
                            "Call-ID: answering\r\nCSeq: 9 UPDATE\r\nContent-Type: application/sdp\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body).c_str()));
    // The order follows a real exchange: the request is stored as the one to be answered, its SDP
    // is read, and only then is it answered. `sent` is cleared just before the answer, so the
    // count of one covers the answer alone.
    port.last_request.set(update);
    port.take_message_sdp(update);
    sent.clear();
    port.answer_update(update);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(sent[0].sdp_bodies.size(), 1u);
  }
  EXPECT_EQ(media(port).offer_state, step.to);
}

// Far SDP completes our offer from 3 (to 2) and is a new offer from the other states tested (to
// 1). An INVITE gives 3. An UPDATE at status 200 gives 3 from 0, 2 and 3, but 5 from 1, 4 and 5,
// where a far offer has been involved; at 180 it gives 4. At 100 or 486 the state does not move.
// GoogleTest names rows by position, so new rows at the end leave the existing test names
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    all, offer_state_machine,
    ::testing::Values(offer_step{3, "far sdp", 200, 2}, offer_step{0, "far sdp", 200, 1},
                      offer_step{1, "far sdp", 200, 1}, offer_step{2, "far sdp", 200, 1},
                      offer_step{4, "far sdp", 180, 1}, offer_step{5, "far sdp", 200, 1},
                      offer_step{5, "invite", 200, 3}, offer_step{1, "invite", 180, 3},
                      offer_step{0, "update", 200, 3}, offer_step{2, "update", 200, 3},
                      offer_step{3, "update", 200, 3}, offer_step{1, "update", 180, 4},
                      offer_step{4, "update", 180, 4}, offer_step{1, "update", 200, 5},
                      offer_step{4, "update", 200, 5}, offer_step{5, "update", 200, 5},
                      offer_step{0, "update", 100, 0}, offer_step{1, "update", 486, 1},
                      offer_step{0, "update answered", 200, 5},
                      offer_step{3, "update answered", 200, 5}));

TEST_F(sdp_offer_answer, a_re_offer_replaces_the_far_codecs) {
  call_port& port = answering();
  far_sdp(port, sdp_text("0 8"));
  our_answer(port);
  EXPECT_EQ(text_of(codec_name(media(port).send_codec)), "pcmu/8000");
  // Emptied by hand between the two offers; the test does not rely on far_sdp() to do it.
  media(port).offer_codecs.clear();
  far_sdp(port, sdp_text("8"));  // re-INVITE offering only PCMA
  // Payload type 0 must be gone, which shows that the map is rebuilt from the new offer and not
  // merged into the old one. Otherwise PCMU, first in our order, would be chosen again.
  EXPECT_EQ(media(port).remote_codecs.get_codec(0), -1);
  std::string answer = our_answer(port);
  EXPECT_EQ(text_of(codec_name(media(port).send_codec)), "pcma/8000") << answer;
  EXPECT_NE(answer.find("m=audio"), std::string::npos);
}

// RTP payload types have 7 bits, so only 0 to 127 may enter the map. 4294967297 is 2^32 + 1 and
// would become 1 if cut to 32 bits; GSM having no payload type shows that this line was dropped
// too. The valid 0 and 96 in the same SDP must still work.
TEST_F(sdp_offer_answer, payload_types_outside_the_rtp_range_are_ignored) {
  call_port& port = answering();
  far_sdp(port, sdp_text("0 128 300 -1 96", "a=rtpmap:128 pcma/8000\r\na=rtpmap:300 pcma/8000\r\n"
                                            "a=rtpmap:-1 pcma/8000\r\na=rtpmap:96 pcma/8000\r\n"
                                            "a=rtpmap:4294967297 gsm/8000\r\n"));
  codec_map const& map = media(port).remote_codecs;
  for (auto const& [pt, codec] : map.payload_map) {
    EXPECT_GE(pt, 0);
    EXPECT_LE(pt, 127);
  }
  EXPECT_EQ(map.get_codec(96), codec_alaw);
  EXPECT_EQ(map.get_codec(0), codec_ulaw);
  EXPECT_EQ(map.get_payload_type(codec_gsm), -1);
  EXPECT_TRUE(outgoing_test::logged("Ignoring rtpmap a=rtpmap:128 pcma/8000"));
}

TEST_F(sdp_offer_answer, missing_connection_line_leaves_no_destination) {
  call_port& port = answering();
  far_sdp(port, sdp_text("0", "", ""));
  EXPECT_TRUE(port.remote_media.address.is_empty());
  EXPECT_TRUE(outgoing_test::logged("SDP names no usable connection address"));
  EXPECT_EQ(port.remote_media.port, 4000);
  far_sdp(port, sdp_text("0", "c=IN IP4 127.0.0.9\r\n", ""));  // the media line's own c= line
  // The address is held as four raw bytes in network order, not as dotted text.
  EXPECT_EQ(port.remote_media, ip_port(str(char(127), char(0), char(0), char(9)), 4000));
}

TEST_F(sdp_offer_answer, hostile_sdp_is_bounded) {
  // 10,000 media lines; an unknown codec name repeated 100,000 times; 1,000 distinct names.
  std::string many_lines = "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n";
  for (int i = 0; i < 10000; i++) many_lines += "m=video " + std::to_string(5000 + i) + " RTP/AVP 96\r\n";
  // The audio line is number 10001, far beyond the 16 that are read, so this first SDP tests the
  // limit alone.
  many_lines += "m=audio 4000 RTP/AVP 0\r\n";
  std::string repeated;
  for (int i = 0; i < 100000; i++) repeated += "a=rtpmap:99 x-unknown-codec/8000\r\n";
  std::string distinct;
  // `96 + i % 32` runs through the dynamic types 96 to 127, so the numbers are valid and only the
  // count of new names can stop the registration.
  for (int i = 0; i < 1000; i++) distinct += "a=rtpmap:" + std::to_string(96 + i % 32) + " x-codec-" + std::to_string(i) + "/8000\r\n";
  // The registry of names is shared by all ports and may already hold names from earlier tests, so
  // the limits below are measured from here.
  size_t names_before = registered_codec_names().size();
  call_port& port = answering();
  far_sdp(port, many_lines);
  EXPECT_TRUE(outgoing_test::logged("SDP has 10001 media lines, reading the first 16"));
  far_sdp(port, sdp_text("0 99", repeated));
  EXPECT_LE(registered_codec_names().size(), names_before + 1);
  far_sdp(port, sdp_text("0 96", distinct));
  // The larger bound covers a registry that was already full: then names_before, plus the one name
  // from the repeated lines, may exceed what the constant alone allows.
  EXPECT_LE(int(registered_codec_names().size()), std::max(int(names_before) + 1, max_registered_codec_names));
  our_answer(port);  // still answers
  EXPECT_EQ(media(port).send_codec, codec_ulaw);
}

// SDP pass-through: a stand-in for the media half's relay sockets.
std::map<std::pair<int, int>, ip_port> relay_destinations;
// Counts the distinct pairs of port index and media line that were asked for, which stands for the
// number of sockets opened.
int relay_sockets = 0;
int relay_port(int index, int line, ip_port const& destination) {
  auto key = std::make_pair(index, line);
  if (!relay_destinations.count(key)) relay_sockets++;
  if (!destination.is_empty() || !relay_destinations.count(key)) relay_destinations[key] = destination;
  return 40000 + 100 * index % 1000 + 2 * line;
}

TEST_F(sdp_offer_answer, video_is_relayed_and_bounded) {
  relay_destinations.clear();
  relay_sockets = 0;
  call_port_sdp_media.passthrough_port = relay_port;
  call_port& a = incoming();  // the caller's leg, its INVITE open
  call_port& b = answering();
  media(a).connected.insert(b.index);
  media(b).connected.insert(a.index);
  a.state_code = 183;
  a.state_reason = "Session Progress";
  b.state_code = 200;
  b.remote.set_tag("far");
  b.targets["far"].route.push_back(name_addr(str("<sip:200@127.0.0.2:5070>")));
  // Video is the second media line, index 1. That is where the "+ 2" in the expected port and the
  // 1 in the looked-up key come from.
  std::string offer = sdp_text("0", "", "127.0.0.2", 4000) + "m=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  for (bool search_audio : {false, true}) {
    SCOPED_TRACE(search_audio);
    store_setting(setting::search_audio, search_audio ? "true" : "false");
    // Both modes go back to 0, so the second round with search_audio on cannot pass or fail on
    // what the first round left behind.
    a.passthrough_sdp_mode = b.passthrough_sdp_mode = 0;
    sent.clear();
    far_sdp(b, offer);
    if (search_audio) {
      EXPECT_EQ(b.passthrough_sdp_mode, 0);  // the audio path took it
      continue;
    }
    EXPECT_EQ(b.passthrough_sdp_mode, 2);
    EXPECT_EQ(a.passthrough_sdp_mode, 2);
    // a answered its open INVITE with b's SDP, pointed at the exchange's sockets.
    // The relayed request itself gets 100 Trying at once.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].status, 100);
    sip_message const& answer = sent[0];
    EXPECT_EQ(answer.status, 183);
    ASSERT_EQ(answer.sdp_bodies.size(), 1u);
    sdp_session const& relayed = answer.sdp_bodies[0];
    ASSERT_EQ(relayed.media_lines.size(), 2u);
    EXPECT_EQ(text_of(relayed.media_lines[1].media), "video");
    // The caller is told the port of a's own socket, while the far address 4002 is stored under
    // b's index: each leg's socket belongs to the side it talks to.
    EXPECT_EQ(text_of(relayed.media_lines[1].port), std::to_string(40000 + 100 * a.index % 1000 + 2));
    EXPECT_EQ(text_of(relayed.connection_address), "{x-pre-adrs}");
    EXPECT_EQ(relay_destinations[std::make_pair(b.index, 1)].port, 4002);
  }
  // 10,000 relayed lines open no more than the cap of sockets per port.
  std::string many = sdp_text("0");
  for (int i = 0; i < 10000; i++) many += "m=video " + std::to_string(6000 + i) + " RTP/AVP 96\r\n";
  store_setting(setting::search_audio, "false");
  relay_sockets = 0;
  b.passthrough_sdp_mode = 0;
  far_sdp(b, many);
  // Each of the two ports may open one socket per line up to the cap, hence the factor 2.
  // relay_destinations is kept from above, so pairs already known are not counted again and the
  // total can be lower.
  EXPECT_LE(relay_sockets, 2 * max_sdp_media_lines);
  store_setting(setting::search_audio, "");
}

TEST_F(sdp_offer_answer, a_refused_relayed_reinvite_ends_pass_through) {
  auto [a, b] = relaying_pair();
  sip_message refused(str("SIP/2.0 488 Not Acceptable Here\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                          "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                          "Call-ID: answering\r\nCSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n"));
  sent.clear();
  // The refusal has no SDP, yet the call reports it as handled, because a pass-through in progress
  // has to be ended here.
  EXPECT_TRUE(b.take_message_sdp(refused));
  EXPECT_EQ(b.passthrough_sdp_mode, 0);
  EXPECT_EQ(a.passthrough_sdp_mode, 0);
  ASSERT_EQ(sent.size(), 1u);  // a's open INVITE gets the same refusal
  EXPECT_EQ(sent[0].status, 488);
}

}  // namespace

namespace {

TEST_F(sdp_offer_answer, a_relayed_reinvite_answered_unusably_is_refused_to_the_partner) {
  auto [a, b] = relaying_pair();
  b.connect_time = rtimestamp::current();  // a running call: the answer is to a re-INVITE
  // 999 is no valid octet, so the 200 arrives with an SDP that names no usable address. Unlike the
  // refusal test, this one goes through handle_response(), the full path of a response.
  std::string body = sdp_text("0", "", "999.1.1.1");
  sip_message answer(str(("SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                          "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                          "Call-ID: answering\r\nCSeq: 2 INVITE\r\nContent-Type: application/sdp\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                             .c_str()));
  sent.clear();
  handle_response(b, answer);
  EXPECT_EQ(b.passthrough_sdp_mode, 0);
  EXPECT_EQ(a.passthrough_sdp_mode, 0);
  // Requests are skipped, since a 200 to an INVITE can also draw requests such as an ACK.
  // Comparing the whole list shows that exactly one response went out and that it was the 488.
  std::vector<int> statuses;
  for (sip_message const& m : sent)
    if (!m.request) statuses.push_back(m.status);
  EXPECT_EQ(statuses, (std::vector<int>{488}));  // a's open INVITE
  EXPECT_TRUE(b.relayed_sdp.media_lines.empty());  // nothing of it was relayed
}

}  // namespace
