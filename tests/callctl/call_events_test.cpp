// Reports about running legs through the bus: hold and resume, keys, dialog timers and the end
// of playback, and the features they drive (in-call recording, client matter codes, charging).
#include "callctl/call_applications.h"
#include "callctl/call_features.h"
#include "callctl/call_timing.h"
#include "core/time_value.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// What the application entries were asked, as "entry:row:args".
std::vector<std::string>& app_calls() {
  static std::vector<std::string> v;
  return v;
}
void note(std::string const& what) { app_calls().push_back(what); }

class call_events : public callctl_bus {
protected:
  int call = 0, leg = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    app_calls().clear();
    auto& a = call_apps;
    a.extcall_on_dtmf = [](int r, str const& k) {
      note("extcall:" + std::to_string(r) + ":" + text_of(k));
    };
    a.mailbox_on_dtmf = [](int r, str const& k) {
      note("mailbox:" + std::to_string(r) + ":" + text_of(k));
    };
    a.attendant_on_called_party_dtmf = [](int r, str const& leg_key, str const& k) {
      note("screen:" + std::to_string(r) + ":" + text_of(leg_key) + ":" + text_of(k));
    };
    a.ivrnode_on_timeout = [](int r, str const& n, str const& arg) {
      note("ivrnode-timer:" + std::to_string(r) + ":" + text_of(n) + ":" + text_of(arg));
    };
    a.park_reminder_timeout = [](int r, int arg) {
      note("park:" + std::to_string(r) + ":" + std::to_string(arg));
    };
    a.srvflag_on_playback_end = [](int r) { note("srvflag-eof:" + std::to_string(r)); };
    a.attendant_on_leg_playback_end = [](int r, str const& leg_key) {
      note("leg-eof:" + std::to_string(r) + ":" + text_of(leg_key));
    };
    a.store_call_recording_message = [](int r, int account, str const& type) {
      note("message:" + std::to_string(r) + ":" + std::to_string(account) + ":" + text_of(type));
      return s("recordings/msg7.wav");
    };
    // A connected call from 40 to 41.
    mutex_guard hold(pbx_mutex);
    call =
        create_call_row(s("h1#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false, str());
    leg = create_call_row(s("h1l#2"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                          s("h1#1"));
    for (int r : {call, leg}) calls.set(r, s("domain"), str(a_domain(), 0));
    calls.set(call, s("extension"), str(alice, 0));
    calls.set(leg, s("extension"), str(bob, 0));
    set_call_state(call, s("connected"));
    set_call_phase(call, s("dt"));
    (void)bus_test::take_srv_queue();
  }
  void TearDown() override {
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }
  int a_domain() const { return a; }
  static std::vector<std::string> names(std::vector<message> const& out) {
    std::vector<std::string> v;
    for (auto const& m : out) v.push_back(m.name);
    return v;
  }
  static void hold_report(std::string const& key, std::string const& state) {
    feed("DialogHold", {{"Call-ID", key}, {"State", state}});
  }
  static void refer(std::string const& key, std::string const& to) {
    feed("DialogRefer", {{"Call-ID", key}, {"ReferTo", to}, {"ReferredBy", "<sip:40@a.example>"}});
  }
  static void key(std::string const& k, std::string const& dtmf) {
    feed("DialogDTMF", {{"Call-ID", k}, {"DTMF", dtmf}});
  }
};

TEST_F(call_events, handlers_are_registered) {
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_eof, &ctrl_on_dialog_eof);
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_dtmf, &ctrl_on_dialog_dtmf);
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_timeout_report, &ctrl_on_dialog_timeout_report);
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_hold, &ctrl_on_dialog_hold);
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_rec, &ctrl_on_dialog_rec);
  EXPECT_EQ(ctrl_handlers.ctrl_on_cmc, &ctrl_on_cmc);
  extcall_register();
  EXPECT_NE(call_apps.extcall_on_dtmf, nullptr);
  EXPECT_NE(call_apps.extcall_on_playback_end, nullptr);
  EXPECT_NE(call_apps.extcall_on_timeout, nullptr);
}

// Either side may hold; the held party hears music; the state names who holds.
TEST_F(call_events, hold_and_resume_by_either_side) {
  struct hold_case {
    std::string reporter, other, direction, state;
  } cases[] = {{"h1#1", "h1l#2", "sendonly", "holding"},
               {"h1l#2", "h1#1", "inactive", "onhold"},
               {"h1#1", "h1l#2", "recvonly", "holding"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.reporter + " " + c.direction);
    hold_report(c.reporter, c.direction);
    auto out = sent();
    ASSERT_EQ(names(out),
              (std::vector<std::string>{"SetMohFile", "SetDialogState", "SetDialogState"}));
    EXPECT_EQ(out[0].get("CallID"), c.other);
    EXPECT_NE(out[0].get("MOHFile").find("moh.wav"), std::string::npos);
    EXPECT_EQ(out[0].get("MOHDestination"), "65536");
    EXPECT_EQ(out[0].get("MOHDelta"), "4");
    EXPECT_EQ(out[1].get("CallID"), c.reporter);
    EXPECT_EQ(out[1].get("StateCode"), "200");
    EXPECT_EQ(out[2].get("CallID"), c.other);
    EXPECT_EQ(cell(call, "state"), c.state);
    EXPECT_NE(cell(call, "hs"), "");
    hold_report(c.reporter, "sendrecv");
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().name, "ConnectCalls");
    EXPECT_EQ(cell(call, "state"), "connected");
    EXPECT_EQ(cell(call, "hs"), "");
  }
}

