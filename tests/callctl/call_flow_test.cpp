// Calls through call control from admission to the end, through the bus: routing by
// destination, the responses of the legs, ending calls, timing and the call record, expiry.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "apps/attendant/attendant_call.h"
#include "callctl/call_answer.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_timing.h"
#include "core/time_value.h"
#include "presence/call_owner.h"
#include "records/cdr_writer.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// What the application entries were asked to do, as "entry:row[:text]".
std::vector<std::string>& app_calls() {
  // The hooks installed in call_apps capture nothing, so they reach their recordings through
  // function-level statics like this one. The lists live as long as the program, and SetUp empties
  // them before each test.
  static std::vector<std::string> v;
  return v;
}
// One entry per write_cdr call, holding the columns in order, so tests check a value by its
// position in the record.
std::vector<std::vector<std::string>>& records_written() {
  static std::vector<std::vector<std::string>> v;
  return v;
}
// Filled by the send_cdr hook, which does nothing else. It stays apart from records_written
// because an emergency call sends a record while it is still being routed.
std::vector<std::vector<std::string>>& records_sent() {
  static std::vector<std::vector<std::string>> v;
  return v;
}
std::vector<std::string>& mails() {
  static std::vector<std::string> v;
  return v;
}

// Keeps the order and the empty columns, so an index into the result is the column number of the
// record.
std::vector<std::string> texts(std::vector<str> const& values) {
  std::vector<std::string> out;
  for (str const& v : values) out.push_back(text_of(v));
  return out;
}

// An empty text drops the second colon as well: row 7 gives "hunt:7" without a text and
// "attendant:7:12" with the text "12".
void note(char const* entry, int row, str const& text = str()) {
  app_calls().push_back(std::string(entry) + ":" + std::to_string(row) +
                        (text.is_empty() ? "" : ":" + text_of(text)));
}

class call_flow : public callctl_bus {
protected:
  // The order matters. Assigning a blank call_application_entries replaces the whole table, so it
  // has to come before the registrations and before the hooks below, or it would wipe them.
  void SetUp() override {
    callctl_bus::SetUp();
    call_router = nullptr;
    call_apps = call_application_entries();
    attendant_register();
    extcall_register();
    call_apps.set_call_owner = set_call_owner;
    // Records the columns and then still calls the real write_cdr, so a test can check both the
    // list handed over and the row it leaves in the cdr table.
    call_apps.write_cdr = [](std::vector<str> const& v) {
      records_written().push_back(texts(v));
      (void)write_cdr(v);
    };
    call_apps.send_cdr = [](std::vector<str> const& v) { records_sent().push_back(texts(v)); };
    // The setting is noted by its numeric value, so the expected texts start with a number such as
    // "39|".
    call_apps.send_admin_email = [](setting n, str const& subject, str const& body) {
      mails().push_back(std::to_string(int(n)) + "|" + text_of(subject) + "|" + text_of(body));
    };
    app_calls().clear();
    records_written().clear();
    records_sent().clear();
    mails().clear();
    // Settings live in the store and not in the fixture, so a test must start from known values.
    // TearDown empties the same three again.
    store_setting(setting::cdr_keep, s("7d"));
    store_setting(setting::max_loop, str());
    store_setting(setting::max_call_duration, str());
  }
  void TearDown() override {
    call_apps = call_application_entries();
    for (setting n : {setting::max_loop, setting::cdr_keep, setting::max_call_duration})
      store_setting(n, str());
    callctl_bus::TearDown();
  }

  // A registered device of an extension.
  static int device(int account, char const* contact) {
    // The registration belongs to the extension through tuser, which holds the account number as
    // text. The callid is built from the contact, so devices with different contacts get different
    // ids.
    int r = registrations.new_row(false);
    registrations.set(r, s("tuser"), str(account, 0));
    registrations.set(r, s("contact"), s(contact));
    registrations.set(r, s("callid"), s(std::string("reg-") + contact));
    return r;
  }
  // The keys of the legs that call control started, from its StartDialog messages.
  static std::vector<std::string> started(std::vector<message> const& out) {
    // Keys come in the order of the StartDialog messages, so legs[0] is the leg that was started
    // first. Tests rely on this when they compare the order of later messages.
    std::vector<std::string> keys;
    for (auto const& m : out)
      if (m.name == "StartDialog") keys.push_back(m.get("CallID"));
    return keys;
  }
  // Plays the part of one device answering its INVITE. Only the code, the reason and the sdp flag
  // vary; the key selects the leg whose row the handler looks up.
  static void respond(std::string const& key, int code, std::string const& reason,
                      bool sdp = false) {
    feed("DialogResponse", {{"Call-ID", key},
                            {"CSeq", "1"},
                            {"Code", std::to_string(code)},
                            {"Method", "INVITE"},
                            {"State", "sendrecv"},
                            {"Explanation", reason},
                            {"HasSdp", sdp ? "true" : "false"}});
  }
  // Works for either side: the key of the primary call is the caller hanging up, a leg's key is
  // that device hanging up.
  static void hangup(std::string const& key) {
    feed("DialogHangup", {{"Call-ID", key}, {"Method", "BYE"}});
  }
  // SetDialogState messages as "key code reason".
  static std::vector<std::string> states(std::vector<message> const& out) {
    // Keeps the order on the bus and leaves out all other messages, so a comparison shows who was
    // told first but not what was sent in between.
    std::vector<std::string> v;
    for (auto const& m : out)
      if (m.name == "SetDialogState")
        v.push_back(m.get("CallID") + " " + m.get("StateCode") + " " + m.get("StateReason"));
    return v;
  }
  static std::vector<std::string> names(std::vector<message> const& out) {
    std::vector<std::string> v;
    for (auto const& m : out) v.push_back(m.name);
    return v;
  }
  // Starts a call from 40 to 41 with `n` devices of 41 ringing; returns the leg keys.
  std::vector<std::string> ring_bob(int n, std::string const& key = "c1#100") {
    // Devices add up over calls. With n = 0 nothing is registered and the new call rings whatever
    // devices 41 already has, which is how tests start a second call to the same extension.
    for (int i = 0; i < n; i++)
      device(bob, ("sip:41@10.0.0." + std::to_string(i + 1) + ":5060").c_str());
    invite i;
    i.key = key;
    // Reading sent() also empties it, so the messages of the call setup do not turn up in the next
    // check of the test.
    state(i);
    return started(sent());
  }
};

