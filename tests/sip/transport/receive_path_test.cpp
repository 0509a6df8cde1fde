#include "sip/transport/receive_path.h"

#include <poll.h>

#include <string>
#include <thread>

#include "net/udp_batch.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/sip_threads.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

class receive_path_test : public transport_fixture {
protected:
  void receive(str const& text) { handle_sip_packet(our_key(), text, peer_address(), c_udp); }
};

ip_port source_at(char const* address, int port) {
  return ip_port(parse_ip_address(address), port);
}

// rport and received as RFC 3261 18.2.1 and RFC 3581 4 ask.
TEST(set_via_received, stamps_rport_and_received) {
  struct {
    char const* via;
    char const* source;
    int port;
    char const* expected;
  } const cases[] = {
      {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport", "192.0.2.7", 5062,
       "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport=5062;received=192.0.2.7"},
      {"SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK-1", "192.0.2.7", 5062,
       "SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK-1"},
      {"SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK-1;rport", "192.0.2.7", 5062,
       "SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK-1;rport=5062"},
      {"SIP/2.0/UDP phone.example;branch=z9hG4bK-1", "192.0.2.7", 5062,
       "SIP/2.0/UDP phone.example;branch=z9hG4bK-1;rport=5062;received=192.0.2.7"},
      {"SIP/2.0/UDP [2001:DB8::1]:5060;branch=z9hG4bK-1", "2001:db8::1", 5060,
       "SIP/2.0/UDP [2001:DB8::1]:5060;branch=z9hG4bK-1"},
      {"SIP/2.0/UDP 10.0.0.5:5060;rport=1234;branch=z9hG4bK-1", "192.0.2.7", 5062,
       "SIP/2.0/UDP 10.0.0.5:5060;rport=5062;branch=z9hG4bK-1;received=192.0.2.7"},
      // The same source again, then another: each request is judged by its own source.
      {"SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1", "192.0.2.7", 5062,
       "SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1;rport=5062;received=192.0.2.7"},
      {"SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1", "192.0.2.8", 5062,
       "SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1"},
      {"SIP/2.0/UDP 192.0.2.8;branch=z9hG4bK-1;RPort", "192.0.2.8", 5070,
       "SIP/2.0/UDP 192.0.2.8;branch=z9hG4bK-1;rport=5070"},
      {"SIP/2.0/UDP [2001:db8::2]:5060;branch=z9hG4bK-1", "2001:db8::1", 5060,
       "SIP/2.0/UDP [2001:db8::2]:5060;branch=z9hG4bK-1;rport=5060;received=2001:db8::1"},
      {"SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1", "192.0.2.8", 5062,
       "SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1"},
      // An rport inside quotes, or after an empty parameter, is none; blanks around the
      // protocol's slashes and the parameters' semicolons change nothing.
      {"SIP/2.0/UDP 192.0.2.8:5060;branch=\"a;rport\";x=1", "192.0.2.8", 5062,
       "SIP/2.0/UDP 192.0.2.8:5060;branch=\"a;rport\";x=1"},
      {"SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1;;rport", "192.0.2.8", 5062,
       "SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-1;;rport"},
      {"SIP / 2.0 / UDP 192.0.2.8:5060;branch=z9hG4bK-1", "192.0.2.8", 5062,
       "SIP / 2.0 / UDP 192.0.2.8:5060;branch=z9hG4bK-1"},
      {"SIP/2.0/UDP 192.0.2.8:5060 ; rport ; branch=z9hG4bK-1", "192.0.2.8", 5062,
       "SIP/2.0/UDP 192.0.2.8:5060;rport=5062;branch=z9hG4bK-1"},
      {"SIP/2.0/UDP 192.0.2.8 :5060;branch=z9hG4bK-1", "192.0.2.8", 5062,
       "SIP/2.0/UDP 192.0.2.8 :5060;branch=z9hG4bK-1;rport=5062;received=192.0.2.8"},
  };
  for (auto const& c : cases) {
    sip_message m;
    m.request = true;
    m.via.push_back(str(c.via));
    set_via_received(m, source_at(c.source, c.port));
    EXPECT_EQ(text_of(m.via[0]), c.expected) << c.via;
  }
}

