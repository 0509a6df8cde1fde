/*
 * Feeds scripted keys, prompt ends, timeouts and leg results to the external-call application and
 * compares the state kept in the call's row afterwards. The fixture provides a calling card
 * account, one dial rule and one speed dial; begin() creates the caller's row and starts the
 * application, event() delivers a step under pbx_mutex, and state() reads the outcome. A derived
 * fixture switches the domain to a card server, takes the queued HTTP requests and hands back
 * answers. Tables, hooks and queues are shared globals, so a test with several rounds clears what
 * the last round left, and TearDown resets the hooks.
 */
#include "apps/extcall/extcall_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/attendant/attendant_call.h"
#include "apps/attendant/spoken_values.h"
#include "apps/extcall/number_formats.h"
#include "apps/extcall/calling_card_requests.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "net/http_client.h"
#include "store/account_lookup.h"
#include "tests/callctl/callctl_fixture.h"

namespace {

using namespace callctl_test;

// Filled by record_callback, which SetUp installs as the scheduler, so a scheduled callback
// becomes a line of text here and no call is placed by it. The time argument is dropped.
std::vector<std::string> callbacks;
void record_callback(int64_t, int account, str const& purpose, str const& destination,
                     str const& extra) {
  callbacks.push_back(std::to_string(account) + "|" + text_of(purpose) + "|" +
                      text_of(destination) + "|" + text_of(extra));
}

// Scripted events on one call of the external-call application: each step is one event ("k:1"
// a key, "eof" the end of a prompt, "t:<kind>:<arg>" a dialog timeout, "ans" the leg answered,
// "fail:<code>" the leg failed), and the state the call is in afterwards.
class extcall_dialogue : public callctl_bus {
protected:
  // Row numbers, not ids. `call` is overwritten whenever a caller's row is created, so it refers
  // to the latest round.
  int card = 0, plan = 0, call = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    register_number_formats();
    extcall_call_register();
    timed_call_scheduler = record_callback;
    callbacks.clear();
    card = account(a, "70", "callingcards");
    // Bob is extension 41 in the key scripts, so the keys 4 1 1 2 3 4 log him in on the card.
    set_extension(bob, "mb_pin", "1234");
    trunks.set(gateway, s("reg_registrar"), s("gw.example"), true);
    plan = dial_plan.new_row(false);
    dial_plan.set(plan, s("domain"), str(a, 0), true);
    int r = dial_plan_entry.new_row(false);
    dial_plan_entry.set(r, s("id"), str(plan, 0));
    dial_plan_entry.set(r, s("preference"), s("1"));
    dial_plan_entry.set(r, s("trunk"), str(gateway, 0));
    // The one rule of the plan: a destination has to start with 0 to find a route. That is why 999
    // and 40 fail below while 03 or 0301234 reach the gateway.
    dial_plan_entry.set(r, s("pattern"), s("0*"));
    dial_plan_entry.set(r, s("replacement"), s(""), true);
    domains.set(a, s("default_dialplan"), str(plan, 0), true);
    int speed = adrbook.new_row(false);
    adrbook.set(speed, s("domain"), str(a, 0));
    // Keying * 1 2 # therefore dials 0309999, which the 0* rule accepts. Another code such as *7
    // has no entry and leads to the error prompt.
    adrbook.set(speed, s("speed"), s("*12"));
    adrbook.set(speed, s("number"), s("0309999"), true);
  }
  void TearDown() override {
    // The hooks are globals that outlive the fixture. Replacing call_apps as a whole also drops
    // the entries that single tests put into it, so those tests need no clean-up of their own for
    // them.
    timed_call_scheduler = nullptr;
    number_globaliser = nullptr;
    number_display_formatter = nullptr;
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }
  // A caller reached account `owner`; the application starts on the call.
  void begin(int owner, std::string const& destination = "") {
    // The lock ends with this function, so event() can take the same mutex afterwards. A test that
    // calls into call control directly has to take it itself.
    mutex_guard hold(pbx_mutex);
    call = create_call_row(s("cc1#9"), s("<sip:0301111@a.example>;tag=c"),
                           s("<sip:70@a.example>"), false, str());
    calls.set(call, s("domain"), str(a, 0));
    // The owner has to be in the row before start(), since it decides the first prompt: the card
    // account leads to enter_extension, an extension to numw. A destination passed to start() is
    // dialled without asking for a number.
    calls.set(call, s("ivr_user"), str(owner, 0));
    calls.set(call, s("type"), s("extcall"));
    extcall(s("cc1#9")).start(s(destination));
  }
  void event(std::string const& e) {
    mutex_guard hold(pbx_mutex);
    if (e.rfind("k:", 0) == 0) {
      extcall(s("cc1#9")).on_dtmf(s(e.substr(2)));
    } else if (e == "eof") {
      extcall(s("cc1#9")).on_playback_end();
    } else if (e.rfind("t:", 0) == 0) {
      // The kind runs up to the second colon and the argument follows it: "t:hang-up:" gives
      // "hang-up" and an empty argument, "t:send-input:#" gives "send-input" and "#". Keep the
      // second colon even when there is no argument, because without it the whole step would be
      // passed as the argument.
      size_t colon = e.find(':', 2);
      extcall(s("cc1#9")).on_timeout(s(e.substr(2, colon - 2)), s(e.substr(colon + 1)));
    } else if (e == "ans") {
      // The test plays the part of the signalling here and marks the caller's row as connected
      // before the application is told of the answer.
      calls.set(call, s("state"), s("connected"));
      extcall(s("cc1#9")).on_answered();
    } else if (e == "ring" || e == "ring:sdp") {
      // The leg's id is created during the run, so the leg is found through its reference column,
      // which holds the caller's call id. The step is meaningful once a number has been dialled.
      int leg = calls.find(s("reference"), s("cc1#9"));
      extcall(s("cc1#9")).on_ringing(calls.get(leg, s("id")), e == "ring:sdp");
    } else if (e.rfind("fail:", 0) == 0) {
      int leg = calls.find(s("reference"), s("cc1#9"));
      extcall(s("cc1#9")).on_call_failed(std::stoi(e.substr(5)), s("Failed"), calls.get(leg, s("id")));
    }
  }
  std::string state() {
    // The application ends a call by removing its row, so a missing row is reported as a text of
    // its own that an expected list can name like a state.
    return calls.has_row(call) ? cell(call, "ivr_state") : std::string("<ended>");
  }
  int legs() { return calls.count(s("reference"), s("cc1#9")); }
};