TEST_F(call_flow, handlers_are_registered) {
  // Compares addresses in the handler table. The other tests feed events by message name, and an
  // entry left empty would show there only as an event without effect.
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_response, &ctrl_on_dialog_response);
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_hangup, &ctrl_on_dialog_hangup);
  EXPECT_EQ(ctrl_handlers.ctrl_on_jitter_report, &ctrl_on_jitter_report);
}

// The main road: ring, answer on one of two devices, the caller hangs up.
TEST_F(call_flow, plain_call_rings_answers_and_ends) {
  auto legs = ring_bob(2);
  ASSERT_EQ(legs.size(), 2u);
  // row_of gives 0 for a key without a row, so 0 is never a usable row number in these tests.
  int call = row_of("c1#100");
  ASSERT_NE(call, 0);
  EXPECT_EQ(cell(call, "type"), "attendant");
  EXPECT_EQ(cell(call, "st"), "dr");
  // Ringing already stores the caller's address with the callee, before anyone answers. The
  // call-return code later dials this value.
  EXPECT_EQ(text_of(extension_value(bob, s("call_return"))), "<sip:40@a.example>");

  // A code below 180 changes nothing and sends nothing to the caller.
  respond(legs[0], 100, "Trying");
  EXPECT_TRUE(sent().empty());
  respond(legs[0], 180, "Ringing");
  auto out = sent();
  ASSERT_EQ(names(out), (std::vector<std::string>{"SetMohFile", "SetDialogState"}));
  EXPECT_EQ(out[0].get("CallID"), "c1#100");
  EXPECT_EQ(out[0].get("MOHDelta"), "-512");
  // The leg's 180 is not copied to the caller. The caller gets 183 together with a file to play in
  // a loop, and keeps the leg's reason text.
  EXPECT_EQ(out[1].get("StateCode"), "183");
  EXPECT_EQ(out[1].get("StateReason"), "Ringing");
  EXPECT_NE(out[1].get("PlayFile").find("ringback.wav"), std::string::npos);
  EXPECT_EQ(out[1].get("PlayLoop"), "true");
  EXPECT_EQ(cell(call, "state"), "alerting");

  respond(legs[1], 200, "OK", true);
  out = sent();
  // The order is part of the check: first the device that lost, then the one that answered, then
  // the caller. ConnectCalls comes last, after both sides have their 200. The losing leg gets 1487
  // here, while a hang-up sends 487.
  EXPECT_EQ(states(out), (std::vector<std::string>{legs[0] + " 1487 Request Terminated",
                                                   legs[1] + " 200 Ok", "c1#100 200 Ok"}));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().name, "ConnectCalls");
  EXPECT_EQ(cell(call, "state"), "connected");
  EXPECT_EQ(cell(call, "st"), "dt");
  // Only the row of the losing leg goes. The answering leg keeps its row beside the primary, so
  // that either side's hang-up can still be matched.
  EXPECT_EQ(row_of(legs[0]), 0);
  EXPECT_NE(row_of(legs[1]), 0);
  // The second answer of a fork finds its row gone.
  respond(legs[0], 200, "OK");
  EXPECT_TRUE(sent().empty());

  hangup("c1#100");
  out = sent();
  // The caller hung up, yet its leg is ended first and the primary row last, so the primary is
  // still there while its legs are being closed.
  EXPECT_EQ(states(out), (std::vector<std::string>{legs[1] + " 487 Request Terminated",
                                                   "c1#100 487 Request Terminated"}));
  EXPECT_EQ(calls.size(), 0);
  ASSERT_EQ(records_written().size(), 1u);
  auto const& r = records_written()[0];
  ASSERT_EQ(r.size(), 25u);
  EXPECT_EQ(r[0], "c1#100");
  EXPECT_EQ(r[1], "attendant");
  EXPECT_EQ(r[2], std::to_string(a));
  EXPECT_EQ(r[4], "<sip:40@a.example>");
  EXPECT_EQ(r[5], "<sip:41@a.example>");
  // Column 6 must be filled and carry no fraction. The same text is expected in the ts column of
  // the cdr row below.
  EXPECT_TRUE(!r[6].empty() && r[6].find('.') == std::string::npos) << r[6];
  EXPECT_EQ(r[7], "");
  EXPECT_FALSE(r[8].empty());   // ring
  EXPECT_FALSE(r[9].empty());   // talk
  EXPECT_EQ(r[11], std::to_string(alice));
  EXPECT_EQ(r[12], std::to_string(bob));  // the answering leg is the other row
  EXPECT_EQ(r[24], "udp:127.0.0.1:5062");
  // The record's cdr row.
  ASSERT_EQ(cdr.size(), 1);
  // The row exists because the hook passes the record on to write_cdr. Its fu and tu columns hold
  // account numbers, not the addresses found in columns 4 and 5.
  int c = cdr.first_row();
  EXPECT_EQ(text_of(cdr.get(c, s("fu"))), std::to_string(alice));
  EXPECT_EQ(text_of(cdr.get(c, s("tu"))), std::to_string(bob));
  EXPECT_EQ(text_of(cdr.get(c, s("y"))), "attendant");
  EXPECT_EQ(text_of(cdr.get(c, s("ts"))), r[6]);
}