TEST_F(receive_path_test, hands_a_request_to_the_dispatcher_with_its_source) {
  receive(peer_request("INVITE", "r1", 1));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].source, peer_address());
  EXPECT_EQ(forwarded[0].socket_key, our_key());
  EXPECT_EQ(forwarded[0].transport, transport_type::udp);
  EXPECT_EQ(sip_receive > 0, true);
}

// A layer that keeps the request takes the very block it was parsed into; a message the
// receive path is not handing up is moved into a block of its own.
TEST_F(receive_path_test, a_kept_request_takes_its_block_without_a_copy) {
  static sip_message const* handed = nullptr;
  static std::unique_ptr<sip_message> kept;
  travel_forward_hook = [](sip_message& request, str const&) {
    handed = &request;
    kept = take_received_message(request);
  };
  receive(peer_request("INVITE", "k1", 7));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept.get(), handed);
  EXPECT_EQ(kept->cseq, 7u);
  EXPECT_EQ(kept->source, peer_address());
  std::unique_ptr<sip_message> moved = take_received_message(*kept);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved.get(), handed);
  EXPECT_EQ(moved->cseq, 7u);
  EXPECT_EQ(text_of(moved->call_id), "k1");
  kept.reset();
}

// Bad input is dropped or answered 400, never dispatched.
TEST_F(receive_path_test, bad_messages_are_dropped_or_answered_400) {
  struct {
    char const* text;
    bool answered_400;
  } const cases[] = {
      {"ab", false},
      {"\r\n\r\n", false},
      {"hello world, not SIP at all\r\n\r\n", false},
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-1\r\n"
       "To: <sip:a@b>\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n",
       true},
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-1\r\n"
       "From: <sip:a@b>;tag=1\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n",
       true},
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-1\r\n"
       "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCSeq: 1 INVITE\r\n\r\n",
       true},
      {"INVITE sip:a@b SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: x\r\n"
       "CSeq: 1 INVITE\r\n\r\n",
       false},
      {"SIP/2.0 200 OK\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: x\r\n"
       "CSeq: 1 INVITE\r\n\r\n",
       false},
  };
  for (auto const& c : cases) {
    receive(str(c.text));
    std::vector<str> answers = peer_drain();
    EXPECT_TRUE(forwarded.empty()) << c.text;
    EXPECT_TRUE(backward.empty()) << c.text;
    if (c.answered_400) {
      ASSERT_EQ(answers.size(), 1u) << c.text;
      EXPECT_EQ(sip_message(answers[0]).status, 400);
    } else {
      EXPECT_TRUE(answers.empty()) << c.text;
    }
  }
  receive(str('x', 70000));
  EXPECT_TRUE(forwarded.empty());
}

// A request from the peer with the given start line, header lines and body, as one datagram.
std::string request_text(std::string const& start, std::string const& headers,
                         std::string const& body = "") {
  return start + "\r\n" + headers + "\r\n" + body;
}

std::string const good_headers =
    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\n"
    "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: 1 OPTIONS\r\n"
    "Max-Forwards: 70\r\n";

