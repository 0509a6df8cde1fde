/*
 * Drives `send_packet` with requests and responses and checks the packet it enters in
 * `pending_packets`, the route steps it chooses and, in some tests, the datagram that reaches the
 * loopback peer. Packet numbers count down, so outside the wrap test `pending_packets.begin()` is
 * the packet sent last. Tests that inspect a route put a hook that does nothing in
 * `route_pending_packet_hook`, so the steps stay in the packet, and set it back to `nullptr`
 * because it is shared state. An ACK over UDP has no pending entry after sending and is looked up
 * by number with `find_answered_packet`.
 */
#include "sip/transport/pending_packet.h"

#include <string>
#include <tuple>
#include <utility>

#include "sip/syntax/sip_keywords.h"
#include "sip/transport/retransmission.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

class send_packet_test : public transport_fixture {};

TEST_F(send_packet_test, numbers_packets_downward_and_sends_over_udp) {
  // The counter holds the number given last. If it is -10 here, "c1" becomes -11 and "c2" becomes
  // -12, which sorts first in the table.
  int32_t before = pending_packet_counter;
  send_packet(our_request(m_options, "c1"));
  send_packet(our_request(m_options, "c2"));
  ASSERT_EQ(pending_packets.size(), 2u);
  EXPECT_EQ(pending_packets.begin()->first, before - 2);
  pending_packet& first = pending_packets.find(before - 1)->second;
  EXPECT_EQ(first.transport, transport_type::udp);
  EXPECT_EQ(first.destination, peer_address());
  EXPECT_TRUE(first.retransmit);
  EXPECT_EQ(first.multiplier, 1);
  EXPECT_TRUE(first.retransmission_timer.is_armed());
  EXPECT_TRUE(first.transaction_timer.is_armed());

  // What is parsed here is the datagram as the peer got it, not the packet's own copy, so the Via
  // checks cover the bytes on the wire.
  str text = peer_receive();
  sip_message received(text);
  ASSERT_EQ(received.via.size(), 1u);
  EXPECT_TRUE(received.via[0].starts_with(
      text_of(str_format("SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-", our_port)).c_str()));
  EXPECT_EQ(sip_param_value(received.via[0], "rport"), "");
  // An empty value alone would not prove that the parameter is there, so its text is looked for
  // too. `rport` goes out without a value for the server to fill in (RFC 3581).
  EXPECT_TRUE(received.via[0].find(";rport") > 0);
}

TEST_F(send_packet_test, packet_numbers_stay_negative_and_negatable_when_they_wrap) {
  // The first packet gets INT32_MIN + 1, whose negation still fits (INT32_MAX). The next number
  // down would be INT32_MIN, which has no positive int32_t counterpart, so numbering starts again
  // at -1. After such a wrap the newest packet is no longer at `begin()`, which is why both are
  // looked up by number.
  pending_packet_counter = INT32_MIN + 2;
  send_packet(our_request(m_options, "w1"));
  send_packet(our_request(m_options, "w2"));
  EXPECT_EQ(pending_packets.count(INT32_MIN + 1), 1u);
  EXPECT_EQ(pending_packets.count(-1), 1u);
  peer_drain();
}

TEST_F(send_packet_test, drops_requests_without_from_to_or_call_id) {
  struct {
    char const* what;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    // Each one blanks a single field.
    void (*spoil)(sip_message&);
  } const cases[] = {
      {"From", [](sip_message& m) { m.from = name_addr(); }},
      {"To", [](sip_message& m) { m.to = name_addr(); }},
      {"Call-ID", [](sip_message& m) { m.call_id = str(); }},
  };
  for (auto const& c : cases) {
    // A new request for each case, so that one header is missing at a time and the one spoiled
    // before is back in place.
    sip_message m = our_request(m_invite, "c1");
    c.spoil(m);
    send_packet(m);
    EXPECT_TRUE(pending_packets.empty()) << c.what;
  }
}