TEST_F(call_flow, callee_hangs_up_first_leg_then_primary) {
  auto legs = ring_bob(1);
  respond(legs[0], 200, "OK");
  (void)sent();
  // A leg's hang-up ends the whole call: the leg is told first, then the primary, and one record
  // is written for both.
  hangup(legs[0]);
  EXPECT_EQ(states(sent()), (std::vector<std::string>{legs[0] + " 487 Request Terminated",
                                                      "c1#100 487 Request Terminated"}));
  EXPECT_EQ(calls.size(), 0);
  EXPECT_EQ(records_written().size(), 1u);
  // Both hang-ups crossing: the second finds nothing.
  hangup("c1#100");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(records_written().size(), 1u);
}

TEST_F(call_flow, busy_and_failing_legs) {
  // The reason a device gives is not what the caller hears: 603 "Decline" from the only device
  // becomes 480, while 486 stays busy. In the third case one device of two is busy and the call
  // must go on.
  struct case_ {
    int devices;
    int code;
    char const* reason;
    bool call_ends;
    char const* to_caller;  // what the caller hears when the last leg fails
  } const cases[] = {{1, 486, "Busy Here", true, "486 Busy Here"},
                     // Any failure but busy counts as unavailable.
                     {1, 603, "Decline", true, "480 Temporarily Unavailable"},
                     {2, 486, "Busy Here", false, "486 Busy Here"}};
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.code);
    // Without this the devices of earlier cases would ring too: the second case would start two
    // legs instead of one and fail the size check.
    registrations.clear();
    std::string key = "f" + std::to_string(n++) + "#1";
    auto legs = ring_bob(c.devices, key);
    ASSERT_EQ(int(legs.size()), c.devices);
    respond(legs[0], c.code, c.reason);
    auto st = states(sent());
    std::string to_caller = key + " " + c.to_caller;
    // With two devices the expected result is that the text is absent: the second device still
    // rings, so the caller must not hear busy yet.
    EXPECT_EQ(std::count(st.begin(), st.end(), to_caller) > 0, c.call_ends);
    EXPECT_EQ(row_of(legs[0]), 0);
    EXPECT_EQ(row_of(key) == 0, c.call_ends);
    // A call that survived its busy leg is ended by the caller, so that the check for an empty
    // table below holds for each case.
    if (!c.call_ends) {
      hangup(key);
      (void)sent();
    }
    EXPECT_EQ(calls.size(), 0);
  }
}

TEST_F(call_flow, extension_without_device_or_line) {
  invite i;
  // The extension has no registered device yet, so no leg can start and the caller is refused at
  // once with 480.
  state(i);
  auto st = states(sent());
  EXPECT_EQ(st, (std::vector<std::string>{"c1#100 480 Temporarily Unavailable"}));
  EXPECT_EQ(calls.size(), 0);
  // One line means the first call below uses up the extension. The device is registered now, so
  // the second refusal comes from the line limit and not from a lack of devices.
  set_extension(bob, "lines", "1");
  device(bob, "sip:41@10.0.0.9");
  auto legs = ring_bob(0, "first#1");
  ASSERT_EQ(legs.size(), 1u);
  i.key = "second#1";
  // Without camp-on the caller gets the busy answer (with it, the callback offer).
  store_setting(setting::camp_enabled, s("false"));
  state(i);
  // Emptied again right after the call, because this setting is not in the list that this
  // fixture's TearDown clears.
  store_setting(setting::camp_enabled, str());
  EXPECT_EQ(states(sent()), (std::vector<std::string>{"second#1 486 Busy Here"}));
  EXPECT_EQ(row_of("second#1"), 0);
}

TEST_F(call_flow, unknown_and_orphaned_events_are_dropped) {
  respond("nobody#1", 200, "OK");
  hangup("nobody#1");
  // These two messages carry no Call-ID at all, which must be dropped just like a key without a
  // row.
  feed("DialogResponse", {{"Code", "200"}});
  feed("DialogHangup", {});
  feed("JitterReport", {{"Call-ID", "nobody#1"}, {"Report", "x"}});
  EXPECT_TRUE(sent().empty());
  // A leg whose primary is gone.
  auto legs = ring_bob(1);
  {
    mutex_guard hold(pbx_mutex);
    // Removes only the primary, by hand, so the leg's row still refers to a key that no longer
    // exists. The lock is released before events are fed again.
    calls.remove_row(row_of("c1#100"));
  }
  respond(legs[0], 180, "Ringing");
  respond(legs[0], 200, "OK");
  hangup(legs[0]);
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(row_of(legs[0]), 0);  // left to the expiry sweep
}

TEST_F(call_flow, responses_by_code_range) {
  // The pairs 179/180, 199/200 and 299/300 fix both sides of each limit: 180 to 199 rings, 200 to
  // 299 answers, 300 and above fails, and below 180 nothing happens.
  struct case_ {
    int code;
    char const* expect;  // "none", "ring", "answer", "fail"
  } const cases[] = {{100, "none"}, {179, "none"}, {180, "ring"}, {183, "ring"}, {199, "ring"},
                     {200, "answer"}, {299, "answer"}, {300, "fail"}, {486, "fail"}};
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.code);
    registrations.clear();
    std::string key = "r" + std::to_string(n++) + "#1";
    auto legs = ring_bob(1, key);
    ASSERT_EQ(legs.size(), 1u);
    // The reason is a meaningless text on purpose: the outcome has to follow from the code alone.
    respond(legs[0], c.code, "X");
    auto out = sent();
    std::string e = c.expect;
    if (e == "none") {
      EXPECT_TRUE(out.empty());
    }
    if (e == "ring") {
      EXPECT_EQ(cell(row_of(key), "state"), "alerting");
    }
    if (e == "answer") {
      EXPECT_EQ(cell(row_of(key), "state"), "connected");
    }
    if (e == "fail") {
      EXPECT_EQ(row_of(key), 0);
    }
    // Ends the calls that are still waiting, ringing or connected. After a failing code the row is
    // already gone and the hang-up finds nothing, so one line serves each case.
    hangup(key);
    (void)sent();
    EXPECT_EQ(calls.size(), 0);
  }
}