// RFC 3261 7, 8.2.2, 18.3, 20 and 25: what breaks the grammar is answered, not handed on.
TEST_F(receive_path_test, malformed_requests_are_answered_with_the_fault) {
  std::string const g = good_headers;
  std::string const nul("\0", 1);
  struct {
    std::string text;
    int status;  // 0: handed on
    char const* reason;
  } const cases[] = {
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Content-Length: 0\r\n"), 0, ""},
      // Numbers: 1*DIGIT within range, nothing wraps.
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Content-Length: 10\r\n", "abc"), 400,
       "Content-Length Too Large"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Content-Length: -3\r\n", "abc"), 400,
       "Negative Content-Length"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Content-Length: 3\r\nl: 2\r\n", "abc"), 400,
       "Conflicting Content-Length"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Content-Length: 4294967299\r\n", "abc"), 400,
       "Bad Content-Length"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: <sip:a@b>;tag=1\r\n"
                    "To: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: 4294967297 OPTIONS\r\n"),
       400, "Bad CSeq"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: <sip:a@b>;tag=1\r\n"
                    "To: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: -1 OPTIONS\r\n"),
       400, "Bad CSeq"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: <sip:a@b>;tag=1\r\n"
                    "To: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: abc OPTIONS\r\n"),
       400, "Bad CSeq"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: <sip:a@b>;tag=1\r\n"
                    "To: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 256\r\n"),
       400, "Bad Max-Forwards"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: <sip:a@b>;tag=1\r\n"
                    "To: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: -1\r\n"),
       400, "Bad Max-Forwards"},
      // The start line.
      {request_text("OPTIONS sip:c@d", g), 400, "Bad Request-Line"},
      {request_text("OPTIONS sip:c@d; lr SIP/2.0", g), 400, "Bad Request-Line"},
      {request_text("OPTIONS <sip:c@d> SIP/2.0", g), 400, "Request-URI in Angle Brackets"},
      {request_text("OPT" + nul + "IONS sip:c@d SIP/2.0", g), 400, "NUL in Method"},
      {request_text("OPTIONS sip:c" + nul + "@d SIP/2.0", g), 400, "NUL in Request-URI"},
      {request_text("OPTIONS sip:c@d SIP/3.0", g), 505, "Version Not Supported"},
      {request_text("OPTIONS sip:c@d sip/2.0", g), 0, ""},  // the version ignores case
      {request_text("INVITE sip:c@d SIP/2.0", g), 400, "CSeq Method Mismatch"},
      // Headers.
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: <sip:a@b>;tag=1\r\n"
                    "To: \"Carol <sip:c@d>\r\nCall-ID: g1\r\nCSeq: 1 OPTIONS\r\n"),
       400, "Unclosed Quote in To"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    "Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-g1\r\nFrom: \"Alice\";tag=1\r\n"
                    "To: <sip:c@d>\r\nCall-ID: g1\r\nCSeq: 1 OPTIONS\r\n"),
       400, "No URI in From"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Contact: \"Carol <sip:c@192.0.2.9>\r\n"), 400,
       "Unclosed Quote in Contact"},
      {request_text("OPTIONS sip:c@d SIP/2.0",
                    g + "Contact: <sip:e@192.0.2.9>, \"Eve \\\" <sip:e@192.0.2.8>\r\n"),
       400, "Unclosed Quote in Contact"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Contact: \"Carol\" <sip:c@192.0.2.9>\r\n"), 0,
       ""},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Via: SIP/2.0/UDP ;branch=z9hG4bK-2\r\n"), 400,
       "Via Without Sent-By"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "From: <sip:e@f>;tag=2\r\n"), 400,
       "Duplicate From"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "t: <sip:e@f>\r\n"), 400, "Duplicate To"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "i: g2\r\n"), 400, "Duplicate Call-ID"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "CSeq: 1 OPTIONS\r\n"), 400, "Duplicate CSeq"},
      {request_text("OPTIONS sip:c@d SIP/2.0", g + "Max-Forwards: 70\r\n"), 400,
       "Duplicate Max-Forwards"},
  };
  int n = 0;
  for (auto const& c : cases) {
    forwarded.clear();
    // Each a new transaction, so that none is taken for a repetition of the one before.
    std::string text = c.text;
    size_t at = text.find("z9hG4bK-g1");
    if (at != std::string::npos) text.replace(at, 10, "z9hG4bK-" + std::to_string(++n));
    at = text.find("Call-ID: g1");
    if (at != std::string::npos) text.replace(at, 11, "Call-ID: m" + std::to_string(n));
    handle_sip_datagram(our_key(), str(text.data(), int(text.size())), peer_address());
    std::vector<str> answers = peer_drain();
    if (c.status == 0) {
      EXPECT_EQ(forwarded.size(), 1u) << text;
      EXPECT_TRUE(answers.empty()) << text;
      continue;
    }
    EXPECT_TRUE(forwarded.empty()) << text;
    ASSERT_EQ(answers.size(), 1u) << text;
    sip_message answer(answers[0]);
    EXPECT_EQ(answer.status, c.status) << text;
    EXPECT_EQ(text_of(answer.reason), c.reason) << text;
  }
}