// The hold time lands on the primary row, whichever side held, and reaches the call record.
TEST_F(call_events, hold_time_counts_from_the_first_hold_into_the_record) {
  hold_report("h1l#2", "sendonly");
  std::string first;
  {
    mutex_guard hold(pbx_mutex);
    // Pretend the hold began five seconds ago.
    calls.set(call, s("hs"), ms_timestamp(ms_timestamp::current().value - 5000).to_text());
    first = cell(call, "hs");
  }
  hold_report("h1#1", "inactive");  // a second hold keeps the first start
  EXPECT_EQ(cell(call, "hs"), first);
  hold_report("h1#1", "sendrecv");
  int held = std::stoi(cell(call, "dh"));
  EXPECT_GE(held, 5000);
  EXPECT_EQ(cell(leg, "dh"), "");
  hold_report("h1#1", "sendrecv");  // resuming again adds nothing
  EXPECT_EQ(std::stoi(cell(call, "dh")), held);
  mutex_guard hold(pbx_mutex);
  auto values = call_record_values(call);
  ASSERT_EQ(values.size(), 25u);
  EXPECT_EQ(text_of(values[10]), std::to_string(held));
}

TEST_F(call_events, hold_on_trunk_legs_unknown_calls_and_lone_legs_changes_nothing) {
  {
    mutex_guard hold(pbx_mutex);
    calls.set(leg, s("trunk"), str(gateway, 0));
    create_call_row(s("lone#1"), str(), str(), false, str());
  }
  for (char const* k : {"h1l#2", "nosuch#1", "lone#1"}) {
    hold_report(k, "inactive");
    EXPECT_TRUE(sent().empty()) << k;
  }
  EXPECT_EQ(cell(call, "state"), "connected");
  EXPECT_EQ(cell(call, "hs"), "");
}

TEST_F(call_events, confirmation_key_answers_the_leg_once) {
  {
    mutex_guard hold(pbx_mutex);
    calls.set(call, s("type"), s("extcall"));
    calls.set(leg, s("consym"), s("5"));
    set_call_state(call, s("alerting"));
  }
  key("h1l#2", "4");  // not the key: dispatched by the leg's own type (none)
  EXPECT_EQ(cell(leg, "consym"), "5");
  key("h1l#2", "5");
  EXPECT_EQ(cell(leg, "consym"), "");
  EXPECT_EQ(cell(call, "state"), "connected");
  auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().name, "ConnectCalls");
  EXPECT_TRUE(app_calls().empty());
}

// The domain's codes star-1 and star-2 switch the mailbox recording; star restarts, hash clears.
TEST_F(call_events, record_codes_switch_recording) {
  domains.set(a, s("record_start"), s("*1"));
  domains.set(a, s("record_end"), s("*2"), true);
  struct code_case {
    std::vector<std::string> keys;
    std::string expected;  // SetRecording RecordFile of the last recording message, "-" none
  } cases[] = {{{"*", "1"}, "recordings/msg7.wav"},
               {{"*", "2"}, ""},
               {{"1", "*", "1"}, "recordings/msg7.wav"},
               {{"*", "#", "1"}, "-"},
               {{"*", "3"}, "-"}};
  for (auto const& c : cases) {
    std::string seen = "-";
    for (auto const& k : c.keys) key("h1#1", k);
    for (auto const& m : sent())
      if (m.name == "SetRecording") {
        EXPECT_EQ(m.get("ID"), "record");
        EXPECT_EQ(m.get("CallID"), "h1#1");
        seen = m.get("RecordFile");
      }
    EXPECT_EQ(seen, c.expected) << c.keys.size();
    key("h1#1", "#");
  }
  // A row without an extension never collects.
  calls.set(leg, s("extension"), str());
  key("h1l#2", "*");
  key("h1l#2", "1");
  EXPECT_EQ(cell(leg, "dtmf"), "");
  EXPECT_TRUE(sent().empty());
}

TEST_F(call_events, keys_reach_the_owner_once_and_odd_keys_none) {
  {
    mutex_guard hold(pbx_mutex);
    calls.set(call, s("type"), s("extcall"));
  }
  // What the server half reports: digits, "*", "#", flash "R", "S" and the fax tone "F".
  for (char const* k : {"1", "#", "*", "R", "S", "F"}) key("h1#1", k);
  for (char const* k : {"", "12", "x", "\x01", "<", "A", "d"}) key("h1#1", k);
  key("nosuch#1", "1");
  std::string row = std::to_string(call);
  EXPECT_EQ(app_calls(),
            (std::vector<std::string>{"extcall:" + row + ":1", "extcall:" + row + ":#",
                                      "extcall:" + row + ":*", "extcall:" + row + ":R",
                                      "extcall:" + row + ":S", "extcall:" + row + ":F"}));
  // A leg of an attendant call: the attendant screens the called party's answer.
  app_calls().clear();
  calls.set(call, s("type"), s("attendant"));
  key("h1l#2", "9");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"screen:" + row + ":h1l#2:9"}));
  // A type without a key handler drops the key.
  app_calls().clear();
  calls.set(call, s("type"), s("hunt"));
  key("h1#1", "3");
  EXPECT_TRUE(app_calls().empty());
}