TEST_F(send_packet_test, ack_and_100_never_retransmit_but_invite_responses_do) {
  // An ACK over UDP is done once sent: only its record stays, which has no retransmission.
  sip_message ack = our_request(m_ack, "c1");
  send_packet(ack);
  // The ACK leaves no pending entry to read its number from, so the number comes from the counter,
  // which still holds the one given last.
  int32_t const n = pending_packet_counter;
  EXPECT_EQ(pending_packets.count(n), 0u);
  answered_packet const* r = find_answered_packet(n);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->sent_text().is_empty());
  EXPECT_GT(answered_seconds_left(*r), 0);

  // The INVITE as if received from the peer: its top Via names the peer's port, so the responses
  // built from it are routed back there.
  sip_message invite(
      str_format("INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
                 "127.0.0.1:%d;branch=z9hG4bK-x\r\nFrom: <sip:a@b>;tag=1\r\n"
                 "To: <sip:c@d>\r\nCall-ID: c2\r\nCSeq: 1 INVITE\r\n\r\n",
                 peer.local_port()));
  struct {
    int status;
    bool retransmit;
  } const cases[] = {{100, false}, {180, true}, {200, true}};
  for (auto const& c : cases) {
    send_packet(sip_message(c.status, "x", invite));
    // Each response gets a lower number than the one before, so `begin()` is the response of this
    // case even while earlier ones are still in the table.
    EXPECT_EQ(pending_packets.begin()->second.retransmit, c.retransmit) << c.status;
  }
}

TEST_F(send_packet_test, response_to_invite_supersedes_older_response) {
  sip_message invite(
      str_format("INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
                 "127.0.0.1:%d;branch=z9hG4bK-x\r\nFrom: <sip:a@b>;tag=1\r\n"
                 "To: <sip:c@d>\r\nCall-ID: c2\r\nCSeq: 1 INVITE\r\n\r\n",
                 peer.local_port()));
  send_packet(sip_message(180, "Ringing", invite));
  // The number is saved now because the 200 takes over `begin()`. If the 180 is -5, the 200 is -6,
  // and the 180 must then be found by its number.
  int32_t ringing = pending_packets.begin()->first;
  send_packet(sip_message(200, "Ok", invite));
  pending_packet& p180 = pending_packets.find(ringing)->second;
  // The older response is not erased at once: it stays in the table marked finished with its
  // retransmission timer off, so the peer does not get a 180 again after the 200.
  EXPECT_TRUE(p180.finished);
  EXPECT_FALSE(p180.retransmission_timer.is_armed());
  EXPECT_FALSE(pending_packets.begin()->second.finished);
}

