#include "sip/transport/repetition.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/log.h"
#include "crypto/http_digest.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/retransmission.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

class repetition_test : public transport_fixture {
protected:
  void receive(str const& text) { handle_sip_packet(our_key(), text, peer_address(), c_udp); }

  // The peer's response to a request text it received from us.
  static str response_to(str const& request_text, int status, char const* reason,
                         char const* extra = "") {
    sip_message r(request_text);
    str vias;
    for (str const& v : r.via) vias += "Via: " + v + "\r\n";
    return str_format(
        "SIP/2.0 %d %S\r\n%sFrom: %s\r\nTo: %s;tag=peer\r\nCall-ID: %s\r\n"
        "CSeq: %d %s\r\n%SContent-Length: 0\r\n\r\n",
        status, reason, vias, r.from.to_text(), r.to.to_text(), r.call_id, int(r.cseq),
        r.cseq_method, extra);
  }
  // The same response from another fork: its To tag changed.
  static str with_to_tag(str const& response, char const* tag) {
    int32_t const at = response.find("tag=peer");
    return response.left(at) + "tag=" + tag + response.substr_from(at + 8);
  }
};

TEST_F(repetition_test, repeated_udp_request_gets_the_stored_response_again) {
  str invite = peer_request("INVITE", "r1", 1);
  receive(invite);
  ASSERT_EQ(forwarded.size(), 1u);
  send_packet(sip_message(180, "Ringing", forwarded[0]));
  str ringing = peer_receive();
  ASSERT_TRUE(ringing.starts_with("SIP/2.0 180"));
  receive(invite);
  EXPECT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(text_of(peer_receive()), text_of(ringing));
}

// A 100 to an INVITE needs no pending packet: the INVITE's entry keeps it for the INVITE's
// repetitions, until a later response (a pending packet) is the one they get.
TEST_F(repetition_test, repeated_invite_gets_its_last_response_with_the_trying_kept) {
  struct case_t {
    char const* what;
    int later;  // status of the response sent after the 100; 0 for none
  } const cases[] = {{"only the 100", 0}, {"a 180 after it", 180}, {"a 486 after it", 486}};
  int serial = 0;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    forwarded.clear();
    std::string const call_id = "t" + std::to_string(++serial);
    str const invite = peer_request("INVITE", call_id.c_str(), 1);
    receive(invite);
    ASSERT_EQ(forwarded.size(), 1u);
    size_t const packets = pending_packets.size();
    send_answer(forwarded[0], 100, c_trying);
    str const trying = peer_receive();
    ASSERT_TRUE(trying.starts_with("SIP/2.0 100 Trying\r\n")) << text_of(trying);
    // The bytes the record would have written.
    EXPECT_EQ(text_of(trying),
              text_of(sip_message(100, c_trying, forwarded[0])
                          .to_text(peer_address(), transport_type::udp)));
    EXPECT_EQ(pending_packets.size(), packets);
    str expected = trying;
    if (c.later) {
      send_packet(sip_message(c.later, "Later", forwarded[0]));
      expected = peer_receive();
      ASSERT_EQ(sip_message(expected).status, c.later) << text_of(expected);
    }
    receive(invite);
    EXPECT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(text_of(peer_receive()), text_of(expected));
    EXPECT_TRUE(peer_receive(50).is_empty());
  }
}

TEST_F(repetition_test, repeated_final_response_to_invite_gets_the_stored_ack_again) {
  create_dialog_cseq("r2");
  send_packet(our_request(m_invite, "r2"));
  str invite = peer_receive();
  str ok = response_to(invite, 200, "OK");
  receive(ok);
  ASSERT_EQ(backward.size(), 1u);
  sip_message ack = our_request(m_ack, "r2");
  ack.to = backward[0].to;
  send_packet(ack);
  str sent_ack = peer_receive();
  ASSERT_TRUE(sent_ack.starts_with("ACK"));
  receive(ok);
  EXPECT_EQ(backward.size(), 1u);
  EXPECT_EQ(text_of(peer_receive()), text_of(sent_ack));
  // A repeated provisional response is dropped without an answer.
  str ringing = response_to(invite, 180, "Ringing");
  receive(ringing);
  receive(ringing);
  EXPECT_EQ(backward.size(), 2u);
  EXPECT_TRUE(peer_drain().empty());
}

TEST_F(repetition_test, provisional_response_stops_retransmission_without_answering) {
  send_packet(our_request(m_invite, "r3"));
  pending_packet& p = pending_packets.begin()->second;
  receive(response_to(peer_receive(), 183, "Session Progress"));
  EXPECT_FALSE(p.retransmission_timer.is_armed());
  EXPECT_TRUE(p.transaction_timer.is_armed());
  EXPECT_FALSE(p.answered);
  ASSERT_EQ(backward.size(), 1u);
}

