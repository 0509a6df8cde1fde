// The RFC 4475 torture messages (tests/sip/syntax/data/rfc4475), each received as one UDP
// datagram: what the receive path answers, or that it hands the message on. Where the RFC leaves
// the choice (reject or be liberal), the receive path is liberal and the message goes on to the
// layer above, whose own answer (416, 420, 415, 401, ...) is its business.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sip_keywords.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/sip_threads.h"
#include "support/test_support.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

enum verdict { handed_on, response_handed_on, dropped, answered };

struct expectation {
  char const* name;
  verdict what;
  int status = 0;           // for `answered`
  char const* reason = "";  // for `answered`
};

expectation const rfc4475[] = {
    // 3.1.1 Valid messages: every one is handed on.
    {"wsinv", handed_on},
    {"intmeth", handed_on},
    {"esc01", handed_on},
    {"escnull", handed_on},
    {"esc02", handed_on},
    {"lwsdisp", handed_on},
    {"longreq", handed_on},
    {"dblreq", handed_on},  // the REGISTER only; the INVITE behind it is noise (18.3)
    {"semiuri", handed_on},
    {"transports", handed_on},
    {"mpart01", handed_on},
    {"unreason", response_handed_on},
    {"noreason", response_handed_on},
    // 3.1.2 Invalid messages.
    {"badinv01", answered, 400, "Via Without Sent-By"},
    {"clerr", answered, 400, "Content-Length Too Large"},
    {"ncl", answered, 400, "Negative Content-Length"},
    {"scalar02", answered, 400, "Bad CSeq"},
    {"scalarlg", dropped},  // a response: discarded
    {"quotbal", answered, 400, "Unclosed Quote in To"},
    {"ltgtruri", answered, 400, "Request-URI in Angle Brackets"},
    {"lwsruri", answered, 400, "Bad Request-Line"},
    {"lwsstart", handed_on},  // extra blanks: liberal
    {"trws", handed_on},      // trailing blanks: liberal
    {"escruri", handed_on},   // escaped headers in the Request-URI: liberal
    {"baddate", handed_on},   // a Date the core does not read
    {"regbadct", handed_on},  // the registrar's to judge
    {"badaspec", handed_on},  // blanks inside <>: liberal
    {"baddn", handed_on},     // an unquoted display name with a comma: liberal
    {"badvers", answered, 505, "Version Not Supported"},
    {"mismatch01", answered, 400, "CSeq Method Mismatch"},
    {"mismatch02", answered, 400, "CSeq Method Mismatch"},  // 400 is allowed beside 501
    {"bigcode", dropped},                                   // a response: discarded
    // 3.2 Transaction layer: a branch of only the magic cookie is no RFC 3261 branch.
    {"badbranch", handed_on},
    // 3.3 Application layer.
    {"insuf", answered, 400, "Missing Call-ID"},
    {"unkscm", handed_on},  // 416 is the UAS's answer
    {"novelsc", handed_on},
    {"unksm2", handed_on},
    {"bext01", handed_on},  // 420 is the UAS's answer
    {"invut", handed_on},   // 415 is the UAS's answer
    {"regaut01", handed_on},
    {"multi01", answered, 400, "Duplicate CSeq"},
    {"mcl01", answered, 400, "Conflicting Content-Length"},
    {"bcast", response_handed_on},  // the layer above must not forward it to the broadcast Via
    {"zeromf", handed_on},          // OPTIONS with Max-Forwards 0 is the UAS's to answer
    {"cparam01", handed_on},
    {"cparam02", handed_on},
    {"regescrt", handed_on},
    {"sdp01", handed_on},  // 406 is the UAS's answer
    // 3.4 Backward compatibility: RFC 2543 syntax, no Content-Length over UDP.
    {"inv2543", handed_on},
};

str load(char const* name) {
  std::string text = test_support::read_file(
      test_support::source_path(std::string("sip/syntax/data/rfc4475/") + name + ".dat"));
  EXPECT_FALSE(text.empty()) << name;
  return str(text.data(), int(text.size()));
}

using rfc4475_receive = transport_fixture;

TEST_F(rfc4475_receive, every_message_gets_its_verdict) {
  EXPECT_EQ(sizeof rfc4475 / sizeof rfc4475[0], 49u);
  for (expectation const& e : rfc4475) {
    forwarded.clear();
    backward.clear();
    handle_sip_datagram(our_key(), load(e.name), peer_address());
    std::vector<str> const answers = peer_drain();
    EXPECT_EQ(forwarded.size(), e.what == handed_on ? 1u : 0u) << e.name;
    EXPECT_EQ(backward.size(), e.what == response_handed_on ? 1u : 0u) << e.name;
    if (e.what != answered) {
      EXPECT_TRUE(answers.empty()) << e.name;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << e.name;
    sip_message const answer(answers[0]);
    EXPECT_EQ(answer.status, e.status) << e.name;
    EXPECT_EQ(text_of(answer.reason), e.reason) << e.name;
  }
}

// What reaches the layer above from some of them.
TEST_F(rfc4475_receive, what_is_handed_on) {
  handle_sip_datagram(our_key(), load("dblreq"), peer_address());
  handle_sip_datagram(our_key(), load("inv2543"), peer_address());
  handle_sip_datagram(our_key(), load("novelsc"), peer_address());
  handle_sip_datagram(our_key(), load("wsinv"), peer_address());
  ASSERT_EQ(forwarded.size(), 4u);
  // dblreq: the INVITE after the REGISTER's empty body is not part of it.
  EXPECT_EQ(text_of(forwarded[0].method), "REGISTER");
  EXPECT_EQ(text_of(forwarded[0].text).find("INVITE"), std::string::npos);
  // inv2543: without Content-Length the SDP runs to the end of the datagram.
  ASSERT_EQ(forwarded[1].sdp_bodies.size(), 1u);
  EXPECT_EQ(text_of(forwarded[1].sdp_bodies[0].connection_address), "192.0.2.5");
  // novelsc: "soap.beep" is a scheme (RFC 3986 3.1), not a host.
  EXPECT_EQ(text_of(forwarded[2].request_uri.scheme()), "soap.beep");
  // wsinv: leading zeros and folded values read as the grammar says.
  EXPECT_EQ(forwarded[3].max_forwards, 68);
  EXPECT_EQ(forwarded[3].cseq, 9u);
  EXPECT_EQ(text_of(forwarded[3].cseq_method), "INVITE");
}

}  // namespace
