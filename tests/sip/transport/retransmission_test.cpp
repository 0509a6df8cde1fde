#include "sip/transport/retransmission.h"

#include <string>

#include "sip/syntax/sip_keywords.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/sip_threads.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

class retransmission_test : public transport_fixture {
protected:
  // Sends a request whose route steps the test gives; returns its number.
  int32_t send_with_steps(sip_message const& m, std::vector<str> const& steps) {
    route_pending_packet_hook = [](int) {};
    send_packet(m);
    route_pending_packet_hook = nullptr;
    int32_t n = pending_packets.begin()->first;
    pending_packet& p = pending_packets.find(n)->second;
    p.route_steps.assign(steps.begin(), steps.end());
    route_packet(n);
    return n;
  }
  str step_to(int port) { return str_format("udp 127.0.0.1 %d", port); }
};

TEST_F(retransmission_test, silent_udp_destination_gets_six_copies_then_one_local_failure) {
  int32_t n = send_with_steps(our_request(m_options, "t1"), {step_to(peer.local_port())});
  pending_packet& p = pending_packets.find(n)->second;
  std::vector<int> multipliers;
  for (int i = 0; i < 6; i++) {
    resend_packet(n);
    multipliers.push_back(p.multiplier);
  }
  EXPECT_EQ(multipliers, (std::vector<int>{2, 4, 8, 16, 32, 64}));
  EXPECT_EQ(peer_drain().size(), 6u);
  ASSERT_EQ(backward.size(), 1u);
  EXPECT_EQ(backward[0].status, 500);
  EXPECT_EQ(text_of(backward[0].reason), "Network Failure");
  EXPECT_TRUE(backward[0].local_response);
  EXPECT_TRUE(p.finished);
  EXPECT_FALSE(p.transaction_timer.is_armed());
  // A finished transaction is never ended twice.
  pending_packet_timeout(n);
  resend_packet(n);
  EXPECT_EQ(backward.size(), 1u);
}

// Packets carry no timer each: their transaction ends wait in order of due time, whatever
// the order they were armed in; an end armed again passes over the one before, and a
// cancelled end runs nothing.
TEST_F(retransmission_test, pending_packets_end_when_due_whatever_the_order_they_were_armed_in) {
  int32_t numbers[4];
  for (int i = 0; i < 4; i++) {
    std::string const call_id = "q" + std::to_string(i);
    send_packet(our_request(m_options, str(call_id.c_str())));
    numbers[i] = pending_packets.begin()->first;
  }
  peer_drain();
  auto packet = [&](int i) -> pending_packet& { return pending_packets.find(numbers[i])->second; };
  EXPECT_EQ(packet(0).transaction_timer.seconds_left(), default_transaction_seconds);
  rtimestamp const now = rtimestamp::current();
  int const seconds_ago[4] = {1, 3, 2, 4};
  for (int i = 0; i < 4; i++) {
    packet(i).transaction_due = now - rtimestamp::from_seconds(seconds_ago[i]);
    arm_transaction_end(numbers[i], packet(i));
  }
  packet(2).transaction_due = packet_end_time(60);
  packet(2).transaction_seconds = 60;
  arm_transaction_end(numbers[2], packet(2));
  packet(3).transaction_timer.cancel();
  while (sip_thread_queue.run_first()) {}
  // The earliest end first.
  ASSERT_EQ(backward.size(), 2u);
  EXPECT_EQ(backward[0].call_id, "q1");
  EXPECT_EQ(backward[1].call_id, "q0");
  EXPECT_EQ(backward[0].status, 408);
  EXPECT_TRUE(packet(0).finished);
  EXPECT_FALSE(packet(0).transaction_timer.is_armed());
  EXPECT_FALSE(packet(2).finished);
  EXPECT_EQ(packet(2).transaction_timer.seconds_left(), 60);
  EXPECT_FALSE(packet(3).finished);
}