struct sequence {
  char const* name;
  bool card_owner;  // else the extension bob owns the call
  char const* destination;
  std::vector<std::string> events;
  // One entry longer than events: entry 0 is the state after start, entry n the state after event
  // n.
  std::vector<std::string> states;  // after start, then after each event
};

TEST_F(extcall_dialogue, state_tables_as_event_sequences) {
  // The extension and the PIN complete on their last digit, while a number waits for #. An empty
  // PIN sent with # counts as a wrong try: #, then 9999, then # during the wrong_pin prompt make
  // three and end the call. A * on an empty number entry begins a speed dial, but after a 5 it
  // discards the entry, so 5 * * 1 2 # dials *12. In a conversation one # changes nothing; the
  // second one returns to number entry.
  std::vector<sequence> const sequences = {
      {"extension, then pin, then number", true, "",
       {"k:4", "k:1", "k:1", "k:2", "k:3", "k:4", "k:0", "k:3", "k:0", "k:1", "k:#"},
       {"enter_extension", "enter_extension", "enter_pin", "enter_pin", "enter_pin", "enter_pin",
        "numw", "numw", "numw", "numw", "numw", "noise"}},
      {"wrong pin three times ends the call", true, "",
       {"k:4", "k:1", "k:#", "eof", "eof", "k:9", "k:9", "k:9", "k:9", "k:#"},
       {"enter_extension", "enter_extension", "enter_pin", "wrong_pin", "wrong_pin", "enter_pin",
        "enter_pin", "enter_pin", "enter_pin", "wrong_pin", "<ended>"}},
      {"star restarts the pin, other keys replay it", true, "",
       {"k:4", "k:1", "k:1", "k:*", "k:A"},
       {"enter_extension", "enter_extension", "enter_pin", "enter_pin", "enter_pin", "enter_pin"}},
      {"owner extension asks for the number at once", false, "",
       {"k:#", "k:5", "k:*", "k:*", "k:1", "k:2", "k:#"},
       {"numw", "numw", "numw", "num", "num", "num", "num", "noise"}},
      {"speed dial without entry is an error, then number entry", false, "",
       {"k:*", "k:7", "k:#", "eof", "eof", "k:0"},
       {"numw", "numw", "numw", "error", "error", "num", "num"}},
      {"busy key starts the new number", false, "",
       {"k:0", "k:3", "k:0", "k:#", "ans", "fail:486", "k:0"},
       {"numw", "numw", "numw", "numw", "noise", "connected", "busy", "num"}},
      {"end mark ends the conversation and asks again", false, "",
       {"k:0", "k:3", "k:#", "ans", "k:#", "k:#"},
       {"numw", "numw", "numw", "noise", "connected", "connected", "numw"}},
      {"two keys in one event change nothing", false, "", {"k:12"}, {"numw", "numw"}},
      {"talk-time limit disconnects, then the call ends", false, "",
       {"k:0", "k:3", "k:#", "ans", "t:hang-up:", "eof", "eof", "eof"},
       {"numw", "numw", "numw", "noise", "connected", "disconnected", "disconnected",
        "disconnected", "<ended>"}},
      {"deferred input dials like #", false, "",
       {"k:0", "k:3", "t:send-input:#"}, {"numw", "numw", "numw", "noise"}},
      {"ordinary outbound leg dials at once; 503 without failover ends the call", false,
       "0301234", {"fail:503"}, {"noise", "<ended>"}},
      {"no route for the destination ends an unanswered call", false, "999", {}, {"<ended>"}},
  };
  // All rounds use the call id cc1#9, so the old row and its legs must go before the next begin().
  // Reading sent() at the end discards this round's messages.
  for (sequence const& q : sequences) {
    SCOPED_TRACE(q.name);
    calls.clear();
    int owner = q.card_owner ? card : bob;
    begin(owner, q.destination);
    std::vector<std::string> seen{state()};
    for (std::string const& e : q.events) {
      event(e);
      seen.push_back(state());
    }
    // Comparing whole lists prints the complete path on a mismatch, which shows the step where it
    // first left the expected one.
    EXPECT_EQ(seen, q.states);
    (void)sent();
  }
}

