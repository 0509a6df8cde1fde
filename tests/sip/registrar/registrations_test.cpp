// The registrar on the server half, with the control half played by the test: bindings, their
// queues, NOTIFY and MESSAGE towards them, flows, and PUBLISH state.
#include "sip/registrar/registrations.h"

#include <gtest/gtest.h>

#include <string>

#include "../../callport/server_half_fixture.h"

namespace {

using namespace server_half_test;

class registrar : public server_half_fixture {
protected:
  void SetUp() override {
    server_half_fixture::SetUp();
    // The defaults of min_expires, max_expires, nat_udp and nat_tcp.
    store_setting(setting::min_expires, str("30"));
    store_setting(setting::max_expires, str("360"));
    store_setting(setting::nat_udp, str("30"));
    store_setting(setting::nat_tcp, str("180"));
    clear_registrations();
    publishers.clear();
  }
  void TearDown() override {
    clear_registrations();
    publishers.clear();
    policy_reuse_seconds = 60;
    server_half_fixture::TearDown();
  }

  static std::string register_text(std::string const& call_id, int cseq = 1,
                                   std::string const& extra = "",
                                   std::string const& method = "REGISTER",
                                   std::string const& contact = "<sip:200@127.0.0.2:5070>") {
    return method +
           " sip:localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-" +
           call_id + std::to_string(cseq) +
           "\r\n"
           "From: <sip:200@localhost>;tag=f" +
           call_id + "\r\nTo: <sip:200@localhost>\r\nCall-ID: " + call_id +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContact: " + contact + "\r\nExpires: 120\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
  }

  std::vector<sip_message> feed(std::string const& text, int source_last = 2,
                                char const* transport = "udp") {
    sent.clear();
    sip_message m = received(text, source_last, 5070, transport);
    travel_forward(m, str(text.c_str()));
    return sent;
  }

  // A binding admitted without password (the control half found the account).
  void bind(std::string const& call_id, std::string const& extra = "",
            std::string const& method = "REGISTER", int expires = 100,
            std::string const& contact = "<sip:200@127.0.0.2:5070>") {
    feed(register_text(call_id, 1, extra, method, contact));
    sent.clear();
    soap_set_register_policy(str(("<CallID>" + call_id +
                                  "</CallID><Found>true</Found><Realm>localhost</Realm>"
                                  "<Username>200</Username>")
                                     .c_str()));
    soap_register_response(str(("<CallID>" + call_id +
                                "</CallID><CSeq>1</CSeq><Code>200</Code>"
                                "<Expires>" +
                                std::to_string(expires) + "</Expires>")
                                   .c_str()));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].status, 200);
    sent.clear();
    (void)take_events();
  }

  // A phone of its own for each line: the same account, a contact of its own.
  static std::string line_contact(std::string const& call_id) {
    return "<sip:200@127.0.0.2:5070;line=" + call_id + ">";
  }
  void bind_line(std::string const& call_id) {
    bind(call_id, "", "REGISTER", 100, line_contact(call_id));
  }

  static std::string event_named(std::vector<std::string> const& events, char const* name) {
    for (auto const& e : events)
      if (e.find(std::string("<sns:") + name + ">") != std::string::npos) return e;
    return "";
  }
};

TEST_F(registrar, policy_is_asked_once_and_both_waiting_requests_replay) {
  feed(register_text("q1", 1));
  feed(register_text("q1", 2));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("<sns:GetRegisterPolicy>"), std::string::npos);
  sent.clear();
  soap_set_register_policy(
      str("<CallID>q1</CallID><Found>true</Found><Realm>localhost</Realm><Username>200</Username>"
          "<Password>pw</Password>"));
  // Both replayed and challenged: the second only after a fresh check, so two 401s.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status, 401);
  EXPECT_EQ(sent[0].cseq, 1u);
  EXPECT_EQ(sent[1].cseq, 2u);
}