// How a response finds its way back from the top Via of the request.
TEST_F(send_packet_test, routes_responses_by_their_top_via) {
  struct {
    char const* via;
    char const* steps;  // joined with '|'
  } const cases[] = {
      {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;received=192.0.2.4;rport=5070",
       "udp 192.0.2.4 5070"},
      {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-1;received=192.0.2.4", "udp 192.0.2.4 5060"},
      {"SIP/2.0/UDP host.example:5080;branch=z9hG4bK-1",
       "aaaa udp host.example 5080|a udp host.example 5080"},
      // An IPv4 sent-by goes as the address steps would take it, without them.
      {"SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK-1", "udp 10.0.0.5 5080"},
      {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-1;rport=5090", "udp 10.0.0.5 5090"},
      {"SIP/2.0/TCP 10.0.0.5;branch=z9hG4bK-1", "tcp 10.0.0.5 5060"},
      {"SIP/2.0/TLS 10.0.0.5;branch=z9hG4bK-1", "tls 10.0.0.5 5061"},
      // Not an address as it stands: a number over 255 is a name to look up.
      {"SIP/2.0/UDP 10.0.0.256:5080;branch=z9hG4bK-1",
       "aaaa udp 10.0.0.256 5080|a udp 10.0.0.256 5080"},
      {"SIP/2.0/UDP [2001:db8::1]:5080;branch=z9hG4bK-1",
       "aaaa udp 2001:db8::1 5080|a udp 2001:db8::1 5080"},
      {"SIP/2.0/TLS host.example;branch=z9hG4bK-1",
       "aaaa tls host.example 5061|a tls host.example 5061"},
      {"SIP/2.0/UDP 10.0.0.5:5062;maddr=224.0.1.75;branch=z9hG4bK-1",
       "aaaa udp 224.0.1.75 5062|a udp 224.0.1.75 5062"},
      {"SIP/2.0/SCTP 10.0.0.5;branch=z9hG4bK-1", ""},
  };
  route_pending_packet_hook = [](int) {};  // keep the steps for inspection
  for (auto const& c : cases) {
    sip_message request(
        str_format("OPTIONS sip:a@b SIP/2.0\r\nVia: %S\r\nFrom: <sip:a@b>;tag=1\r\n"
                   "To: <sip:c@d>\r\nCall-ID: r1\r\nCSeq: 1 OPTIONS\r\n\r\n",
                   c.via));
    send_packet(sip_message(200, "Ok", request));
    str joined;
    for (str const& s : pending_packets.begin()->second.route_steps) {
      // The separator goes before each step but the first, so a packet without steps gives an
      // empty text, as the SCTP row expects.
      if (!joined.is_empty()) joined += "|";
      joined += s;
    }
    EXPECT_EQ(text_of(joined), c.steps) << c.via;
  }
  route_pending_packet_hook = nullptr;
}

TEST_F(send_packet_test, response_without_via_is_not_sent) {
  sip_message request(
      str("OPTIONS sip:a@b SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\n"
          "Call-ID: r1\r\nCSeq: 1 OPTIONS\r\n\r\n"));
  send_packet(sip_message(200, "Ok", request));
  // With no Via there is nowhere to send the response, and it is not even entered in the table.
  // That differs from the SCTP row above, where an entry exists but has no steps.
  EXPECT_TRUE(pending_packets.empty());
}

TEST_F(send_packet_test, cancel_follows_its_invite_with_the_same_branch) {
  create_dialog_cseq("c9");
  // The INVITE is sent with normal routing, so its destination is settled before the CANCEL is
  // built. The hook is set for the CANCEL alone, to keep its steps.
  send_packet(our_request(m_invite, "c9"));
  // This reference is read again after the CANCEL has been entered, so adding an entry to
  // `pending_packets` must not move the others.
  pending_packet const& invite = pending_packets.begin()->second;
  str invite_branch = invite.message.via_branch;
  route_pending_packet_hook = [](int) {};
  send_packet(our_request(m_cancel, "c9"));
  route_pending_packet_hook = nullptr;
  pending_packet const& cancel = pending_packets.begin()->second;
  EXPECT_EQ(cancel.message.cseq, invite.message.cseq);
  EXPECT_EQ(cancel.message.via_branch, invite_branch);
  ASSERT_GE(cancel.route_steps.size(), 2u);
  EXPECT_EQ(text_of(cancel.route_steps[0]),
            text_of(str_format("udp 127.0.0.1 %d", peer.local_port())));
  EXPECT_EQ(text_of(cancel.route_steps[1]),
            text_of(str_format("udp 127.0.0.1 %d", peer.local_port())));
}

// A request's target that names an IPv4 address and no transport is sent to at once; the
// others take the "url" step, which resolves them.
TEST_F(send_packet_test, routes_requests_to_an_address_without_the_url_step) {
  struct {
    char const* uri;
    char const* step;
  } const cases[] = {
      {"sip:200@10.0.0.5:5070", "udp 10.0.0.5 5070"},
      {"sip:200@10.0.0.5", "udp 10.0.0.5 5060"},
      {"sips:200@10.0.0.5", "tls 10.0.0.5 5061"},
      {"sips:200@10.0.0.5:5081;user=phone", "tls 10.0.0.5 5081"},
      {"sip:200@10.0.0.5:5070;transport=tcp", "url sip:200@10.0.0.5:5070;transport=tcp"},
      {"sip:200@pbx.example:5070", "url sip:200@pbx.example:5070"},
      {"sip:200@10.0.0.300", "url sip:200@10.0.0.300"},
      {"sip:200@[2001:db8::1]:5070", "url sip:200@[2001:db8::1]:5070"},
  };
  route_pending_packet_hook = [](int) {};
  for (auto const& c : cases) {
    // The target is replaced after the request is built, so the cases differ in nothing but the
    // Request-URI.
    sip_message m = our_request(m_options, "t1");
    m.request_uri.assign(str(c.uri));
    send_packet(m);
    auto const& steps = pending_packets.begin()->second.route_steps;
    // Stops the test before `steps[0]` is read from an empty list.
    ASSERT_EQ(steps.size(), 1u) << c.uri;
    EXPECT_EQ(text_of(steps[0]), c.step) << c.uri;
  }
  route_pending_packet_hook = nullptr;
}

// Each request target, as a direct step at once or through the "url" step, comes to the same
// destination.
TEST_F(send_packet_test, direct_and_url_steps_of_an_address_reach_the_same_place) {
  for (char const* uri : {"sip:200@10.0.0.5:5070", "sip:200@10.0.0.5", "sips:200@10.0.0.5:5081"}) {
    route_context context;
    route_step_list steps;
    steps.push_back(str("url ") + str(uri));
    std::vector<str> reached;
    int passes = 0;
    context.steps = &steps;
    context.route_passes = &passes;
    // The callback below captures nothing and reaches the result list through this static pointer.
    // `reached` is a new object in each pass of the loop, so the pointer must be set again every
    // time.
    static std::vector<str>* seen;
    seen = &reached;
    (void)run_route_steps(context, [](route_context& ctx, str const& step) {
      // The text is copied before the step is popped, because `step` may refer to the very entry
      // that `route_pop_step` removes. Nothing is sent here: the callback just records where the
      // "url" step led.
      seen->push_back(step);
      route_pop_step(ctx);
      return true;
    });
    route_pending_packet_hook = [](int) {};
    // The second way to the same target: `send_packet` makes the direct step itself, and its text
    // must equal the one recorded above.
    sip_message m = our_request(m_options, "t2");
    m.request_uri.assign(str(uri));
    send_packet(m);
    route_pending_packet_hook = nullptr;
    ASSERT_EQ(reached.size(), 1u) << uri;
    EXPECT_EQ(text_of(pending_packets.begin()->second.route_steps.front()), text_of(reached[0]))
        << uri;
  }
}

// A first step that is a direct one is taken at once, without its text: the packet goes where
// the step's text says and keeps the steps after it.
TEST_F(send_packet_test, a_direct_first_step_taken_at_once_goes_where_its_text_says) {
  int const port = peer.local_port();
  struct case_t {
    char const* what;
    str via;  // a response to an INVITE with this top Via; a request to `uri` when empty
    str uri;
  } const cases[] = {
      {"a response to a sent-by address", str_format("SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-1", port),
       str()},
      {"a response to a received address and rport",
       str_format("SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;received=127.0.0.1;rport=%d", port),
       str()},
      {"a request to an address", str(), str_format("sip:200@127.0.0.1:%d", port)},
  };
  int serial = 0;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own Call-ID, so a response in one case is not taken for a newer answer to
    // the INVITE of another.
    std::string const call_id = "once" + std::to_string(++serial);
    sip_message m;
    if (!c.via.is_empty()) {
      // In `str_format`, `%s` takes a `str` and `%S` a C string; the two must not be swapped.
      sip_message request(str_format(
          "INVITE sip:a@b SIP/2.0\r\nVia: %s\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\n"
          "Call-ID: %S\r\nCSeq: 1 INVITE\r\n\r\n",
          c.via, call_id.c_str()));
      m = sip_message(180, "Ringing", request);
    } else {
      m = our_request(m_invite, str(call_id.c_str()));
      m.request_uri.assign(c.uri);
    }
    // The same message is sent twice. With the hook set, the first packet keeps its step as text;
    // the second is routed normally, and its destination is compared with that text.
    route_pending_packet_hook = [](int) {};
    send_packet(m);
    route_pending_packet_hook = nullptr;
    ASSERT_FALSE(pending_packets.empty());
    ASSERT_EQ(pending_packets.begin()->second.route_steps.size(), 1u);
    str const step = pending_packets.begin()->second.route_steps.front();
    send_packet(m);
    pending_packet const& p = pending_packets.begin()->second;
    // The one step has been used up, so nothing is left to try after it.
    EXPECT_TRUE(p.route_steps.empty());
    EXPECT_EQ(text_of(direct_step_text(p.transport, p.destination)), text_of(step));
    // The first send put nothing on the wire, so this datagram belongs to the second packet and
    // shows that it really reached the peer.
    EXPECT_EQ(text_of(peer_receive()), text_of(p.sent_text));
  }
}

TEST_F(send_packet_test, loopback_outbound_proxy_goes_to_our_own_socket) {
  sip_message m = our_request(m_options, "c1");
  m.outbound_proxy = "sip:loopback";
  route_pending_packet_hook = [](int) {};
  send_packet(m);
  route_pending_packet_hook = nullptr;
  ASSERT_EQ(pending_packets.begin()->second.route_steps.size(), 1u);
  // `our_request` aims at the peer's port, so a step naming `our_port` shows that the outbound
  // proxy goes before the Request-URI.
  EXPECT_EQ(text_of(pending_packets.begin()->second.route_steps[0]),
            text_of(str_format("udp 127.0.0.1 %d", our_port)));
}

TEST_F(send_packet_test, enum_request_uri_gives_one_enum_step) {
  sip_message m = our_request(m_invite, "c1");
  m.request_uri.assign("sip:+4930123@example.com;enum=true");
  route_pending_packet_hook = [](int) {};
  send_packet(m);
  route_pending_packet_hook = nullptr;
  auto const& steps = pending_packets.begin()->second.route_steps;
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].starts_with("enum "));
}

