// SDP session descriptions: parsing, writing, direction and attribute lookups.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sdp.h"
#include "sip/syntax/sip_keywords.h"

namespace {

// Copies by length, not up to a terminator, so a zero byte inside a value would show up in the
// comparison. The std::string result lets gtest compare by content and print both sides.
std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Lines before the first m= belong to the session, and those after it to the media line above
// them. Audio has no direction of its own and video has one, which sets up both the inherited and
// the overridden case. The last line differs from a real direction line only by its trailing
// blank.
char const offer[] =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 192.0.2.10\r\n"
    "s=Talk\r\n"
    "i=ignored session information\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "b=AS:64\r\n"
    "t=0 0\r\n"
    "a=sendonly\r\n"
    "a=tool:test\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc\r\n"
    "a=crypto\r\n"
    "a=cryptox:1\r\n"
    "m=video 51372 RTP/AVP 31\r\n"
    "a=recvonly\r\n"
    "a=sendrecv \r\n";

TEST(sdp, parses_fields_lines_and_directions) {
  sdp_session sdp{str(offer)};
  EXPECT_EQ(s(sdp.origin_user), "alice");
  EXPECT_EQ(s(sdp.sess_id), "2890844526");
  EXPECT_EQ(s(sdp.sess_version), "2890844527");
  EXPECT_EQ(s(sdp.origin_address), "192.0.2.10");
  EXPECT_EQ(s(sdp.session_name), "Talk");
  EXPECT_EQ(s(sdp.bandwidth), "AS:64");
  EXPECT_EQ(s(sdp.timing), "0 0");
  EXPECT_EQ(s(sdp.connection_address), "192.0.2.10");
  // The session level has two a= lines but only one is counted here: a=sendonly is taken out as
  // the direction and does not stay in the attribute list.
  ASSERT_EQ(sdp.attributes.size(), 1u);
  EXPECT_EQ(s(sdp.attributes[0]), "a=tool:test");
  ASSERT_EQ(sdp.media_lines.size(), 2u);
  m_line const& audio = sdp.media_lines[0];
  EXPECT_EQ(s(audio.media), "audio");
  EXPECT_EQ(s(audio.port), "49170");
  EXPECT_EQ(s(audio.profile), "RTP/AVP");
  ASSERT_EQ(audio.formats.size(), 3u);
  EXPECT_EQ(s(audio.formats[2]), "101");
  EXPECT_EQ(s(audio.direction), "a=sendonly");  // inherited from the session level
  EXPECT_EQ(s(sdp.media_lines[1].direction), "a=recvonly");
  EXPECT_EQ(s(sdp.media_lines[1].attributes.back()), "a=sendrecv ");  // not a direction line
  // The getter gives the bare word, while the direction field of a media line holds the whole line
  // with its "a=" in front.
  EXPECT_EQ(s(sdp.get_audio_direction()), "sendonly");
  EXPECT_EQ(s(audio.get_rtpmap(101)), "101 telephone-event/8000");
  // 10 is a prefix of 101, so a look-up that compared only the leading digits would wrongly return
  // the telephone-event line.
  EXPECT_EQ(s(audio.get_rtpmap(10)), "");
  // Audio has two rtpmap lines. The first in order wins, and the value starts after the colon.
  EXPECT_EQ(s(audio.get_attribute(c_rtpmap)), "0 PCMU/8000");
  EXPECT_EQ(s(audio.get_ptime()), "20");
  // The name has to match as a whole: "a=crypto:1 ..." and the bare "a=crypto" count,
  // "a=cryptox:1" does not.
  EXPECT_EQ(audio.get_attributes(str("crypto")).size(), 2u);
}

// Pins the writer's output byte for byte. The address type is written as the placeholder
// {x-pre-ipv} instead of the IP4 that was read, so the text is not ready to send until that is
// replaced. The i= line and the parsed direction lines do not appear, while "a=sendrecv " does,
// because it was kept as a plain attribute. Passing false drops both crypto lines but leaves
// a=cryptox:1.
TEST(sdp, writes_placeholders_and_drops_crypto_when_asked) {
  sdp_session sdp{str(offer)};
  std::string plain = s(sdp.to_text(false));
  EXPECT_EQ(plain,
            "v=0\r\n"
            "o=alice 2890844526 2890844527 IN {x-pre-ipv} 192.0.2.10\r\n"
            "s=Talk\r\n"
            "c=IN {x-pre-ipv} 192.0.2.10\r\n"
            "b=AS:64\r\n"
            "t=0 0\r\n"
            "a=tool:test\r\n"
            "m=audio 49170 RTP/AVP 0 8 101\r\n"
            "a=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-15\r\n"
            "a=ptime:20\r\n"
            "a=cryptox:1\r\n"
            "m=video 51372 RTP/AVP 31\r\n"
            "a=sendrecv \r\n");
  std::string secure = s(sdp.to_text(true));
  // Searching for both lines as one string also proves that they stay adjacent and in their
  // received order.
  EXPECT_NE(secure.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc\r\na=crypto\r\n"),
            std::string::npos);
}

// Covers a description built in code instead of parsed. The session id is generated, so the test
// reads it back and builds the expected text from it. With no address set, the o= and c= lines end
// in a blank after the placeholder.
TEST(sdp, new_description_defaults) {
  sdp_session sdp;
  std::string id = s(sdp.sess_id);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(s(sdp.sess_version), id);
  EXPECT_EQ(s(sdp.to_text(true)), "v=0\r\no=- " + id + " " + id +
                                      " IN {x-pre-ipv} \r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\n");
  m_line m;
  m.media = m_line::m_audio;
  m.port = str("4000");
  m.profile = m_line::m_rtp_avp;
  sdp.media_lines.push_back(m);
  // True although a media line was just added, so this is not a test for an empty list. The line
  // has a port and a profile but no formats.
  EXPECT_TRUE(sdp.lacks_media());
  // No format was set, yet the written line ends in 0: the writer supplies payload type 0 when the
  // list is empty.
  EXPECT_NE(s(sdp.to_text(false)).find("m=audio 4000 RTP/AVP 0\r\n"), std::string::npos);
  // An audio line without a direction gives an empty text, whereas a description with no media
  // lines gives "sendrecv", as the check after reset shows. Callers have to tell these two results
  // apart.
  EXPECT_EQ(s(sdp.get_audio_direction()), "");
  // The setter takes the bare word and stores the full line, so c_sendonly becomes "a=sendonly" in
  // the audio line.
  sdp.set_audio_direction(c_sendonly);
  EXPECT_EQ(s(sdp.media_lines[0].direction), "a=sendonly");
  sdp.reset();
  EXPECT_TRUE(sdp.media_lines.empty());
  EXPECT_EQ(s(sdp.get_audio_direction()), "sendrecv");
}

TEST(sdp, edge_bodies) {
  // In the second row c= comes after m=, so it supplies the connection address and is also counted
  // as an attribute of the audio line. The third row uses bare LF line ends and malformed lines,
  // and just one of the four lines after m=audio is kept. "m=" with no value still opens a media
  // line, while bare line ends open none.
  struct {
    char const* text;
    char const* connection;
    size_t media;
    size_t first_attributes;
  } const cases[] = {
      {"", "", 0, 0},
      {"v=0\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 10.0.0.1\r\n", "10.0.0.1", 1, 1},
      {"v=0\nm=audio\nx\n=\nm\nb=1\n", "", 1, 1},
      {"m=", "", 1, 0},
      {"\r\n\r\n\n\r", "", 0, 0},
  };
  for (auto const& c : cases) {
    sdp_session sdp{str(c.text)};
    EXPECT_EQ(s(sdp.connection_address), c.connection) << c.text;
    // Has to be an ASSERT: the check below indexes the first media line, which would be out of
    // bounds if the count were wrong.
    ASSERT_EQ(sdp.media_lines.size(), c.media) << c.text;
    if (c.media) {
      EXPECT_EQ(sdp.media_lines[0].attributes.size(), c.first_attributes) << c.text;
    }
  }
  // Removal looks at both the attribute name and the payload number. For payload 0 the PCMU line
  // goes, while rtpmap:8 and fmtp:0 stay in their order.
  m_line m;
  m.attributes = {str("a=rtpmap:8 PCMA/8000"), str("a=rtpmap:0 PCMU/8000"), str("a=fmtp:0 x")};
  m.remove_rtpmap(0);
  ASSERT_EQ(m.attributes.size(), 2u);
  EXPECT_EQ(s(m.attributes[1]), "a=fmtp:0 x");
}

// Compares one written text with the next, not with the offer, because the first write already
// drops lines such as i=. The second parse has to accept {x-pre-ipv} where an address type
// normally stands, or the texts would differ.
TEST(sdp, round_trips_through_parse_and_write) {
  sdp_session first{str(offer)};
  str written = first.to_text(true);
  sdp_session second{written};
  EXPECT_EQ(s(second.to_text(true)), s(written));
}

}  // namespace