TEST_F(extcall_dialogue, callback_card_schedules_and_ends) {
  // The callingcards table is addressed by the number in the account's id column, not by the row
  // number that `card` holds.
  callingcards.set(users.get(card, s("id")).to_int(), s("callback"), s("true"), true);
  begin(card);
  for (char const* key : {"k:4", "k:1", "k:1", "k:2", "k:3", "k:4"}) event(key);
  EXPECT_EQ(state(), "cb1");
  EXPECT_NE(cell(call, "state"), "connected");  // callback cards never answer
  event("k:1");
  EXPECT_EQ(state(), "<ended>");
  ASSERT_EQ(callbacks.size(), 1u);
  // The callback is scheduled for bob, whose extension was keyed in, to the number from the
  // caller's From header; the card account travels along as the extra value.
  EXPECT_EQ(callbacks[0], std::to_string(bob) + "|callback|0301111|" + std::to_string(card));
}

// Ringing with early media joins the caller to the leg: the leg is told to answer its own side
// with 200 and play nothing, the caller gets 183; a ringing without SDP plays ringback.
TEST_F(extcall_dialogue, early_media_joins_the_caller_to_the_leg) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "early media" : "ringing only");
    calls.clear();
    begin(bob, "0301234");
    ASSERT_EQ(state(), "noise");
    (void)sent();
    event(early ? "ring:sdp" : "ring");
    EXPECT_EQ(state(), early ? "ringing2" : "ringing1");
    std::string leg_key = cell(calls.find(s("reference"), s("cc1#9")), "id");
    std::vector<std::string> states;
    // Earlier messages were discarded above, so this list holds just the reaction to the ringing.
    // A field that is missing or empty leaves nothing after its space.
    for (message const& m : sent())
      if (m.name == "SetDialogState")
        states.push_back(m.get("CallID") + " " + m.get("StateCode") + " " + m.get("PlayFile"));
    if (early) {
      // The order is part of the expectation: the leg is answered first, then the caller gets the
      // 183. The trailing space shows that neither message names a file to play.
      EXPECT_EQ(states, (std::vector<std::string>{leg_key + " 200 ", "cc1#9 183 "}));
    } else {
      ASSERT_EQ(states.size(), 1u);
      // The prefix alone is compared, so the test does not depend on which ringback file is
      // played. The size check before it shows that the leg is told nothing.
      EXPECT_EQ(states[0].rfind("cc1#9 183 ", 0), 0u) << states[0];
    }
    event("ring:sdp");  // a further ringing keeps what the caller hears
    // In the early media round the state stays as it was. In the other round this is the first
    // ringing with SDP, and it moves the call from ringing1 to ringing2.
    EXPECT_EQ(state(), "ringing2");
    (void)sent();
  }
}