// The packet itself goes at the answer, with its retransmission timer; its record stays.
TEST_F(repetition_test, final_response_marks_the_request_answered) {
  send_packet(our_request(m_options, "r4"));
  int32_t const n = pending_packets.begin()->first;
  EXPECT_TRUE(pending_packets.begin()->second.retransmission_timer.is_armed());
  receive(response_to(peer_receive(), 200, "OK"));
  EXPECT_EQ(pending_packets.count(n), 0u);
  answered_packet const* r = find_answered_packet(n);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->answered);
  EXPECT_FALSE(r->finished);
  EXPECT_EQ(pending_packets_of_call("r4"), std::vector<int32_t>{n});
}

TEST_F(repetition_test, challenge_is_answered_once_with_a_correct_digest) {
  create_dialog_cseq("r5");
  sip_message invite = our_request(m_invite, "r5");
  invite.auth_user = "alice";
  invite.auth_password = "secret";
  send_packet(invite);
  str first = peer_receive();
  receive(
      response_to(first, 401, "Unauthorized",
                  "WWW-Authenticate: Digest realm=\"test\", nonce=\"abc123\", qop=\"auth\"\r\n"));
  EXPECT_TRUE(backward.empty());
  str ack = peer_receive();
  str second = peer_receive();
  ASSERT_TRUE(ack.starts_with("ACK")) << text_of(ack);
  ASSERT_TRUE(second.starts_with("INVITE")) << text_of(second);
  sip_message s(second);
  EXPECT_EQ(s.cseq, sip_message(first).cseq + 1);
  EXPECT_EQ(sip_message(ack).cseq, sip_message(first).cseq);
  EXPECT_EQ(sip_param_value(sip_message(ack).via[0], c_branch),
            sip_param_value(sip_message(first).via[0], c_branch));
  str auth = s.get_header(c_authorization);
  str params = auth.word_rest(1, str::lws);
  str expected = compute_digest_response(
      "abc123", "alice", "test", "secret", "INVITE", get_param_value(params, "uri", ','), "auth",
      get_param_value(params, "nc", ','), get_param_value(params, "cnonce", ','));
  EXPECT_EQ(get_param_value(params, "response", ','), expected);
  // A second challenge reaches the call port.
  receive(response_to(second, 401, "Unauthorized",
                      "WWW-Authenticate: Digest realm=\"test\", nonce=\"xyz\"\r\n"));
  ASSERT_EQ(backward.size(), 1u);
  EXPECT_EQ(backward[0].status, 401);
}

TEST_F(repetition_test, challenge_without_credentials_is_passed_on) {
  send_packet(our_request(m_options, "r6"));
  receive(response_to(peer_receive(), 407, "Proxy Authentication Required",
                      "Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n"));
  ASSERT_EQ(backward.size(), 1u);
  EXPECT_EQ(backward[0].status, 407);
}

TEST_F(repetition_test, ack_matches_the_pending_final_response) {
  str invite = peer_request("INVITE", "r7", 1);
  receive(invite);
  ASSERT_EQ(forwarded.size(), 1u);
  send_packet(sip_message(200, "OK", forwarded[0]));
  int32_t const n = pending_packets.begin()->first;
  EXPECT_TRUE(pending_packets.begin()->second.retransmission_timer.is_armed());
  receive(peer_request("ACK", "r7", 1));
  EXPECT_EQ(pending_packets.count(n), 0u);
  answered_packet const* r = find_answered_packet(n);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->answered);
  EXPECT_EQ(forwarded.size(), 2u);
  // What stays for the last seconds keeps no view of the INVITE's datagram: its block goes
  // with the last handle the test holds.
  str const datagram = forwarded[0].text;
  forwarded.clear();
  invite = str();
  int handles = 1;
  for (str const* h = datagram.next; h != &datagram; h = h->next) handles++;
  EXPECT_EQ(handles, 1);
}