// The DialogResponse reader: fields in any order, unknown ones skipped, CSeq unsigned, HasSdp
// true only for "true", a missing Code read as 0.
dialog_response& seen() {
  static dialog_response r;
  return r;
}
TEST_F(call_flow, dialog_response_fields_in_any_order) {
  auto legs = ring_bob(1);
  // Takes the place of the attendant's ringing entry, so the parsed response can be copied out and
  // compared field by field. No ringback is started in this test.
  call_apps.attendant_on_ringing = [](int, dialog_response const& r) { seen() = r; };
  feed("DialogResponse", {{"HasSdp", "TRUE"},
                          {"Redirect", "<sip:41@10.0.0.1>"},
                          {"Unknown", "x"},
                          {"Explanation", "Session Progress"},
                          {"State", "sendonly"},
                          {"Method", "INVITE"},
                          {"Code", "183"},
                          {"CSeq", "4294967295"},
                          {"Call-ID", legs[0]}});
  EXPECT_EQ(text_of(seen().call_id), legs[0]);
  EXPECT_EQ(seen().code, 183);
  // 4294967295 is the largest unsigned 32-bit value. A reader going through a signed int could not
  // hold it.
  EXPECT_EQ(seen().cseq, 4294967295u);
  EXPECT_EQ(text_of(seen().explanation), "Session Progress");
  EXPECT_EQ(text_of(seen().method), "INVITE");
  EXPECT_EQ(text_of(seen().state), "sendonly");
  EXPECT_EQ(text_of(seen().redirect), "<sip:41@10.0.0.1>");
  // The message said "TRUE" in capitals, and only the exact lower-case word counts.
  EXPECT_FALSE(seen().has_sdp);
  // If a missing Code were taken as ringing, the hook would run again and overwrite the copy with
  // code 0. The copy still holding 183 shows that it did not run.
  feed("DialogResponse", {{"Call-ID", legs[0]}, {"HasSdp", "true"}});
  // No Code: 0, which is below ringing and changes nothing.
  EXPECT_EQ(seen().code, 183);
  EXPECT_NE(row_of(legs[0]), 0);
}

TEST_F(call_flow, jitter_reports_go_to_the_primary) {
  auto legs = ring_bob(1);
  feed("JitterReport", {{"Call-ID", legs[0]}, {"Report", "leg"}});
  feed("JitterReport", {{"Call-ID", "c1#100"}, {"Report", "caller"}});
  // Both reports end up on the primary row: the caller's in stat0 and the leg's in stat1. The
  // leg's own row stays empty, so a reader needs only the primary.
  EXPECT_EQ(cell(row_of("c1#100"), "stat0"), "caller");
  EXPECT_EQ(cell(row_of("c1#100"), "stat1"), "leg");
  EXPECT_EQ(cell(row_of(legs[0]), "stat1"), "");
}

// ---- Routing ------------------------------------------------------------------------------------

class routing : public call_flow {
protected:
  void SetUp() override {
    call_flow::SetUp();
    call_apps.hunt_start = [](int row) { note("hunt", row); };
    call_apps.conference_start = [](int row) { note("conference", row); };
    call_apps.acd_start = [](int row) { note("acd", row); };
    call_apps.ivrnode_start = [](int row) { note("ivrnode", row); };
    call_apps.extcall_start = [](int row, str const& number) { note("extcall", row, number); };
    call_apps.starcode_start = [](int row, str const& text) { note("starcode", row, text); };
    // The account number always appears in the text, also when it is 0, and the flag adds " cell".
    // A call to attendant 72 in row 7 is therefore noted as "attendant:7:0 cell".
    call_apps.attendant_start = [](int row, int account, bool flag) {
      note("attendant", row, str(account, 0) + (flag ? str(" cell") : str()));
    };
    call_apps.attendant_call_extension = [](int row, str const& name) {
      note("intercom", row, name);
    };
    call_apps.join_calls = [](int row, int other) { note("join", row, str(other, 0)); };
  }
  // A row of a call from `caller` to route by hand.
  int call_row(char const* key, int caller) {
    // The last argument is the key of the primary; left empty, the row is itself a primary. The
    // lock is held until the row is complete.
    mutex_guard hold(pbx_mutex);
    int row = create_call_row(s(key), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                              str());
    calls.set(row, s("domain"), str(a, 0));
    // A caller of 0 leaves the extension column empty, which makes a row that belongs to no
    // extension, such as one coming from a hunt group.
    if (caller != 0) calls.set(row, s("extension"), str(caller, 0));
    return row;
  }
  // Calls route_call directly with the lock held, not through the bus. Without a dialled text the
  // routing has only the address to go by.
  void route(int caller, int row, char const* uri, char const* dialled = "") {
    mutex_guard hold(pbx_mutex);
    route_call(caller, row, sip_uri(s(uri)), s(dialled));
  }
};