// RFC 3261 17.1.2.2: each retransmission is due its doubled interval after the sending before.
TEST_F(retransmission_test, a_retransmission_is_due_its_interval_after_each_sending) {
  rtimestamp before = rtimestamp::current();
  int32_t n = send_with_steps(our_request(m_options, "t9"), {step_to(peer.local_port())});
  rtimestamp after = rtimestamp::current();
  EXPECT_TRUE(peer_receive().starts_with("OPTIONS"));
  pending_packet& p = pending_packets.find(n)->second;
  for (int multiplier = 1; multiplier <= 8; multiplier *= 2) {
    EXPECT_EQ(p.multiplier, multiplier);
    ASSERT_TRUE(p.retransmission_timer.is_armed());
    int64_t const interval = rtimestamp::from_ms(retransmission_base_ms * multiplier).value;
    EXPECT_GE(p.retransmission_timer.due(), before.value + interval) << multiplier;
    EXPECT_LE(p.retransmission_timer.due(), after.value + interval) << multiplier;
    before = rtimestamp::current();
    resend_packet(n);
    after = rtimestamp::current();
    EXPECT_TRUE(peer_receive().starts_with("OPTIONS"));
  }
  // An answer stops it: nothing is due any more.
  p.retransmission_timer.cancel();
  EXPECT_EQ(p.retransmission_timer.ms_left(), 0);
}

// The datagrams of a turn wait with shares of their texts, not copies: a request sent and sent
// again inside one turn leaves each time with the bytes it was written with, also when the
// packet's kept text is written over and the packet ends before the turn does.
TEST_F(retransmission_test, a_request_sent_again_inside_a_turn_leaves_with_its_bytes) {
  sip_send_turn_begin();
  int32_t n = send_with_steps(our_request(m_options, "t10"), {step_to(peer.local_port())});
  pending_packet& p = pending_packets.find(n)->second;
  std::vector<std::string> written{text_of(p.sent_text)};
  for (int i = 0; i < 2; i++) {
    resend_packet(n);
    written.push_back(text_of(p.sent_text));
  }
  if (sip_send_waiting() == 0) {
    sip_send_turn_end();
    GTEST_SKIP() << "io_uring unavailable here: each datagram left at once";
  }
  EXPECT_EQ(sip_send_waiting(), 3);
  char* kept = p.sent_text.writable_data();
  for (int i = 0; i < p.sent_text.length(); i++) kept[i] = 'x';
  pending_packets_erase(pending_packets.find(n));
  sip_send_turn_end();
  std::vector<std::string> got;
  for (str const& d : peer_drain()) got.push_back(text_of(d));
  EXPECT_EQ(got, written);
  EXPECT_TRUE(written[0].starts_with("OPTIONS"));
}

TEST_F(retransmission_test, silent_first_step_fails_over_to_the_next) {
  udp silent;
  ASSERT_TRUE(silent.open(0, loopback4(), true));
  int32_t n = send_with_steps(our_request(m_options, "t2"),
                              {step_to(silent.local_port()), step_to(peer.local_port())});
  for (int i = 0; i < 6; i++) resend_packet(n);
  EXPECT_TRUE(peer_receive(500).starts_with("OPTIONS"));
  pending_packet& p = pending_packets.find(n)->second;
  EXPECT_EQ(p.destination.port, peer.local_port());
  EXPECT_EQ(p.multiplier, 1);
  EXPECT_TRUE(backward.empty());
}

TEST_F(retransmission_test, transaction_timeout_gives_one_408_and_stops_retransmission) {
  int32_t n = send_with_steps(our_request(m_invite, "t3"), {step_to(peer.local_port())});
  pending_packet_timeout(n);
  ASSERT_EQ(backward.size(), 1u);
  EXPECT_EQ(backward[0].status, 408);
  EXPECT_EQ(text_of(backward[0].reason), "Request Timeout");
  EXPECT_FALSE(pending_packets.find(n)->second.retransmission_timer.is_armed());
  peer_drain();
  resend_packet(n);
  EXPECT_TRUE(peer_drain().empty());
  EXPECT_EQ(backward.size(), 1u);
}

TEST_F(retransmission_test, answered_request_times_out_silently) {
  int32_t n = send_with_steps(our_request(m_invite, "t4"), {step_to(peer.local_port())});
  pending_packets.find(n)->second.answered = true;
  pending_packet_timeout(n);
  EXPECT_TRUE(backward.empty());
  EXPECT_TRUE(pending_packets.find(n)->second.finished);
}