// How long a packet stays after its answer: a provisional one leaves the transaction open for
// 180 s, a final one or an ACK ends it, and the packet is kept only while a repetition of the
// answer is still recognised (32 s), so finished calls do not pile up in memory for minutes.
TEST_F(repetition_test, an_answered_packet_stays_only_as_long_as_repetitions_are_recognised) {
  struct {
    char const* method;
    int status;  // the peer's answer; 0: we answer the peer's INVITE and it acknowledges
    int64_t seconds;
  } const cases[] = {{"INVITE", 183, 180}, {"INVITE", 200, 32}, {"INVITE", 486, 32},
                     {"BYE", 200, 32},     {"OPTIONS", 100, 180}, {"MESSAGE", 200, 1},
                     {nullptr, 0, 32}};
  int n = 0;
  for (auto const& c : cases) {
    std::string const call_id = "answered-" + std::to_string(n++);
    forwarded.clear();
    int32_t number = 0;
    if (c.method == nullptr) {
      receive(peer_request("INVITE", call_id.c_str(), 1));
      ASSERT_EQ(forwarded.size(), 1u);
      send_packet(sip_message(200, "OK", forwarded[0]));
      number = pending_packets.begin()->first;
      peer_receive();
      receive(peer_request("ACK", call_id.c_str(), 1));
    } else {
      create_dialog_cseq(str(call_id.c_str()));
      send_packet(our_request(str(c.method), str(call_id.c_str())));
      number = pending_packets.begin()->first;
      receive(response_to(peer_receive(), c.status, c.status < 200 ? "Wait" : "Done"));
    }
    bool const answered = c.status >= 200 || c.method == nullptr;
    if (!answered) {
      pending_packet& p = pending_packets.find(number)->second;
      EXPECT_TRUE(p.message.call_id == str(call_id.c_str())) << call_id;
      EXPECT_FALSE(p.answered) << call_id;
      EXPECT_EQ(p.transaction_timer.seconds_left(), c.seconds) << call_id;
      continue;
    }
    EXPECT_EQ(pending_packets.count(number), 0u) << call_id;
    answered_packet const* r = find_answered_packet(number);
    ASSERT_NE(r, nullptr) << call_id;
    EXPECT_TRUE(r->call_id() == str(call_id.c_str())) << call_id;
    EXPECT_TRUE(r->answered) << call_id;
    EXPECT_EQ(answered_seconds_left(*r), c.seconds) << call_id;
  }
}

// Once answered, a packet lets its message go but for what its last seconds read; each of
// those readers still behaves as with the whole message.
TEST_F(repetition_test, an_answered_packet_keeps_what_its_last_seconds_read) {
  create_dialog_cseq("k1");
  sip_message invite = our_request(m_invite, "k1");
  invite.auth_user = "alice";
  invite.auth_password = "secret";
  invite.headers.emplace_back("Subject", "kept until the answer");
  send_packet(invite);
  str const sent = peer_receive();
  receive(response_to(sent, 200, "OK"));
  ASSERT_EQ(backward.size(), 1u);
  int32_t const invite_number = pending_packets_of_call("k1").back();
  EXPECT_EQ(pending_packets.count(invite_number), 0u);
  answered_packet* p = find_answered_packet(invite_number);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->answered);
  EXPECT_TRUE(p->sent_text().is_empty());
  EXPECT_NE(pending_packets_text().find("INVITE sip:200@127.0.0.1"), -1);
  EXPECT_EQ(pending_packets_size(), 1);
  // A forked 2xx is passed on and keeps the packet for another 32 s.
  arm_answered_end(invite_number, *p, packet_end_time(5), 5);
  receive(with_to_tag(response_to(sent, 200, "OK"), "fork"));
  ASSERT_EQ(backward.size(), 2u);
  EXPECT_EQ(answered_seconds_left(*p), 32);
  // A CANCEL goes where the INVITE went, with its branch.
  send_packet(our_request(m_cancel, "k1"));
  str const cancel = peer_receive();
  ASSERT_TRUE(cancel.starts_with("CANCEL")) << text_of(cancel);
  EXPECT_EQ(sip_param_value(sip_message(cancel).via[0], c_branch),
            sip_param_value(sip_message(sent).via[0], c_branch));
  receive(response_to(cancel, 200, "OK"));
  size_t const passed_on = backward.size();
  // A challenge after the 2xx is passed on: the INVITE is not sent again into an answered call.
  EXPECT_EQ(p->original, nullptr);
  receive(with_to_tag(response_to(sent, 401, "Unauthorized",
                                  "WWW-Authenticate: Digest realm=\"test\", nonce=\"late\"\r\n"),
                      "late"));
  EXPECT_EQ(backward.size(), passed_on + 1);
  EXPECT_TRUE(peer_drain().empty());

  // Our 200 to the peer's INVITE, acknowledged, is sent again for a repetition of the INVITE.
  str const peer_invite = peer_request("INVITE", "k2", 1);
  receive(peer_invite);
  ASSERT_EQ(forwarded.size(), 1u);
  send_packet(sip_message(200, "OK", forwarded[0]));
  str const ok = peer_receive();
  receive(peer_request("ACK", "k2", 1));
  int32_t const answer_number = pending_packets_of_call("k2").front();
  EXPECT_EQ(pending_packets.count(answer_number), 0u);
  answered_packet const* answer = find_answered_packet(answer_number);
  ASSERT_NE(answer, nullptr);
  ASSERT_TRUE(answer->answered);
  EXPECT_NE(pending_packets_text().find(str_format("%d 0 200 OK<br>", answer_number)), -1);
  receive(peer_invite);
  EXPECT_EQ(text_of(peer_receive()), text_of(ok));
}