TEST_F(routing, by_account_type) {
  int conf = account(a, "70", "conferences");
  int acd = account(a, "71", "acds");
  int att = account(a, "72", "attendants");
  int box = account(a, "73", "mailboxes");
  int ivr = account(a, "74", "ivrnodes");
  // The R in the expected text stands for the row number, known only once the row is created. For
  // row 7, "hunt:R" becomes "hunt:7". The owner is what ivr_user must hold afterwards; it is empty
  // when an extension is called directly.
  struct case_ {
    char const* number;
    std::string owner, type, started;  // started "" means refused with 404
  } const cases[] = {
      {"41", "", "attendant", "attendant:R:" + std::to_string(bob)},
      {"72", std::to_string(att), "attendant", "attendant:R:0 cell"},
      {"60", std::to_string(hunt), "hunt", "hunt:R"},
      {"70", std::to_string(conf), "conference", "conference:R"},
      {"71", std::to_string(acd), "acd", "acd:R"},
      {"74", std::to_string(ivr), "ivrnode", "ivrnode:R"},
      {"73", "", "", ""},                             // a type nobody serves
      {"0301234", std::to_string(alice), "extcall", "extcall:R:sip:0301234@a.example"},
  };
  (void)box;
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.number);
    std::string key = "t" + std::to_string(n++) + "#1";
    int row = call_row(key.c_str(), alice);
    // Each case starts with empty recordings, since the checks compare the whole list and look at
    // the first message sent.
    app_calls().clear();
    (void)sent();
    route(alice, row, (std::string("sip:") + c.number + "@a.example").c_str());
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].name, "SetMohFile");  // every routing drops music on hold first
    EXPECT_EQ(out[0].get("MOHDelta"), "-4");
    if (c.started.empty()) {
      EXPECT_TRUE(app_calls().empty());
      EXPECT_EQ(states(out), (std::vector<std::string>{key + " 404 Not Found"}));
      EXPECT_EQ(row_of(key), 0);
      continue;
    }
    std::string expect = c.started;
    // Replaces the single character after the first colon, so a colon or a letter later in the
    // text, as in the sip address of the external call, is left alone.
    expect.replace(expect.find(":R") + 1, 1, std::to_string(row));
    EXPECT_EQ(app_calls(), (std::vector<std::string>{expect}));
    EXPECT_EQ(cell(row, "ivr_user"), c.owner);
    EXPECT_EQ(cell(row, "type"), c.type);
    // The row is new and has been routed once. This counter is what the loop guard compares with
    // its limit.
    EXPECT_EQ(cell(row, "loop"), "1");
  }
}

TEST_F(routing, loop_guard_at_the_boundary) {
  store_setting(setting::max_loop, s("10"));
  int row = call_row("l1#1", alice);
  // The row starts at the limit of 10 and is still routed, because the guard refuses only above
  // it. That routing raises the count to 11, so the next one is answered with 482 and the row is
  // removed.
  calls.set(row, s("loop"), s("10"));
  route(alice, row, "sip:60@a.example");
  EXPECT_EQ(cell(row, "loop"), "11");
  EXPECT_EQ(app_calls().size(), 1u);
  (void)sent();
  route(alice, row, "sip:60@a.example");
  EXPECT_EQ(states(sent()), (std::vector<std::string>{"l1#1 482 Loop Detected"}));
  EXPECT_EQ(row_of("l1#1"), 0);
}

TEST_F(routing, call_return_redial_and_speed_dial) {
  domains.set(a, s("code_return"), s("*69"));
  domains.set(a, s("code_redial"), s("*66"));
  set_extension(alice, "call_return", "<sip:41@a.example>");
  // Both entries use the code *11: the domain's leads to hunt group 60, alice's own to extension
  // 41. The application that gets started shows which of the two was used.
  int entry = adrbook.new_row(false);
  adrbook.set(entry, s("domain"), str(a, 0));
  adrbook.set(entry, s("speed"), s("*11"));
  adrbook.set(entry, s("number"), s("60"));
  int own = adrbook.new_row(false);
  adrbook.set(own, s("domain"), str(a, 0));
  adrbook.set(own, s("user"), str(alice, 0));
  adrbook.set(own, s("speed"), s("*11"));
  adrbook.set(own, s("number"), s("41"));

  int row = call_row("cr#1", alice);
  (void)sent();
  route(alice, row, "sip:*69@a.example", "*69");
  auto out = sent();
  ASSERT_GE(out.size(), 2u);
  // The first message is the music-on-hold change that each routing sends, so the new caller
  // identity is expected second. From now names the person being called back, and To names the
  // caller.
  EXPECT_EQ(out[1].name, "SetDialogCID");
  EXPECT_EQ(out[1].get("From"), "<sip:41@a.example>");
  EXPECT_EQ(out[1].get("To"), "<sip:40@a.example>");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"attendant:" + std::to_string(row) + ":" +
                                                   std::to_string(bob)}));

  // A plain call remembers what was dialled; redial dials it again.
  app_calls().clear();
  int plain = call_row("pl#1", alice);
  // The dialled text is passed in full here because it is stored as given, and redial later puts
  // the same text into the to column.
  route(alice, plain, "sip:60@a.example", "<sip:60@a.example>");
  EXPECT_EQ(text_of(extension_value(alice, s("call_redial"))), "<sip:60@a.example>");
  int again = call_row("rd#1", alice);
  app_calls().clear();
  route(alice, again, "sip:*66@a.example", "*66");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"hunt:" + std::to_string(again)}));
  EXPECT_EQ(cell(again, "to"), "<sip:60@a.example>");

  // The caller's own speed-dial entry wins over the domain's.
  int speed = call_row("sd#1", alice);
  app_calls().clear();
  route(alice, speed, "sip:*11@a.example", "*11");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"attendant:" + std::to_string(speed) + ":" +
                                                   std::to_string(bob)}));
  // The call keeps no trace of *11: the to column is rewritten to the number from the entry, used
  // both as display name and in the address.
  EXPECT_EQ(cell(speed, "to"), "\"41\" <sip:41@a.example>");

  // A non-extension caller never takes the feature path and leaves no redial memory.
  int from_group = call_row("hg#1", 0);
  app_calls().clear();
  // The row has no extension, so *69 is not read as a code but goes out as an ordinary external
  // number.
  route(hunt, from_group, "sip:*69@a.example", "*69");
  EXPECT_EQ(app_calls(),
            (std::vector<std::string>{"extcall:" + std::to_string(from_group) +
                                      ":sip:*69@a.example"}));
}