TEST_F(retransmission_test, secure_message_is_not_sent_over_udp) {
  sip_message m = our_request(m_invite, "t5");
  m.secure_only = true;
  send_with_steps(m, {step_to(peer.local_port())});
  EXPECT_TRUE(peer_drain().empty());
  ASSERT_EQ(backward.size(), 1u);
  EXPECT_EQ(backward[0].status, 500);
  EXPECT_EQ(text_of(backward[0].reason), "Insecure Transport Layer");
}

TEST_F(retransmission_test, discover_collects_every_address_and_sends_nothing) {
  static std::vector<str> trusted;
  static int finished = 0;
  trusted.clear();
  finished = 0;
  add_to_trusted_hook = [](str const&, transport_type, ip_port const& a) {
    trusted.push_back(a.to_text());
  };
  finish_trusted_address_hook = [](str const&) { finished++; };
  sip_message m = our_request(m_discover, "t6");
  m.discover_trunk = "1";
  send_with_steps(m, {step_to(5001), step_to(5002), "tcp 127.0.0.1 5003"});
  add_to_trusted_hook = nullptr;
  finish_trusted_address_hook = nullptr;
  EXPECT_EQ(trusted.size(), 3u);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(peer_drain().empty());
  EXPECT_TRUE(backward.empty());
}

TEST_F(retransmission_test, prack_stops_only_the_matching_provisional_response) {
  auto invite = [&](int cseq) {
    return sip_message(
        str_format("INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
                   "127.0.0.1:%d;branch=z9hG4bK-%d\r\nFrom: <sip:a@b>;tag=1\r\n"
                   "To: <sip:c@d>\r\nCall-ID: p1\r\nCSeq: %d INVITE\r\n\r\n",
                   peer.local_port(), cseq, cseq));
  };
  send_packet(sip_message(180, "Ringing", invite(5)));
  int32_t five = pending_packets.begin()->first;
  send_packet(sip_message(180, "Ringing", invite(6)));
  int32_t six = pending_packets.begin()->first;
  stop_message_repetition("p1", 5, m_invite);
  EXPECT_FALSE(pending_packets.find(five)->second.retransmission_timer.is_armed());
  EXPECT_FALSE(pending_packets.find(five)->second.finished);
  EXPECT_FALSE(pending_packets.find(five)->second.answered);
  EXPECT_TRUE(pending_packets.find(six)->second.retransmission_timer.is_armed());
}

// Error responses to INVITEs that never get their ACK are bounded: past the capacity the
// oldest stops repeating and is finished, the newest keep repeating; an ACKed or erased one
// leaves room.
TEST_F(retransmission_test, unacknowledged_invite_errors_are_bounded) {
  int32_t const capacity = unacknowledged_answer_capacity;
  unacknowledged_answer_capacity = 3;
  auto invite = [&](int n) {
    return sip_message(
        str_format("INVITE sip:nobody@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
                   "127.0.0.1:%d;branch=z9hG4bK-f%d\r\nFrom: <sip:a@b>;tag=1\r\n"
                   "To: <sip:c@d>\r\nCall-ID: flood%d\r\nCSeq: 1 INVITE\r\n\r\n",
                   peer.local_port(), n, n));
  };
  std::vector<int32_t> numbers;
  for (int n = 0; n < 5; n++) {
    send_packet(sip_message(404, "Not Found", invite(n)));
    numbers.push_back(pending_packets.begin()->first);
  }
  EXPECT_EQ(unacknowledged_answer_count(), 3);
  for (int n = 0; n < 5; n++) {
    pending_packet const& p = pending_packets.find(numbers[size_t(n)])->second;
    EXPECT_EQ(p.finished, n < 2) << n;
    EXPECT_EQ(p.retransmission_timer.is_armed(), n >= 2) << n;
  }
  // A provisional response and a response to another method are not counted.
  send_packet(sip_message(180, "Ringing", invite(7)));
  EXPECT_EQ(unacknowledged_answer_count(), 3);
  // The ACK of one (here: its end) makes room without finishing another.
  pending_packet& third = pending_packets.find(numbers[2])->second;
  mark_packet_finished(numbers[2], third);
  EXPECT_EQ(unacknowledged_answer_count(), 2);
  send_packet(sip_message(486, "Busy Here", invite(8)));
  EXPECT_EQ(unacknowledged_answer_count(), 3);
  EXPECT_FALSE(pending_packets.find(numbers[3])->second.finished);
  clear_pending_packets();
  EXPECT_EQ(unacknowledged_answer_count(), 0);
  unacknowledged_answer_capacity = capacity;
}