// After an error answer, a challenge from another fork is still answered once, with the
// request as it was given.
TEST_F(repetition_test, a_late_challenge_after_an_error_answer_is_answered_with_the_request) {
  create_dialog_cseq("k3");
  sip_message invite = our_request(m_invite, "k3");
  invite.auth_user = "alice";
  invite.auth_password = "secret";
  invite.headers.emplace_back("Subject", "kept until the answer");
  send_packet(invite);
  str const sent = peer_receive();
  receive(response_to(sent, 486, "Busy Here"));
  ASSERT_EQ(backward.size(), 1u);
  int32_t const number = pending_packets_of_call("k3").back();
  answered_packet const* r = find_answered_packet(number);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->original, nullptr);
  peer_drain();
  receive(with_to_tag(response_to(sent, 407, "Proxy Authentication Required",
                                  "Proxy-Authenticate: Digest realm=\"test\", nonce=\"late\"\r\n"),
                      "late"));
  EXPECT_EQ(backward.size(), 1u);
  std::vector<str> after = peer_drain();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].starts_with("ACK")) << text_of(after[0]);
  sip_message again(after[1]);
  EXPECT_EQ(again.method, m_invite);
  EXPECT_EQ(again.get_header("Subject"), str("kept until the answer"));
  EXPECT_FALSE(again.get_header(c_proxy_authorization).is_empty());
}

// The record of an answered packet ends as the packet did: its timer finishes it, the purge
// erases it and its Call-ID entry; an error answer to an INVITE, acknowledged, counts among
// the unacknowledged answers until then, as before.
TEST_F(repetition_test, an_answered_packets_record_is_finished_by_its_timer_and_purged) {
  str const invite = peer_request("INVITE", "p1", 1);
  receive(invite);
  ASSERT_EQ(forwarded.size(), 1u);
  int32_t const before = unacknowledged_answer_count();
  send_packet(sip_message(486, "Busy Here", forwarded[0]));
  int32_t const n = pending_packets.begin()->first;
  EXPECT_EQ(unacknowledged_answer_count(), before + 1);
  str const busy = peer_receive();
  receive(peer_request("ACK", "p1", 1));
  answered_packet* r = find_answered_packet(n);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(unacknowledged_answer_count(), before + 1);
  // A repetition of the INVITE gets the same answer again from the record.
  receive(invite);
  EXPECT_EQ(text_of(peer_receive()), text_of(busy));
  pending_packet_timeout(n);
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(answered_seconds_left(*r), 0);
  EXPECT_EQ(unacknowledged_answer_count(), before);
  send_packet(our_request(m_options, "p2"));  // the purge never erases the newest packet
  erase_finished_packets(10);
  EXPECT_EQ(find_answered_packet(n), nullptr);
  EXPECT_TRUE(pending_packets_of_call("p1").empty());
  EXPECT_EQ(pending_packets_size(), 1);
}

// Records carry no timer each: their ends wait in order of due time, whatever the order they
// were armed in, and an end armed again passes over the older one.
TEST_F(repetition_test, answered_records_end_when_due_whatever_the_order_they_were_armed_in) {
  int32_t numbers[3];
  for (int i = 0; i < 3; i++) {
    std::string const call_id = "e" + std::to_string(i);
    create_dialog_cseq(str(call_id.c_str()));
    send_packet(our_request(m_options, str(call_id.c_str())));
    numbers[i] = pending_packets.begin()->first;
    receive(response_to(peer_receive(), 200, "OK"));
    ASSERT_NE(find_answered_packet(numbers[i]), nullptr) << i;
    EXPECT_EQ(answered_seconds_left(*find_answered_packet(numbers[i])), 32) << i;
  }
  auto record = [&](int i) -> answered_packet& { return *find_answered_packet(numbers[i]); };
  rtimestamp const now = rtimestamp::current();
  arm_answered_end(numbers[0], record(0), now - rtimestamp::from_seconds(3), 32);
  arm_answered_end(numbers[1], record(1), now - rtimestamp::from_seconds(1), 32);
  arm_answered_end(numbers[2], record(2), now - rtimestamp::from_seconds(2), 32);
  arm_answered_end(numbers[1], record(1), packet_end_time(60), 32);
  while (sip_thread_queue.run_first()) {}
  EXPECT_TRUE(record(0).finished);
  EXPECT_EQ(answered_seconds_left(record(0)), 0);
  EXPECT_FALSE(record(1).finished);
  EXPECT_EQ(answered_seconds_left(record(1)), 60);
  EXPECT_TRUE(record(2).finished);
}