TEST_F(routing, intercom_needs_permission) {
  domains.set(a, s("code_intercom"), s("*90"));
  // Grants only the picom permission, and only to an extension whose picom is "*". Any other
  // question is answered with no.
  call_apps.account_permits = [](int account, int, str const& column) {
    return column == "picom" && text_of(extension_value(account, s("picom"))) == "*";
  };
  int row = call_row("ic#1", alice);
  // *9041 is the code *90 followed by extension 41. Without the permission the call is not
  // refused: the code is dropped and 41 rings as in a plain call.
  route(alice, row, "sip:*9041@a.example", "*9041");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"attendant:" + std::to_string(row) + ":" +
                                                   std::to_string(bob)}));
  EXPECT_EQ(cell(row, "type"), "attendant");
  set_extension(alice, "picom", "*");
  app_calls().clear();
  int row2 = call_row("ic#2", alice);
  route(alice, row2, "sip:*9041@a.example", "*9041");
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"intercom:" + std::to_string(row2) + ":41"}));
}

TEST_F(routing, emergency_number) {
  set_extension(alice, "edest", "9110 1120");
  int row = call_row("em#1", alice);
  calls.set(row, s("source"), s("udp:10.0.0.1:5060"));
  (void)sent();
  // The caller dials 112, but the call is placed to 1120, the second entry of edest. The mail and
  // column 5 of the record still show the 112 that was dialled.
  route(alice, row, "sip:112@a.example", "112");
  // The priority is "911" whichever emergency number was dialled.
  EXPECT_EQ(cell(row, "priority"), "911");
  EXPECT_EQ(cell(row, "to"), "<sip:41@a.example>");  // keeps what was there
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"extcall:" + std::to_string(row) +
                                                   ":sip:1120@a.example"}));
  ASSERT_EQ(mails().size(), 1u);
  // Compares the first 25 characters only, up to the start of the body. 39 is the numeric value of
  // the setting, so renumbering the settings changes this text.
  EXPECT_EQ(mails()[0].substr(0, 25), "39|40 is calling 112!|Acc");
  ASSERT_EQ(records_sent().size(), 1u);
  auto const& r = records_sent()[0];
  // This record goes out through send_cdr during routing and has 23 columns, against 25 for the
  // one written at the end of a call.
  ASSERT_EQ(r.size(), 23u);
  EXPECT_EQ(r[0], "em#1");
  EXPECT_EQ(r[1], "emergency");
  EXPECT_EQ(r[5], "112");
  EXPECT_EQ(r[6], std::to_string(alice));
  EXPECT_EQ(r[11], std::to_string(alice));
  EXPECT_EQ(r[12], "1120");
  EXPECT_EQ(r[22], "udp:10.0.0.1:5060");
  auto cid = sent();
  // Each SetDialogCID overwrites the result, so the last one sent decides.
  bool announced = false;
  for (auto const& m : cid)
    if (m.name == "SetDialogCID") announced = m.get("From") == "\"1120\" <sip:1120@a.example>";
  EXPECT_TRUE(announced);
}

// Joining a call by its row id: only a call of the caller's own, not any call it guesses.
TEST_F(routing, connect_code_joins_only_own_calls) {
  domains.set(a, s("code_connect"), s("*77"));
  int others = call_row("other#1", bob);
  int mine = call_row("mine#1", alice);
  int row = call_row("cc#1", alice);
  // The address is the code followed directly by the row id: *77 and row 12 make *7712.
  route(alice, row, (std::string("sip:*77") + std::to_string(others) + "@a.example").c_str());
  EXPECT_EQ(app_calls().size(), 1u);
  // Bob's call is not joined. The text falls through to the star-code entry, and his row is left
  // untouched.
  EXPECT_EQ(app_calls()[0].substr(0, 9), "starcode:");
  EXPECT_NE(row_of("other#1"), 0);
  app_calls().clear();
  int row2 = call_row("cc#2", alice);
  route(alice, row2, (std::string("sip:*77") + std::to_string(mine) + "@a.example").c_str());
  EXPECT_EQ(app_calls(), (std::vector<std::string>{"join:" + std::to_string(row2) + ":" +
                                                   std::to_string(mine)}));
}

// ---- Ending, timing and expiry -------------------------------------------------------------------

TEST_F(call_flow, hangup_by_reference_and_twice) {
  int p1, l1, l2, l3;
  {
    mutex_guard hold(pbx_mutex);
    // Three legs with chosen references: x#1 to abc#1, y#1 to abc#2 and z#1 to abd#1. The primary
    // abc#1 has no reference of its own, so ending by reference must not touch it.
    p1 = create_call_row(s("abc#1"), str(), str(), false, str());
    l1 = create_call_row(s("x#1"), str(), str(), false, s("abc#1"));
    l2 = create_call_row(s("y#1"), str(), str(), false, s("abc#2"));
    l3 = create_call_row(s("z#1"), str(), str(), false, s("abd#1"));
    (void)sent();
    // A key with its "#" part matches only that reference: x#1 ends, and y#1 with abc#2 stays.
    hangup_calls_by_reference(s("abc#1"));
  }
  EXPECT_EQ(states(sent()), (std::vector<std::string>{"x#1 487 Request Terminated"}));
  {
    mutex_guard hold(pbx_mutex);
    // Without the "#" part the match covers any reference with that name before the "#", so abc#2
    // is found. abd#1 differs in the name and its leg z#1 survives.
    hangup_calls_by_reference(s("abc"));
    EXPECT_EQ(states(sent()), (std::vector<std::string>{"y#1 487 Request Terminated"}));
    EXPECT_TRUE(calls.has_row(l3));
    hangup_call(p1, 487, s("Request Terminated"));
    // The row is gone after the first call. The repeat must send nothing, so the check below
    // expects exactly one message.
    hangup_call(p1, 487, s("Request Terminated"));
  }
  EXPECT_EQ(states(sent()), (std::vector<std::string>{"abc#1 487 Request Terminated"}));
  EXPECT_FALSE(calls.has_row(l1) || calls.has_row(l2));
}