// A card marked internal reaches a local account through call control's routing, no longer
// owning the call; without the mark the same number goes to the dial plan (which has no rule
// for it, so the answered caller hears that it is not allowed).
TEST_F(extcall_dialogue, internal_card_dials_local_accounts_directly) {
  // Static so that the hook below can reach it without a capture. It therefore keeps its contents
  // between rounds and is cleared in each.
  static std::vector<int> rung;
  call_apps.attendant_start = [](int row, int destination, bool) {
    rung.push_back(destination);
    (void)row;
  };
  int card_id = users.get(card, s("id")).to_int();
  // The keys are extension 41, PIN 1234 and then 40#, which is alice. With the mark she is rung
  // without a new leg and the call's type becomes attendant; an empty mark is tested second and
  // must not inherit anything from the first round.
  for (char const* intern : {"true", ""}) {
    SCOPED_TRACE(intern);
    callingcards.set(card_id, s("intern"), s(intern), true);
    calls.clear();
    rung.clear();
    begin(card);
    for (char const* key : {"k:4", "k:1", "k:1", "k:2", "k:3", "k:4", "k:4", "k:0", "k:#"})
      event(key);
    if (*intern) {
      EXPECT_EQ(rung, std::vector<int>{alice});
      EXPECT_EQ(legs(), 0);
      EXPECT_EQ(cell(call, "type"), "attendant");
    } else {
      EXPECT_TRUE(rung.empty());
      EXPECT_EQ(state(), "notallowed");
    }
    (void)sent();
  }
}