TEST_F(repetition_test, over_tcp_a_repetition_is_dropped_without_resend) {
  str options = peer_request("OPTIONS", "r8", 1);
  handle_sip_packet("127.0.0.1:9", options, peer_address(), c_tcp);
  handle_sip_packet("127.0.0.1:9", options, peer_address(), c_tcp);
  EXPECT_EQ(forwarded.size(), 1u);
  EXPECT_TRUE(peer_drain().empty());
}

TEST_F(repetition_test, lookup_keeps_messages_of_one_call_apart_by_cseq) {
  for (int i = 1; i <= 200; i++) receive(peer_request("OPTIONS", "same-call", i));
  EXPECT_EQ(forwarded.size(), 200u);
  receive(peer_request("OPTIONS", "same-call", 77));
  EXPECT_EQ(forwarded.size(), 200u);
  EXPECT_EQ(received_packets_of("same-call", 77).size(), 1u);
  erase_received_packet(received_packets_of("same-call", 77)[0]);
  receive(peer_request("OPTIONS", "same-call", 77));
  EXPECT_EQ(forwarded.size(), 201u);
}

// Many entries of one transaction (one Call-ID and CSeq number; here each with one more Via,
// so no two are repetitions of each other) among thousands of others, filed while the index
// grows: each is found, in arrival order, and each one erased is gone while the rest stay.
TEST_F(repetition_test, many_entries_of_one_transaction_are_each_found_until_erased) {
  for (int i = 1; i <= 3000; i++) receive(peer_request("OPTIONS", "filler", i));
  std::vector<str> texts;
  std::vector<int32_t> filed;
  str extra;
  for (int k = 0; k < 40; k++) {
    texts.push_back(peer_request("OPTIONS", "one", 1, extra.c_str()));
    filed.push_back(received_packet_counter);
    receive(texts.back());
    receive(peer_request("OPTIONS", "filler", 5000 + k));
    extra += str_format("Via: SIP/2.0/UDP 10.0.0.%d;branch=z9hG4bK-below-%d\r\n", k + 1, k);
  }
  ASSERT_EQ(forwarded.size(), 3080u);
  std::vector<int32_t> numbers = received_packets_of("one", 1);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, filed);
  for (str const& t : texts) receive(t);
  EXPECT_EQ(forwarded.size(), 3080u);
  for (size_t k = 0; k < numbers.size(); k += 2) erase_received_packet(numbers[k]);
  EXPECT_EQ(received_packets_of("one", 1).size(), 20u);
  for (str const& t : texts) receive(t);
  EXPECT_EQ(forwarded.size(), 3100u);
  EXPECT_EQ(received_packets_of("filler", 2999).size(), 1u);
  EXPECT_TRUE(received_packets_of("filler", 6000).empty());
}

TEST_F(repetition_test, receive_numbers_start_again_at_zero_after_the_largest) {
  received_packet_counter = INT32_MAX;
  receive(peer_request("OPTIONS", "wrap", 1));
  receive(peer_request("OPTIONS", "wrap", 2));
  EXPECT_EQ(received_packets_of("wrap", 1), std::vector<int32_t>{INT32_MAX});
  EXPECT_EQ(received_packets_of("wrap", 2), std::vector<int32_t>{0});
  receive(peer_request("OPTIONS", "wrap", 1));
  EXPECT_EQ(forwarded.size(), 2u);
}

// Each received message used to keep about 5 KB for 32 s (its text, a timer, and a pending
// packet for its answer): memory grew with the message rate. The store is bounded now, with a
// share per source, and what does not fit is answered 503.
class repetition_store_test : public repetition_test {
protected:
  void SetUp() override {
    repetition_test::SetUp();
    received_store_capacity = 40;  // a share of 10 per source
    received_store_stats = received_store_counts();
  }
  void TearDown() override {
    received_store_capacity = 262144;
    received_minimum_window_ms = 2000;
    repetition_test::TearDown();
  }
  void receive_from(str const& text, int last_byte) {
    ip_port from = peer_address();
    from.address = str(char(127), char(0), char(0), char(last_byte));
    handle_sip_packet(our_key(), text, from, c_udp);
  }
};