TEST_F(registrar, retransmissions_of_a_waiting_request_are_answered_once) {
  for (int i = 0; i < 3; i++) feed(register_text("q3", 1));
  sent.clear();
  soap_set_register_policy(
      str("<CallID>q3</CallID><Found>true</Found><Realm>localhost</Realm><Username>200</Username>"
          "<Password>pw</Password>"));
  EXPECT_EQ(sent.size(), 1u);
  feed(register_text("q4", 1));
  soap_set_register_policy(str("<CallID>q4</CallID><Found>true</Found>"));
  (void)take_events();
  feed(register_text("q4", 1));  // while the control half decides
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(registrar, waiting_queue_drops_the_oldest_over_ten) {
  for (int i = 1; i <= 12; i++) feed(register_text("q2", i));
  ASSERT_EQ(reg_ins.count(str("q2")), 1u);
  reg_in const& b = reg_ins.at(str("q2"));
  ASSERT_EQ(b.policy_queue_size(), 10);
  EXPECT_EQ(b.traffic_if_any()->policy_queue.front()->cseq, 3u);
}

TEST_F(registrar, answers_complete_the_waiting_request_of_their_cseq_in_any_order) {
  feed(register_text("w1", 1));
  soap_set_register_policy(
      str("<CallID>w1</CallID><Found>true</Found><Realm>localhost</Realm><Username>200</Username>"));
  feed(register_text("w1", 2, "User-Agent: other\r\n"));  // changed: goes up as well
  feed(register_text("w1", 3, "User-Agent: third\r\n"));
  ASSERT_EQ(reg_ins.at(str("w1")).response_queue_size(), 3);
  sent.clear();
  struct step {
    int cseq;
    int code;
    int answered_status;  // 0: nothing sent
    int left;
  };
  step const steps[] = {{2, 200, 200, 2}, {9, 200, 0, 2}, {3, 486, 486, 1}, {1, 200, 200, 0}};
  for (step const& s : steps) {
    sent.clear();
    soap_register_response(str(("<CallID>w1</CallID><CSeq>" + std::to_string(s.cseq) +
                                "</CSeq><Code>" + std::to_string(s.code) +
                                "</Code><Expires>100</Expires>")
                                   .c_str()));
    SCOPED_TRACE(s.cseq);
    if (s.answered_status == 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].status, s.answered_status);
      EXPECT_EQ(sent[0].cseq, unsigned(s.cseq));
    }
    ASSERT_EQ(reg_ins.count(str("w1")), 1u);
    EXPECT_EQ(reg_ins.at(str("w1")).response_queue_size(), s.left);
  }
  EXPECT_EQ(reg_ins.at(str("w1")).traffic_if_any(), nullptr);
}

// Answered requests are freed by the next request received (on the receiving thread), never
// kept beyond it, and a long burst of answers without one keeps a bounded number.
TEST_F(registrar, answered_requests_are_freed_by_the_next_received_request) {
  bind("f1");
  // The one request, which waited for the policy and then for the decision in its own block.
  EXPECT_EQ(finished_request_count(), 1);
  feed(register_text("f2", 1));
  EXPECT_EQ(finished_request_count(), 0);
  for (int i = 0; i < 100; i++) {
    std::string id = "g" + std::to_string(i);
    feed(register_text(id, 1, "", "REGISTER", line_contact(id)));
    feed(register_text(id, 2, "User-Agent: other\r\n", "REGISTER", line_contact(id)));
  }
  for (int i = 0; i < 100; i++) {
    std::string id = "g" + std::to_string(i);
    soap_set_register_policy(str(("<CallID>" + id + "</CallID><Found>true</Found>").c_str()));
  }
  for (int i = 0; i < 100; i++) {
    std::string id = "g" + std::to_string(i);
    for (int cseq = 1; cseq <= 2; cseq++)
      soap_register_response(str(("<CallID>" + id + "</CallID><CSeq>" + std::to_string(cseq) +
                                  "</CSeq><Code>200</Code><Expires>100</Expires>")
                                     .c_str()));
  }
  EXPECT_EQ(reg_ins.at(str("g99")).response_queue_size(), 0);
  // Each batch holds at most the ten a queue keeps.
  EXPECT_LE(finished_request_count(), 64 * registration_queue_limit);
  feed(register_text("f3", 1));
  EXPECT_EQ(finished_request_count(), 0);
}

