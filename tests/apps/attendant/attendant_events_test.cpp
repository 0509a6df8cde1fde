// The events of a call that rings an extension: the final failure of its legs (302, 486, 404,
// 503, 408, trunk failover), the named timers, the caller's hang-up, the cell phones and their
// hours, the night service of an auto attendant, and the write-back of the object's columns.
#include <climits>

#include "apps/features/service_flags.h"
#include "callctl/outgoing_legs.h"

#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

using list = std::vector<std::string>;

// The cell legs a stand-in dial plan placed: "cell <number> <start preference>".
struct cell_leg_plan {
  static int& next() {
    static int n = 0;
    return n;
  }
  static int place(int& leg, int call_row, int account, str const& number, str const&,
                   int preference) {
    app_notes().push_back("cell " + text_of(number) +
                          (preference == INT_MIN ? "" : " after " + std::to_string(preference)));
    if (number == "+4917000") return 1;  // no route
    leg = create_call_row(s("cell" + std::to_string(++next()) + "#1"), str(), number, false, str());
    calls.set(leg, s("reference"), calls.get(call_row, s("id")));
    calls.set(leg, s("trunk"), str(7, 0));
    calls.set(leg, s("dp_prio"), str(preference == INT_MIN ? 1 : preference + 1, 0));
    (void)account;
    return 0;
  }
};

class attendant_events : public attendant_bus {
protected:
  void SetUp() override {
    attendant_bus::SetUp();
    call_apps.place_outbound_call = cell_leg_plan::place;
    call_apps.trunk_allows_failover = [](int, int code) { return code >= 500 || code == 408; };
  }
  void add_cell(int account, char const* number) {
    mutex_guard hold(pbx_mutex);
    int r = cells.new_row(false);
    cells.set(r, s("user"), str(account, 0));
    cells.set(r, s("number"), s(number));
  }
};

TEST_F(attendant_events, last_leg_outcome) {
  struct case_ {
    int code;
    std::string contact;
    bool voicemail;
    list expected;
  };
  std::string missed = "missed " + std::to_string(bob);
  std::vector<case_> const cases = {
      {486, "", false, {"caller 486", missed}},
      {404, "", false, {"caller 480", missed}},
      {503, "", false, {"caller 480", missed}},
      {408, "", false, {"caller 480", missed}},
      {486, "", true, {"caller 487", missed, "mailbox user-busy"}},
      // A phone that sends the caller to its own address: its voicemail.
      {302, "<sip:41@a.example>", true, {"caller 487", "mailbox user-busy"}},
      {302, "<sip:*98@a.example>", true, {"caller 487", "mailbox user-busy"}},
      {302, "<sip:43@a.example>", false, {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      // The exchange does not follow a redirect out of the domain.
      {302, "<sip:40@b.example>", false, {"caller 480", missed}},
  };
  {
    mutex_guard h(pbx_mutex);
    domains.set(a, s("code_govm"), s("*98"));
  }
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.contact);
    if (c.voicemail) with_voicemail();
    device(bob, "sip:41@10.0.0.1");
    device(carl, "sip:43@10.0.0.3");
    std::string key = "e" + std::to_string(n++) + "#1";
    (void)call("41", key);
    auto legs = legs_of(key);
    ASSERT_EQ(legs.size(), 1u);
    respond(legs[0], c.code, "Failed", c.contact);
    EXPECT_EQ(outcomes(key), c.expected);
    finish(key);
    EXPECT_EQ(calls.size(), 0);
    call_apps.mailbox_start = nullptr;
  }
}

TEST_F(attendant_events, failed_leg_of_two_keeps_the_other_ringing) {
  device(bob, "sip:41@10.0.0.1");
  device(bob, "sip:41@10.0.0.2");
  (void)call("41");
  auto legs = legs_of("c1#100");
  ASSERT_EQ(legs.size(), 2u);
  respond(legs[0], 486, "Busy Here");
  EXPECT_EQ(outcomes("c1#100"), list{});
  EXPECT_EQ(legs_of("c1#100"), list{legs[1]});
  respond(legs[1], 180, "Ringing");
  EXPECT_EQ(outcomes("c1#100"), list{"caller 183 ringback.wav"});
  EXPECT_EQ(cell(row_of("c1#100"), "ivr_state"), "ringing");
  // The caller leaves while it rings: the destination hears of the missed call.
  hangup("c1#100");
  EXPECT_EQ(outcomes("c1#100"), (list{"caller 487", "missed " + std::to_string(bob)}));
  EXPECT_EQ(calls.size(), 0);
}