TEST_F(call_events, timers_and_end_of_playback_by_type) {
  std::string row = std::to_string(call);
  calls.set(call, s("type"), s("ivrnode"));
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "menu"}, {"Arg2", "3"}});
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "park_reminder"}, {"Arg2", "30"}});
  calls.set(call, s("state"), s("park"));
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "park_reminder"}, {"Arg2", "30"}});
  // An uncharged call ignores the charging timer.
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "tocrg"}});
  feed("DialogTimoutReport", {{"Call-ID", "nosuch#1"}, {"Arg1", "menu"}});
  calls.set(call, s("type"), s("srvflag"));
  feed("DialogEOF", {{"Call-ID", "h1#1"}, {"File", "x.wav"}});
  calls.set(call, s("type"), s("attendant"));
  feed("DialogEOF", {{"Call-ID", "h1l#2"}});
  feed("DialogEOF", {{"Call-ID", "nosuch#1"}});
  EXPECT_EQ(app_calls(),
            (std::vector<std::string>{"ivrnode-timer:" + row + ":menu:3", "park:" + row + ":30",
                                      "srvflag-eof:" + row, "leg-eof:" + row + ":h1l#2"}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(call_events, dialog_rec_and_client_matter_codes) {
  feed("DialogRec", {{"Call-ID", "h1l#2"}, {"State", "on"}});
  feed("DialogRec", {{"Call-ID", "h1l#2"}, {"State", "maybe"}});
  feed("DialogRec", {{"Call-ID", "h1l#2"}, {"State", "off"}});
  feed("DialogRec", {{"Call-ID", "nosuch#1"}, {"State", "on"}});
  auto out = sent();
  ASSERT_EQ(names(out), (std::vector<std::string>{"SetRecording", "SetRecording"}));
  EXPECT_EQ(out[0].get("RecordFile"), "recordings/msg7.wav");
  EXPECT_EQ(out[1].get("RecordFile"), "");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"message:" + std::to_string(leg) + ":" +
                                                   std::to_string(bob) + ":rec"}));
  calls.set(call, s("rec"), s("recordings/20261219/1000-i-41-%cmc%.wav"));
  feed("CMC", {{"Call-ID", "h1l#2"}, {"Cmc", "42"}});
  out = sent();
  ASSERT_EQ(names(out), (std::vector<std::string>{"ChangeRecordFilename"}));
  EXPECT_EQ(out[0].get("CallID"), "h1#1");
  EXPECT_EQ(out[0].get("ID"), "tape");
  EXPECT_EQ(out[0].get("RecordFile"), "recordings/20261219/1000-i-41-42.wav");
  EXPECT_EQ(cell(call, "cmc"), "42");
  EXPECT_EQ(cell(call, "rec"), "recordings/20261219/1000-i-41-%cmc%.wav");
  feed("CMC", {{"Call-ID", "nosuch#1"}, {"Cmc", "9"}});
  EXPECT_TRUE(sent().empty());
}

// Agent-group rules for client matter codes: the code lands on the primary row (also from a
// leg), ascending codes count on from the domain's last one, random codes avoid the ones the
// domain's address book already holds.
TEST_F(call_events, generated_client_matter_codes) {
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(text_of(generate_call_cmc(leg, a, s(""))), "");
  domains.set(a, s("last_cmc"), s("0041"), true);
  EXPECT_EQ(text_of(generate_call_cmc(leg, a, s("A4"))), "0042");
  EXPECT_EQ(cell(call, "cmc"), "0042");
  EXPECT_EQ(text_of(domains.get(a, s("last_cmc"))), "0042");
  EXPECT_EQ(text_of(generate_call_cmc(call, a, s("A2"))), "43");
  domains.set(a, s("last_cmc"), s(""), true);
  EXPECT_EQ(text_of(generate_call_cmc(call, a, s("A1"))), "1");
  // Half the one-digit codes are taken (one in another domain does not count): twenty tries
  // miss the free half about once in a million.
  for (char c = '0'; c <= '5'; c++) {
    int r = adrbook.new_row(false);
    adrbook.set(r, s("domain"), str(c == '5' ? b : a, 0));
    adrbook.set(r, s("cmc"), str(c, 1), true);
  }
  for (int i = 0; i < 20; i++) {
    std::string one = text_of(generate_call_cmc(call, a, s("R1")));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_GE(one[0], '5') << one;
  }
  std::string code = text_of(generate_call_cmc(call, a, s("R6")));
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(cell(call, "cmc"), code);
  // An unknown rule stores the empty code; an absurd length is cut.
  EXPECT_EQ(text_of(generate_call_cmc(call, a, s("X3"))), "");
  EXPECT_EQ(cell(call, "cmc"), "");
  EXPECT_EQ(generate_call_cmc(call, a, s("R999999")).length(), 18);
  (void)bus_test::take_srv_queue();
}

// A charged call whose credit pays exactly one period: charged at answer, ended by the timer.
TEST_F(call_events, charging_periods_with_advice_of_charge_until_credit_runs_out) {
  extcall_register();
  domains.set(a, s("charge_beep"), s("always"), true);
  users.set(alice, s("credit"), s("0.30"), true);
  calls.set(call, s("rd"), s("60"));
  calls.set(call, s("rc"), str(alice, 0));
  calls.set(call, s("rp"), s("0.10"));
  calls.set(call, s("cost"), s("0.10"));  // up-front price
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_TRUE(update_call_charge(call, s("h1#1"), s("0.10"), true));
  }
  auto out = sent();
  ASSERT_EQ(names(out), (std::vector<std::string>{"SetDialogTimeout", "SendAOC"}));
  EXPECT_EQ(out[0].get("Arg1"), "tocrg");
  EXPECT_EQ(out[0].get("Expires"), "60000");
  EXPECT_EQ(out[1].get("AOC"),
            "charging;type=active;charging-info=currency;amount=20;multiplier=0.01");
  EXPECT_EQ(cell(call, "cost"), "0.20");
  EXPECT_EQ(text_of(users.get(alice, s("credit"))), "0.10");
  // The next period is paid, and it was the last one the credit could pay: the warning beep.
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "tocrg"}});
  out = sent();
  ASSERT_EQ(names(out), (std::vector<std::string>{"SetDialogTimeout", "SetPlayfile", "SendAOC"}));
  EXPECT_NE(out[1].get("PlayFile").find("bi_charge3.wav"), std::string::npos);
  EXPECT_EQ(cell(call, "cost"), "0.30");
  // Then the call ends with its legs.
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "tocrg"}});
  EXPECT_EQ(calls.size(), 0);
  bool ended = false;
  for (auto const& m : sent())
    if (m.name == "SetDialogState" && m.get("CallID") == "h1#1") ended = true;
  EXPECT_TRUE(ended);
}