TEST_F(registrar, refresh_is_answered_at_once_with_the_clamped_expiry) {
  bind("r1");
  feed(register_text("r1", 2, "", "REGISTER"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  // 120 s asked, the default range is 30..360; announced within 2 s either way.
  int announced = sent[0].contact.at(0).param(str("expires")).to_int();
  EXPECT_GE(announced, 118);
  EXPECT_LE(announced, 122);
  EXPECT_TRUE(sent[0].get_header(str("Date")).is_empty());
  auto events = take_events();
  EXPECT_NE(event_named(events, "RRU"), "");
}

// Only a REGISTER whose texts all equal the last one's is a plain refresh: any change goes to
// the control half.
TEST_F(registrar, refresh_recognition_sees_every_changed_text) {
  struct change_case {
    char const* name;
    std::string from, to;  // replaced in the refresh
  };
  change_case const cases[] = {
      {"contact", "<sip:200@127.0.0.2:5070>", "<sip:200@127.0.0.2:5071>"},
      {"user agent", "Expires: 120\r\n", "Expires: 120\r\nUser-Agent: other/2\r\n"},
      {"supported", "Expires: 120\r\n", "Expires: 120\r\nSupported: path\r\n"},
      {"proxy-require", "Expires: 120\r\n", "Expires: 120\r\nProxy-Require: x\r\n"},
      {"instance", "5070>", "5070>;+sip.instance=\"<urn:uuid:1>\""},
      {"nothing", "", ""},
  };
  int n = 0;
  for (change_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "rc" + std::to_string(++n);
    bind(id);
    std::string text = register_text(id, 2);
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    feed(text);
    auto events = take_events();
    bool changed = !c.from.empty();
    EXPECT_EQ(event_named(events, "RegisterRequest").empty(), !changed);
    EXPECT_EQ(event_named(events, "RRU").empty(), changed);
  }
}

// A binding lives for hours: none of its texts may be a view into the request it came from,
// which would keep the whole message alive with it.
TEST_F(registrar, binding_keeps_no_view_of_its_request) {
  EXPECT_LE(sizeof(reg_in), 400u);
  std::string text = register_text("v1", 1, "User-Agent: phone/1.0\r\n");
  str raw(text.c_str());
  sip_message m{raw};
  m.source = ip_port(loopback(2), 5070);
  m.transport = transport_type::from_text("udp");
  m.socket_key = "udp:127.0.0.1:5060";
  m.port_index = -1;
  travel_forward(m, raw);
  soap_set_register_policy(
      str("<CallID>v1</CallID><Found>true</Found><Realm>localhost</Realm><Username>200</Username>"));
  soap_register_response(
      str("<CallID>v1</CallID><CSeq>1</CSeq><Code>200</Code><Expires>100</Expires>"));
  ASSERT_EQ(reg_ins.count(str("v1")), 1u);
  auto const& [key, b] = *reg_ins.find(str("v1"));
  EXPECT_EQ(text_of(b.user_agent), "phone/1.0");
  EXPECT_EQ(text_of(b.from_user()), "200");
  EXPECT_EQ(text_of(b.realm()), "localhost");
  EXPECT_EQ(text_of(b.username()), "200");
  ASSERT_EQ(b.route.size(), 1u);
  str const from_text = b.from_text(), to_text = b.to_text(), from_user = b.from_user(),
      to_host = b.to_host(), realm = b.realm(), username = b.username();
  for (str const* field : {&key, &b.call_id, &from_text, &to_text, &from_user, &to_host,
                           &b.user_agent, &b.route[0], &realm, &username})
    EXPECT_NE(field->block, raw.block) << text_of(*field);
  // Its own texts share one block: the parties, the credentials, the contact and the address.
  for (str const* field : {&to_text, &from_user, &to_host, &realm, &username, &b.route[0],
                           &b.source.address})
    EXPECT_EQ(field->block, from_text.block) << text_of(*field);
  // An idle binding holds no room for requests in flight.
  EXPECT_EQ(b.traffic_if_any(), nullptr);
}

// RFC 3261 10.2.3: a REGISTER without Contact asks for the bindings; it is checked like any
// REGISTER and changes none of them.
TEST_F(registrar, register_without_contact_is_a_query) {
  policy_reuse_seconds = 0;  // the queries' policies come from the control half below
  bind("b1");
  auto query = [](std::string const& call_id) {
    std::string text = register_text(call_id, 1);
    std::string const contact = "Contact: <sip:200@127.0.0.2:5070>\r\n";
    return text.replace(text.find(contact), contact.size(), "");
  };
  feed(query("q-open"));
  EXPECT_NE(event_named(take_events(), "GetRegisterPolicy"), "");
  sent.clear();
  soap_set_register_policy(str(
      "<CallID>q-open</CallID><Found>true</Found><Realm>localhost</Realm><Username>200</Username>"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  ASSERT_EQ(sent[0].contact.size(), 1u);
  EXPECT_EQ(text_of(sent[0].contact[0].uri().to_text()), "sip:200@127.0.0.2:5070");
  EXPECT_EQ(sent[0].contact[0].param(str("expires")).to_int(), 100);
  EXPECT_EQ(event_named(take_events(), "RegisterRequest"), "");
  ASSERT_EQ(reg_ins.count(str("b1")), 1u);
  EXPECT_EQ(reg_ins.at(str("b1")).route.size(), 1u);
  // With a password the query is challenged first.
  feed(query("q-closed"));
  sent.clear();
  soap_set_register_policy(
      str("<CallID>q-closed</CallID><Found>true</Found><Realm>localhost</Realm>"
          "<Username>200</Username><Password>pw</Password>"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 401);
  EXPECT_TRUE(sent[0].contact.empty());
}

TEST_F(registrar, refuses_a_non_sip_address_of_record_and_two_contacts) {
  struct {
    std::string from, to;
    int status;
  } const cases[] = {
      {"To: <sip:200@localhost>", "To: isbn:2983792873", 400},
      {"Contact: <sip:200@127.0.0.2:5070>", "Contact: <sip:a@h>, <sip:b@h>", 500},
      {"Contact: <sip:200@127.0.0.2:5070>", "Contact: <http://www.example.com/>", 500},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::string text = register_text("nt" + std::to_string(++n));
    text.replace(text.find(c.from), c.from.size(), c.to);
    feed(text);
    ASSERT_EQ(sent.size(), 1u) << c.to;
    EXPECT_EQ(sent[0].status, c.status) << c.to;
  }
}

// A flood of REGISTERs with new Call-IDs made a binding each, all waiting for a control half
// that fell behind, while the phones retransmitted: past the backlog a new one gets 503.
TEST_F(registrar, new_binding_gets_503_while_the_control_half_is_behind) {
  bind("known");
  for (int i = 0; i <= registrar_backlog_limit; i++) (void)ctrl_queue_push(str("<x/>"));
  feed(register_text("flooded"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 503);
  EXPECT_EQ(text_of(sent[0].get_header("Retry-After")), "5");
  EXPECT_EQ(reg_ins.count(str("flooded")), 0u);
  feed(register_text("known", 2));  // a plain refresh of a known binding is still answered
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  (void)take_events();
  feed(register_text("flooded"));
  EXPECT_EQ(reg_ins.count(str("flooded")), 1u);
}

TEST_F(registrar, wildcard_with_an_expiry_or_beside_a_contact_is_refused) {
  struct {
    std::string extra;
    int status;
  } const cases[] = {
      {"Contact: *\r\n", 400},  // Expires 120 from the request template
  };
  for (auto const& c : cases) {
    std::string text = register_text("w1", 1, c.extra);
    auto answers = feed(text);
    ASSERT_EQ(answers.size(), 1u) << text;
    EXPECT_EQ(answers[0].status, c.status) << text;
  }
  std::string alone = register_text("w2");
  alone.replace(alone.find("Contact: <sip:200@127.0.0.2:5070>"),
                std::string("Contact: <sip:200@127.0.0.2:5070>").size(), "Contact: *");
  alone.replace(alone.find("Expires: 120"), 12, "Expires: 7");
  auto answers = feed(alone);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(reg_ins.count(str("w2")), 0u);
}

TEST_F(registrar, refusal_carries_retry_after_and_ends_the_binding_soon) {
  feed(register_text("x1"));
  soap_set_register_policy(str("<CallID>x1</CallID><Found>true</Found>"));
  sent.clear();
  soap_register_response(
      str("<CallID>x1</CallID><CSeq>1</CSeq><Code>403</Code><Explanation>Forbidden</Explanation>"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 403);
  EXPECT_EQ(text_of(sent[0].get_header(str("Retry-After"))), "3600");
  EXPECT_LE(reg_ins.at(str("x1")).seconds_left(), 1);
}

// Bindings wait in one expiry order served by one timer: those due go in one sweep, each
// reported once; re-arming moves a binding's time, later as well as earlier.
TEST_F(registrar, due_bindings_go_in_one_sweep_and_rearming_moves_the_time) {
  for (char const* id : {"e1", "e2", "e3", "e4"}) bind_line(id);
  auto run_due = [] {
    while (sip_thread_queue.run_first()) {
    }
  };
  reg_ins.at(str("e1")).arm(0);
  reg_ins.at(str("e3")).arm(0);
  reg_ins.at(str("e4")).arm(0);
  reg_ins.at(str("e4")).arm(50);  // moved later again before the sweep
  run_due();
  EXPECT_EQ(reg_ins.count(str("e1")), 0u);
  EXPECT_EQ(reg_ins.count(str("e3")), 0u);
  ASSERT_EQ(reg_ins.count(str("e2")), 1u);
  ASSERT_EQ(reg_ins.count(str("e4")), 1u);
  int reported = 0;
  for (auto const& e : take_events()) reported += e.find("<sns:RegisterExpires>") != std::string::npos;
  EXPECT_EQ(reported, 2);
  EXPECT_GT(reg_ins.at(str("e2")).seconds_left(), 50);  // expires 100 plus the guard time
  EXPECT_LE(reg_ins.at(str("e4")).seconds_left(), 50);
  EXPECT_GE(reg_ins.at(str("e4")).seconds_left(), 49);
  // The earliest removed by hand leaves the timer set for its time; a binding due earlier
  // than that sets it again.
  remove_registration(str("e4"));
  (void)take_events();
  run_due();
  EXPECT_EQ(reg_ins.count(str("e2")), 1u);
  reg_ins.at(str("e2")).arm(0);
  run_due();
  EXPECT_TRUE(reg_ins.empty());
}

TEST_F(registrar, notify_in_and_out_of_the_subscription) {
  bind("s1", "Event: message-summary\r\n", "SUBSCRIBE", 100);
  reg_ins.at(str("s1")).send_notify(str("message-summary"),
                                    str("application/simple-message-summary"),
                                    str("Messages-Waiting: yes\r\n"));
  ASSERT_EQ(sent.size(), 1u);
  std::string const state = text_of(sent[0].get_header(str("Subscription-State")));
  EXPECT_EQ(state.rfind("active;expires=", 0), 0u) << state;
  int left = std::stoi(state.substr(15));
  EXPECT_GE(left, 113);  // 100 s granted (up to 2 s less announced) + 15 s of grace
  EXPECT_EQ(text_of(sent[0].call_id), "s1");
  EXPECT_FALSE(sent[0].to.tag().is_empty());

  bind("r2");
  sent.clear();
  reg_in& plain = reg_ins.at(str("r2"));
  plain.send_notify(str("message-summary"), str("text/plain"), str("x"));
  plain.send_notify(str("message-summary"), str("text/plain"), str("y"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(text_of(sent[0].get_header(str("Subscription-State"))), "terminated;reason=noresource");
  EXPECT_TRUE(sent[0].to.tag().is_empty());
  std::string const id = text_of(sent[0].call_id);
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.substr(8), "@pbx");
  EXPECT_EQ(text_of(sent[1].call_id), id);
  EXPECT_EQ(text_of(sent[0].request_uri.to_text()), "sip:200@127.0.0.2:5070");
}

// RFC 3261 10.3 step 7: a phone that starts again binds its contact under a new Call-ID, and
// the binding of the old Call-ID goes (reported to the control half, whose row took the new
// one), instead of staying beside it until its expiry. Another contact, an RFC 5626 instance or
// a binding still waiting for the control half stays.
TEST_F(registrar, a_contact_bound_again_under_a_new_call_id_replaces_its_binding) {
  struct {
    char const* what;
    std::string contact;
    int expires;
    bool first_stays;
  } const cases[] = {
      {"the same contact", "<sip:200@127.0.0.2:5070>", 100, false},
      {"the same contact, removed", "<sip:200@127.0.0.2:5070>", 0, false},
      {"the same URI, other header parameters", "<sip:200@127.0.0.2:5070>;expires=100", 100, false},
      {"another contact", "<sip:200@127.0.0.2:5071>", 100, true},
      {"an instance", "<sip:200@127.0.0.2:5070>;+sip.instance=\"<urn:uuid:1>\"", 100, true},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const first = "old" + std::to_string(n), second = "new" + std::to_string(n);
    n++;
    bind(first);
    feed(register_text(second, 1, "", "REGISTER", c.contact));
    soap_set_register_policy(str(("<CallID>" + second + "</CallID><Found>true</Found>").c_str()));
    soap_register_response(str(("<CallID>" + second + "</CallID><CSeq>1</CSeq><Code>200</Code>" +
                                "<Expires>" + std::to_string(c.expires) + "</Expires>")
                                   .c_str()));
    EXPECT_EQ(reg_ins.count(str(first.c_str())), c.first_stays ? 1u : 0u);
    EXPECT_EQ(reg_ins.count(str(second.c_str())), 1u);
    int reported = 0;
    for (auto const& e : take_events())
      reported += e.find("<sns:RegisterExpires>") != std::string::npos &&
                  e.find(first) != std::string::npos;
    EXPECT_EQ(reported, c.first_stays ? 0 : 1);
    clear_registrations();
  }
  // A binding still waiting for the control half's answer is left to it.
  feed(register_text("waiting"));
  bind("latest");
  EXPECT_EQ(reg_ins.count(str("waiting")), 1u);
  // A query lists a contact bound twice once.
  bind("restarted");
  std::string query = register_text("restarted", 2);
  query.erase(query.find("Contact:"), query.find("Expires:") - query.find("Contact:"));
  auto answers = feed(query);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].contact.size(), 1u);
}

// A new binding of the same From and To as an answered one (a phone bound again under a new
// Call-ID, another phone of the extension) takes that binding's fresh credentials instead of
// asking the control half, and is challenged at once; the password SetPassword pushed comes
// along. Another From, a subscription, a binding still waiting and an old policy ask.
TEST_F(registrar, a_new_binding_takes_the_fresh_policy_of_an_answered_one) {
  struct {
    char const* what;
    std::string from, method;
    bool answered, old;
    bool asks;
  } const cases[] = {
      {"the same parties", "200", "REGISTER", true, false, false},
      {"another From", "201", "REGISTER", true, false, true},
      {"a subscription", "200", "SUBSCRIBE", true, false, true},
      {"the binding still waiting", "200", "REGISTER", false, false, true},
      {"an old policy", "200", "REGISTER", true, true, true},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const first = "first" + std::to_string(n), second = "second" + std::to_string(n);
    n++;
    feed(register_text(first));
    soap_set_register_policy(str(("<CallID>" + first +
                                  "</CallID><Found>true</Found><Trusted>127.0.0.2</Trusted>"
                                  "<Realm>localhost</Realm><Username>200</Username>"
                                  "<Password>old</Password>")
                                     .c_str()));
    if (c.answered) {
      reg_ins.at(str(first.c_str())).answered = true;
      soap_set_password(str(("<ID>" + first + "</ID><Password>new</Password>").c_str()));
    }
    if (c.old) reg_ins.at(str(first.c_str())).policy_at -= rtimestamp::from_seconds(61).value;
    (void)take_events();
    std::string text = register_text(second, 1, "", c.method);
    if (c.method == "SUBSCRIBE") text.insert(text.find("Expires:"), "Event: message-summary\r\n");
    text.replace(text.find("From: <sip:200@"), 15, "From: <sip:" + c.from + "@");
    auto answers = feed(text);
    EXPECT_EQ(event_named(take_events(), "GetRegisterPolicy") != "", c.asks);
    if (c.asks) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].status, 401);
      EXPECT_NE(text_of(answers[0].get_header(str("WWW-Authenticate"))).find("realm=\"localhost\""),
                std::string::npos);
      reg_in const& b = reg_ins.at(str(second.c_str()));
      EXPECT_EQ(text_of(b.password()), "new");
      EXPECT_EQ(text_of(b.trusted()), "127.0.0.2");
      EXPECT_EQ(b.policy_at, reg_ins.at(str(first.c_str())).policy_at);
    }
    clear_registrations();
  }
}

TEST_F(registrar, send_message_serves_each_distinct_live_binding) {
  bind_line("m1");
  bind_line("m2");
  soap_send_message(str(
      "<ID>m2</ID><ID>m1</ID><ID>m1</ID><ID>gone</ID><CallID>new@x</CallID>"
      "<From>&lt;sip:100@localhost&gt;</From><To>&lt;sip:200@localhost&gt;</To>"
      "<Method>MESSAGE</Method><Type>text/plain</Type><Body>hi</Body>"
      "<OtherHeader name=\"Subject\">a</OtherHeader><OtherHeader name=\"Subject\">b</OtherHeader>"
      "<OtherHeader name=\"Bad: x\r\nInjected\">c</OtherHeader>"));
  ASSERT_EQ(sent.size(), 2u);
  for (auto const& m : sent) {
    EXPECT_EQ(text_of(m.method), "MESSAGE");
    EXPECT_EQ(text_of(m.call_id), "new@x");
    EXPECT_EQ(text_of(m.get_header(str("Subject"))), "b");
    EXPECT_TRUE(m.get_header(str("Injected")).is_empty());
    EXPECT_FALSE(m.from.tag().is_empty());
  }
}

// RFC 3327 5.3: the Path of a REGISTER (several headers and values, in the order received) is
// the route to the phone: requests towards the binding carry it as Route headers, with the
// contact as Request-URI. The 200 repeats the Path to a phone that says it supports it. The
// route used to be the contact alone, so a phone behind a proxy that added Path was sent its
// NOTIFY and MESSAGE past the proxy.
TEST_F(registrar, path_of_a_register_is_the_route_to_the_phone) {
  std::string const path =
      "Path: <sip:edge.example;lr;received=sip:192.0.2.9:5070>\r\n"
      "Path: <sip:p2.example;lr>, <sip:p3.example;lr>\r\n";
  for (bool supported : {false, true}) {
    SCOPED_TRACE(supported);
    std::string const id = supported ? "path2" : "path1";
    feed(register_text(id, 1, path + (supported ? "Supported: path\r\n" : "")));
    soap_set_register_policy(str(("<CallID>" + id + "</CallID><Found>true</Found>").c_str()));
    sent.clear();
    soap_register_response(str(("<CallID>" + id +
                                "</CallID><CSeq>1</CSeq><Code>200</Code><Expires>60</Expires>")
                                   .c_str()));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].status, 200);
    EXPECT_EQ(text_of(sent[0].get_header(str("Path"))),
              supported ? "<sip:edge.example;lr;received=sip:192.0.2.9:5070>,<sip:p2.example;lr>, "
                          "<sip:p3.example;lr>"
                        : "");
    sent.clear();
    reg_ins.at(str(id.c_str())).send_notify(str("x"), str("text/plain"), str("b"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].request_uri.to_text()), "sip:200@127.0.0.2:5070");
    std::vector<std::string> routes;
    for (name_addr const& r : sent[0].route) routes.push_back(text_of(r.to_angle_text()));
    EXPECT_EQ(routes, (std::vector<std::string>{
                          "<sip:edge.example;lr;received=sip:192.0.2.9:5070>",
                          "<sip:p2.example;lr>", "<sip:p3.example;lr>"}));
  }
}