TEST_F(attendant_events, timers) {
  struct case_ {
    char const* name;
    char const* cfn;
    bool voicemail;
    list expected;
  };
  std::vector<case_> const cases = {
      {"noanswer", "", false, {"caller 408"}},
      {"noanswer", "43", false, {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      {"extension", "43", false, {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      // The caller's own extension as target changes nothing.
      {"extension", "40", false, {}},
      {"extension", "", false, {}},
      {"mailbox", "", true, {"caller 487", "mailbox no-answer"}},
      {"timeout", "", false, {"caller 487"}},
      {"no such timer", "", false, {}},
  };
  // Camp-on would offer the callback first (see camp_offered_when_nobody_answers).
  store_setting(setting::camp_enabled, s("false"));
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cfn " + c.cfn);
    if (c.voicemail) with_voicemail();
    set(bob, "cfn", c.cfn);
    device(bob, "sip:41@10.0.0.1");
    device(carl, "sip:43@10.0.0.3");
    std::string key = "t" + std::to_string(n++) + "#1";
    (void)call("41", key);
    timeout(key, c.name);
    EXPECT_EQ(outcomes(key), c.expected);
    bool ended = c.expected.empty() || c.expected[0] == "caller 487" || c.expected[0] == "caller 408";
    if (ended && !c.expected.empty()) {
      EXPECT_EQ(calls.size(), 0);
    } else if (c.expected.empty()) {
      EXPECT_EQ(legs_of(key).size(), 1u);  // still ringing
    }
    finish(key);
    EXPECT_EQ(calls.size(), 0);
    call_apps.mailbox_start = nullptr;
  }
}

TEST_F(attendant_events, cell_phones_ring_at_once_or_after_the_delay) {
  add_cell(bob, "+4917111");
  add_cell(bob, "+4917222");
  set(bob, "cell_time", "0");
  device(bob, "sip:41@10.0.0.1");
  EXPECT_EQ(call("41", "k1#1"), (list{"timer noanswer 20000", "ring sip:41@10.0.0.1",
                                      "caller 100 noise.wav", "cell +4917111", "cell +4917222"}));
  EXPECT_EQ(legs_of("k1#1").size(), 3u);
  finish("k1#1");
  // With a delay the cells wait for their timer.
  set(bob, "cell_time", "5");
  device(bob, "sip:41@10.0.0.1");
  EXPECT_EQ(call("41", "k2#1"), (list{"timer noanswer 20000", "timer cell 5000",
                                      "ring sip:41@10.0.0.1", "caller 100 noise.wav"}));
  timeout("k2#1", "cell");
  EXPECT_EQ(outcomes("k2#1"), (list{"cell +4917111", "cell +4917222"}));
  finish("k2#1");
  // Nothing registered: the cells ring at once, without a timer.
  EXPECT_EQ(call("41", "k3#1"), (list{"timer noanswer 20000", "caller 100 noise.wav",
                                      "cell +4917111", "cell +4917222"}));
  finish("k3#1");
  // A call from one of the cells does not fork to them.
  device(bob, "sip:41@10.0.0.1");
  EXPECT_EQ(call("41", "k4#1", "<sip:+4917111@gw.example>;tag=x", std::to_string(gateway)),
            (list{"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}));
  finish("k4#1");
  EXPECT_EQ(calls.size(), 0);
}

TEST_F(attendant_events, timer_values_that_are_no_numbers) {
  set(bob, "cfn_timeout", "soon");
  set(bob, "cell_time", "later");
  add_cell(bob, "+4917111");
  device(bob, "sip:41@10.0.0.1");
  {
    mutex_guard h(pbx_mutex);
    domains.set(a, s("cfn_timeout"), s("12"));
  }
  // The domain's delay stands in; the cell phone rings at once.
  EXPECT_EQ(call("41"), (list{"timer noanswer 12000", "ring sip:41@10.0.0.1",
                              "caller 100 noise.wav", "cell +4917111"}));
  finish("c1#100");
  EXPECT_EQ(calls.size(), 0);
}

// Trunk failover re-dials the number of the leg that failed, continuing the dial plan after
// the entry it used; the cell called last is another phone.
TEST_F(attendant_events, failover_redials_the_failed_legs_own_number) {
  add_cell(bob, "+4917111");
  add_cell(bob, "+4917222");
  set(bob, "cell_time", "0");
  (void)call("41");
  auto legs = legs_of("c1#100");
  ASSERT_EQ(legs.size(), 2u);
  respond(legs[0], 503, "Service Unavailable");
  EXPECT_EQ(outcomes("c1#100"), list{"cell +4917111 after 1"});
  auto now = legs_of("c1#100");
  ASSERT_EQ(now.size(), 2u);  // the failed leg ended, its replacement rings
  EXPECT_EQ(now[0], legs[1]);
  int replacement = row_of(now[1]);
  EXPECT_EQ(cell(replacement, "extension"), std::to_string(bob));
  EXPECT_EQ(cell(replacement, "ivr_var3"), "+4917111");
  // 404 is not failed over; another leg still rings, so the call goes on.
  respond(legs[1], 404, "Not Found");
  EXPECT_EQ(outcomes("c1#100"), list{});
  finish("c1#100");
  EXPECT_EQ(calls.size(), 0);
}

// The cell phones' hours with the service flags' own hour test: ranges with "PM", the end of a
// range excluded, holidays; and a service flag that silences them while it is on.
TEST_F(attendant_events, cell_phone_hours) {
  static std::string local;
  static std::string flag_state;
  call_apps.outside_business_hours = outside_business_hours;
  call_apps.service_flag_state = [](int account) { return account == 17 ? s(flag_state) : str(); };
  call_apps.zone_local_time = [](int64_t, str const&) { return s(local); };
  set(bob, "hours_mon", "8:00-12:00 1:00PM-5:00PM");
  set(bob, "hours_holiday", "12/24");
  struct case_ {
    char const* cell_night;
    char const* local_time;  // 2026-12-21 and 2027-12-20 are Mondays, 2026-12-20 a Sunday
    char const* flag;
    bool rings;
  } const cases[] = {
      {"", "2026 12 20 03:00:00 1", "", true},
      {"always", "2026 12 20 03:00:00 1", "", true},
      {"specify", "2026 12 21 13:00:00 2", "", true},
      {"specify", "2026 12 21 12:59:00 2", "", false},
      {"specify", "2026 12 21 17:00:00 2", "", false},
      {"specify", "2026 12 21 16:59:00 2", "", true},
      {"specify", "2026 12 21 08:00:00 2", "", true},
      {"specify", "2026 12 20 10:00:00 1", "", false},  // Sunday: no hours at all
      {"specify", "2026 12 24 10:00:00 5", "", false},  // a holiday
      {"17", "2026 12 21 10:00:00 2", "false", true},
      {"17", "2026 12 21 10:00:00 2", "true", false},
  };
  set(bob, "hours_thu", "8:00-12:00");
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.cell_night) + " " + c.local_time + " " + c.flag);
    set(bob, "cell_night", c.cell_night);
    local = c.local_time;
    flag_state = c.flag;
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(cell_phone_allowed_now(bob), c.rings);
  }
  // Outside the hours a call rings the desk phone only.
  add_cell(bob, "+4917111");
  set(bob, "cell_time", "0");
  set(bob, "cell_night", "specify");
  local = "2026 12 21 12:30:00 2";
  device(bob, "sip:41@10.0.0.1");
  EXPECT_EQ(call("41"), (list{"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}));
  finish("c1#100");
}

TEST_F(attendant_events, camp_offered_when_nobody_answers) {
  for (char const* timer : {"noanswer", "mailbox"}) {
    SCOPED_TRACE(timer);
    device(bob, "sip:41@10.0.0.1");
    std::string key = std::string(timer) + "#1";
    (void)call("41", key);
    timeout(key, timer);
    EXPECT_EQ(outcomes(key), (list{"caller 200 aa_no_answer.wav"}));
    finish(key);
  }
}

TEST_F(attendant_events, night_service_pairs) {
  int att = account(a, "72", "attendants");
  int day = account(a, "80", "srvflags");
  int night = account(a, "81", "srvflags");
  int row = users.get(att, s("id")).to_int();
  static int on_flag = 0;
  on_flag = night;
  call_apps.service_flag_state = [](int account) { return s(account == on_flag ? "true" : "false"); };
  device(carl, "sip:43@10.0.0.3");
  device(bob, "sip:41@10.0.0.1");
  struct case_ {
    char const* flags;
    char const* targets;
    list expected;
  } const cases[] = {
      {"#T", "43", {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      // The flag that is off is skipped, the next pair decides.
      {"80 81", "41 43", {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      // An account that is no service flag is skipped too.
      {"41 81", "41 43", {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      // An empty target ends the search: the welcome plays.
      {"80", "41", {"caller 200 aa_welcome_auto.wav"}},
  };
  (void)day;
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.flags);
    {
      mutex_guard hold(pbx_mutex);
      attendants.set(row, s("flag"), s(c.flags));
      attendants.set(row, s("night"), s(c.targets), true);
    }
    std::string key = "n" + std::to_string(n++) + "#1";
    EXPECT_EQ(call("72", key), c.expected);
    {
      mutex_guard hold(pbx_mutex);
      if (int r = row_of(key)) hangup_call_and_legs(r);
    }
    (void)sent();
    app_notes().clear();
  }
  EXPECT_EQ(calls.size(), 0);
}

// The object writes back only the columns it changed, and nothing into a row that was handed
// on or is gone.
TEST_F(attendant_events, write_back) {
  device(bob, "sip:41@10.0.0.1");
  (void)call("41");
  int row = row_of("c1#100");
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(cell(row, "ivr_var1"), std::to_string(bob) + " 41");
  {
    attendant_call untouched(s("c1#100"));
    // Another owner writes meanwhile: an unchanged field must not overwrite it.
    calls.set(row, s("ivr_var3"), s("other"));
  }
  EXPECT_EQ(cell(row, "ivr_var3"), "other");
  {
    attendant_call changed(s("c1#100"));
    changed.spare = 3;
    changed.digits = s("99");
  }
  EXPECT_EQ(cell(row, "ivr_var5"), "3");
  EXPECT_EQ(cell(row, "ivr_var1"), std::to_string(bob) + " 99");
  {
    attendant_call handed_on(s("c1#100"));
    handed_on.spare = 4;
    handed_on.row = 0;
  }
  EXPECT_EQ(cell(row, "ivr_var5"), "3");
  {
    attendant_call vanished(s("c1#100"));
    vanished.state = s("busy");
    hangup_call_and_legs(row);
  }
  EXPECT_FALSE(calls.has_row(row));
  EXPECT_EQ(calls.size(), 0);
  // A call without a row reads empty and writes nothing.
  {
    attendant_call missing(s("nothing#1"));
    missing.state = s("ringing");
    missing.set_press_timer(0, str());
  }
  EXPECT_EQ(calls.size(), 0);
}

TEST_F(attendant_events, first_write_of_a_call_with_nothing_chosen) {
  mutex_guard hold(pbx_mutex);
  int row = create_call_row(s("w1#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false, str());
  { attendant_call fresh(s("w1#1")); }
  EXPECT_EQ(cell(row, "ivr_var1"), "0 ");
  EXPECT_EQ(cell(row, "ivr_var5"), "0");
  EXPECT_EQ(cell(row, "ivr_state"), "");
  hangup_call(row, 487, s("Request Terminated"));
}

TEST_F(attendant_events, called_party_keys_of_a_screened_call) {
  set(bob, "anonymous", "ask");
  device(bob, "sip:41@10.0.0.1");
  (void)call("41", "c1#100", "<sip:anonymous@anonymous.invalid>;tag=f9", std::to_string(gateway));
  int row = row_of("c1#100");
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(cell(row, "ivr_state"), "ask1");
    // As the key handling does after the caller said the name: ring with screening.
    attendant_call screened(s("c1#100"));
    screened.name_file = s("recordings/anonymous7.wav");
    screened.set_state(s("ask3"));
    std::set<int> contacts = ringing_registrations(bob);
    (void)place_call(contacts, row, s("c1#100"), str(), str(), 0, bob, false, str(), str(), false);
  }
  (void)sent();
  auto legs = legs_of("c1#100");
  ASSERT_EQ(legs.size(), 1u);
  respond(legs[0], 200, "OK");
  auto out = sent();
  std::string played;
  for (auto const& m : out)
    if (m.name == "SetDialogState" && m.get("CallID") == legs[0]) played = m.get("PlayFile");
  EXPECT_NE(played.find("aa_incoming_anonymous.wav"), std::string::npos) << played;
  EXPECT_EQ(cell(row, "ivr_state"), "ask4");
  feed("DialogDTMF", {{"Call-ID", legs[0]}, {"DTMF", "12"}});  // not one key: ignored
  EXPECT_EQ(cell(row, "ivr_state"), "ask4");
  feed("DialogDTMF", {{"Call-ID", legs[0]}, {"DTMF", "1"}});
  EXPECT_EQ(cell(row, "ivr_state"), "connected");
  bool deleted = false;
  for (auto const& m : sent())
    if (m.name == "DeleteFile") deleted = true;
  EXPECT_TRUE(deleted);
  finish("c1#100");
  EXPECT_EQ(calls.size(), 0);
}

}  // namespace