namespace {

// A description of session connection line `c` (none when empty) and media lines `media`.
std::string described(std::string const& c, std::string const& media) {
  // The lines around the two arguments are fixed and well formed, so the verdict of check_sdp
  // depends on `c` and `media` alone.
  return "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n" + (c.empty() ? "" : "c=" + c + "\r\n") +
         "t=0 0\r\n" + media;
}

// The text is a std::string because one case contains a zero byte, which a plain C string could
// not carry through to the parser.
struct check_case {
  char const* name;
  std::string text;
  sdp_fault fault;
};

// Port 0 marks a refused stream, which needs no address: a refused video beside a usable audio
// passes without a c= line of its own. If each stream has port 0 the result is no_active_stream,
// even when there is no address either, while a description with no media lines at all is legal. A
// bad media-level c= is refused although the session-level one is good.
TEST(sdp, check_refuses_what_cannot_be_followed_and_keeps_what_is_legal) {
  std::string const audio = "m=audio 4000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n";
  check_case const cases[] = {
      // Legal descriptions.
      {"session connection only", described("IN IP4 192.0.2.1", audio), sdp_fault::none},
      {"media connection only", described("", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.1\r\n"),
       sdp_fault::none},
      {"hold address", described("IN IP4 0.0.0.0", audio), sdp_fault::none},
      {"ipv6", described("IN IP6 2001:db8::1", audio), sdp_fault::none},
      {"ipv6 hold", described("IN IP6 ::", audio), sdp_fault::none},
      {"host name", described("IN IP4 media.example.com", audio), sdp_fault::none},
      {"host name with a trailing dot", described("IN IP4 pbx-2.example.", audio),
       sdp_fault::none},
      {"host name with an underscore", described("IN IP4 media_1.example.net", audio),
       sdp_fault::none},
      {"multicast with ttl", described("IN IP4 224.2.1.1/127/2", audio), sdp_fault::none},
      {"lower-case words", described("in ip4 192.0.2.1", audio), sdp_fault::none},
      {"rejected video without address",
       described("", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.1\r\nm=video 0 RTP/AVP 31\r\n"),
       sdp_fault::none},
      {"rejected stream beside one in use",
       described("IN IP4 192.0.2.1", audio + "m=video 0 RTP/AVP 31\r\n"), sdp_fault::none},
      {"port with a count", described("IN IP4 192.0.2.1", "m=audio 4000/2 RTP/AVP 0\r\n"),
       sdp_fault::none},
      {"highest port", described("IN IP4 192.0.2.1", "m=audio 65535 RTP/AVP 0\r\n"),
       sdp_fault::none},
      {"fax image stream", described("IN IP4 192.0.2.1", "m=image 4002 udptl t38\r\n"),
       sdp_fault::none},
      {"no media at all", described("IN IP4 192.0.2.1", ""), sdp_fault::none},
      // Not a session description.
      {"plain text", "hello world\r\n", sdp_fault::not_sdp},
      {"no version line first", "o=- 1 1 IN IP4 192.0.2.1\r\nv=0\r\nc=IN IP4 192.0.2.1\r\n" + audio,
       sdp_fault::not_sdp},
      {"binary", std::string("\x01\x02\xff=\x00z", 6), sdp_fault::not_sdp},
      // No connection line for a stream in use.
      {"no connection line", described("", audio), sdp_fault::no_connection},
      {"second stream without its own",
       described("", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.1\r\nm=video 4002 RTP/AVP 31\r\n"),
       sdp_fault::no_connection},
      // Addresses that are none.
      {"octet above 255", described("IN IP4 999.1.1.1", audio), sdp_fault::bad_connection},
      {"empty host", described("IN IP4", audio), sdp_fault::bad_connection},
      {"empty value", described(" ", audio), sdp_fault::bad_connection},
      {"garbage host", described("IN IP4 #$%!", audio), sdp_fault::bad_connection},
      {"all-digit last label", described("IN IP4 host.123", audio), sdp_fault::bad_connection},
      {"label ending in a dash", described("IN IP4 host-.example.com", audio),
       sdp_fault::bad_connection},
      {"unknown network type", described("XX IP4 192.0.2.1", audio), sdp_fault::bad_connection},
      {"unknown address type", described("IN IP9 192.0.2.1", audio), sdp_fault::bad_connection},
      {"a fourth word", described("IN IP4 192.0.2.1 extra", audio), sdp_fault::bad_connection},
      {"bad ttl", described("IN IP4 224.2.1.1/x", audio), sdp_fault::bad_connection},
      {"bad media-level line",
       described("IN IP4 192.0.2.1", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 1.2.3\r\n"),
       sdp_fault::bad_connection},
      // Ports.
      {"port above 65535", described("IN IP4 192.0.2.1", "m=audio 65536 RTP/AVP 0\r\n"),
       sdp_fault::bad_port},
      {"port far above", described("IN IP4 192.0.2.1", "m=audio 99999999999 RTP/AVP 0\r\n"),
       sdp_fault::bad_port},
      {"port not a number", described("IN IP4 192.0.2.1", "m=audio abc RTP/AVP 0\r\n"),
       sdp_fault::bad_port},
      {"negative port", described("IN IP4 192.0.2.1", "m=audio -4000 RTP/AVP 0\r\n"),
       sdp_fault::bad_port},
      {"bad count", described("IN IP4 192.0.2.1", "m=audio 4000/x RTP/AVP 0\r\n"),
       sdp_fault::bad_port},
      {"every stream refused", described("IN IP4 192.0.2.1", "m=audio 0 RTP/AVP 0\r\n"),
       sdp_fault::no_active_stream},
      {"every stream refused, no address",
       described("", "m=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP 31\r\n"),
       sdp_fault::no_active_stream},
      // Incomplete media lines.
      {"no formats", described("IN IP4 192.0.2.1", "m=audio 4000 RTP/AVP\r\n"),
       sdp_fault::bad_media_line},
      {"no transport", described("IN IP4 192.0.2.1", "m=audio 4000\r\n"),
       sdp_fault::bad_media_line},
  };
  for (check_case const& c : cases) {
    // The length is passed explicitly so that the binary case keeps the bytes after its embedded
    // zero.
    sdp_session sdp{str(c.text.data(), int(c.text.size()))};
    EXPECT_EQ(check_sdp(sdp), c.fault) << c.name;
    // Comparing two booleans checks both directions: a fault must have a text, and sdp_fault::none
    // must have an empty one.
    EXPECT_EQ(sdp_fault_text(check_sdp(sdp)).is_empty(), c.fault == sdp_fault::none)
        << c.name;
  }
}

TEST(sdp, session_connection_is_the_line_before_the_first_media_line) {
  sdp_session media_only{str("v=0\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.7\r\n")};
  EXPECT_EQ(s(media_only.connection_address), "192.0.2.7");  // taken as before
  // connection_address falls back to the media-level line, but session_connection stays empty.
  // Code that needs to know whether the session itself gave an address has to look at the latter.
  EXPECT_TRUE(media_only.session_connection.is_empty());
  EXPECT_TRUE(media_only.starts_with_version);
  sdp_session both{str("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\n")};
  // This field keeps the whole value after "c=", network and address type included, while
  // connection_address holds only the address.
  EXPECT_EQ(s(both.session_connection), "IN IP4 192.0.2.1");
  sdp_session built;
  // The flag describes text that was parsed. A description built in code leaves it false, even
  // though its written form starts with v=0.
  EXPECT_FALSE(built.starts_with_version);
}

}  // namespace