TEST_F(call_flow, last_call_of_an_extension_sets_avail) {
  auto legs = ring_bob(1);
  // Emptied once the call is up, so a value found afterwards can only come from the hang-up.
  set_extension(bob, "avail", "");
  hangup("c1#100");
  EXPECT_EQ(text_of(extension_value(bob, s("avail"))).size(), 16u);
}

// While another call of the extension is left, its hang-up leaves "avail" alone.
TEST_F(call_flow, avail_waits_for_the_extensions_last_call) {
  auto first = ring_bob(1, "c1#100");
  auto second = ring_bob(0, "c2#100");
  ASSERT_EQ(second.size(), 1u);
  set_extension(bob, "avail", "");
  // The second call still rings the same device, so bob is not free yet and "avail" must stay
  // empty until that call ends too.
  hangup("c1#100");
  EXPECT_EQ(text_of(extension_value(bob, s("avail"))), "");
  hangup("c2#100");
  EXPECT_EQ(text_of(extension_value(bob, s("avail"))).size(), 16u);
}

TEST_F(call_flow, phases_accumulate_and_hold_counts_at_the_end) {
  mutex_guard hold(pbx_mutex);
  int row = create_call_row(s("ph#1"), s("<sip:1@a>"), s("<sip:2@a>"), false, str());
  ms_timestamp now = ms_timestamp::current();
  // Gives the text of a moment in the past. Writing it into a row makes a phase look as if it had
  // been running that long, so the test needs no waiting.
  auto ago = [&](int ms) { return ms_timestamp(now.value - ms).to_text(); };
  set_call_phase(row, s("dr"));
  std::string ss = cell(row, "ss");
  set_call_phase(row, s("dr"));  // the running phase: nothing moves
  EXPECT_EQ(cell(row, "ss"), ss);
  // The running phase now seems to have begun 3000 ms ago, so the switch to dt must add about 3000
  // to the dr column.
  calls.set(row, s("ss"), ago(3000));
  set_call_phase(row, s("dt"));
  calls.set(row, s("ss"), ago(10000));
  set_call_phase(row, s("dw"));
  calls.set(row, s("ss"), ago(2000));
  set_call_phase(row, s("dt"));  // back to talking adds to the same column
  calls.set(row, s("ss"), ago(1000));
  // A hold that is still open when the call ends: ending must add its 4000 ms to dh and clear hs.
  calls.set(row, s("hs"), ago(4000));
  // An empty phase ends the call: the last stretch is added, giving 10000 + 1000 = 11000 in dt,
  // and the record is written.
  set_call_phase(row, str());
  auto within = [](std::string const& v, int low) {
    int n = std::stoi(v.empty() ? "0" : v);
    // The lower limit is exact because time can only have been added since the row was set back.
    // The 60 seconds above it leave room for a slow machine.
    return n >= low && n < low + 60000;
  };
  EXPECT_TRUE(within(cell(row, "dr"), 3000)) << cell(row, "dr");
  EXPECT_TRUE(within(cell(row, "dt"), 11000)) << cell(row, "dt");
  EXPECT_TRUE(within(cell(row, "dw"), 2000)) << cell(row, "dw");
  EXPECT_TRUE(within(cell(row, "dh"), 4000)) << cell(row, "dh");
  EXPECT_EQ(cell(row, "hs"), "");
  // An empty start marks a row whose record has been written. The second ending below therefore
  // adds none, and the expiry test builds such a row by hand.
  EXPECT_EQ(cell(row, "start"), "");
  ASSERT_EQ(records_written().size(), 1u);
  // Ending again writes nothing more; a leg is never timed.
  set_call_phase(row, str());
  EXPECT_EQ(records_written().size(), 1u);
  int leg = create_call_row(s("leg#1"), str(), str(), false, s("ph#1"));
  // The row refers to a primary, so the call has no effect and st stays empty. Only the primary
  // carries the times.
  set_call_phase(leg, s("dt"));
  EXPECT_EQ(cell(leg, "st"), "");
  // The cdr row holds whole seconds, rounded.
  int c = cdr.first_row();
  EXPECT_EQ(text_of(cdr.get(c, s("dr"))), "3");
}

TEST_F(call_flow, mailbox_call_reports_the_mailbox_as_callee) {
  mutex_guard hold(pbx_mutex);
  int row = create_call_row(s("mb#1"), str(), str(), false, str());
  calls.set(row, s("type"), s("mailbox"));
  // No leg answers a mailbox call, so the account in ivr_user takes the place in column 12 where
  // an answered call has the extension of its leg.
  calls.set(row, s("ivr_user"), s("77"));
  set_call_phase(row, s("dw"));
  set_call_phase(row, str());
  ASSERT_EQ(records_written().size(), 1u);
  EXPECT_EQ(records_written()[0][12], "77");
}