TEST_F(retransmission_test, refused_destination_reroutes_its_packets_newest_first) {
  udp dead;
  ASSERT_TRUE(dead.open(0, loopback4(), true));
  int dead_port = dead.local_port();
  int32_t a = send_with_steps(our_request(m_options, "f1"),
                              {step_to(dead_port), step_to(peer.local_port())});
  int32_t b = send_with_steps(our_request(m_options, "f2"),
                              {step_to(dead_port), step_to(peer.local_port())});
  peer_drain();
  on_connection_refused(c_udp, ip_port(loopback4(), dead_port));
  std::vector<str> got = peer_drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_of(sip_message(got[0]).call_id), "f2");
  EXPECT_EQ(pending_packets.find(a)->second.destination.port, peer.local_port());
  EXPECT_EQ(pending_packets.find(b)->second.destination.port, peer.local_port());
}

}  // namespace

namespace {

class socket_read_test : public transport_fixture {
protected:
  int32_t send_with_steps(sip_message const& m, std::vector<str> const& steps) {
    route_pending_packet_hook = [](int) {};
    send_packet(m);
    route_pending_packet_hook = nullptr;
    int32_t n = pending_packets.begin()->first;
    pending_packet& p = pending_packets.find(n)->second;
    p.route_steps.assign(steps.begin(), steps.end());
    route_packet(n);
    return n;
  }
  str step_to(int port) { return str_format("udp 127.0.0.1 %d", port); }
  // Waits until our socket is readable, then reads it as the SIP socket thread does.
  void read_our_socket() {
    udp& socket = sip_udp_ports.begin()->second;
    pollfd p{socket.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    read_sip_udp_socket(our_key(), socket.fd(), (p.revents & POLLERR) != 0);
  }
  bool our_socket_ready() {
    pollfd p{sip_udp_ports.begin()->second.fd(), POLLIN, 0};
    return poll(&p, 1, 100) == 1;
  }
};

// Anyone can send an empty datagram with any source address; only the error queue tells that a
// destination refused what we sent.
TEST_F(socket_read_test, empty_datagram_is_no_port_unreachable_but_an_icmp_error_is) {
  udp other;
  ASSERT_TRUE(other.open(0, loopback4(), true));
  int32_t n = send_with_steps(our_request(m_options, "e1"),
                              {step_to(peer.local_port()), step_to(other.local_port())});
  EXPECT_EQ(peer_drain().size(), 1u);
  ASSERT_TRUE(peer.send_to(our_address(), "", 0));
  read_our_socket();
  EXPECT_EQ(pending_packets.find(n)->second.destination, peer_address());
  EXPECT_TRUE(peer_drain().empty());

  // The peer goes away: the retransmission draws a port unreachable, read from the error queue.
  int const gone = peer.local_port();
  peer.close();
  resend_packet(n);
  read_our_socket();
  EXPECT_EQ(pending_packets.find(n)->second.destination.port, other.local_port());
  EXPECT_NE(pending_packets.find(n)->second.destination.port, gone);
}

// Port unreachables that arrive beside datagrams are all taken from the error queue, so that the
// socket thread does not find the socket ready again at once, and spin, once the datagrams are
// read.
TEST_F(socket_read_test, port_unreachables_beside_datagrams_leave_the_socket_quiet) {
  udp gone;
  ASSERT_TRUE(gone.open(0, loopback4(), true));
  int const gone_port = gone.local_port();
  gone.close();
  for (char const* branch : {"g1", "g2", "g3"})
    send_with_steps(our_request(m_options, branch), {step_to(gone_port)});
  ASSERT_TRUE(peer.send_to(our_address(), "", 0));
  for (int reads = 0; reads < 10 && our_socket_ready(); reads++) read_our_socket();
  EXPECT_FALSE(our_socket_ready());
}

}  // namespace