// A caller whose number is an account's cell phone (0301111, +49301111 in the domain's global
// form) skips the extension entry: to the number when the domain trusts caller ID, else to that
// account's PIN. A cell of another domain's account, or a caller already known as an
// extension, is not recognised.
TEST_F(extcall_dialogue, caller_recognised_by_cell_phone) {
  // Recognition goes through this hook, so the test installs the real lookup itself.
  call_apps.find_user_by_cell_number = find_user_by_cell_number;
  struct cell_case {
    char const* name;
    bool own_domain, trusted, known_extension;
    std::vector<std::string> events, states;
  };
  std::vector<cell_case> const cases = {
      {"trusted caller ID goes to the number", true, true, false, {"k:0"}, {"numw", "numw"}},
      {"otherwise the owner's PIN", true, false, false,
       {"k:1", "k:2", "k:3", "k:4"}, {"enter_pin", "enter_pin", "enter_pin", "enter_pin", "numw"}},
      {"a cell of another domain", false, true, false, {}, {"enter_extension"}},
      {"a caller known as an extension", true, true, true, {}, {"enter_extension"}},
  };
  for (cell_case const& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    cells.clear();
    std::string global;
    {
      mutex_guard hold(pbx_mutex);
      // The cell number is stored in the form the domain's own conversion yields, so the test
      // stays right if the domain's prefixes in the fixture change. The inner block gives up the
      // lock before the steps that take it again.
      global = text_of(domain_number_to_global(a, s("0301111")));
    }
    int phone = cells.new_row(false);
    cells.set(phone, s("user"), str(c.own_domain ? bob : carol, 0));
    cells.set(phone, s("number"), s(global), true);
    domains.set(a, s("trust_callerid"), s(c.trusted ? "true" : ""), true);
    {
      mutex_guard hold(pbx_mutex);
      // Built by hand instead of with begin(), because the extension of a known caller has to be
      // in the row before start() looks at it.
      call = create_call_row(s("cc1#9"), s("<sip:0301111@a.example>;tag=c"),
                             s("<sip:70@a.example>"), false, str());
      calls.set(call, s("domain"), str(a, 0));
      calls.set(call, s("ivr_user"), str(card, 0));
      calls.set(call, s("type"), s("extcall"));
      if (c.known_extension) calls.set(call, s("extension"), str(alice, 0));
      extcall(s("cc1#9")).start(str());
    }
    std::vector<std::string> seen{state()};
    for (std::string const& e : c.events) {
      event(e);
      seen.push_back(state());
    }
    EXPECT_EQ(seen, c.states);
    if (c.own_domain && !c.known_extension) {
      // The recognised account's extension is stored as if the caller had keyed in 41, so the
      // later steps work on the same value either way.
      EXPECT_EQ(cell(call, "ivr_var1"), "41");
    }
  }
  cells.clear();
  domains.set(a, s("trust_callerid"), s(""), true);
}

// Server mode: the queued requests, and the answers as the HTTP client hands them back.
class calling_card_server : public extcall_dialogue {
protected:
  void SetUp() override {
    extcall_dialogue::SetUp();
    // A server URL in the domain turns on server mode, and num_id makes a card number complete
    // after four digits, without #. Requests queued before this point are thrown away so that the
    // tests count just their own.
    domains.set(a, s("soap_extcall"), s("http://127.0.0.1:9/cards"), true);
    callingcards.set(users.get(card, s("id")).to_int(), s("num_id"), s("4"), true);
    take_requests();
  }
  void TearDown() override {
    take_requests();
    extcall_dialogue::TearDown();
  }
  static std::vector<http_client_request> take_requests() {
    mutex_guard hold(http_client_mutex);
    std::vector<http_client_request> out;
    // The swap empties the shared queue while its mutex is held, so a second call returns just the
    // requests queued since the first.
    out.swap(http_client_requests);
    return out;
  }
  void answer(int status, std::string const& body) {
    mutex_guard hold(pbx_mutex);
    on_calling_card_response(s("cc1#9"), s("127.0.0.1:9"), s("/cards"), status, s(body), str());
  }
  static std::string login_answer(std::string const& call_id, std::string const& fields) {
    // This answer has a declaration and namespace prefixes, while the credit answer further down
    // has neither and writes Call-ID for CallID. Both are expected to be understood.
    return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"x\"><soap:Body>"
           "<ns:CallingCardLogin><ns:CallID>" + call_id + "</ns:CallID>" + fields +
           "</ns:CallingCardLogin></soap:Body></soap:Envelope>";
  }
};