TEST_F(repetition_store_test, source_past_its_share_gets_503_and_others_still_get_in) {
  // Its share (10) and, its oldest being inside the minimum window, room borrowed up to half
  // the store (20).
  for (int i = 1; i <= 20; i++) receive(peer_request("OPTIONS", "share", i));
  EXPECT_EQ(forwarded.size(), 20u);
  EXPECT_TRUE(peer_drain().empty());
  receive(peer_request("OPTIONS", "share", 21));
  EXPECT_EQ(forwarded.size(), 20u);
  str const refused = peer_receive();
  ASSERT_TRUE(refused.starts_with("SIP/2.0 503 ")) << text_of(refused);
  EXPECT_EQ(text_of(sip_message(refused).get_header("Retry-After")), "5");
  EXPECT_EQ(received_store_stats.refused, 1);
  // Not kept: the same request again is refused again, not taken for a repetition.
  receive(peer_request("OPTIONS", "share", 21));
  EXPECT_TRUE(peer_receive().starts_with("SIP/2.0 503 "));
  // Other sources get their whole shares: once the store is full, the borrowed room is taken
  // back, the borrower's oldest first.
  for (int i = 2; i <= 4; i++)
    for (int j = 0; j < 10; j++) receive_from(peer_request("OPTIONS", "other", i * 100 + j), i);
  EXPECT_EQ(forwarded.size(), 50u);
  EXPECT_TRUE(peer_drain().empty());
  EXPECT_EQ(received_packets.size(), 40u);
  EXPECT_EQ(received_store_stats.evicted, 10);
  receive(peer_request("OPTIONS", "share", 20));  // its newest is still known
  EXPECT_EQ(forwarded.size(), 50u);
  // Its oldest was taken back: no repetition any more, but a new request that finds the store
  // full of young entries, nothing borrowed.
  receive(peer_request("OPTIONS", "share", 1));
  EXPECT_EQ(forwarded.size(), 50u);
  EXPECT_TRUE(peer_receive().starts_with("SIP/2.0 503 "));
  receive_from(peer_request("OPTIONS", "late", 1), 5);
  EXPECT_EQ(forwarded.size(), 50u);
  EXPECT_EQ(received_store_stats.refused, 4);
}

TEST_F(repetition_store_test, oldest_entries_make_room_once_past_the_minimum_window) {
  received_minimum_window_ms = 0;
  for (int i = 1; i <= 25; i++) receive(peer_request("OPTIONS", "room", i));
  EXPECT_EQ(forwarded.size(), 25u);
  EXPECT_TRUE(peer_drain().empty());  // no 503: each time the source's oldest made room
  EXPECT_EQ(received_packets.size(), 10u);
  EXPECT_EQ(received_store_stats.evicted, 15);
  receive(peer_request("OPTIONS", "room", 25));  // still known
  EXPECT_EQ(forwarded.size(), 25u);
  receive(peer_request("OPTIONS", "room", 1));  // pushed out: handled as new
  EXPECT_EQ(forwarded.size(), 26u);
  // The whole store full of many sources: the oldest of all goes.
  for (int i = 2; i <= 9; i++)
    for (int j = 0; j < 5; j++) receive_from(peer_request("OPTIONS", "many", i * 100 + j), i);
  EXPECT_EQ(received_packets.size(), 40u);
}

TEST_F(repetition_store_test, final_answer_lives_in_the_store_not_in_a_pending_packet) {
  str const options = peer_request("OPTIONS", "kept", 1);
  receive(options);
  ASSERT_EQ(forwarded.size(), 1u);
  send_packet(sip_message(200, "Ok", forwarded[0]));
  str const ok = peer_receive();
  ASSERT_TRUE(ok.starts_with("SIP/2.0 200"));
  EXPECT_EQ(received_store_stats.answers_kept, 1);
  // Sent and kept at once: no pending packet and no timer for it at all.
  EXPECT_TRUE(pending_packets.empty());
  // Its repetition gets the same bytes again from the store.
  receive(options);
  EXPECT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(text_of(peer_receive()), text_of(ok));
  EXPECT_EQ(received_store_stats.answers_resent, 1);
  // Nothing of the received text is kept; the answer is kept as it was sent.
  for (auto const& [n, r] : received_packets)
    if (r.has_answer()) {
      EXPECT_EQ(text_of(r.answer_text()), text_of(ok));
    }
}

// Answers are kept one after another in large blocks, used again once their answers are gone:
// every repetition still gets its own answer, byte for byte, across blocks and after their
// reuse.
TEST_F(repetition_test, kept_answers_stay_whole_across_their_blocks_and_their_reuse) {
  std::string const long_id(1500, 'x');  // answers of about 1.8 KB: several blocks' worth
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<str> requests, answers;
    for (int i = 0; i < 400; i++) {
      std::string const call_id = long_id + std::to_string(round * 1000 + i);
      requests.push_back(peer_request("OPTIONS", call_id.c_str(), 1));
      forwarded.clear();
      receive(requests.back());
      ASSERT_EQ(forwarded.size(), 1u);
      send_packet(sip_message(200, "OK", forwarded[0]));
      answers.push_back(peer_receive());
      ASSERT_TRUE(answers.back().starts_with("SIP/2.0 200")) << i;
    }
    EXPECT_TRUE(pending_packets.empty());
    for (size_t i = 0; i < requests.size(); i += 37) {
      receive(requests[i]);
      EXPECT_EQ(text_of(peer_receive()), text_of(answers[i])) << i;
    }
    // Their entries go (as at their end), and the blocks serve the next round.
    std::vector<int32_t> numbers;
    for (auto const& [n, r] : received_packets) numbers.push_back(n);
    for (int32_t n : numbers) erase_received_packet(n);
    EXPECT_EQ(received_store_stats.answer_bytes, 0);
  }
}