TEST(dialog_cseq, invite_ack_bye_and_cancel_share_numbers_as_rfc3261_says) {
  // This test uses no fixture, and the size check at its end holds only if no dialog of another
  // test is left in the table.
  dialog_cseqs.clear();
  create_dialog_cseq("d1");
  // With a start of 100, the ACK and CANCEL repeat 100, the BYE takes 101, the next INVITE 102,
  // and its ACK 102 again. An ACK therefore follows the latest INVITE, not the first.
  int32_t c = next_cseq(m_invite, "d1");
  EXPECT_LT(c, 32768);
  EXPECT_GE(c, 0);
  EXPECT_EQ(next_cseq(m_ack, "d1"), c);
  EXPECT_EQ(next_cseq(m_cancel, "d1"), c);
  EXPECT_EQ(next_cseq(m_bye, "d1"), c + 1);
  EXPECT_EQ(next_cseq(m_invite, "d1"), c + 2);
  EXPECT_EQ(next_cseq(m_ack, "d1"), c + 2);
  remove_dialog_cseq("d1");
  EXPECT_EQ(dialog_cseqs_size(), 0);
}

// A request handed over shared is kept as that very record (no copy of the packet's own) when
// it can answer a challenge, and left alone: the packet works on its own copy.
TEST_F(send_packet_test, shares_the_request_as_given_when_it_can_answer_a_challenge) {
  for (bool credentials : {true, false}) {
    auto given = std::make_shared<sip_message>(our_request(m_invite, "k1"));
    if (credentials) {
      given->auth_user = "alice";
      given->auth_password = "secret";
    }
    send_packet_shared(given);
    pending_packet const& p = pending_packets.begin()->second;
    // Pointers are compared, not contents: an equal copy would fail. Without credentials the
    // packet must hold no request at all.
    EXPECT_EQ(p.original.get(), credentials ? given.get() : nullptr) << credentials;
    EXPECT_TRUE(given->via.empty()) << credentials;
    EXPECT_TRUE(given->via_branch.is_empty()) << credentials;
    EXPECT_EQ(p.message.via.size(), 1u) << credentials;
    peer_drain();
    // Clearing the table must give up the packet's share of `given`, or the count below would be
    // 2. `p` refers to an erased entry from here on.
    clear_pending_packets();
    EXPECT_EQ(given.use_count(), 1) << credentials;
  }
}