// A response that breaks the grammar is dropped without a word: nothing above may act on a status
// that wrapped or on a start line of another version.
TEST_F(receive_path_test, malformed_responses_are_dropped) {
  char const* const lines[] = {"SIP/2.0 4294967496 OK", "SIP/2.0 2000 OK", "SIP/2.0 20 OK",
                               "SIP/3.0 200 OK", "sip/2.0 200 OK"};
  for (char const* line : lines) {
    std::string const text = request_text(line, good_headers);
    handle_sip_datagram(our_key(), str(text.data(), int(text.size())), peer_address());
    EXPECT_TRUE(peer_drain().empty()) << line;
    EXPECT_TRUE(forwarded.empty()) << line;
    EXPECT_TRUE(backward.empty()) << line;
  }
  std::string const good = request_text("SIP/2.0 200 OK", good_headers);
  handle_sip_datagram(our_key(), str(good.data(), int(good.size())), peer_address());
  EXPECT_EQ(backward.size(), 1u);
}

// RFC 3261 18.3: without Content-Length, a datagram's body runs to its end; a stream message
// without one has no body (its framing ended at the empty line).
TEST_F(receive_path_test, udp_body_without_content_length_runs_to_the_end_of_the_datagram) {
  auto text = [](char const* call_id) {
    return request_text("MESSAGE sip:c@d SIP/2.0",
                        std::string("Via: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-") + call_id +
                            "\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: " + call_id +
                            "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n",
                        "hello\r\nworld");
  };
  std::string const udp_text = text("b1");
  handle_sip_datagram(our_key(), str(udp_text.data(), int(udp_text.size())), peer_address());
  ASSERT_EQ(forwarded.size(), 1u);
  ASSERT_EQ(forwarded[0].other_bodies.size(), 1u);
  EXPECT_EQ(text_of(forwarded[0].other_bodies[0]), "hello\r\nworld");
  forwarded.clear();
  std::string const tcp_text = text("b2");
  handle_sip_packet("127.0.0.1:9", str(tcp_text.data(), int(tcp_text.size())), peer_address(),
                    c_tcp);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_TRUE(forwarded[0].other_bodies.empty());
}

TEST_F(receive_path_test, keep_alive_notify_and_ping_are_answered_on_the_spot) {
  receive(peer_request("NOTIFY", "k1", 1, "Event: keep-alive\r\n"));
  sip_message answer(peer_receive());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(text_of(answer.reason), "Keep Alive");
  receive(peer_request("PING", "k2", 1));
  EXPECT_EQ(sip_message(peer_receive()).status, 200);
  EXPECT_TRUE(forwarded.empty());
  EXPECT_TRUE(pending_packets.empty());
}

// A keep-alive without Via has nowhere to send its answer to (RFC 3261 18.2.2): it is not
// answered and takes the path of any request without Via, which is dropped unanswered.
TEST_F(receive_path_test, keep_alive_without_via_is_not_answered) {
  char const* const cases[] = {
      "NOTIFY sip:100@127.0.0.1 SIP/2.0\r\nEvent: keep-alive\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:a@b>\r\nCall-ID: kv1\r\nCSeq: 1 NOTIFY\r\nContent-Length: 0\r\n\r\n",
      "PING sip:100@127.0.0.1 SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:a@b>\r\nCall-ID: kv2\r\nCSeq: 1 PING\r\nContent-Length: 0\r\n\r\n",
  };
  for (char const* c : cases) {
    uint32_t const sent = sip_transmit;
    receive(str(c));
    EXPECT_TRUE(peer_drain().empty()) << c;
    EXPECT_EQ(sip_transmit, sent) << c;
    EXPECT_TRUE(forwarded.empty()) << c;
  }
}