// Stale rows expire by creation or last activity; their dialogs are told and a record marked
// "expired" is handed over.
TEST_F(call_flow, stale_rows_expire_with_record_and_dump) {
  store_setting(setting::max_call_duration, s("3600"));
  auto legs = ring_bob(1, "old#1");
  int call = row_of("old#1"), leg = row_of(legs[0]);
  ms_timestamp now = ms_timestamp::current();
  // An age of 4300 seconds against a limit set to 3600. The sweep allows some time beyond the
  // setting: in the expiry-limit test 4100 seconds still survives.
  str stale = ms_timestamp(now.value - 4300 * 1000ull).to_text();
  calls.set(call, s("start"), stale);
  calls.set(call, s("ss"), stale);
  // A row whose record was written (empty start) but that never ended.
  int quiet;
  {
    mutex_guard hold(pbx_mutex);
    quiet = create_call_row(s("quiet#1"), str(), str(), false, str());
  }
  // With start empty, only the last activity in ss can date this row. It also means that no record
  // is due any more, so the sweep must remove it without writing one.
  calls.set(quiet, s("start"), str());
  calls.set(quiet, s("ss"), stale);
  // A young call stays.
  auto young = ring_bob(0, "young#1");
  (void)sent();
  records_written().clear();
  {
    mutex_guard hold(pbx_mutex);
    expire_calls();
  }
  auto st = states(sent());
  // The leg was created just now and is not stale by itself; it goes because its primary expires,
  // right after it.
  EXPECT_EQ(st, (std::vector<std::string>{"old#1 487 Request Terminated",
                                          legs[0] + " 487 Request Terminated",
                                          "quiet#1 487 Request Terminated"}));
  EXPECT_FALSE(calls.has_row(call) || calls.has_row(leg) || calls.has_row(quiet));
  EXPECT_NE(row_of("young#1"), 0);
  // Three rows expire but only old#1 yields a record: the leg is never recorded, and the quiet row
  // already had its record.
  ASSERT_EQ(records_written().size(), 1u);
  EXPECT_EQ(records_written()[0][0], "old#1");
  EXPECT_EQ(records_written()[0][21], "expired");
  // The dump is named after the row number and lies in the working directory, so the test has to
  // delete what it leaves there.
  std::ifstream dump("expired-" + std::to_string(call) + ".txt");
  std::stringstream text;
  text << dump.rdbuf();
  // The 18 characters cover the first line with its CR LF and the first letter of the next, which
  // shows that the type leads the dump.
  EXPECT_EQ(text.str().substr(0, 18), "Type: attendant\r\nF");
  EXPECT_NE(text.str().find("Call-ID: old#1\r\n"), std::string::npos);
  std::remove(("expired-" + std::to_string(call) + ".txt").c_str());
  std::remove(("expired-" + std::to_string(leg) + ".txt").c_str());
  std::remove(("expired-" + std::to_string(quiet) + ".txt").c_str());
}

TEST_F(call_flow, expiry_limit_follows_max_call_duration) {
  // For 3600 the limit lies between 4100 and 4300 seconds, so it is above the setting itself. With
  // 0 it lies between 28000 and 29000, and a text that is no number behaves like 0.
  struct case_ {
    char const* setting;
    int age_s;
    bool expires;
  } const cases[] = {{"3600", 4100, false}, {"3600", 4300, true}, {"0", 28000, false},
                     {"0", 29000, true},    {"x", 29000, true}};
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + std::to_string(c.age_s));
    store_setting(setting::max_call_duration, s(c.setting));
    std::string key = "e" + std::to_string(n++) + "#1";
    int row;
    {
      mutex_guard hold(pbx_mutex);
      row = create_call_row(s(key), str(), str(), false, str());
      // Only start is moved back here, which shows that an old creation time is enough to expire a
      // row.
      calls.set(row, s("start"),
                ms_timestamp(ms_timestamp::current().value - uint64_t(c.age_s) * 1000).to_text());
      expire_calls();
    }
    EXPECT_EQ(!calls.has_row(row), c.expires);
    // A row that stayed has no dump and the removal simply fails, so the result is not looked at.
    std::remove(("expired-" + std::to_string(row) + ".txt").c_str());
    calls.clear();
    (void)sent();
  }
}

// A thousand calls of mixed outcomes leave no row behind.
TEST_F(call_flow, thousand_mixed_calls_leave_no_rows) {
  for (int i = 0; i < 2; i++) device(bob, ("sip:41@10.0.1." + std::to_string(i) + ":5060").c_str());
  for (int n = 0; n < 1000; n++) {
    std::string key = "m" + std::to_string(n) + "#1";
    invite i;
    i.key = key;
    state(i);
    auto legs = started(sent());
    // Both devices have to ring for each new call, so anything left over from an earlier one that
    // blocks bob shows up here at once.
    ASSERT_EQ(legs.size(), 2u);
    // 1000 calls over six outcomes: cases 0 to 3 run 167 times each, cases 4 and 5 run 166 times.
    switch (n % 6) {
      case 0:  // answered, caller hangs up
        respond(legs[0], 180, "Ringing");
        respond(legs[1], 200, "OK");
        hangup(key);
        break;
      case 1:  // answered, callee hangs up; the other side's BYE crosses
        respond(legs[0], 200, "OK");
        hangup(legs[0]);
        hangup(key);
        break;
      case 2:  // both busy
        respond(legs[0], 486, "Busy Here");
        respond(legs[1], 486, "Busy Here");
        break;
      case 3:  // no answer: the caller gives up
        respond(legs[1], 180, "Ringing");
        hangup(key);
        // The late answer to the cancelled INVITE arrives after the caller's hang-up has removed
        // the rows, and must be ignored.
        respond(legs[0], 487, "Request Terminated");
        break;
      case 4:  // a BYE racing the 200
        // Nothing else ends this call, so one hang-up of an unanswered leg must take down the
        // primary and the other ringing leg as well.
        hangup(legs[1]);
        respond(legs[1], 200, "OK");
        break;
      case 5:  // both answer
        respond(legs[0], 200, "OK");
        // The first answer has already won and removed this leg's row, so the second must not
        // disturb the connected call.
        respond(legs[1], 200, "OK");
        hangup(legs[0]);
        break;
    }
    (void)sent();
  }
  EXPECT_EQ(calls.size(), 0);
  // One record for each call, whether answered, busy or given up, and none twice when hang-ups
  // cross.
  EXPECT_EQ(records_written().size(), 1000u);
}

}  // namespace