TEST_F(call_events, charge_without_own_extension_sends_no_advice) {
  extcall_register();
  users.set(bob, s("credit"), s("5"), true);
  calls.set(call, s("rd"), s("30"));
  calls.set(call, s("rc"), str(bob, 0));
  calls.set(call, s("rp"), s("1"));
  feed("DialogTimoutReport", {{"Call-ID", "h1#1"}, {"Arg1", "tocrg"}});
  EXPECT_EQ(names(sent()), (std::vector<std::string>{"SetDialogTimeout"}));
  EXPECT_EQ(cell(call, "cost"), "1");
}

// ---- Transfer ----------------------------------------------------------------------------------

// Alice (the primary) refers Bob elsewhere: her dialog ends, Bob's leg becomes a call of its own
// and is routed to the target as if Alice had dialled it.
TEST_F(call_events, blind_transfer_in_either_form) {
  int n = 0;
  for (std::string to : {"<sip:42@a.example>", "sip:42@a.example", "\"Open\" <sip:42@a.example>",
                         "<sip:42@a.example?Replaces=>"}) {
    SCOPED_TRACE(to);
    std::string key = "bt" + std::to_string(++n) + "#1", leg_key = "bt" + std::to_string(n) + "l#2";
    {
      mutex_guard hold(pbx_mutex);
      int p = create_call_row(s(key), str(), str(), false, str());
      calls.set(p, s("extension"), str(alice, 0));
      create_call_row(s(leg_key), str(), str(), false, s(key));
      (void)bus_test::take_srv_queue();
    }
    routed_calls().clear();
    refer(key, to);
    EXPECT_EQ(row_of(key), 0);
    int t = row_of(leg_key);
    ASSERT_NE(t, 0);
    EXPECT_EQ(cell(t, "reference"), "");
    ASSERT_EQ(routed_calls().size(), 1u);
    EXPECT_EQ(routed_calls()[0].account, alice);
    EXPECT_EQ(routed_calls()[0].row, t);
    EXPECT_EQ(routed_calls()[0].uri, "sip:42@a.example");
    bool ended = false;
    for (auto const& m : sent())
      if (m.name == "SetDialogState" && m.get("CallID") == key) ended = m.get("StateCode") == "487";
    EXPECT_TRUE(ended);
  }
  // The first call was not touched.
  EXPECT_EQ(cell(leg, "reference"), "h1#1");
}

// What call control reported to the referring leg: "code reason" of each ReferResult for `key`.
std::vector<std::string> refer_results(std::vector<message> const& out, std::string const& key) {
  std::vector<std::string> v;
  for (auto const& m : out)
    if (m.name == "ReferResult" && m.get("CallID") == key)
      v.push_back(m.get("StateCode") + " " + m.get("StateReason"));
  return v;
}

// Refusals keep the call as it was: both rows, no routing, and only the refusal reported to the
// referring leg, so its REFER subscription ends with it.
TEST_F(call_events, refused_transfers_keep_the_call) {
  {
    mutex_guard hold(pbx_mutex);
    int other = create_call_row(s("x9#5"), str(), str(), false, str());
    calls.set(other, s("domain"), str(b, 0));
    create_call_row(s("x9l#6"), str(), str(), false, s("x9#5"));
    // A call of Bob's in Alice's own domain.
    int bobs = create_call_row(s("x8#7"), str(), str(), false, str());
    calls.set(bobs, s("domain"), str(a, 0));
    calls.set(bobs, s("extension"), str(bob, 0));
    create_call_row(s("x8l#8"), str(), str(), false, s("x8#7"));
  }
  struct refusal {
    std::string to, result;
  } const cases[] = {
      {"", "400 Bad Request"},
      {"garbage", "400 Bad Request"},
      {"<sip:a.example>", "400 Bad Request"},
      {"<sip:42@a.example", "400 Bad Request"},
      {"<tel:+4930123>", "416 Unsupported URI Scheme"},
      {"<http://a.example/42>", "416 Unsupported URI Scheme"},
      // a call of another domain, and wrong tags of a call of this one
      {"<sip:42@a.example?Replaces=x9%3Bto-tag%3D5%3Bfrom-tag%3Df>", "481 Call Does Not Exist"},
      {"<sip:42@a.example?Replaces=h1%3Bto-tag%3D99%3Bfrom-tag%3Df>", "481 Call Does Not Exist"},
      {"<sip:42@a.example?Replaces=h1l%3Bto-tag%3D2>", "481 Call Does Not Exist"},
      // another user's call, even with the right tags and domain
      {"<sip:42@a.example?Replaces=x8%3Bto-tag%3D7%3Bfrom-tag%3Df>", "481 Call Does Not Exist"},
      // the referring dialog itself, and Bob sent to his own number
      {"<sip:42@a.example?Replaces=h1%3Bto-tag%3D1%3Bfrom-tag%3Df>", "482 Loop Detected"},
      {"<sip:41@a.example>", "482 Loop Detected"},
      {"sip:41@localhost", "482 Loop Detected"},
  };
  for (auto const& c : cases) {
    refer("h1#1", c.to);
    EXPECT_NE(row_of("h1#1"), 0) << c.to;
    EXPECT_NE(row_of("h1l#2"), 0) << c.to;
    EXPECT_EQ(cell(row_of("h1l#2"), "reference"), "h1#1") << c.to;
    auto out = sent();
    EXPECT_EQ(names(out), std::vector<std::string>{"ReferResult"}) << c.to;
    EXPECT_EQ(refer_results(out, "h1#1"), std::vector<std::string>{c.result}) << c.to;
  }
  EXPECT_TRUE(routed_calls().empty());
  // A REFER on a leg that has no call row any more: only the answer to its subscription.
  refer("nosuch#1", "<sip:42@a.example>");
  EXPECT_EQ(refer_results(sent(), "nosuch#1"), std::vector<std::string>{"481 Call Does Not Exist"});
  // A leg that acts for nobody (neither extension nor trunk) cannot hand its party on.
  calls.set(call, s("extension"), str());
  refer("h1#1", "<sip:42@a.example>");
  EXPECT_EQ(refer_results(sent(), "h1#1"), std::vector<std::string>{"403 Forbidden"});
  EXPECT_EQ(cell(row_of("h1l#2"), "reference"), "h1#1");
  EXPECT_TRUE(routed_calls().empty());
}