// Only a request that can answer a challenge keeps itself as given: one with credentials
// that is not an ACK. The kept request is the caller's, before CSeq, branch and Via.
TEST_F(send_packet_test, keeps_the_request_as_given_only_when_it_can_answer_a_challenge) {
  // `moved` chooses between passing the request as an rvalue and as an lvalue. The result must not
  // depend on it: `kept` follows from the credentials and the method alone.
  struct {
    char const* method;
    bool credentials;
    bool moved;
    bool kept;
  } const cases[] = {
      {"INVITE", true, false, true},  {"INVITE", true, true, true},
      {"INVITE", false, false, false}, {"BYE", false, true, false},
      {"ACK", true, false, false},    {"ACK", true, true, false},
  };
  for (auto const& c : cases) {
    sip_message m = our_request(str(c.method), "k1");
    if (c.credentials) {
      m.auth_user = "alice";
      m.auth_password = "secret";
    }
    if (c.moved)
      send_packet(std::move(m));
    else
      send_packet(m);
    // The text is built from the case and not from `m`, whose contents may be gone after the move.
    std::string what = std::string(c.method) + (c.credentials ? " with" : " without") +
                       " credentials" + (c.moved ? ", moved" : "");
    // An ACK over UDP is done once sent: its record keeps no request either.
    if (answered_packet const* r = find_answered_packet(pending_packet_counter)) {
      EXPECT_EQ(r->original != nullptr, c.kept) << what;
      EXPECT_TRUE(r->text_equals(answered_packet::method, str(c.method))) << what;
      EXPECT_EQ(r->via_count, 1) << what;
      peer_drain();
      clear_pending_packets();
      continue;
    }
    pending_packet const& p = pending_packets.begin()->second;
    EXPECT_EQ(p.original != nullptr, c.kept) << what;
    if (p.original) {
      EXPECT_EQ(p.original->method, str(c.method)) << what;
      EXPECT_EQ(p.original->auth_user, str("alice")) << what;
      EXPECT_TRUE(p.original->via.empty()) << what;
      EXPECT_TRUE(p.original->via_branch.is_empty()) << what;
    }
    EXPECT_EQ(p.message.method, str(c.method)) << what;
    EXPECT_EQ(p.message.via.size(), 1u) << what;
    peer_drain();
    clear_pending_packets();
  }
}

