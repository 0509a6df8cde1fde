#include "sip/transport/receive_path.h"

#include "sip/syntax/sip_keywords.h"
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

}  // namespace