TEST_F(receive_path_test, keep_alive_notify_over_tcp_is_an_ordinary_notify) {
  handle_sip_packet("127.0.0.1:9", peer_request("NOTIFY", "k1", 1, "Event: keep-alive\r\n"),
                    peer_address(), c_tcp);
  EXPECT_EQ(forwarded.size(), 1u);
}

TEST_F(receive_path_test, purge_erases_twenty_oldest_finished_packets_and_keeps_the_newest) {
  route_pending_packet_hook = [](int) {};
  for (int i = 0; i < 30; i++) {
    int32_t n = new_pending_packet();
    pending_packets.find(n)->second.finished = true;
  }
  route_pending_packet_hook = nullptr;
  int32_t newest = pending_packets.begin()->first;
  remove_expired_packets();
  EXPECT_EQ(pending_packets.size(), 10u);
  EXPECT_EQ(pending_packets.begin()->first, newest);
  remove_expired_packets();
  EXPECT_EQ(pending_packets.size(), 1u);
  EXPECT_EQ(pending_packets.begin()->first, newest);
}

TEST_F(receive_path_test, purge_reaches_finished_packets_behind_long_transactions) {
  route_pending_packet_hook = [](int) {};
  for (int i = 0; i < 25; i++) (void)new_pending_packet();  // still running, at the old end
  std::vector<int32_t> done;
  for (int i = 0; i < 10; i++) done.push_back(new_pending_packet());
  int32_t newest = new_pending_packet();
  route_pending_packet_hook = nullptr;
  for (int32_t n : done) pending_packets_erase2(n);
  pending_packets_erase2(newest);
  remove_expired_packets();
  EXPECT_EQ(pending_packets.size(), 26u);
  for (int32_t n : done) EXPECT_EQ(pending_packets.count(n), 0u) << n;
  EXPECT_EQ(pending_packets.begin()->first, newest);
}

TEST_F(receive_path_test, contact_uri_names_the_socket_with_placeholders) {
  EXPECT_EQ(text_of(contact_uri_for_socket(our_key()).to_text()), "sip:{x-pre-adr}:{x-pre-port}");
  EXPECT_EQ(text_of(contact_uri_for_socket("udp:999999").to_text()), "sip:");
}

TEST_F(receive_path_test, send_to_a_udp_key_with_port_0_sends_nothing) {
  uint32_t before = sip_transmit;
  send_to_sip_socket(our_key(), ip_port(loopback4(), 0), "hello");
  EXPECT_EQ(sip_transmit, before);
}

// Datagrams as the socket thread reads them.
TEST_F(receive_path_test, datagrams_only_pass_their_first_complete_message) {
  str two = peer_request("OPTIONS", "d1", 1) + peer_request("OPTIONS", "d2", 1);
  handle_sip_datagram(our_key(), two, peer_address());
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(text_of(forwarded[0].call_id), "d1");

  handle_sip_datagram(our_key(),
                      "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-1\r\n"
                      "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: d3\r\nCSeq: 1 OPTIONS\r\n"
                      "Content-Length: 10\r\n\r\nabc",
                      peer_address());
  EXPECT_EQ(forwarded.size(), 1u);
  handle_sip_datagram(our_key(), "\r\n\r\n", peer_address());
  handle_sip_datagram(our_key(), str("\x01\x01\x00\x00\x21\x12\xa4\x42", 8), peer_address());
  EXPECT_EQ(forwarded.size(), 1u);
}