TEST_F(calling_card_server, card_id_login_pin_and_credit) {
  begin(card);
  EXPECT_EQ(state(), "enter_extension");
  for (char const* key : {"k:7", "k:7", "k:1"}) event(key);
  EXPECT_TRUE(take_requests().empty());
  event("k:2");  // the fourth digit of num_id 4 sends the login
  EXPECT_EQ(state(), "wait_server");
  std::vector<http_client_request> sent_requests = take_requests();
  ASSERT_EQ(sent_requests.size(), 1u);
  std::string body = text_of(sent_requests[0].body);
  // The account is the four keyed digits with the caller's domain appended, and the From header is
  // escaped so that its angle brackets do not break the XML.
  EXPECT_NE(body.find("<sns:CallingCardLogin><CallID>cc1#9</CallID><UniqueID>cc1#9</UniqueID>"
                      "<Account>7712@a.example</Account><From>&lt;sip:0301111@a.example&gt;;tag=c"
                      "</From>"),
            std::string::npos)
      << body;
  EXPECT_EQ(text_of(sent_requests[0].extra_headers),
            "SOAPAction: CallingCardLogin\r\nContent-Type: text/xml\r\n");
  answer(200, login_answer("cc1#9", "<ns:Found>true</ns:Found><ns:Credit>0.50</ns:Credit>"
                                    "<ns:PIN>99</ns:PIN>"));
  EXPECT_EQ(state(), "enter_pin");
  // The server's PIN 99 replaces bob's 1234 and is complete after two digits. The next keys 0 3 #
  // are the destination, and # sends the credit request.
  for (char const* key : {"k:9", "k:9", "k:0", "k:3", "k:#"}) event(key);
  EXPECT_EQ(state(), "wait_server");
  sent_requests = take_requests();
  ASSERT_EQ(sent_requests.size(), 1u);
  EXPECT_NE(text_of(sent_requests[0].body).find("<Destination>03</Destination>"), std::string::npos);
  EXPECT_EQ(text_of(sent_requests[0].extra_headers),
            "SOAPAction: CallingCardCredit\r\nContent-Type: application/xml\r\n");
  answer(200, "<Envelope><Body><CallingCardCredit><Call-ID>cc1#9</Call-ID><Duration>60</Duration>"
              "<Destination>0301234 0305678</Destination></CallingCardCredit></Body></Envelope>");
  EXPECT_EQ(state(), "noise");
  EXPECT_EQ(cell(call, "ivr_var5"), "60");  // the talk-time limit of the granted call
  // The server's answer decides what is dialled: the keyed 03 gives way to the two numbers, kept
  // in one field with a space between them.
  EXPECT_EQ(cell(call, "ivr_var3"), "0301234 0305678");
}

TEST_F(calling_card_server, failures_never_leave_the_caller_waiting) {
  // Status 0 stands for a request that got no answer. An answer naming another call is refused
  // although it says true, and "True" with a capital does not count as found.
  struct {
    char const* name;
    int status;
    std::string body;
  } const cases[] = {
      {"error status", 500, ""},
      {"no answer", 0, ""},
      {"another call named", 200, login_answer("other#1", "<Found>true</Found>")},
      {"not an envelope", 200, "<html>oops</html>"},
      {"no body", 200, "<Envelope></Envelope>"},
      {"unknown kind", 200, "<Envelope><Body><Other/></Body></Envelope>"},
      {"not found", 200, login_answer("cc1#9", "<Found>True</Found>")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    begin(card);
    for (char const* key : {"k:1", "k:2", "k:3", "k:4"}) event(key);
    ASSERT_EQ(state(), "wait_server");
    answer(c.status, c.body);
    EXPECT_EQ(state(), "id_not_exist");
    (void)sent();
  }
}

TEST_F(calling_card_server, failed_logins_are_limited_and_bad_urls_fail_at_once) {
  begin(card);
  for (int attempt = 1; attempt <= max_pin_attempts; attempt++) {
    // The first key of the next try is pressed while id_not_exist is still playing and already
    // counts as a digit, so no end of prompt is needed between tries. Each try sends one login,
    // and the last refusal ends the call.
    for (char const* key : {"k:1", "k:2", "k:3", "k:4"}) event(key);
    answer(200, login_answer("cc1#9", "<Found>false</Found>"));
  }
  EXPECT_EQ(state(), "<ended>");
  EXPECT_EQ(take_requests().size(), size_t(max_pin_attempts));
  calls.clear();
  domains.set(a, s("soap_extcall"), s("127.0.0.1:9/cards"), true);  // no scheme
  begin(card);
  for (char const* key : {"k:1", "k:2", "k:3", "k:4"}) event(key);
  // A URL that cannot be used fails on the fourth digit itself: nothing is queued, so there would
  // be no answer to wait for.
  EXPECT_EQ(state(), "id_not_exist");
  EXPECT_TRUE(take_requests().empty());
  domains.set(a, s("soap_extcall"), s("http://127.0.0.1:9/cards"), true);
  calls.clear();
  begin(card);
  for (char const* key : {"k:1", "k:2", "k:3", "k:4"}) event(key);
  event("t:server-timeout:");
  EXPECT_EQ(state(), "id_not_exist");
}

}  // namespace