// A trunk leg that may not redirect is refused before anything is hung up.
TEST_F(call_events, trunk_refer_needs_permission_before_hanging_up) {
  calls.set(call, s("extension"), str());
  calls.set(call, s("trunk"), str(gateway, 0));
  refer("h1#1", "<sip:42@a.example>");
  EXPECT_NE(row_of("h1#1"), 0);
  EXPECT_EQ(refer_results(sent(), "h1#1"), std::vector<std::string>{"403 Forbidden"});
  // The trunk that may redirect, with a charged account on the transferred leg: routed for it.
  calls.set(call, s("trunk"), str(trusted_trunk, 0));
  calls.set(leg, s("rc"), str(open, 0));
  refer("h1#1", "<sip:42@a.example>");
  EXPECT_EQ(row_of("h1#1"), 0);
  ASSERT_EQ(routed_calls().size(), 1u);
  EXPECT_EQ(routed_calls()[0].account, open);
}

TEST_F(call_events, replaces_naming_no_call_is_a_blind_transfer) {
  refer("h1#1", "<sip:42@a.example?Replaces=zz%3Bto-tag%3D1%3Bfrom-tag%3Df>");
  EXPECT_EQ(row_of("h1#1"), 0);
  EXPECT_EQ(routed_calls().size(), 1u);
}

