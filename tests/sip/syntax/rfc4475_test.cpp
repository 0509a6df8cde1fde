// The RFC 4475 torture messages (tests/sip/syntax/data/rfc4475): every one parses without a
// crash; the valid ones keep their Call-ID, CSeq, Via count and body; the invalid ones give the
// parser's defined results, which the layers above judge.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_text.h"
#include "support/test_support.h"

namespace {

std::string s(str const& v) { return std::string(v.data(), v.length()); }
std::string text_of(str const& v) { return s(v); }

#define REALLY10 "reallyreallyreallyreallyreallyreallyreallyreallyreallyreally"

sip_message load(char const* name) {
  std::string text = test_support::read_file(
      test_support::source_path(std::string("sip/syntax/data/rfc4475/") + name + ".dat"));
  EXPECT_FALSE(text.empty()) << name;
  return sip_message(str(text.data(), int(text.size())));
}

size_t body_bytes(sip_message const& m) {
  size_t n = 0;
  for (auto const& b : m.other_bodies) n += size_t(b.length());
  return n;
}

TEST(rfc4475, messages_keep_call_id_cseq_via_and_body) {
  struct {
    char const* name;
    char const* call_id;
    uint32_t cseq;
    char const* cseq_method;
    size_t vias;
    size_t sdp;    // SDP bodies
    size_t media;  // media lines of the first one
  } const cases[] = {
      {"wsinv", "wsinv.ndaksdj@192.0.2.1", 9, "INVITE", 3, 1, 2},
      {"intmeth", "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{", 139122385,
       "!interesting-Method0123456789_*+`.%indeed'~", 1, 0, 0},
      {"esc01", "esc01.239409asdfakjkn23onasd0-3234", 234234, "INVITE", 1, 1, 2},
      {"escnull", "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", 14398234, "REGISTER", 1, 0, 0},
      {"esc02", "esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf", 29344, "RE%47IST%45R", 1, 0, 0},
      {"lwsdisp", "lwsdisp.1234abcd@funky.example.com", 60, "OPTIONS", 1, 0, 0},
      {"semiuri", "semiuri.0ha0isndaksdj", 8, "OPTIONS", 1, 0, 0},
      {"transports", "transports.kijh4akdnaqjkwendsasfdj", 60, "OPTIONS", 5, 0, 0},
      {"unreason", "unreason.1234ksdfak3j2erwedfsASdf", 35, "INVITE", 1, 1, 2},
      {"noreason", "noreason.asndj203insdf99223ndf", 35, "INVITE", 1, 0, 0},
      {"unkscm", "unkscm.nasdfasser0q239nwsdfasdkl34", 3923423, "OPTIONS", 1, 0, 0},
      {"novelsc", "novelsc.asdfasser0q239nwsdfasdkl34", 3923423, "OPTIONS", 1, 0, 0},
      {"unksm2", "unksm2.daksdj@hyphenated-host.example.com", 234902, "REGISTER", 1, 0, 0},
      {"bext01", "bext01.0ha0isndaksdj", 8, "OPTIONS", 1, 0, 0},
      {"regaut01", "regaut01.0ha0isndaksdj", 9338, "REGISTER", 1, 0, 0},
      {"zeromf", "zeromf.jfasdlfnm2o2l43r5u0asdfas", 39234321, "OPTIONS", 1, 0, 0},
      {"cparam01", "cparam01.70710@saturn.example.com", 2, "REGISTER", 1, 0, 0},
      {"cparam02", "cparam02.70710@saturn.example.com", 3, "REGISTER", 1, 0, 0},
      {"regescrt", "regescrt.k345asrl3fdbv@192.0.2.1", 14398234, "REGISTER", 1, 0, 0},
      {"invut", "invut.0ha0isndaksdjadsfij34n23d", 235448, "INVITE", 1, 0, 0},
      {"longreq", "longreq.one" REALLY10 REALLY10 "longcallid", 3882340, "INVITE", 34, 1, 2},
      {"dblreq", "dblreq.0ha0isndaksdj99sdfafnl3lk233412", 8, "REGISTER", 1, 0, 0},
      {"mpart01", "3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..", 1, "MESSAGE", 1, 0, 0},
      {"multi01", "multi01.98asdh@192.0.2.2", 59, "INVITE", 1, 1, 2},
      {"ltgtruri", "ltgtruri.1@192.0.2.5", 1, "INVITE", 1, 1, 2},
      {"lwsruri", "lwsruri.asdfasdoeoi2323-asdfwrn23-asd834rk423", 2130706432, "INVITE", 1, 1, 2},
      {"lwsstart", "lwsstart.dfknq234oi243099adsdfnawe3@example.com", 1893884, "INVITE", 1, 1, 2},
      {"escruri", "escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5", 149209342, "INVITE", 1, 1,
       2},
      {"baddate", "baddate.239423mnsadf3j23lj42--sedfnm234", 1392934, "INVITE", 1, 1, 2},
      {"inv2543", "inv2543.1717@ift.client.example.com", 56, "INVITE", 1, 0, 0},
      {"bcast", "bcast.0384840201234ksdfak3j2erwedfsASdf", 35, "INVITE", 2, 1, 2},
      {"badbranch", "badbranch.sadonfo23i420jv0as0derf3j3n", 8, "OPTIONS", 1, 0, 0},
      {"sdp01", "sdp01.ndaksdj9342dasdd", 8, "INVITE", 1, 1, 2},
  };
  for (auto const& c : cases) {
    sip_message m = load(c.name);
    EXPECT_EQ(s(m.call_id), c.call_id) << c.name;
    EXPECT_EQ(m.cseq, c.cseq) << c.name;
    EXPECT_EQ(s(m.cseq_method), c.cseq_method) << c.name;
    EXPECT_EQ(m.via.size(), c.vias) << c.name;
    ASSERT_EQ(m.sdp_bodies.size(), c.sdp) << c.name;
    if (c.sdp) {
      EXPECT_EQ(m.sdp_bodies[0].media_lines.size(), c.media) << c.name;
    }
  }
}

TEST(rfc4475, tortuous_invite_details) {
  sip_message m = load("wsinv");
  EXPECT_TRUE(m.request);
  EXPECT_EQ(m.max_forwards, 68);
  EXPECT_EQ(s(m.to.tag()), "1918181833n");
  EXPECT_EQ(s(m.from.display_name()), "J Rosenberg \\\"");
  EXPECT_EQ(s(m.from.tag()), "98asjd8");
  EXPECT_EQ(s(m.request_uri.host()), "chair-dnrc.example.com");
  ASSERT_EQ(m.contact.size(), 1u);
  EXPECT_EQ(s(m.contact[0].display_name()), "Quoted string \"\"");
  EXPECT_EQ(s(m.contact[0].param(str("q"))), "0.33");
  ASSERT_EQ(m.route.size(), 1u);
  EXPECT_TRUE(m.route[0].uri().has_param(str("unknown-no-value")));
  EXPECT_EQ(s(m.sdp_bodies[0].connection_address), "192.0.2.4");
  EXPECT_EQ(s(m.get_header(str("newfangledheader"))),
            "newfangled value\r\n continued newfangled value");
  EXPECT_EQ(s(m.get_header(str("s"))), "");
}

TEST(rfc4475, escapes_in_uris) {
  sip_message esc01 = load("esc01");
  EXPECT_EQ(s(esc01.request_uri.user()), "sips:user@example.com");
  EXPECT_EQ(s(esc01.to.uri().user()), "user");
  EXPECT_EQ(s(esc01.from.uri().user()), "I have spaces");
  EXPECT_TRUE(esc01.contact[0].uri().has_param(c_lr));
  EXPECT_EQ(s(esc01.contact[0].uri().param(c_name)), "value%41");
  sip_message escnull = load("escnull");
  EXPECT_EQ(escnull.to.uri().user().length(), 11);  // "null-", a NUL byte, "-null"
  EXPECT_EQ(escnull.contact.size(), 2u);
  EXPECT_EQ(escnull.contact[1].uri().user(), str("\0\0", 2));
  sip_message esc02 = load("esc02");
  EXPECT_EQ(s(esc02.method), "RE%47IST%45R");  // methods are never unescaped
  EXPECT_EQ(esc02.contact.size(), 2u);         // "C%6Fntact" is another header
  EXPECT_EQ(s(esc02.get_header(str("C%6Fntact"))), "<sip:alias2@host2.example.com>");
  EXPECT_EQ(s(esc02.to.display_name()), "%Z%45");
}

// What the parser alone makes of them; the receive path answers most of these with 400 or 505
// (tests/sip/transport/rfc4475_receive_test.cpp), so nothing above it sees these values.
TEST(rfc4475, invalid_messages_get_defined_results) {
  sip_message clerr = load("clerr");  // Content-Length larger than the message
  ASSERT_EQ(clerr.sdp_bodies.size(), 1u);
  EXPECT_EQ(clerr.sdp_bodies[0].media_lines.size(), 2u);
  sip_message ncl = load("ncl");  // negative Content-Length: no body
  EXPECT_TRUE(ncl.sdp_bodies.empty());
  sip_message mcl = load("mcl01");  // two Content-Length values: the parser keeps the later
  ASSERT_EQ(mcl.other_bodies.size(), 1u);
  EXPECT_EQ(s(mcl.other_bodies[0]), "There");
  sip_message scalar = load("scalar02");  // overlarge numbers are faults, never wrapped
  EXPECT_EQ(scalar.cseq, 0u);
  EXPECT_EQ(text_of(scalar.syntax_fault), "Bad CSeq");
  EXPECT_EQ(scalar.expires.length(), 101);
  EXPECT_EQ(scalar.max_forwards, 0);
  sip_message scalarlg = load("scalarlg");
  EXPECT_EQ(scalarlg.status, 503);
  EXPECT_EQ(text_of(scalarlg.syntax_fault), "Bad CSeq");
  sip_message bigcode = load("bigcode");
  EXPECT_EQ(bigcode.status, 0);  // 4294967301 is no status code
  EXPECT_EQ(text_of(bigcode.syntax_fault), "Bad Status-Code");
  sip_message quotbal = load("quotbal");  // the unterminated quote swallows the To value
  EXPECT_EQ(s(quotbal.to.display_name()), "Mr. J. User <sip:j.user@example.com>");
  EXPECT_TRUE(quotbal.to.tag().is_empty());
  EXPECT_EQ(quotbal.sdp_bodies.size(), 1u);
  sip_message badinv = load("badinv01");
  EXPECT_EQ(badinv.via.size(), 2u);  // ";;" and ";", then the empty item ends the list
  EXPECT_EQ(s(badinv.contact[0].display_name()), "Joe");
  sip_message badaspec = load("badaspec");
  EXPECT_EQ(s(badaspec.to.uri().host()), "example.org");
  sip_message baddn = load("baddn");
  EXPECT_EQ(s(baddn.from.display_name()), "Bell, Alexander");
  EXPECT_EQ(s(baddn.from.tag()), "43");
  sip_message badvers = load("badvers");
  EXPECT_TRUE(badvers.request);        // a request of another version, which the receive path
  EXPECT_TRUE(badvers.other_version);  // answers with 505
  sip_message trws = load("trws");
  EXPECT_EQ(s(trws.request_uri.to_text()), "sip:remote-target@example.com");
  sip_message insuf = load("insuf");
  EXPECT_TRUE(insuf.call_id.is_empty());
  EXPECT_TRUE(insuf.from.is_empty());
  sip_message mismatch = load("mismatch01");
  EXPECT_NE(s(mismatch.method), s(mismatch.cseq_method));
  sip_message mismatch2 = load("mismatch02");
  EXPECT_EQ(s(mismatch2.method), "NEWMETHOD");
  EXPECT_EQ(mismatch2.sdp_bodies.size(), 1u);
  sip_message regbadct = load("regbadct");
  EXPECT_EQ(s(regbadct.contact[0].uri().header(c_route)), "<sip:sip.example.com>");
}

TEST(rfc4475, long_values_are_kept_whole) {
  sip_message m = load("longreq");
  EXPECT_EQ(m.to.display_name().length(), 103);
  EXPECT_EQ(m.to.uri().port(), str("6000"));
  EXPECT_EQ(m.from.tag().length(), 155);
  EXPECT_EQ(m.from.uri().user().length(), 115);
  EXPECT_EQ(m.max_forwards, 70);
  // Via, v, V and via all count; the last keeps its long branch.
  EXPECT_EQ(s(m.via.front()), "SIP/2.0/TCP sip33.example.com");
  EXPECT_EQ(get_param_value(m.via.back().field_rest(1, ';'), c_branch, ';').length(), 215);
  ASSERT_EQ(m.headers.size(), 1u);
  EXPECT_EQ(m.headers[0].first.length(), 93);
  EXPECT_EQ(m.headers[0].second.length(), 306);
  ASSERT_EQ(m.contact.size(), 1u);
  EXPECT_EQ(m.sdp_bodies[0].media_lines[1].attributes.size(), 1u);
}

TEST(rfc4475, trailing_bytes_after_the_body_are_ignored) {
  // Two requests in one datagram: the REGISTER's Content-Length of 0 ends it; the INVITE
  // behind it is not read into the REGISTER.
  sip_message m = load("dblreq");
  EXPECT_EQ(s(m.method), "REGISTER");
  EXPECT_TRUE(m.sdp_bodies.empty());
  EXPECT_TRUE(m.other_bodies.empty());
  EXPECT_TRUE(m.content_type.is_empty());
  EXPECT_EQ(s(m.from.tag()), "43251j3j324");
  EXPECT_EQ(m.max_forwards, 8);
  EXPECT_EQ(
      s(m.to_text(str(char(192), char(0), char(2), char(1)), transport_type::udp)).find("INVITE"),
      std::string::npos);
}

TEST(rfc4475, multipart_with_binary_part) {
  sip_message m = load("mpart01");
  ASSERT_EQ(m.other_bodies.size(), 2u);
  EXPECT_EQ(s(m.other_bodies[0]), "Hello");
  // The binary part (a detached CMS signature) keeps exactly its bytes, without the CR LF of the
  // delimiter after it.
  std::string binary = s(m.other_bodies[1]);
  ASSERT_EQ(binary.size(), 342u);
  EXPECT_EQ(binary.substr(0, 4), std::string("\x30\x82\x01\x52", 4));
  EXPECT_NE(binary.find('\0'), std::string::npos);
  EXPECT_NE(binary.substr(340), "\r\n");
  EXPECT_EQ(s(m.content_type), "application/octet-stream");
  str identity = m.get_header(str("Identity"));
  EXPECT_TRUE(identity.starts_with("r5mwreLuyDRYBi/0TiPwEsY3rEVsk"));
  EXPECT_EQ(s(identity.right(4)), "YUA=");
  EXPECT_EQ(identity.length(), 172);
  ASSERT_EQ(m.route.size(), 1u);
}

TEST(rfc4475, request_lines_the_layers_above_must_judge) {
  // A Request-URI in angle brackets: kept as received, and noted as the fault that the receive
  // path answers with 400 (tests/sip/transport/rfc4475_receive_test.cpp).
  sip_message ltgt = load("ltgtruri");
  EXPECT_EQ(s(ltgt.request_uri.to_text()), "<sip:user@example.com>");
  EXPECT_NE(s(ltgt.request_uri.scheme()), "sip");
  EXPECT_EQ(s(ltgt.syntax_fault), "Request-URI in Angle Brackets");
  // A blank inside the Request-URI cuts it at the blank.
  sip_message lws = load("lwsruri");
  EXPECT_EQ(s(lws.request_uri.to_text()), "sip:user@example.com;");
  EXPECT_EQ(s(lws.request_uri.host()), "example.com");
  // Several blanks between the elements of the request line count as one.
  sip_message start = load("lwsstart");
  EXPECT_EQ(s(start.method), "INVITE");
  EXPECT_EQ(s(start.request_uri.to_text()), "sip:user@example.com");
  // An escaped header in the Request-URI is unescaped when read, written back as received.
  sip_message esc = load("escruri");
  EXPECT_EQ(s(esc.request_uri.header(c_route)), "<sip:example.com>");
  EXPECT_EQ(s(esc.request_uri.host()), "example.com");
  str v4(char(192), char(0), char(2), char(1));
  EXPECT_EQ(s(esc.to_text(v4, transport_type::udp))
                .rfind("INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0\r\n", 0),
            0u);
}

TEST(rfc4475, single_value_headers_given_twice_keep_the_later) {
  sip_message m = load("multi01");
  EXPECT_EQ(s(m.to.uri().user()), "other");
  EXPECT_EQ(s(m.from.tag()), "2923420123");
  EXPECT_EQ(m.max_forwards, 5);
  EXPECT_EQ(m.contact.size(), 2u);
}

TEST(rfc4475, headers_the_parser_does_not_judge) {
  sip_message date = load("baddate");  // a time zone other than GMT stays as received
  EXPECT_EQ(s(date.get_header(str("Date"))), "Fri, 01 Jan 2010 16:00:00 EST");
  sip_message sdp = load("sdp01");  // the Accept the body does not match stays for the UAS
  EXPECT_EQ(s(sdp.get_header(str("Accept"))), "text/nobodyKnowsThis");
  sip_message bcast = load("bcast");  // a broadcast address in a Via is only text here
  ASSERT_EQ(bcast.via.size(), 2u);
  EXPECT_EQ(s(bcast.via[1]), "SIP/2.0/UDP 255.255.255.255;branch=z9hG4bK1saber23");
  EXPECT_FALSE(bcast.request);
  EXPECT_EQ(bcast.status, 200);
}

TEST(rfc4475, rfc2543_request_without_content_length) {
  // No branch, no From tag, no Max-Forwards and no Content-Length: the fields stay empty or at
  // their defaults; read as a stream, without a Content-Length there is no body (received as a
  // datagram, the body runs to its end: tests/sip/transport/rfc4475_receive_test.cpp).
  sip_message m = load("inv2543");
  EXPECT_TRUE(m.from.tag().is_empty());
  EXPECT_EQ(m.max_forwards, 70);
  EXPECT_EQ(s(m.via[0]), "SIP/2.0/UDP iftgw.example.com");
  EXPECT_TRUE(get_param_value(m.via[0].field_rest(1, ';'), c_branch, ';').is_empty());
  ASSERT_EQ(m.record_route.size(), 1u);
  EXPECT_EQ(s(m.record_route[0].uri().param(c_maddr)), "ss1.example.com");
  // Without angle brackets, the parameters belong to the header, not to the URI.
  EXPECT_EQ(s(m.to.param(c_user)), "phone");
  EXPECT_FALSE(m.to.uri().has_param(c_user));
  EXPECT_TRUE(m.sdp_bodies.empty());
}

TEST(rfc4475, every_message_writes_and_parses_again) {
  char const* names[] = {
      "wsinv",      "intmeth",    "esc01",    "escnull",  "esc02",    "lwsdisp",  "semiuri",
      "transports", "unreason",   "noreason", "badinv01", "clerr",    "ncl",      "scalar02",
      "scalarlg",   "quotbal",    "trws",     "regbadct", "badaspec", "baddn",    "badvers",
      "mismatch01", "mismatch02", "bigcode",  "insuf",    "unkscm",   "novelsc",  "unksm2",
      "bext01",     "invut",      "regaut01", "mcl01",    "zeromf",   "cparam01", "cparam02",
      "regescrt",   "longreq",    "dblreq",   "mpart01",  "multi01",  "ltgtruri", "lwsruri",
      "lwsstart",   "escruri",    "baddate",  "inv2543",  "bcast",    "sdp01",    "badbranch"};
  str v4(char(192), char(0), char(2), char(1));
  for (char const* name : names) {
    sip_message m = load(name);
    str written = m.to_text(v4, transport_type::udp);
    sip_message again(written);
    EXPECT_EQ(s(again.call_id), s(m.call_id)) << name;
    EXPECT_EQ(again.cseq, m.cseq) << name;
    EXPECT_EQ(again.via.size(), m.via.size()) << name;
    EXPECT_EQ(again.sdp_bodies.size(), m.sdp_bodies.size()) << name;
    EXPECT_EQ(body_bytes(again), body_bytes(m)) << name;
  }
}

}  // namespace