TEST_F(registrar, flow_over_tcp_routes_by_the_source) {
  feed(register_text("t1"), 2, "tcp");
  soap_set_register_policy(str("<CallID>t1</CallID><Found>true</Found>"));
  soap_register_response(
      str("<CallID>t1</CallID><CSeq>1</CSeq><Code>200</Code><Expires>60</Expires>"));
  sent.clear();
  reg_ins.at(str("t1")).send_notify(str("x"), str("text/plain"), str("b"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].outbound_proxy), "sip:127.0.0.2:5070;transport=tcp");
}

TEST_F(registrar, spoofed_refresh_is_checked_and_cannot_move_the_binding) {
  feed(register_text("p1"));
  soap_set_register_policy(
      str("<CallID>p1</CallID><Found>true</Found><Realm>localhost</Realm>"
          "<Username>200</Username><Password>pw</Password>"));
  // Pass the check once by vouching at transport level, as TLS identity would.
  sip_message m = received(register_text("p1", 2));
  m.transport_authenticated = true;
  sent.clear();
  travel_forward(m, m.text);
  soap_register_response(
      str("<CallID>p1</CallID><CSeq>2</CSeq><Code>200</Code><Expires>60</Expires>"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().status, 200);
  auto answers = feed(register_text("p1", 3), 9);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 401);
  EXPECT_EQ(reg_ins.at(str("p1")).source, ip_port(loopback(2), 5070));
}