// A final answer to a non-INVITE request over UDP goes where RFC 3261 18.2.2 and RFC 3581 say
// (rport, received, sent-by) straight from the send, and is kept for repetitions; what needs a
// name looked up, an maddr or an entry that is not there takes the route of a pending packet.
TEST_F(repetition_store_test, final_answers_over_udp_reach_their_via_address) {
  struct via_case {
    char const* name;
    char const* host;     // of the sent-by
    bool peer_port;       // the sent-by names the peer's port, else one nobody listens on
    char const* params;
    bool direct;  // sent straight from the send, without any pending packet
  };
  via_case const cases[] = {
      {"sent_by", "127.0.0.1", true, "", true},
      {"rport", "127.0.0.1", false, ";rport", true},
      {"received", "phone.invalid", true, "", true},
      {"received_and_rport", "phone.invalid", false, ";rport", true},
      // Routed by its steps (the maddr is the request's source, so it is kept there too).
      {"maddr", "127.0.0.1", true, ";maddr=127.0.0.1", false},
  };
  int const nobody = test_support::free_port();
  int n = 0;
  for (via_case const& c : cases) {
    SCOPED_TRACE(c.name);
    reset_transport_tables();
    forwarded.clear();
    received_store_stats = received_store_counts();
    str const sent_by = str_format("%S:%d", c.host, c.peer_port ? peer.local_port() : nobody);
    str const call_id = str_format("via-%d", ++n);
    str const text = str_format(
        "OPTIONS sip:100@127.0.0.1:%d SIP/2.0\r\n"
        "Via: SIP/2.0/UDP %s;branch=z9hG4bK-via-%d%S\r\n"
        "From: <sip:200@127.0.0.1>;tag=f1\r\nTo: <sip:100@127.0.0.1>\r\n"
        "Call-ID: %s\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
        our_port, sent_by, n, c.params, call_id);
    receive(text);
    ASSERT_EQ(forwarded.size(), 1u);
    send_packet(sip_message(200, "Ok", forwarded[0]));
    str const ok = peer_receive();
    ASSERT_TRUE(ok.starts_with("SIP/2.0 200")) << text_of(ok);
    EXPECT_EQ(text_of(sip_message(ok).call_id), text_of(call_id));
    EXPECT_EQ(received_store_stats.answers_kept, 1);
    EXPECT_EQ(pending_packets.empty(), c.direct);
    receive(text);
    EXPECT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(text_of(peer_receive()), text_of(ok));
  }
}

// An answer written straight from its request goes out as the answer's record would: the same
// bytes to the same place, kept the same way; where the record would take another way the
// direct send declines and sends nothing.
TEST_F(repetition_store_test, answer_from_the_request_goes_where_its_record_would) {
  // A SIP trace reads the record, so the direct send declines while one may take the message:
  // make sure none can, whatever an earlier test in this program left switched on.
  set_log_category(log_sip, false);
  struct via_case {
    char const* name;
    char const* via;  // %d: the peer's port
    bool direct;
  };
  via_case const cases[] = {
      {"sent_by", "SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-a", true},
      {"lower_case", "sip/2.0/udp 127.0.0.1:%d;branch=z9hG4bK-b", true},
      {"rport", "SIP/2.0/UDP 127.0.0.1:%d;rport;branch=z9hG4bK-c", true},
      {"received", "SIP/2.0/UDP phone.invalid:%d;branch=z9hG4bK-d", true},
      {"tcp_over_udp", "SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK-e", true},
      {"tab", "SIP/2.0/UDP\t127.0.0.1:%d ; branch=z9hG4bK-f", true},
      {"spaced_protocol", "SIP / 2.0 / UDP 127.0.0.1:%d;branch=z9hG4bK-g", false},
      {"maddr", "SIP/2.0/UDP 127.0.0.1:%d;maddr=127.0.0.1;branch=z9hG4bK-h", false},
  };
  std::pair<str, str> const headers[2] = {{str("User-Agent"), str("test/1")},
                                          {str("WWW-Authenticate"), str("Digest realm=\"x\"")}};
  std::vector<name_addr> const contacts = {name_addr(str("<sip:200@127.0.0.1:7>;expires=60"))};
  for (via_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent[2];
    for (int way = 0; way < 2; way++) {
      reset_transport_tables();
      forwarded.clear();
      received_store_stats = received_store_counts();
      str const text = str_format(
          "REGISTER sip:127.0.0.1:%d SIP/2.0\r\n"
          "Via: %s\r\n"
          "From: \"A\" <sip:200@127.0.0.1>;tag=f1\r\nt: sip:200@127.0.0.1\r\n"
          "Call-ID: direct-1\r\nCSeq: 3 REGISTER\r\nContent-Length: 0\r\n\r\n",
          our_port, str_format(c.via, peer.local_port()));
      receive(text);
      ASSERT_EQ(forwarded.size(), 1u);
      sip_message const& request = forwarded[0];
      answer_fields a;
      a.status = 200;
      a.reason = str("OK");
      a.headers = headers;
      a.header_count = 2;
      a.contact = &contacts;
      a.expires = str("60");
      if (way == 1) {
        bool const direct = send_kept_answer(request, a);
        EXPECT_EQ(direct, c.direct);
        if (!direct) {
          EXPECT_TRUE(peer_receive(100).is_empty());
          EXPECT_EQ(received_store_stats.answers_kept, 0);
          break;
        }
      } else {
        sip_message record(a.status, a.reason, request);
        record.contact = contacts;
        record.expires = a.expires;
        for (auto const& h : headers) record.add_header(h.first, h.second);
        send_packet(std::move(record));
      }
      str const answer = peer_receive();
      ASSERT_FALSE(answer.is_empty());
      sent[way] = text_of(answer);
      if (way == 1) {
        EXPECT_EQ(received_store_stats.answers_kept, 1);
        EXPECT_TRUE(pending_packets.empty());
        receive(text);  // the repetition gets the kept bytes
        EXPECT_EQ(forwarded.size(), 1u);
        EXPECT_EQ(text_of(peer_receive()), sent[1]);
      }
    }
    if (c.direct) {
      EXPECT_EQ(sent[1], sent[0]);
    }
  }
}