// The message a datagram carries, whichever way its head is framed: a plain head (CR LF line
// ends, no folds) or one of the others; the message is cut at its Content-Length, runs to the
// datagram's end without one, and loses the blank bytes before it.
TEST_F(receive_path_test, datagrams_are_cut_at_their_content_length_whatever_their_head) {
  std::string const head =
      "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5;branch=z9hG4bK-1\r\n"
      "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: f1\r\nCSeq: 1 OPTIONS\r\n";
  std::string lf_head = head;
  for (size_t at = lf_head.find("\r\n"); at != std::string::npos; at = lf_head.find("\r\n", at))
    lf_head.erase(at, 1);
  struct {
    std::string datagram;
    std::string message;
  } const cases[] = {
      {head + "Content-Length: 3\r\n\r\nabc", head + "Content-Length: 3\r\n\r\nabc"},
      {head + "Content-Length: 3\r\n\r\nabcdef", head + "Content-Length: 3\r\n\r\nabc"},
      {head + "content-length :  2 \r\n\r\nabcdef", head + "content-length :  2 \r\n\r\nab"},
      {head + "l: 1\r\n\r\nabc", head + "l: 1\r\n\r\na"},
      {head + "Content-Length: 0\r\n\r\nabc", head + "Content-Length: 0\r\n\r\n"},
      {head + "\r\nabc", head + "\r\nabc"},
      {head + "Content-Lengthy: 1\r\n\r\nabc", head + "Content-Lengthy: 1\r\n\r\nabc"},
      {head + "Contact: <sip:c@d>\r\n\r\n", head + "Contact: <sip:c@d>\r\n\r\n"},
      {"\r\n\r\n " + head + "l: 2\r\n\r\nabc", head + "l: 2\r\n\r\nab"},
      {lf_head + "Content-Length: 3\n\nabcdef", lf_head + "Content-Length: 3\n\nabc"},
      {head + "Subject: a\r\n b\r\nl: 1\r\n\r\nabc", head + "Subject: a\r\n b\r\nl: 1\r\n\r\na"},
      {head + "Subject: a\rb\r\nl: 1\r\n\r\nabc", head + "Subject: a\rb\r\nl: 1\r\n\r\na"},
      {head + "Subject: a\nl: 1\r\n\r\nabc", head + "Subject: a\nl: 1\r\n\r\na"},
      {head + "X: y\r\n", head + "X: y\r\n"},
  };
  for (auto const& c : cases) {
    forwarded.clear();
    handle_sip_datagram(our_key(), str(c.datagram.data(), int(c.datagram.size())),
                        peer_address());
    ASSERT_EQ(forwarded.size(), 1u) << c.datagram;
    EXPECT_EQ(text_of(forwarded[0].text), c.message) << c.datagram;
    reset_transport_tables();
  }
}

}  // namespace

namespace {

// Past capacity requests were dropped by the kernel and their clients retransmitted into the
// full queue. While the UDP queue is backlogged, new requests get a 503 at once; requests
// inside a dialog (a To tag), and ACKs, are still handled.
TEST_F(receive_path_test, backlog_answers_new_requests_503_and_keeps_dialogs_going) {
  sip_udp_backlogged = true;
  receive(peer_request("OPTIONS", "shed-1", 1));
  receive(peer_request("INFO", "shed-2", 1));
  std::string in_dialog = text_of(peer_request("BYE", "shed-3", 1));
  in_dialog.replace(in_dialog.find("To: <sip:100@127.0.0.1>"), 23, "To: <sip:100@127.0.0.1>;tag=t");
  receive(str(in_dialog.c_str()));
  receive(peer_request("ACK", "shed-4", 1));
  sip_udp_backlogged = false;
  EXPECT_EQ(forwarded.size(), 2u);  // the BYE and the ACK
  std::vector<str> const answers = peer_drain();
  ASSERT_EQ(answers.size(), 2u);
  for (str const& a : answers) {
    sip_message const m(a);
    EXPECT_EQ(m.status, 503);
    EXPECT_EQ(text_of(m.get_header("Retry-After")), "1");
  }
  receive(peer_request("OPTIONS", "shed-5", 1));
  EXPECT_EQ(forwarded.size(), 3u);
}

// Under a backlog a REGISTER of a Call-ID the registrar holds (the answer to its challenge, a
// refresh) is taken in: refusing it wasted the challenge already sent, and the phone started
// over. A REGISTER of an unknown Call-ID, and other requests of a known one, get the 503.
TEST_F(receive_path_test, backlog_takes_in_a_register_of_a_known_binding) {
  registration_known_hook = [](str const& call_id) { return call_id.equals(str("bound-1")); };
  sip_udp_backlogged = true;
  receive(peer_request("REGISTER", "bound-1", 2));
  receive(peer_request("REGISTER", "new-2", 1));
  receive(peer_request("OPTIONS", "bound-1", 3));
  sip_udp_backlogged = false;
  registration_known_hook = nullptr;
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].method, m_register);
  EXPECT_EQ(text_of(forwarded[0].call_id), "bound-1");
  std::vector<str> const answers = peer_drain();
  ASSERT_EQ(answers.size(), 2u);
  for (str const& a : answers) EXPECT_EQ(sip_message(a).status, 503);
}