// An entry of an erased packet serves a later packet: that packet must look exactly like one
// in a newly made entry, with nothing left of the one before (its message, the request kept
// for a challenge, its state, timers and route).
TEST_F(send_packet_test, entry_of_an_erased_packet_starts_like_a_new_one) {
  // The values in which two sends of the same request may rightly differ are left out: packet
  // number, branch and creation time. For the same reason the sent text is only checked for being
  // there.
  auto fields = [this](pending_packet const& p) {
    return std::make_tuple(p.original != nullptr, text_of(p.message.call_id),
                           text_of(p.message.method), p.message.via.size(),
                           text_of(p.message.auth_user), p.route_passes, p.answered,
                           p.retransmit, p.route_steps.size(), p.multiplier, p.finished,
                           p.failure_code, text_of(p.failure_reason), p.awaits_ack,
                           p.transaction_timer.is_armed(), p.retransmission_timer.is_armed(),
                           text_of(p.sent_text).size() > 0, p.destination == peer_address());
  };
  auto send_fresh = [&] {
    send_packet(our_request(m_bye, "e2"));
    return fields(pending_packets.begin()->second);
  };
  clear_pending_packets();
  // The model to compare with, taken from an emptied table before this test has sent anything
  // else.
  auto const fresh = send_fresh();
  peer_drain();
  clear_pending_packets();

  // A challenged INVITE with credentials, answered and finished, then erased by the purge.
  sip_message invite = our_request(m_invite, "e1");
  invite.auth_user = "alice";
  invite.auth_password = "secret";
  send_packet(invite);
  int32_t const old = pending_packets.begin()->first;
  // This reference is valid only until the purge below; after that the packet is looked up by its
  // old number.
  pending_packet& used = pending_packets.begin()->second;
  used.answered = true;
  used.set_failure(487, "Request Terminated");
  mark_packet_finished(old, used);
  send_packet(our_request(m_options, "e0"));  // the purge never erases the newest packet
  erase_finished_packets(10);
  ASSERT_EQ(pending_packets.count(old), 0u);
  peer_drain();

  rtimestamp const before = rtimestamp::current();
  // The BYE has another Call-ID and method and no credentials, so anything left of the INVITE,
  // such as "alice", the kept request or the failure code 487, would make the two tuples differ.
  auto const reused = send_fresh();
  EXPECT_EQ(reused, fresh);
  pending_packet const& p = pending_packets.begin()->second;
  // Written as "not earlier" because both times may fall on the same clock tick.
  EXPECT_FALSE(p.created < before);  // created now, not when the erased packet was
  // The lookup by Call-ID must follow the reuse too: the entry is found under "e2" and no longer
  // under "e1".
  EXPECT_EQ(pending_packets_of_call("e2").size(), 1u);
  EXPECT_TRUE(pending_packets_of_call("e1").empty());
  peer_drain();
}

TEST_F(send_packet_test, status_text_lists_packets) {
  route_pending_packet_hook = [](int) {};
  send_packet(our_request(m_invite, "c1"));
  route_pending_packet_hook = nullptr;
  int32_t n = pending_packets.begin()->first;
  // The whole text is compared, so the table must hold this one packet and nothing else.
  EXPECT_EQ(text_of(pending_packets_text()),
            text_of(str_format("%d 1 INVITE sip:200@127.0.0.1:%d<br>\r\n", n, peer.local_port())));
}

}  // namespace