TEST_F(repetition_store_test, final_answer_without_its_request_entry_still_goes_out) {
  str const options = peer_request("OPTIONS", "gone", 1);
  receive(options);
  ASSERT_EQ(forwarded.size(), 1u);
  clear_received_packets();
  send_packet(sip_message(200, "Ok", forwarded[0]));
  EXPECT_TRUE(peer_receive().starts_with("SIP/2.0 200"));
  EXPECT_EQ(received_store_stats.answers_kept, 0);
  // Nothing keeps it for repetitions: it waits as a pending packet for its transaction's time.
  ASSERT_EQ(pending_packets.size(), 1u);
  EXPECT_FALSE(pending_packets.begin()->second.finished);
}

// The table by receive number on its own: numbers far apart in one ring, the wrap of the
// counter, erasure in any order and entries used again.
TEST(received_packet_table_test, finds_every_live_number_across_growth_and_the_wrap) {
  struct case_t {
    char const* what;
    std::vector<int32_t> numbers;
  };
  std::vector<case_t> const cases = {
      {"consecutive", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"across the wrap", {INT32_MAX - 2, INT32_MAX - 1, INT32_MAX, 0, 1, 2}},
      {"a slot apart", {5, 5 + 1024, 5 + 2048, 5 + 4096, 7}},
      {"a wide window", {100, 50000, 99999, 100000, 200003}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    received_packet_table table;
    for (int32_t n : c.numbers) table.add(n).arrived_ms = int64_t(n) + 1;
    ASSERT_EQ(table.size(), c.numbers.size());
    for (int32_t n : c.numbers) {
      received_packet* p = table.find(n);
      ASSERT_NE(p, nullptr) << n;
      EXPECT_EQ(p->arrived_ms, int64_t(n) + 1);
    }
    EXPECT_EQ(table.find(c.numbers.back() + 1024 * 1024), nullptr);
    // Every other one goes; the rest stay found, the gone ones are not.
    for (size_t i = 0; i < c.numbers.size(); i += 2) table.erase(c.numbers[i]);
    for (size_t i = 0; i < c.numbers.size(); i++)
      EXPECT_EQ(table.find(c.numbers[i]) != nullptr, i % 2 == 1) << c.numbers[i];
    size_t walked = 0;
    for (auto const& [n, p] : table) {
      EXPECT_EQ(p.arrived_ms, int64_t(n) + 1);
      walked++;
    }
    EXPECT_EQ(walked, table.size());
    // A freed entry comes back empty for its new number.
    received_packet& again = table.add(c.numbers[0]);
    EXPECT_EQ(again.arrived_ms, 0);
    EXPECT_FALSE(again.has_answer());
    table.erase(c.numbers[0]);
    table.erase(c.numbers[0]);  // absent: ignored
    EXPECT_EQ(table.size(), c.numbers.size() / 2);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(c.numbers[1]), nullptr);
  }
}

}  // namespace