// Alice talks to Bob (h1) and to 42 (h2), then joins them: Bob takes the place of her second
// dialog and talks to 42.
TEST_F(call_events, attended_transfer_joins_the_two_other_parties) {
  int x = 0, y = 0;
  {
    mutex_guard hold(pbx_mutex);
    x = create_call_row(s("h2#3"), s("<sip:40@a.example>"), s("<sip:42@a.example>"), false, str());
    y = create_call_row(s("h2l#4"), s("<sip:40@a.example>"), s("<sip:42@a.example>"), false,
                        s("h2#3"));
    for (int r : {x, y}) calls.set(r, s("domain"), str(a, 0));
    calls.set(x, s("extension"), str(alice, 0));
    set_call_state(x, s("connected"));
    (void)bus_test::take_srv_queue();
  }
  refer("h1#1", "<sip:42@a.example?Replaces=h2%3Bto-tag%3D3%3Bfrom-tag%3Dft>");
  EXPECT_EQ(row_of("h1#1"), 0);
  EXPECT_EQ(row_of("h2#3"), 0);
  int bob_row = row_of("h1l#2");
  ASSERT_NE(bob_row, 0);
  EXPECT_EQ(cell(bob_row, "reference"), "");
  EXPECT_EQ(cell(y, "reference"), "h1l#2");
  EXPECT_EQ(cell(bob_row, "state"), "connected");
  // The new call is Bob's and 42's: its row names them, not Alice who left.
  EXPECT_EQ(cell(bob_row, "from"), "<sip:41@a.example>");
  EXPECT_EQ(cell(bob_row, "to"), "<sip:42@a.example>");
  EXPECT_EQ(calls.size(), 2);
  auto out = sent();
  // Alice's subscription ends with 200 before her dialog is ended.
  EXPECT_EQ(refer_results(out, "h1#1"), std::vector<std::string>{"200 OK"});
  int result_at = -1, end_at = -1;
  for (int i = 0; i < int(out.size()); i++) {
    if (out[i].name == "ReferResult") result_at = i;
    if (out[i].name == "SetDialogState" && out[i].get("CallID") == "h1#1" && end_at < 0) end_at = i;
  }
  EXPECT_GE(end_at, 0);
  EXPECT_LT(result_at, end_at);
  bool connected = false, cid = false, reinvite = false;
  for (auto const& m : out) {
    if (m.name == "ConnectCalls") connected = true;
    if (m.name == "SetDialogCID" && m.get("CallID") == "h2l#4")
      cid = m.get("Only") == "true" && m.get("From") == "<sip:41@a.example>" &&
            m.get("To") == "<sip:42@a.example>";
    if (m.name == "SendReinvite" && m.get("CallID") == "h2l#4") reinvite = true;
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(cid);
  EXPECT_TRUE(reinvite);
  EXPECT_TRUE(routed_calls().empty());
}


// The call records of a transfer, field by field: the first names Alice and Bob; the second,
// written when the transferred call ends, names Bob and the party he was connected to.
std::vector<std::vector<std::string>>& records() {
  static std::vector<std::vector<std::string>> v;
  return v;
}
void keep_record(std::vector<str> const& values) {
  std::vector<std::string> r;
  for (str const& v : values) r.push_back(text_of(v));
  records().push_back(r);
}

// Record fields by position (call_record_values).
enum { f_id = 0, f_type, f_domain, f_lang, f_from, f_to, f_start, f_wait, f_ring, f_talk, f_hold,
       f_from_ext, f_to_ext, f_owner, f_from_trunk, f_to_trunk };

TEST_F(call_events, transferred_call_record_names_the_connected_parties) {
  struct transfer_case {
    char const* name;
    std::string refer_to;
    std::string second_id;
  } const cases[] = {
      {"blind", "<sip:42@a.example>", "h1l#2"},
      {"attended", "<sip:42@a.example?Replaces=h2%3Bto-tag%3D3%3Bfrom-tag%3Dft>", "h1l#2"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    records().clear();
    call_apps.write_cdr = keep_record;
    int y = 0;
    {
      mutex_guard hold(pbx_mutex);
      calls.clear();
      call = create_call_row(s("h1#1"), s("<sip:40@a.example>;tag=f1"), s("<sip:41@a.example>"),
                             false, str());
      leg = create_call_row(s("h1l#2"), s("<sip:40@a.example>;tag=f1"), s("<sip:41@a.example>"),
                            false, s("h1#1"));
      int x = create_call_row(s("h2#3"), s("<sip:40@a.example>;tag=ft"), s("<sip:42@a.example>"),
                              false, str());
      y = create_call_row(s("h2l#4"), s("<sip:40@a.example>;tag=ft"), s("<sip:42@a.example>"),
                          false, s("h2#3"));
      for (int r : {call, leg, x, y}) calls.set(r, s("domain"), str(a, 0));
      calls.set(call, s("extension"), str(alice, 0));
      calls.set(x, s("extension"), str(alice, 0));
      calls.set(leg, s("extension"), str(bob, 0));
      calls.set(y, s("extension"), str(open, 0));
      for (int r : {call, x}) {
        set_call_state(r, s("connected"));
        set_call_phase(r, s("dt"));
      }
      (void)bus_test::take_srv_queue();
    }
    refer("h1#1", c.refer_to);
    EXPECT_EQ(refer_results(sent(), "h1#1"), std::vector<std::string>{"200 OK"});
    int t = row_of(c.second_id);
    ASSERT_NE(t, 0);
    if (std::string(c.name) == "blind") {
      // The target's leg, as routing places it, answers.
      mutex_guard hold(pbx_mutex);
      int n = create_call_row(s("n1#9"), s("<sip:41@a.example>"), s("<sip:42@a.example>"), false,
                              s(c.second_id));
      calls.set(n, s("extension"), str(open, 0));
    }
    {
      mutex_guard hold(pbx_mutex);
      set_call_phase(t, s("dt"));
      set_call_phase(t, str());
    }
    ASSERT_GE(records().size(), 2u);
    auto const& first = records().front();
    EXPECT_EQ(first[f_id], "h1#1");
    EXPECT_EQ(first[f_from], "<sip:40@a.example>;tag=f1");
    EXPECT_EQ(first[f_to], "<sip:41@a.example>");
    EXPECT_EQ(first[f_from_ext], std::to_string(alice));
    EXPECT_EQ(first[f_to_ext], std::to_string(bob));
    auto const& last = records().back();
    EXPECT_EQ(last[f_id], c.second_id);
    EXPECT_EQ(last[f_domain], std::to_string(a));
    EXPECT_EQ(last[f_from], "<sip:41@a.example>");
    EXPECT_EQ(last[f_to], "<sip:42@a.example>");
    EXPECT_EQ(last[f_from_ext], std::to_string(bob));
    EXPECT_EQ(last[f_to_ext], std::to_string(open));
    EXPECT_EQ(last[f_from_trunk], "");
    EXPECT_EQ(last[f_to_trunk], "");
    EXPECT_FALSE(last[f_start].empty());
    EXPECT_FALSE(last[f_talk].empty());
  }
  call_apps.write_cdr = nullptr;
}

// Routing that refuses the transferred party at once (an unknown number, say) is the outcome
// the referrer hears; the transferee's refused leg and the referrer's both end, no row is left.
TEST_F(call_events, blind_transfer_reports_an_immediate_routing_failure) {
  call_router = [](int, int row, str const&, str const&) {
    reject_call(row, 404, s("Not Found"));
  };
  refer("h1#1", "<sip:49@a.example>");
  call_router = record_route;
  auto out = sent();
  EXPECT_EQ(refer_results(out, "h1#1"), std::vector<std::string>{"404 Not Found"});
  EXPECT_EQ(calls.size(), 0);
}

// Attended transfer while the target still rings: the ringing leg moves to Bob, the ringback
// state goes with it, nothing is connected until the target answers; Alice hears 200.
TEST_F(call_events, attended_transfer_to_a_ringing_target) {
  int y = 0;
  {
    mutex_guard hold(pbx_mutex);
    int x = create_call_row(s("h2#3"), s("<sip:40@a.example>"), s("<sip:42@a.example>"), false,
                            str());
    y = create_call_row(s("h2l#4"), s("<sip:40@a.example>"), s("<sip:42@a.example>"), false,
                        s("h2#3"));
    for (int r : {x, y}) calls.set(r, s("domain"), str(a, 0));
    calls.set(x, s("extension"), str(alice, 0));
    set_call_state(x, s("alerting"));
    (void)bus_test::take_srv_queue();
  }
  refer("h1#1", "<sip:42@a.example?Replaces=h2%3Bto-tag%3D3%3Bfrom-tag%3Dft>");
  auto out = sent();
  EXPECT_EQ(refer_results(out, "h1#1"), std::vector<std::string>{"200 OK"});
  EXPECT_EQ(cell(y, "reference"), "h1l#2");
  bool moved = false, connected = false;
  for (auto const& m : out) {
    if (m.name == "MoveIVR") moved = m.get("From") == "h2#3" && m.get("To") == "h1l#2";
    if (m.name == "ConnectCalls") connected = true;
  }
  EXPECT_TRUE(moved);
  EXPECT_FALSE(connected);
  EXPECT_EQ(calls.size(), 2);
}

// Attended transfer to a call an application holds (no other leg): Bob takes the application
// call over; Alice hears 200 and both her dialogs end.
TEST_F(call_events, attended_transfer_to_an_application_call) {
  {
    mutex_guard hold(pbx_mutex);
    int x = create_call_row(s("h2#3"), s("<sip:40@a.example>"), s("<sip:60@a.example>"), false,
                            str());
    calls.set(x, s("domain"), str(a, 0));
    calls.set(x, s("extension"), str(alice, 0));
    calls.set(x, s("type"), s("conference"));
    (void)bus_test::take_srv_queue();
  }
  refer("h1#1", "<sip:60@a.example?Replaces=h2%3Bto-tag%3D3%3Bfrom-tag%3Dft>");
  auto out = sent();
  EXPECT_EQ(refer_results(out, "h1#1"), std::vector<std::string>{"200 OK"});
  EXPECT_EQ(row_of("h1#1"), 0);
  EXPECT_EQ(row_of("h2#3"), 0);
  EXPECT_EQ(cell(leg, "type"), "conference");
  EXPECT_EQ(calls.size(), 1);
}

TEST_F(call_events, refer_to_the_park_code_parks_the_call) {
  domains.set(a, s("code_park"), s("*85"), true);
  refer("h1#1", "<sip:*85@a.example>");
  int t = row_of("h1l#2");
  ASSERT_NE(t, 0);
  EXPECT_EQ(cell(t, "state"), "park");
  EXPECT_EQ(cell(t, "ivr_user"), std::to_string(alice));
  bool music = false;
  for (auto const& m : sent())
    if (m.name == "SetMohFile" && m.get("CallID") == "h1l#2") music = m.get("MOHDelta") == "4";
  EXPECT_TRUE(music);
  EXPECT_TRUE(routed_calls().empty());
}

TEST_F(call_events, refer_burst_transfers_once_and_leaves_no_rows) {
  for (int i = 0; i < 100; i++) refer("h1#1", "<sip:42@a.example>");
  EXPECT_EQ(routed_calls().size(), 1u);
  EXPECT_EQ(calls.size(), 1);
  EXPECT_EQ(row_of("h1#1"), 0);
  // The first is carried out, the others find no call; each REFER gets its one outcome.
  auto results = refer_results(sent(), "h1#1");
  ASSERT_EQ(results.size(), 100u);
  EXPECT_EQ(results[0], "200 OK");
  EXPECT_EQ(results[99], "481 Call Does Not Exist");
}

}  // namespace

// ---- Recording by policy -----------------------------------------------------------------------

#include "callctl/call_recording.h"

namespace {

TEST_F(call_events, recording_file_names_from_the_template) {
  std::string const when = "2026 12 19 09:15:07 6";
  struct name_case {
    std::string name_template, remote, cmc, expected;
  } cases[] = {
      {"$r/$d/$t-$i-$u-$n.wav", "555", "", "recordings/20261219/091507-i-40-555.wav"},
      {"$R/$c-$L.wav", "555", "", "recordings/%cmc%-h1#1.wav"},
      {"$r/$c$$x$q.wav", "555", "42", "recordings/42$x.wav"},
      {"$r/$m/$n$", "555", "", "recordings/a.example/555"},
      // Phone-supplied values cannot leave the folder or hide a file.
      {"$r/$n.wav", "../../etc/passwd", "", "recordings/_._.._etc_passwd.wav"},
      {"$r/$n-$c.wav", ".hidden", "a/b\\c\x01", "recordings/_hidden-a_b_c_.wav"},
      // A template that points elsewhere records nothing.
      {"/tmp/$n.wav", "555", "", ""},
      {"$r/../$n.wav", "555", "", ""},
  };
  for (auto const& c : cases) {
    str got = expand_recording_filename(s(c.name_template), alice, s("i"), s(c.remote), s(when),
                                        s(c.cmc), s("h1#1"));
    EXPECT_EQ(text_of(got), c.expected) << c.name_template << " " << c.remote;
  }
}

TEST_F(call_events, policy_recording_by_account_then_domain) {
  struct policy_case {
    std::string account_value, domain_value;
    bool records;
  } cases[] = {{"", "", false},          {"", "true", true}, {"", "yes", false},
               {"false", "true", false}, {"true", "", true}, {"always", "", true}};
  store_setting(setting::record_location, s("$r/$d/$t-$i-$u-$n.wav"));
  // The remote party given, and read from the peer's address (the call's own To here).
  calls.set(call, s("to"), s("<sip:555@a.example>"));
  for (auto const& c : cases)
    for (bool peer : {false, true}) {
      SCOPED_TRACE(c.account_value + "/" + c.domain_value + (peer ? " peer" : ""));
      set_extension(alice, "rec_external", c.account_value.c_str());
      domains.set(a, s("rec_external"), s(c.domain_value), true);
      calls.set(call, s("rec"), str());
      {
        mutex_guard hold(pbx_mutex);
        // Once per call.
        for (int k = 0; k < 2; k++) {
          if (peer)
            start_call_recording_with_peer(call, alice, "o", "rec_external", "rec_external", call,
                                           "to");
          else
            start_call_recording(call, alice, s("o"), s("rec_external"), s("rec_external"),
                                 s("555"));
        }
      }
      auto out = sent();
      ASSERT_EQ(out.size(), c.records ? 1u : 0u);
      if (!c.records) continue;
      EXPECT_EQ(out[0].name, "SetRecording");
      EXPECT_EQ(out[0].get("ID"), "tape");
      EXPECT_EQ(out[0].get("RecordFile"), cell(call, "rec"));
      EXPECT_NE(cell(call, "rec").find("-o-40-555.wav"), std::string::npos) << cell(call, "rec");
      EXPECT_NE(wipers.find(s("name"), calls.get(call, s("rec"))), 0);
    }
  store_setting(setting::record_location, str());
}

}  // namespace

// ---- Pickup and take-over ----------------------------------------------------------------------

namespace {

// 42 picks up a ringing hunt-group call: its row joins the call, which is connected, the group's
// watchers hear of it and 42's phone shows the caller.
TEST_F(call_events, pickup_joins_the_ringing_call) {
  static int notified = 0;
  notified = 0;
  account_state_notifier = [](int account) { notified = account; };
  int ringing = 0, picker = 0;
  {
    mutex_guard hold(pbx_mutex);
    ringing =
        create_call_row(s("pk#1"), s("<sip:99@a.example>"), s("<sip:60@a.example>"), false, str());
    calls.set(ringing, s("type"), s("hunt"));
    calls.set(ringing, s("ivr_user"), str(hunt, 0));
    set_call_state(ringing, s("alerting"));
    picker = create_call_row(s("pa#2"), s("<sip:42@a.example>"), s("<sip:*87@a.example>"), false,
                             str());
    calls.set(picker, s("type"), s("starcode"));
    (void)bus_test::take_srv_queue();
    call_apps.join_calls(picker, ringing);
  }
  account_state_notifier = nullptr;
  EXPECT_EQ(cell(picker, "reference"), "pk#1");
  EXPECT_EQ(cell(picker, "type"), "");
  EXPECT_EQ(cell(ringing, "state"), "connected");
  // The call is now 99's with 42, and its record will name them.
  EXPECT_EQ(cell(ringing, "from"), "<sip:99@a.example>");
  EXPECT_EQ(cell(ringing, "to"), "<sip:42@a.example>");
  EXPECT_EQ(notified, hunt);
  bool connected = false, shown = false;
  for (auto const& m : sent()) {
    if (m.name == "ConnectCalls") connected = true;
    if (m.name == "SetDialogCID" && m.get("CallID") == "pa#2")
      shown = m.get("From") == "<sip:60@a.example>" && m.get("To") == "<sip:99@a.example>";
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(shown);
}

// An INVITE with Replaces naming Bob's leg takes its place: the new row talks to Alice, the old
// leg ends and no row is left over.
TEST_F(call_events, invite_with_replaces_takes_over_the_leg) {
  invite i;
  i.key = "tk#9";
  i.from = "<sip:41@a.example>;tag=f9";  // Bob's other phone
  i.replaces = "h1l;to-tag=2;from-tag=ft";
  state(i);
  EXPECT_EQ(row_of("h1l#2"), 0);
  int t = row_of("tk#9");
  ASSERT_NE(t, 0);
  EXPECT_EQ(cell(t, "reference"), "h1#1");
  // Alice now talks to the phone that took the call, and her call's record will say so.
  EXPECT_EQ(cell(t, "from"), "<sip:40@a.example>");
  EXPECT_NE(cell(t, "to").find("sip:41@a.example"), std::string::npos) << cell(t, "to");
  EXPECT_EQ(cell(call, "to"), cell(t, "to"));
  EXPECT_EQ(cell(call, "state"), "connected");
  EXPECT_EQ(calls.size(), 2);
  bool connected = false;
  for (auto const& m : sent())
    if (m.name == "ConnectCalls") connected = true;
  EXPECT_TRUE(connected);
  EXPECT_TRUE(routed_calls().empty());
}


// Alice moves her own end of the call to her other phone: the new row becomes the primary, Bob
// stays, and the record names the new phone as the caller.
TEST_F(call_events, invite_with_replaces_takes_over_the_primary) {
  invite i;
  i.key = "tp#9";
  i.from = "<sip:40@a.example>;tag=f8";
  i.to = "<sip:41@a.example>";
  i.replaces = "h1;to-tag=1;from-tag=ft";
  state(i);
  EXPECT_EQ(row_of("h1#1"), 0);
  int t = row_of("tp#9");
  ASSERT_NE(t, 0);
  EXPECT_EQ(cell(t, "reference"), "");
  EXPECT_EQ(cell(leg, "reference"), "tp#9");
  EXPECT_NE(cell(t, "from").find("sip:40@a.example"), std::string::npos) << cell(t, "from");
  EXPECT_EQ(cell(t, "to"), "<sip:41@a.example>");
  EXPECT_EQ(cell(t, "state"), "connected");
  EXPECT_EQ(calls.size(), 2);
}
}  // namespace