// A retransmitted INVITE that arrived while the queue was backlogged got the 503 of a new
// request, so its caller gave up while the exchange went on with the call. Repetitions and the
// CANCEL of a request taken in before the backlog belong to its transaction and pass.
TEST_F(receive_path_test, backlog_does_not_refuse_the_repetition_or_cancel_of_a_request_taken_in) {
  receive(peer_request("INVITE", "taken-1", 1));
  ASSERT_EQ(forwarded.size(), 1u);
  sip_udp_backlogged = true;
  receive(peer_request("INVITE", "taken-1", 1));
  receive(peer_request("CANCEL", "taken-1", 1));
  receive(peer_request("INVITE", "new-1", 1));
  sip_udp_backlogged = false;
  ASSERT_EQ(forwarded.size(), 2u);  // the first INVITE and the CANCEL
  EXPECT_EQ(forwarded[1].method, m_cancel);
  std::vector<str> const answers = peer_drain();
  ASSERT_EQ(answers.size(), 1u);  // the 503 of the new INVITE only
  sip_message const refused(answers[0]);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(text_of(refused.call_id), "new-1");
}

// The datagrams of a turn wait until it ends and then leave in the order they were sent, also
// those another thread sent while the turn's thread had let the lock go; outside a turn, and
// where the system refuses batches, each leaves at once.
TEST_F(receive_path_test, sends_of_a_turn_leave_together_in_their_order_when_it_ends) {
  single_threaded = 0;
  struct scenario {
    char const* what;
    bool forbid;
    bool in_turn;
  } const scenarios[] = {
      {"a turn", false, true},
      {"no turn", false, false},
      {"a turn where batches are refused", true, true},
  };
  for (scenario const& sc : scenarios) {
    udp_batch_forbid(sc.forbid);
    srv_run_mutex.lock();
    if (sc.in_turn) sip_send_turn_begin();
    bool const waits = sc.in_turn && udp_batch_ready();
    send_to_sip_socket(our_key(), peer_address(), str("one"));
    send_to_sip_socket(our_key(), peer_address(), str("two"));
    // Another thread sends while this one has let the lock go, as between two commands of the
    // server drain.
    srv_run_mutex.unlock();
    std::thread other([this] {
      mutex_guard lock(srv_run_mutex);
      send_to_sip_socket(our_key(), peer_address(), str("three"));
    });
    other.join();
    srv_run_mutex.lock();
    send_to_sip_socket(our_key(), peer_address(), str("four"));
    EXPECT_EQ(sip_send_waiting(), waits ? 4 : 0) << sc.what;
    if (waits) {
      pollfd p{peer.fd(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0) << sc.what << ": sent before the turn ended";
    }
    sip_send_turn_end();
    EXPECT_EQ(sip_send_waiting(), 0) << sc.what;
    srv_run_mutex.unlock();
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) got.push_back(text_of(peer_receive()));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"})) << sc.what;
  }
  udp_batch_forbid(false);
  single_threaded = 1;
}

// The SIP sockets close with what waits for them sent first: no later socket that gets the
// same descriptor number sends it.
TEST_F(receive_path_test, closing_the_sip_sockets_sends_what_waits_for_them) {
  sip_send_turn_begin();
  if (!udp_batch_ready()) GTEST_SKIP() << "io_uring unavailable here";
  send_to_sip_socket(our_key(), peer_address(), str("last words"));
  EXPECT_EQ(sip_send_waiting(), 1);
  close_sip_ports();
  EXPECT_EQ(sip_send_waiting(), 0);
  sip_send_turn_end();
  EXPECT_EQ(text_of(peer_receive()), "last words");
}

}  // namespace