namespace {

// The prompt files the call plays from now on, one per end of playback, up to `count`.
std::vector<std::string> played(std::function<std::vector<message>()> const& take,
                                std::function<void()> const& next, size_t count) {
  std::vector<std::string> files;
  // A turn collects the files named since the last one and then reports the end of playback, also
  // after the last turn. A batch may carry the list past `count`, and a turn without a new file
  // stops the loop, which would otherwise never end.
  while (files.size() < count) {
    size_t before = files.size();
    for (auto const& m : take())
      if (m.name == "SetDialogState" && m.has("PlayFile") && !m.get("PlayFile").empty()) {
        std::string f = m.get("PlayFile");
        // Only the name after the last slash is kept; a name without a slash is taken whole.
        files.push_back(f.substr(f.rfind('/') == std::string::npos ? 0 : f.rfind('/') + 1));
      }
    if (files.size() == before) break;
    next();
  }
  return files;
}

void speak_with_the_attendant() {
  call_apps.speak_decimal = [](str const& text) { return speak_decimal(text); };
  call_apps.spell_digits = [](str const& text) { return spell_digits(text); };
  call_apps.press_key_file = [](str const& key) { return press_key_file(key); };
}

// A card holder below the card's balance threshold hears the credit before being asked for the
// number; at or above it, or without a threshold, only the request.
TEST_F(extcall_dialogue, credit_below_the_threshold_is_announced) {
  speak_with_the_attendant();
  struct case_ {
    char const* what;
    char const *threshold, *credit;
    std::vector<std::string> first;
  } const cases[] = {
      {"below", "5.00", "3.50",
       {"ex_your_credit.wav", "bi_3.wav", "bi_dot.wav", "bi_50.wav", "space10",
        "ex_enter_number.wav"}},
      {"at the threshold", "5.00", "5.00", {"ex_enter_number.wav", "space20"}},
      {"no threshold", "", "3.50", {"ex_enter_number.wav", "space20"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    callingcards.set(users.get(card, s("id")).to_int(), s("balthres"), s(c.threshold), true);
    users.set(bob, s("credit"), s(c.credit), true);
    begin(card);
    for (char const* key : {"k:4", "k:1", "k:1", "k:2", "k:3"}) event(key);
    (void)sent();
    // The last PIN digit is sent apart from the others, after their messages were discarded, so
    // the collected files begin with what follows the login.
    event("k:4");
    ASSERT_EQ(state(), "numw");
    // The threshold belongs to the card but the credit is bob's. 3.50 is spoken as 3, dot, 50 and
    // followed by a short pause before the request.
    std::vector<std::string> files = played(sent, [this] { event("eof"); }, c.first.size());
    EXPECT_EQ(files, c.first);
    mutex_guard hold(pbx_mutex);
    hangup_call(call, 487, s("Request Terminated"));
    (void)sent();
  }
}

// The callback card offers the caller's own number with key 1 and another with key 2.
TEST_F(extcall_dialogue, callback_choice_speaks_the_callers_number) {
  speak_with_the_attendant();
  callingcards.set(users.get(card, s("id")).to_int(), s("callback"), s("true"), true);
  begin(card);
  for (char const* key : {"k:4", "k:1", "k:1", "k:2", "k:3"}) event(key);
  (void)sent();
  event("k:4");
  ASSERT_EQ(state(), "cb1");
  // The caller's 0301111 is spelt digit by digit, giving seven files between the offer and its
  // key.
  std::vector<std::string> const expected = {
      "mb_use_caller_id.wav", "bi_0.wav", "bi_3.wav", "bi_0.wav", "bi_1.wav", "bi_1.wav",
      "bi_1.wav", "bi_1.wav", "bi_press_1.wav", "mb_use_other_caller_id.wav", "bi_press_2.wav",
      "space20"};
  EXPECT_EQ(played(sent, [this] { event("eof"); }, expected.size()), expected);
}

}  // namespace
