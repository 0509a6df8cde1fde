// Messages captured from sipp's built-in uac and uas scenarios and from baresip
// (tests/sip/syntax/data/captures) parse, and their SDP offers round-trip through parse and write.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "support/test_support.h"

namespace {

// Copies by length, so a NUL byte inside the value takes part in the comparison instead of ending
// it.
std::string s(str const& v) { return std::string(v.data(), v.length()); }

std::string load_text(char const* name) {
  return test_support::read_file(
      test_support::source_path(std::string("sip/syntax/data/captures/") + name + ".sip"));
}

// The 4 skips the CR LF CR LF that ends the headers. The text must contain that empty line for the
// offset to mean anything.
std::string body_of(std::string const& text) { return text.substr(text.find("\r\n\r\n") + 4); }

TEST(captures, parse_with_their_identities) {
  struct {
    char const* name;
    bool request;
    // Method of a request or reason phrase of a response; the request flag decides which field it
    // is compared with.
    char const* method_or_reason;
    char const* call_id;
    uint32_t cseq;
    char const* cseq_method;
    char const* from_tag;
    // Empty for the INVITE and REGISTER requests, because the To tag is added by the answering
    // side and first shows up in the 180.
    char const* to_tag;
    size_t sdp;
  } const cases[] = {
      {"sipp_uac_invite", true, "INVITE", "1-11078@127.0.0.1", 1, "INVITE", "11078SIPpTag001", "",
       1},
      {"sipp_uas_180", false, "Ringing", "1-11078@127.0.0.1", 1, "INVITE", "11078SIPpTag001",
       "11055SIPpTag011", 0},
      {"sipp_uas_200_invite", false, "OK", "1-11078@127.0.0.1", 1, "INVITE", "11078SIPpTag001",
       "11055SIPpTag011", 1},
      {"sipp_uac_ack", true, "ACK", "1-11078@127.0.0.1", 1, "ACK", "11078SIPpTag001",
       "11055SIPpTag011", 0},
      {"sipp_uac_bye", true, "BYE", "1-11078@127.0.0.1", 2, "BYE", "11078SIPpTag001",
       "11055SIPpTag011", 0},
      {"sipp_uas_200_bye", false, "OK", "1-11078@127.0.0.1", 2, "BYE", "11078SIPpTag001",
       "11055SIPpTag011", 0},
      {"baresip_register", true, "REGISTER", "4236948c9f48e34f", 48046, "REGISTER",
       "8c31335b8493df86", "", 0},
      {"baresip_invite", true, "INVITE", "e79f17294c19511f", 11200, "INVITE", "79e25d9c0d3545a2",
       "", 1},
  };
  for (auto const& c : cases) {
    std::string text = load_text(c.name);
    // Stops the test here, so that a capture that could not be read is not parsed as an empty
    // message and reported as many wrong fields.
    ASSERT_FALSE(text.empty()) << c.name;
    sip_message m(str(text.data(), int(text.size())));
    EXPECT_EQ(m.request, c.request) << c.name;
    EXPECT_EQ(s(m.request ? m.method : m.reason), c.method_or_reason) << c.name;
    EXPECT_EQ(s(m.call_id), c.call_id) << c.name;
    EXPECT_EQ(m.cseq, c.cseq) << c.name;
    EXPECT_EQ(s(m.cseq_method), c.cseq_method) << c.name;
    EXPECT_EQ(s(m.from.tag()), c.from_tag) << c.name;
    EXPECT_EQ(s(m.to.tag()), c.to_tag) << c.name;
    EXPECT_EQ(m.via.size(), 1u) << c.name;
    EXPECT_EQ(m.sdp_bodies.size(), c.sdp) << c.name;
  }
  std::string reg = load_text("baresip_register");
  sip_message m(str(reg.data(), int(reg.size())));
  // Using at() turns an empty contact list into an exception, and so a failed test, instead of an
  // access outside the vector.
  EXPECT_EQ(s(m.contact.at(0).param(c_lexpires)), "3600");
  EXPECT_EQ(s(sip_param_value(m.via[0], c_branch)), "z9hG4bK19311584221145d5");
}

// Written back for the IPv4 route they came on, the offers are the bytes that arrived, except
// direction lines, which live in the media description's direction and are not written.
TEST(captures, sdp_offers_round_trip) {
  // The address as four raw bytes in network order, not as dotted text.
  str v4(char(127), char(0), char(0), char(1));
  for (char const* name : {"sipp_uac_invite", "sipp_uas_200_invite", "baresip_invite"}) {
    std::string text = load_text(name);
    sip_message m(str(text.data(), int(text.size())));
    ASSERT_EQ(m.sdp_bodies.size(), 1u) << name;
    // The SDP writer leaves placeholders where the local address belongs, and these are filled in
    // for the given route. The captures came over this same address, which is why the result can
    // equal the received bytes.
    str written =
        substitute_placeholders(m.sdp_bodies[0].to_text(true), v4, transport_type::udp, str());
    std::string want = body_of(text);
    for (char const* direction : {"a=sendrecv\r\n", "a=sendonly\r\n"}) {
      size_t at = want.find(direction);
      // Removes the first occurrence of each direction line; an offer without one is compared as
      // it is.
      if (at != std::string::npos) want.erase(at, strlen(direction));
    }
    EXPECT_EQ(s(written), want) << name;
    // Parsing the written text and writing it again must change nothing. Comparing before
    // substitution checks that the address is turned back into the same placeholders.
    sdp_session again(written);
    EXPECT_EQ(s(again.to_text(true)), s(m.sdp_bodies[0].to_text(true))) << name;
  }
}

TEST(captures, messages_write_back_with_the_same_identity) {
  str v4(char(127), char(0), char(0), char(1));
  for (char const* name :
       {"sipp_uac_invite", "sipp_uas_180", "sipp_uas_200_invite", "sipp_uac_ack", "sipp_uac_bye",
        "sipp_uas_200_bye", "baresip_register", "baresip_invite"}) {
    std::string text = load_text(name);
    sip_message m(str(text.data(), int(text.size())));
    sip_message again(m.to_text(v4, transport_type::udp));
    EXPECT_EQ(s(again.call_id), s(m.call_id)) << name;
    // The message writer puts From in angle brackets, so the second parse is compared with the
    // angle form of the first and not with its received text.
    EXPECT_EQ(s(again.from.to_text()), s(m.from.to_angle_text())) << name;
    EXPECT_EQ(s(again.via[0]), s(m.via[0])) << name;
    EXPECT_EQ(again.cseq, m.cseq) << name;
    // A header lost or written twice on the way out would change this count, even where the named
    // fields still agree.
    EXPECT_EQ(again.headers.size(), m.headers.size()) << name;
  }
}

}  // namespace
