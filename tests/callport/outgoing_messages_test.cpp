// Every message a call port sends: its headers in their order and its fixed texts, each one also
// parsed by libosip2.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "callport/call_port_requests.h"
#include "media/sdp_media.h"
#include "outgoing_fixture.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"

namespace {

using outgoing_test::header_names;
using outgoing_test::header_value;
using outgoing_test::osip_verdict;
using outgoing_test::outgoing_fixture;
using outgoing_test::sent;
using outgoing_test::text_of;
using strings = std::vector<std::string>;

// Drives a call port straight through its send methods and checks what arrives in `sent`, either
// as message objects or as the text that wire() makes of them. A test builds a leg with outgoing()
// or incoming(), calls answered() where an established dialog is needed, and clears `sent` right
// before the step it checks, so that index 0 is the first message of that step. Loops that build a
// leg per round free it at the end, because the rounds reuse the same Call-IDs. Expected header
// lists are exact and ordered, so a header that is added, dropped or moved fails the comparison.
class outgoing_messages : public outgoing_fixture {};

// The far side answered our INVITE 200 with tag "far": the dialog is established.
void answered(call_port& port) {
  // The From tag and Call-ID repeat those outgoing() gives its port by default, and the Contact
  // names the address that later requests go to.
  sip_message ok(str("SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                     "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                     "Call-ID: out1\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.2:5070>\r\n"
                     "Content-Length: 0\r\n\r\n"));
  // Gives the port a target for the tag "far". Without one, a request whose To carries that tag is
  // not sent; the PRACK row below, which skips this function, has to fill `targets` by hand.
  port.learn_route_set(ok);
  port.remote.set_tag("far");
  // With 200 as the state, send_update() may send a re-INVITE; in an early state it can fall back
  // on nothing but UPDATE.
  port.state_code = 200;
}

// CANCEL spells out its own list instead of using this one, because it carries no Contact.
strings const request_head = {"Via", "From", "To", "Call-ID", "CSeq", "Max-Forwards", "Contact"};
// These also appear on responses without a body, such as 180 and 486, so they do not depend on an
// SDP offer being present.
strings const offer_headers = {"Supported", "Allow-Events", "Allow", "Accept", "User-Agent"};

// Keeps the order of the parts and any duplicates, since the result is compared element by element
// with the header names on the wire.
strings join(std::initializer_list<strings> parts) {
  strings out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(outgoing_messages, requests_carry_their_headers_in_order) {
  // One message kind: `send` gets a fresh outgoing port, prepares it and must cause exactly one
  // message, and `headers` is the complete list expected on it.
  struct row {
    char const* name;
    std::function<void(call_port&)> send;
    strings headers;
  };
  std::vector<row> const rows = {
      {"INVITE", [](call_port& p) { p.send_invite(); },
       join({request_head, offer_headers, {"Content-Type", "Content-Length"}})},
      {"INVITE with everything",
       [](call_port& p) {
         // Each optional header appears because its field is filled. The order of these
         // assignments plays no part: picture is set before identity and turns into Call-Info,
         // while icid_value and orig_ioi share the single P-Charging-Vector.
         p.diversion = "<sip:300@pbx.example>;reason=unconditional";
         p.related_call_id = "other-call";
         p.picture = "http://pbx.example/p.png";
         p.identity = "<sip:100@pbx.example>";
         p.icid_value = "abc";
         p.orig_ioi = "pbx.example";
         p.auth.header = "Authorization";
         p.auth.realm = "r";
         p.auth.nonce = "n";
         p.auth.username = "u";
         p.auth.password = "pw";
         p.auth.qop = "auth";
         p.send_invite();
       },
       join({request_head, offer_headers,
             {"Diversion", "Related-Call-ID", "Call-Info", "P-Asserted-Identity",
              "P-Charging-Vector", "Authorization", "Content-Type", "Content-Length"}})},
      {"re-INVITE",
       [](call_port& p) {
         // The port has not learnt that the far side takes UPDATE, so send_update() falls back on
         // INVITE. Both kinds have the same header list, so this table cannot tell them apart;
         // update_goes_only_to_a_far_side_that_allows_it checks the method.
         answered(p);
         media_ports[p.index].offer_codecs = {codec_ulaw};
         p.send_update();
       },
       join({request_head, offer_headers, {"Content-Type", "Content-Length"}})},
      {"UPDATE",
       [](call_port& p) {
         answered(p);
         // Set by hand because answered() does not call learn_capabilities(), and its 200 has no
         // Allow header.
         p.peer_supports_update = true;
         media_ports[p.index].offer_codecs = {codec_ulaw};
         p.send_update();
       },
       join({request_head, offer_headers, {"Content-Type", "Content-Length"}})},
      {"ACK", [](call_port& p) { answered(p); p.send_ack("far"); },
       join({request_head, {"Content-Length"}})},
      {"CANCEL",
       [](call_port& p) {
         // No INVITE was sent in this row, so the flag has to be raised here; send_cancel() sends
         // nothing while it is false. completed_elsewhere is what brings the Reason header.
         p.invite_pending = true;
         p.completed_elsewhere = true;
         p.send_cancel();
       },
       {"Via", "From", "To", "Call-ID", "CSeq", "Max-Forwards", "Reason", "Content-Length"}},
      {"PRACK", [](call_port& p) { p.targets["far"] = p.targets[str()]; p.send_prack("far", "7 1 INVITE"); },
       join({request_head, {"RAck", "Content-Length"}})},
      {"BYE",
       [](call_port& p) {
         answered(p);
         // Supplies the Reason header. The two RTP statistics headers are expected as well,
         // although this row sets no packet counters.
         p.reason_header = "Q.850;cause=16";
         p.send_bye("far");
       },
       join({request_head, {"RTP-RxStat", "RTP-TxStat", "Reason", "Content-Length"}})},
      {"INFO advice of charge", [](call_port& p) { answered(p); p.send_aoc("charging; units=3"); },
       join({request_head, {"AOC", "Content-Length"}})},
      {"INFO DTMF", [](call_port& p) { answered(p); p.send_info_dtmf(5); },
       join({request_head, {"Content-Type", "Content-Length"}})},
      {"INFO caller identity",
       [](call_port& p) {
         answered(p);
         // With this capability the new identity travels as an INFO with a body. The next row sets
         // peer_supports_from_change and peer_supports_update instead and gets an UPDATE without a
         // body.
         p.peer_supports_callerid = true;
         p.send_identity_update("<sip:101@pbx.example>", "<sip:200@pbx.example>", true);
       },
       join({request_head, {"Content-Type", "Content-Length"}})},
      {"UPDATE after a From change",
       [](call_port& p) {
         answered(p);
         p.peer_supports_from_change = true;
         p.peer_supports_update = true;
         p.send_identity_update("\"Bob\" <sip:101@pbx.example>", "<sip:200@pbx.example>", false);
       },
       join({request_head, {"Content-Length"}})},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    call_port& port = outgoing();
    // Drops whatever setting up the port may have sent, so the count below covers the row's own
    // message alone.
    sent.clear();
    r.send(port);
    // A failed ASSERT leaves the whole test, not just this row, so the rows after it do not run.
    ASSERT_EQ(sent.size(), 1u);
    std::string text = wire();
    EXPECT_EQ(header_names(text), r.headers) << text;
    // An empty verdict means that libosip2 took the message and counted the same body length as
    // Content-Length declares. In a build without libosip2 it is empty too, and then the header
    // comparison above is the remaining check.
    EXPECT_EQ(osip_verdict(text), "") << text;
    free_call_port(port.index);
  }
}

TEST_F(outgoing_messages, fixed_texts) {
  call_port& port = outgoing();
  port.picture = "http://pbx.example/p.png";
  port.completed_elsewhere = true;
  sent.clear();
  port.send_invite();
  // Goes out without invite_pending being set here, which shows that send_invite() raises the flag
  // itself.
  port.send_cancel();
  ASSERT_EQ(sent.size(), 2u);
  std::string invite = wire(0);
  EXPECT_EQ(header_value(invite, "Supported"), "100rel, replaces, norefersub");
  EXPECT_EQ(header_value(invite, "Allow-Events"), "refer");
  EXPECT_EQ(header_value(invite, "Allow"), "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
  EXPECT_EQ(header_value(invite, "Accept"), "application/sdp");
  EXPECT_EQ(header_value(invite, "User-Agent"), "/4.0.0.3204");  // app_user_agent empty here
  EXPECT_EQ(header_value(invite, "Call-Info"), "<http://pbx.example/p.png>;purpose=icon");
  EXPECT_EQ(header_value(invite, "Content-Type"), "application/sdp");
  EXPECT_EQ(header_value(wire(1), "Reason"), "SIP;cause=200;text=\"Call completed elsewhere\"");
  store_setting(setting::app_user_agent, "velmora-PBX");
  sent.clear();
  answered(port);
  port.setup_time = rtimestamp();  // no clock in the figures below
  // Receive and send figures differ so that a swap would show. Both come to 172 octets a packet:
  // 50 * 172 = 8600 and 49 * 172 = 8428.
  media(port).rx_packets = 50;
  media(port).rx_octets = 8600;
  media(port).tx_packets = 49;
  media(port).tx_octets = 8428;
  port.send_bye("far");
  std::string bye = wire();
  // The product name is stored by now, so the empty result means that a BYE has no User-Agent at
  // all, not that the name was missing.
  EXPECT_EQ(header_value(bye, "User-Agent"), "");
  EXPECT_EQ(header_value(bye, "RTP-RxStat"), "Dur=0,Pkt=50,Oct=8600,Underun=0") << bye;
  EXPECT_EQ(header_value(bye, "RTP-TxStat"), "Dur=0,Pkt=49,Oct=8428") << bye;
  sent.clear();
  port.send_invite();
  EXPECT_EQ(header_value(wire(), "User-Agent"), "velmora-PBX/4.0.0.3204");
}

TEST_F(outgoing_messages, dtmf_info_signals) {
  // Numbers 0 to 15 stand for the keys, with 10 as * and 11 as #, 12 as A and 15 as D. The
  // character '7' is accepted as a digit, but the character 'A' has the value 65 and falls outside
  // the range, so like 16 and -1 it comes out as F.
  struct {
    int digit;
    char const* body;
  } const cases[] = {
      {0, "Signal=0\r\nDuration=160\r\n"},  {'7', "Signal=7\r\nDuration=160\r\n"},
      {10, "Signal=*\r\nDuration=160\r\n"}, {11, "Signal=#\r\nDuration=160\r\n"},
      {12, "Signal=A\r\nDuration=160\r\n"}, {15, "Signal=D\r\nDuration=160\r\n"},
      {'A', "Signal=F\r\nDuration=160\r\n"}, {16, "Signal=F\r\nDuration=160\r\n"},
      {-1, "Signal=F\r\nDuration=160\r\n"},
  };
  call_port& port = outgoing();
  answered(port);
  // One dialog serves all the cases. No INFO is answered in between, so this also shows that an
  // open one does not hold back the next.
  for (auto const& c : cases) {
    sent.clear();
    port.send_info_dtmf(c.digit);
    ASSERT_EQ(sent.size(), 1u);
    // at(0) throws when the message has no such body, which fails the test instead of reading past
    // the end.
    EXPECT_EQ(text_of(sent[0].other_bodies.at(0)), c.body) << c.digit;
    EXPECT_EQ(text_of(sent[0].content_type), "application/dtmf-relay");
  }
}

// Differs from request_head by the missing Max-Forwards, which belongs to requests.
strings const response_head = {"Via", "From", "To", "Call-ID", "CSeq", "Contact"};

TEST_F(outgoing_messages, responses_carry_their_headers_in_order) {
  struct row {
    char const* name;
    // An empty text means that the INVITE has no Supported header at all, not one with an empty
    // value.
    char const* supported;  // Supported header of the far side's INVITE
    std::function<void(call_port&)> send;
    strings headers;
  };
  std::vector<row> const rows = {
      {"180", "", [](call_port& p) { p.send_response(180, "Ringing"); },
       join({response_head, offer_headers, {"Content-Length"}})},
      {"183 reliable", "100rel",
       [](call_port& p) { p.send_sdp_response(183, "Session Progress", media_ports[p.index].local_sdp); },
       join({response_head, offer_headers, {"Require", "RSeq", "Content-Type", "Content-Length"}})},
      {"200 with picture", "100rel",
       [](call_port& p) {
         // The INVITE offers 100rel here too, yet neither Require nor RSeq is expected: reliable
         // sending is for provisional responses, and a 200 is final.
         p.picture = "http://pbx.example/p.png";
         p.send_sdp_response(200, "Ok", media_ports[p.index].local_sdp);
       },
       join({response_head, offer_headers, {"Call-Info", "Content-Type", "Content-Length"}})},
      {"486", "", [](call_port& p) { p.send_response(486, "Busy Here"); },
       join({response_head, offer_headers, {"Content-Length"}})},
      {"200 to an UPDATE with an offer", "",
       [](call_port& p) {
         std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\n";
         // The To tag is read from the port because our side chose it when the INVITE was
         // dispatched. The Content-Length is computed from the body, so the offer can be edited
         // without breaking the message.
         sip_message update(str(("UPDATE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK-u\r\n"
                                 "From: <sip:200@127.0.0.2>;tag=f1\r\nTo: <sip:100@127.0.0.1>;tag=" +
                                 text_of(p.local.tag()) + "\r\nCall-ID: in1\r\nCSeq: 2 UPDATE\r\n"
                                 "Content-Type: application/sdp\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body).c_str()));
         p.last_request.set(update);
         // Hands the offer to the media side before the answer is written, which is why this 200
         // has a Content-Type. The next row has no offer, skips this step and expects an answer
         // without a body.
         p.take_message_sdp(update);
         p.answer_update(update);
       },
       join({response_head, {"Content-Type", "Content-Length"}})},
      {"200 to an UPDATE without offer", "",
       [](call_port& p) {
         sip_message update(str(("UPDATE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK-v\r\n"
                                 "From: <sip:200@127.0.0.2>;tag=f1\r\nTo: <sip:100@127.0.0.1>;tag=" +
                                 text_of(p.local.tag()) + "\r\nCall-ID: in1\r\nCSeq: 3 UPDATE\r\n"
                                 "Content-Length: 0\r\n\r\n").c_str()));
         p.last_request.set(update);
         p.answer_update(update);
       },
       join({response_head, {"Content-Length"}})},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    // Each extra header line must end in CRLF, because the text is placed among the other headers
    // of the INVITE.
    std::string extra = *r.supported ? std::string("Supported: ") + r.supported + "\r\n" : "";
    call_port& port = incoming(extra);
    // The Supported header of the INVITE decides whether a provisional goes out reliably: the 183
    // row has 100rel and gets Require and RSeq, the 180 row has none and gets neither.
    port.learn_capabilities(port.last_invite.get());
    sent.clear();
    r.send(port);
    ASSERT_EQ(sent.size(), 1u);
    std::string text = wire();
    EXPECT_EQ(header_names(text), r.headers) << text;
    EXPECT_EQ(osip_verdict(text), "") << text;
    free_call_port(port.index);
  }
}

TEST_F(outgoing_messages, sdes_keys_leave_only_over_tls) {
  // An INVITE without offer: our 200 offers, with the port's key and a secure profile.
  for (char const* transport : {"udp", "tcp", "tls"}) {
    SCOPED_TRACE(transport);
    call_port& port = incoming("", "", transport);
    // The INVITE is copied out, given this round's transport and put back, so that the kept
    // request and the text written by wire() agree on the transport.
    sip_message invite = port.last_invite.get();
    invite.transport = transport_type::from_text(transport);
    port.last_invite.set(invite);
    // The order matters: write_sdp_media() builds local_sdp from the security and codec settings,
    // so these must be in place first.
    set_secure(port.index, true);
    set_codecs(port.index, "0", false);
    shared_codecs(port.index);
    write_sdp_media(port.index);
    // Makes sure that there is a key to leave out. Without this, the UDP and TCP rounds would pass
    // just because the SDP never had one.
    ASSERT_NE(text_of(media(port).local_sdp.to_text(true)).find("a=crypto:"), std::string::npos);
    sent.clear();
    port.send_sdp_response(200, "Ok", media(port).local_sdp);
    ASSERT_EQ(sent.size(), 1u);
    std::string text = wire(0, transport);
    bool tls = std::string(transport) == "tls";
    // Compares in both directions: over TLS the key must be there, over UDP and TCP it must not.
    // The next check ties the RTP/SAVP profile to the same condition, so an offer without a key
    // does not claim a secure profile.
    EXPECT_EQ(text.find("a=crypto:") != std::string::npos, tls) << text;
    EXPECT_EQ(text.find("RTP/SAVP") != std::string::npos, tls) << text;
    free_call_port(port.index);
  }
  // Our INVITE over UDP carries no key either (the message writer leaves it out).
  call_port& out = outgoing();
  shared_codecs(out.index);
  write_sdp_media(out.index);
  sent.clear();
  out.send_invite();
  // The same sent message is written twice, once per transport. The key is thus dropped when the
  // text is made, not in send_invite(), and the message object still holds it.
  EXPECT_EQ(wire(0, "udp").find("a=crypto:"), std::string::npos);
  EXPECT_NE(wire(0, "tls").find("a=crypto:"), std::string::npos);
}

TEST_F(outgoing_messages, reliable_provisionals_count_rseq_up_from_a_random_start) {
  std::vector<uint32_t> starts;
  // incoming() uses the Call-ID "in1" in each round; call_id here merely labels the round in
  // failure messages.
  for (char const* call_id : {"a", "b", "c"}) {
    call_port& port = incoming("Supported: 100rel\r\n");
    port.learn_capabilities(port.last_invite.get());
    sent.clear();
    // Three provisionals go out with no PRACK between them, and each takes the next number: a
    // start of 500 would give 500, 501 and 502.
    port.send_response(180, "Ringing");
    port.send_response(183, "Session Progress");
    port.send_response(180, "Ringing");
    ASSERT_EQ(sent.size(), 3u);
    // std::stoul throws on an empty text, so a response without RSeq fails the test here.
    uint32_t first = std::stoul(header_value(wire(0), "RSeq"));
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 0x7fffffffu);  // RFC 3262 3
    EXPECT_EQ(std::stoul(header_value(wire(1), "RSeq")), first + 1) << call_id;
    EXPECT_EQ(std::stoul(header_value(wire(2), "RSeq")), first + 2) << call_id;
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(header_value(wire(i), "Require"), "100rel");
    // Two equal starts out of three are tolerated. For the final check to fail by chance, the
    // second and the third would both have to repeat the first, each with a chance of 2^-30.
    starts.push_back(first);
    free_call_port(port.index);
  }
  // Three random 30-bit starts are all equal with a chance of 2^-60.
  EXPECT_FALSE(starts[0] == starts[1] && starts[1] == starts[2]);
}

TEST_F(outgoing_messages, answers_to_other_requests_match_the_kept_request) {
  call_port& port = incoming();
  // The kept request has CSeq 2 and the method INFO; the calls below differ from it in one of the
  // two at a time.
  sip_message info = received(request("INFO", "in1", "f1", text_of(port.local.tag()), "", 2));
  port.last_request.set(info);
  sent.clear();
  port.answer_request(200, "Ok", 3, m_info);  // another CSeq: not sent
  port.answer_request(200, "Ok", 2, m_bye);   // another method: not sent
  EXPECT_TRUE(sent.empty());
  // The last two arguments add one header of the caller's choice, which lands between User-Agent
  // and Content-Length.
  port.answer_request(202, "Accepted", 2, m_info, "Refer-Sub", "false");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header_names(wire()), join({response_head, {"User-Agent", "Refer-Sub", "Content-Length"}}));
  EXPECT_EQ(osip_verdict(wire()), "");
  EXPECT_TRUE(port.last_request.is_empty());  // a final answer is given once
  sent.clear();
  // CSeq and method match the INFO, but the 202 has emptied last_request, so there is nothing left
  // to answer.
  port.answer_request(200, "Ok", 2, m_info);
  EXPECT_TRUE(sent.empty());
}

TEST_F(outgoing_messages, open_request_bookkeeping) {
  call_port& port = outgoing();
  sent.clear();
  port.send_invite();
  port.send_invite();  // logs "Last INVITE request not finished" and replaces the first
  EXPECT_EQ(sent.size(), 2u);
  // The part before the colon is the port's key: Call-ID, "#" and our own tag.
  EXPECT_TRUE(outgoing_test::logged("Call out1#ourtag: Last INVITE request not finished"));
  EXPECT_FALSE(port.last_invite_sent.is_empty());
  // sent[1] is the second INVITE, the one that is now kept as open.
  EXPECT_TRUE(port.is_own_request(sent[1]));
  answered(port);
  port.send_ack("far");
  EXPECT_TRUE(port.last_request_sent.is_empty());  // ACK is never kept
  // An INFO stays in last_request_sent until request_finished() is called, in contrast to the ACK
  // above.
  port.send_aoc("units=1");
  EXPECT_FALSE(port.last_request_sent.is_empty());
  port.request_finished();
  EXPECT_TRUE(port.last_request_sent.is_empty());
  // A CANCEL after the final response (invite_pending cleared) is suppressed.
  port.invite_pending = false;
  sent.clear();
  port.send_cancel();
  EXPECT_TRUE(sent.empty());
  // A request whose To tag has no target is not sent at all.
  port.remote.set_tag("unknown");
  port.send_aoc("units=2");
  EXPECT_TRUE(sent.empty());
}

TEST_F(outgoing_messages, acks_of_failures_and_cancels_go_to_the_initial_target) {
  call_port& port = outgoing();
  sent.clear();
  // No INVITE is sent in this test, so the flag has to be raised by hand for the CANCEL to go out.
  port.invite_pending = true;
  port.send_cancel();
  // The tag "fartag" has no entry in `targets`, which would stop an ordinary request. This ACK
  // goes to the address of the INVITE and does not need one.
  port.send_ack_failure("fartag");
  ASSERT_EQ(sent.size(), 2u);
  for (auto const& m : sent) {
    // Both messages belong to the INVITE's transaction, which is why they share its request URI.
    EXPECT_TRUE(m.invite_transaction);
    EXPECT_EQ(text_of(m.request_uri.to_text()), "sip:200@127.0.0.2:5070");
  }
  // A CANCEL repeats the To of the INVITE it cancels, and that had no tag yet.
  EXPECT_TRUE(sent[0].to.tag().is_empty());
  EXPECT_EQ(text_of(sent[1].to.tag()), "fartag");
  EXPECT_TRUE(port.remote.tag().is_empty());  // the dialog keeps no tag of a failure
  EXPECT_TRUE(sent[0].contact.empty());       // a CANCEL has no Contact
}

TEST_F(outgoing_messages, ringing_on_a_ring180_trunk_goes_without_sdp) {
  trunk t;
  t.name = "t1";
  t.ring180 = true;
  // srvtrunks is a global table. The loop changes the flag in the stored entry, so the value set
  // on the local `t` above has no influence on the rounds.
  srvtrunks.emplace("t1", t);
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                    "m=audio 4000 RTP/AVP 0\r\n";
  for (bool ring180 : {true, false}) {
    SCOPED_TRACE(ring180);
    srvtrunks["t1"].ring180 = ring180;
    call_port& port = incoming("", sdp);
    port.set_trunk("t1");
    // The port gets the caller's offer and a codec to answer with, so a 180 without SDP can only
    // be due to the trunk's flag.
    port.take_message_sdp(port.last_invite.get());
    media_ports[port.index].offer_codecs = {codec_ulaw};
    // On an incoming leg that is still unanswered, send_update() repeats the current state as a
    // response, here a 180, instead of sending a request.
    port.state_code = 180;
    port.state_reason = "Ringing";
    sent.clear();
    port.send_update();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 180);
    // The round with the flag off is the counter-check: the same preparation must then produce a
    // 180 with SDP.
    EXPECT_EQ(sent[0].sdp_bodies.empty(), ring180);
    free_call_port(port.index);
  }
}

TEST_F(outgoing_messages, update_goes_only_to_a_far_side_that_allows_it) {
  // An empty support_update leaves UPDATE enabled. Without UPDATE, state 180 sends nothing, since
  // a re-INVITE has to wait for the first INVITE's answer, and state 200 falls back on INVITE.
  // States 100 and 486 send nothing even though the far side allows UPDATE.
  struct {
    char const* support_update;
    char const* allow;
    int state;
    char const* sent_method;  // "" for nothing
  } const cases[] = {
      {"", "INVITE, UPDATE", 180, "UPDATE"},
      {"", "INVITE", 180, ""},
      {"false", "INVITE, UPDATE", 180, ""},
      {"", "INVITE", 200, "INVITE"},
      {"false", "INVITE, UPDATE", 200, "INVITE"},
      {"", "INVITE, UPDATE", 486, ""},
      {"", "INVITE, UPDATE", 100, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.support_update) + "/" + c.allow + "/" + std::to_string(c.state));
    store_setting(setting::support_update, c.support_update);
    call_port& port = outgoing();
    // A 180 serves every row, including those in state 200: what counts is its Allow, tag and
    // Contact, while the state is assigned separately below.
    sip_message ok(str(("SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                        "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                        "Call-ID: out1\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.2:5070>\r\n"
                        "Allow: " + std::string(c.allow) + "\r\nContent-Length: 0\r\n\r\n").c_str()));
    port.learn_capabilities(ok);
    port.learn_route_set(ok);
    port.remote.set_tag("far");
    port.state_code = c.state;
    // Gives the port something to offer, so a row that sends nothing does so because of its state
    // or the UPDATE rules.
    media_ports[port.index].offer_codecs = {codec_ulaw};
    sent.clear();
    port.send_update();
    if (*c.sent_method) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(text_of(sent[0].method), c.sent_method);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    free_call_port(port.index);
  }
}

// After a transfer the control half asks the named leg P to re-offer: the offer goes to the leg
// that should hear of the change (never a provider's leg, unless trunk_reinvite says so), lists
// the codec the other leg's far end uses first and carries a raised origin version.
TEST_F(outgoing_messages, reinvite_after_a_transfer_goes_to_the_chosen_leg) {
  // An empty trunk name means that the leg is not a provider's. The offer avoids a provider's leg,
  // so a trunk on P moves it to Q, and trunks on both stop it unless trunk_reinvite is "true". An
  // offer state of 5 on P also moves it to Q, and 0 in that column stands for the usual 2.
  struct {
    char const* p_trunk;
    char const* q_trunk;
    int p_offer_state;
    char const* trunk_reinvite;
    char target;  // 'P', 'Q' or 0 for none
  } const cases[] = {
      {"", "carrier", 0, "", 'P'},
      {"carrier", "", 0, "", 'Q'},
      {"carrier", "other", 0, "", 0},
      {"carrier", "other", 0, "true", 'P'},
      {"", "", 5, "", 'Q'},
      // Two legs the exchange placed: the named one, as the exchange always did.
      {"", "", 0, "", 'P'},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.p_trunk) + "/" + c.q_trunk + "/" + std::to_string(c.p_offer_state) +
                 "/" + c.trunk_reinvite);
    store_setting(setting::trunk_reinvite, c.trunk_reinvite);
    call_port& p = outgoing("p1");
    call_port& q = outgoing("q1");
    // Brings both legs to the answered state. Their Allow names INVITE alone, so the new offer has
    // to be a re-INVITE and not an UPDATE.
    for (call_port* leg : {&p, &q}) {
      std::string const id = leg == &p ? "p1" : "q1";
      sip_message ok(str(("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                          "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                          "Call-ID: " + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.2:5070>\r\n"
                          "Allow: INVITE\r\nContent-Length: 0\r\n\r\n").c_str()));
      leg->learn_capabilities(ok);
      leg->learn_route_set(ok);
      leg->remote.set_tag("far");
      leg->state_code = 200;
      // Both legs list PCMU before PCMA, so an offer that starts with PCMA proves that the list
      // was reordered for the other leg.
      media(*leg).codecs = {codec_ulaw, codec_alaw, codec_dtmf};
      media(*leg).local_sdp.sess_version = "41";
      media(*leg).offer_state = 2;
    }
    p.trunk = c.p_trunk;
    q.trunk = c.q_trunk;
    media(p).offer_state = c.p_offer_state == 0 ? 2 : c.p_offer_state;
    // The far ends speak only PCMA (P's) and only PCMU (Q's).
    media(p).remote_codecs.add(8, codec_alaw);
    // 8 and 0 are the standard RTP payload numbers of PCMA and PCMU.
    media(q).remote_codecs.add(0, codec_ulaw);
    // Each leg names the other by its key. Without this link, send_reinvite() finds no other side
    // and just logs, as the last test shows.
    connect_media(p.index, {q.key});
    connect_media(q.index, {p.key});
    sent.clear();
    // The call is made on P in every row, also where Q is the one that must send the offer.
    p.send_reinvite();
    if (c.target == 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      call_port& target = c.target == 'P' ? p : q;
      // The kept log lines are collected so that a wrong message count shows them in the failure
      // text.
      std::string lines;
      for (std::string const& l : outgoing_test::log_texts()) lines += l + "\n";
      ASSERT_EQ(sent.size(), 1u) << lines;
      EXPECT_EQ(text_of(sent[0].method), "INVITE");
      // Both legs have the same tag, so the Call-ID is what tells them apart. It is the part of
      // the key before "#": "p1#ourtag" gives "p1".
      EXPECT_EQ(text_of(sent[0].call_id), text_of(target.key).substr(0, text_of(target.key).find("#")));
      ASSERT_EQ(sent[0].sdp_bodies.size(), 1u);
      // The origin version was set to 41 on both legs, and a changed offer must raise it by one.
      EXPECT_EQ(text_of(sent[0].sdp_bodies[0].sess_version), "42");
      // The other leg's far codec comes first.
      int first = c.target == 'P' ? codec_ulaw : codec_alaw;
      // Stops the test if the list is empty, because front() on an empty vector is undefined.
      ASSERT_FALSE(media(target).offer_codecs.empty());
      EXPECT_EQ(media(target).offer_codecs.front(), first);
    }
    free_call_port(p.index);
    free_call_port(q.index);
  }
  // The outgoing fixture's list of settings to reset does not include this one, so the test clears
  // it itself.
  store_setting(setting::trunk_reinvite, "");
}

// A re-offer with no single other leg only logs.
TEST_F(outgoing_messages, reinvite_without_another_leg_sends_nothing) {
  call_port& p = outgoing("p1");
  p.remote.set_tag("far");
  // The leg counts as answered and has its far tag, so the missing connection to another leg is
  // the reason why nothing is sent.
  p.state_code = 200;
  sent.clear();
  p.send_reinvite();
  EXPECT_TRUE(sent.empty());
  // Depends on the fixture's SetUp, which raises the log level and switches on every category so
  // that the line is kept.
  EXPECT_TRUE(outgoing_test::logged("Re-INVITE is not possible because there is no other side"));
  free_call_port(p.index);
}

}  // namespace