TEST_F(registrar, publish_state_etag_and_checks) {
  std::string const publish =
      "PUBLISH sip:200@localhost SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-pb1\r\n"
      "From: <sip:200@localhost>;tag=a\r\nTo: <sip:200@localhost>\r\nCall-ID: pub1\r\n"
      "CSeq: 1 PUBLISH\r\nEvent: presence\r\nExpires: 100000\r\n"
      "Content-Type: application/pidf+xml\r\nContent-Length: 4\r\n\r\nopen";
  EXPECT_TRUE(feed(publish).empty());
  auto events = take_events();
  ASSERT_NE(event_named(events, "RequestPassword"), "");
  soap_send_password(str("<Index>200@localhost</Index><Username>200</Username>"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  std::string const etag = text_of(sent[0].get_header(str("SIP-ETag")));
  EXPECT_EQ(etag.size(), 6u);
  // The expiry is clamped to the registration maximum (360 s by default).
  EXPECT_LE(sent[0].expires.to_int(), 360);
  std::string second = publish;
  second.replace(second.find("CSeq: 1"), 7, "CSeq: 2");
  second.replace(second.find("pb1"), 3, "pb2");
  auto answers = feed(second);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(text_of(answers[0].get_header(str("SIP-ETag"))), etag);
  EXPECT_NE(event_named(take_events(), "PublishPresence"), "");

  std::string dialog = publish;
  dialog.replace(dialog.find("Event: presence"), 15, "Event: dialog");
  answers = feed(dialog);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 489);
}

TEST_F(registrar, publish_for_an_unknown_account_is_refused) {
  std::string const publish =
      "PUBLISH sip:999@localhost SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-pu\r\n"
      "From: <sip:999@localhost>;tag=a\r\nTo: <sip:999@localhost>\r\nCall-ID: pub2\r\n"
      "CSeq: 1 PUBLISH\r\nEvent: presence\r\nContent-Length: 0\r\n\r\n";
  EXPECT_TRUE(feed(publish).empty());
  soap_send_password(str("<Index>999@localhost</Index>"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 404);
}

TEST_F(registrar, every_publish_with_a_password_is_challenged) {
  std::string const publish =
      "PUBLISH sip:201@localhost SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-pc\r\n"
      "From: <sip:201@localhost>;tag=a\r\nTo: <sip:201@localhost>\r\nCall-ID: pub3\r\n"
      "CSeq: 1 PUBLISH\r\nEvent: presence\r\nContent-Length: 0\r\n\r\n";
  feed(publish);
  soap_send_password(
      str("<Index>201@localhost</Index><Username>201</Username><Password>pw</Password>"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 401);
  std::string later = publish;
  later.replace(later.find("z9hG4bK-pc"), 10, "z9hG4bK-pd");
  auto answers = feed(later);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 401);
}

}  // namespace

namespace {

using namespace server_half_test;

class registrar_sources : public registrar {};

// Phones behind one NAT address share a source: each binding is filed and removed by its own
// (source, Call-ID) pair, and an answered binding keeps no room for waiting requests.
TEST_F(registrar_sources, bindings_of_one_source_are_filed_and_removed_one_by_one) {
  for (char const* id : {"s1", "s2", "s3"}) bind_line(id);
  ASSERT_EQ(ipadr2regs.size(), 3u);
  str key = ipadr2regs.begin()->first;
  // One text of the shared source for all of them.
  for (auto const& entry : ipadr2regs) EXPECT_EQ(entry.first.block, key.block);
  for (auto const& [call_id, b] : reg_ins) EXPECT_EQ(b.traffic_if_any(), nullptr) << text_of(call_id);
  remove_registration(str("s2"));
  std::vector<std::string> left;
  for (str const& call_id : bindings_of_source(key)) left.push_back(text_of(call_id));
  EXPECT_EQ(left, (std::vector<std::string>{"s1", "s3"}));
  ip_port source = reg_ins.at(str("s1")).source;
  EXPECT_TRUE(registered_source(source));
  remove_registration(str("s1"));
  remove_registration(str("s3"));
  EXPECT_TRUE(ipadr2regs.empty());
  EXPECT_FALSE(registered_source(source));
}

// Refreshes from the binding's source leave its one pair in place; a request from another
// source leaves exactly one pair too, filed under wherever the binding now is.
TEST_F(registrar_sources, a_binding_keeps_one_pair_filed_under_its_current_source) {
  bind("m1");
  auto filed_under_source = [](char const* call_id) {
    reg_in const& b = reg_ins.at(str(call_id));
    str key = b.source.to_text_with_transport(b.transport.text());
    return ipadr2regs.size() == 1u && ipadr2regs.begin()->first == key &&
           ipadr2regs.begin()->second == str(call_id) && registered_source(b.source);
  };
  EXPECT_TRUE(filed_under_source("m1"));
  for (int cseq = 2; cseq <= 4; cseq++) {
    feed(register_text("m1", cseq));
    EXPECT_TRUE(filed_under_source("m1")) << cseq;
  }
  feed(register_text("m1", 5), 3);
  EXPECT_TRUE(filed_under_source("m1"));
  feed(register_text("m1", 6), 3);
  EXPECT_TRUE(filed_under_source("m1"));
  remove_registration(str("m1"));
  EXPECT_TRUE(ipadr2regs.empty());
}

}  // namespace

namespace {

using namespace server_half_test;

// Ten thousand phones behind one NAT address and port (or one session border controller): a
// request from there is matched to its binding by an index on source and From user, so it looks
// at its own binding alone, as many as a request from an address with one phone. A lookup that
// walked the source's bindings would look at ten thousand.
class registrar_crowded_source : public registrar {
protected:
  static std::string phone_register(int phone, std::string const& contact_user = "") {
    std::string user = "u" + std::to_string(phone);
    std::string id = "crowd" + std::to_string(phone);
    return "REGISTER sip:localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-" + id +
           "\r\nFrom: <sip:" + user + "@localhost>;tag=f" + id + "\r\nTo: <sip:" + user +
           "@localhost>\r\nCall-ID: " + id + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" +
           (contact_user.empty() ? user : contact_user) +
           "@127.0.0.2:5070>\r\nExpires: 120\r\nContent-Length: 0\r\n\r\n";
  }
  void bind_phone(int phone) {
    std::string id = "crowd" + std::to_string(phone);
    feed(phone_register(phone));
    soap_set_register_policy(str(("<CallID>" + id + "</CallID><Found>true</Found>").c_str()));
    soap_register_response(
        str(("<CallID>" + id + "</CallID><CSeq>1</CSeq><Code>200</Code><Expires>100</Expires>")
                .c_str()));
    sent.clear();
    (void)take_events();
  }
  static std::string message_from(int phone) {
    std::string user = "u" + std::to_string(phone);
    return "MESSAGE sip:100@localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-m" + user +
           "\r\nFrom: <sip:" + user + "@localhost>;tag=m\r\nTo: <sip:100@localhost>\r\n"
           "Call-ID: msg-" + user + "\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
  }
  // Bindings looked at by each lookup a request from `phone` makes, and their answers.
  struct looked {
    int64_t by_source, by_transport, by_query;
    std::string found;
  };
  int queries = 0;
  // A phone without a binding makes no query: it would wait for its policy.
  looked lookups_of(int phone, bool bound = true) {
    looked out{};
    sip_message m = received(message_from(phone));
    int64_t before = bindings_looked_at;
    out.found = text_of(find_registration_by_source(m));
    out.by_source = bindings_looked_at - before;
    before = bindings_looked_at;
    (void)transport_layer_authenticates(m);
    out.by_transport = bindings_looked_at - before;
    if (!bound) return out;
    // A REGISTER without Contact asks for the bindings of its address-of-record.
    std::string query = phone_register(phone);
    query.erase(query.find("Contact:"), query.find("Expires:") - query.find("Contact:"));
    query.replace(query.find("CSeq: 1"), 7, "CSeq: " + std::to_string(++queries + 1));
    query.insert(query.find("\r\nFrom:"), "q" + std::to_string(queries));
    before = bindings_looked_at;
    auto answers = feed(query);
    out.by_query = bindings_looked_at - before;
    EXPECT_EQ(answers.size(), 1u);
    if (!answers.empty()) {
      EXPECT_EQ(answers[0].contact.size(), 1u) << phone;
    }
    return out;
  }
};

TEST_F(registrar_crowded_source, lookups_look_at_the_requests_own_binding_alone) {
  bind_phone(0);
  looked alone = lookups_of(0);
  EXPECT_EQ(alone.found, "crowd0");
  for (int phone = 1; phone < 10000; phone++) bind_phone(phone);
  ASSERT_EQ(reg_ins.size(), 10000u);
  ASSERT_EQ(bindings_of_source(ipadr2regs.begin()->first).size(), ipadr2regs.size());
  for (int phone : {0, 1, 5000, 9999}) {
    looked crowded = lookups_of(phone);
    EXPECT_EQ(crowded.found, "crowd" + std::to_string(phone));
    EXPECT_LE(crowded.by_source, alone.by_source) << phone;
    EXPECT_LE(crowded.by_transport, alone.by_transport) << phone;
    EXPECT_LE(crowded.by_query, alone.by_query) << phone;
  }
  // A user without a binding there is looked up at no cost, and none is found.
  looked stranger = lookups_of(20000, false);
  EXPECT_EQ(stranger.found, "");
  EXPECT_EQ(stranger.by_source, 0);
}

// The index follows the bindings: a binding that moves, ends or is reset is found no more
// under its old source; two bindings of one user at one source still say "cannot tell".
TEST_F(registrar_crowded_source, the_index_follows_moves_removals_and_resets) {
  for (int phone = 0; phone < 3; phone++) bind_phone(phone);
  sip_message from1 = received(message_from(1));
  EXPECT_EQ(text_of(find_registration_by_source(from1)), "crowd1");
  // crowd1 refreshes from 127.0.0.3: gone from .2, found at .3.
  std::string moved = phone_register(1);
  moved.replace(moved.find("CSeq: 1"), 7, "CSeq: 2");
  feed(moved, 3);
  EXPECT_EQ(text_of(find_registration_by_source(from1)), "");
  EXPECT_EQ(text_of(find_registration_by_source(received(message_from(1), 3))), "crowd1");
  // A second binding of user u0 at .2 (a second contact): two match, none is chosen.
  std::string second = phone_register(0, "u0-second");
  for (std::string const from : {"Call-ID: crowd0", "branch=z9hG4bK-crowd0"}) {
    size_t at = second.find(from);
    second.replace(at, from.size(), from + "b");
  }
  feed(second);
  soap_set_register_policy(str("<CallID>crowd0b</CallID><Found>true</Found>"));
  soap_register_response(
      str("<CallID>crowd0b</CallID><CSeq>1</CSeq><Code>200</Code><Expires>100</Expires>"));
  ASSERT_EQ(reg_ins.count(str("crowd0b")), 1u);
  sip_message from0 = received(message_from(0));
  EXPECT_EQ(text_of(find_registration_by_source(from0)), "");
  remove_registration(str("crowd0"));
  EXPECT_EQ(text_of(find_registration_by_source(from0)), "crowd0b");
  clear_registrations();
  EXPECT_EQ(text_of(find_registration_by_source(from0)), "");
  EXPECT_EQ(text_of(find_registration_by_source(received(message_from(2)))), "");
}

}  // namespace
