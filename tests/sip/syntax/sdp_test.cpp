// SDP session descriptions: parsing, writing, direction and attribute lookups.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sdp.h"
#include "sip/syntax/sip_keywords.h"

namespace {

std::string s(str const& v) { return std::string(v.data(), v.length()); }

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
  EXPECT_EQ(s(sdp.get_audio_direction()), "sendonly");
  EXPECT_EQ(s(audio.get_rtpmap(101)), "101 telephone-event/8000");
  EXPECT_EQ(s(audio.get_rtpmap(10)), "");
  EXPECT_EQ(s(audio.get_attribute(c_rtpmap)), "0 PCMU/8000");
  EXPECT_EQ(s(audio.get_ptime()), "20");
  EXPECT_EQ(audio.get_attributes(str("crypto")).size(), 2u);
}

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
  EXPECT_NE(secure.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc\r\na=crypto\r\n"),
            std::string::npos);
}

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
  EXPECT_TRUE(sdp.lacks_media());
  EXPECT_NE(s(sdp.to_text(false)).find("m=audio 4000 RTP/AVP 0\r\n"), std::string::npos);
  EXPECT_EQ(s(sdp.get_audio_direction()), "");
  sdp.set_audio_direction(c_sendonly);
  EXPECT_EQ(s(sdp.media_lines[0].direction), "a=sendonly");
  sdp.reset();
  EXPECT_TRUE(sdp.media_lines.empty());
  EXPECT_EQ(s(sdp.get_audio_direction()), "sendrecv");
}

TEST(sdp, edge_bodies) {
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
    ASSERT_EQ(sdp.media_lines.size(), c.media) << c.text;
    if (c.media) {
      EXPECT_EQ(sdp.media_lines[0].attributes.size(), c.first_attributes) << c.text;
    }
  }
  m_line m;
  m.attributes = {str("a=rtpmap:8 PCMA/8000"), str("a=rtpmap:0 PCMU/8000"), str("a=fmtp:0 x")};
  m.remove_rtpmap(0);
  ASSERT_EQ(m.attributes.size(), 2u);
  EXPECT_EQ(s(m.attributes[1]), "a=fmtp:0 x");
}

TEST(sdp, round_trips_through_parse_and_write) {
  sdp_session first{str(offer)};
  str written = first.to_text(true);
  sdp_session second{written};
  EXPECT_EQ(s(second.to_text(true)), s(written));
}

}  // namespace
