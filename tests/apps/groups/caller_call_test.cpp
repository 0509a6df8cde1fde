// Calls the exchange places itself, as sequences of bus events: the legs it rings, the first
// answer, the prompts and keys of each purpose, the ring timer, failures and failover.
#include "apps/groups/caller_call.h"

#include <algorithm>

#include "core/str_format.h"
#include "presence/registration_lookup.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

using list = std::vector<std::string>;

bool has(list const& v, std::string const& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The registrations of an account, as presence finds them (every row here is live).
std::set<int> rows_of(int account, str const&) {
  return registrations.select(s("tuser"), str(account, 0), 1 << 30, 0, false);
}

std::string& local_clock() {
  static std::string t;
  return t;
}

class caller_call : public attendant_bus {
protected:
  void SetUp() override {
    attendant_bus::SetUp();
    domain_name_lookup = domain_name;
    register_caller_calls();
    call_apps.find_registrations = rows_of;
    call_apps.account_local_time = [](int64_t, int) { return s(local_clock()); };
    call_apps.extcall_ask = [](int row, bool trusted) {
      app_notes().push_back("extcall " + cell(row, "ivr_user") + " " + cell(row, "type") + " " +
                            cell(row, "ivr_var1") + (trusted ? " trusted" : ""));
    };
  }
  void TearDown() override {
    local_clock().clear();
    attendant_bus::TearDown();
  }
  // Every message name with its Call-ID and the fields that matter here.
  static list events() {
    list v;
    for (auto const& m : sent()) {
      if (m.name == "StartDialog")
        v.push_back("ring " + m.get("URI"));
      else if (m.name == "SetDialogTimeout")
        v.push_back("timer " + m.get("Arg1") + " " + (m.has("Expires") ? m.get("Expires") : "off"));
      else if (m.name == "SetDialogState")
        v.push_back("state " + m.get("StateCode") + " " + m.get("PlayFile").substr(0, 40) +
                    (m.get("PlayAlert") == "true" ? " alert" : ""));
      else if (m.name == "ClearDialogTimeout")
        v.push_back("clear");
    }
    for (auto const& n : app_notes()) v.push_back(n);
    app_notes().clear();
    return v;
  }
  // Alice's prompted click-to-dial call to 41, answered on her one phone; the leg's key.
  std::string answered_prompted_call() {
    device(alice, "sip:40@10.0.0.4");
    {
      mutex_guard hold(pbx_mutex);
      (void)start_click_to_dial_prompted(alice, s("40"), s("41"), str());
    }
    (void)events();
    std::string leg = legs().at(0);
    respond(leg, 200, "OK");
    (void)events();
    return leg;
  }
  // The one leg placed (or the first of several), by its URI's order.
  static std::vector<std::string> legs() {
    std::vector<std::string> out;
    mutex_guard hold(pbx_mutex);
    for (int r : calls.select(s("type"), str(), 1 << 30, 0, false)) out.push_back(cell(r, "id"));
    return out;
  }
};

TEST_F(caller_call, click_to_dial_first_answer_keeps_the_call) {
  device(alice, "sip:40@10.0.0.4");
  device(alice, "sip:40@10.0.0.5");
  device(bob, "sip:41@10.0.0.1");
  str id;
  {
    mutex_guard hold(pbx_mutex);
    id = start_click_to_dial(alice, s("40"), s("41"), str());
  }
  list placed = events();
  EXPECT_TRUE(has(placed, "ring sip:40@10.0.0.4"));
  EXPECT_TRUE(has(placed, "ring sip:40@10.0.0.5"));
  EXPECT_EQ(std::count(placed.begin(), placed.end(), "timer caller_ring 20000"), 2);
  std::vector<std::string> l = legs();
  ASSERT_EQ(l.size(), 2u);
  respond(l[1], 200, "OK");
  list answered = events();
  // The other phone: 487 "Call completed elsewhere"; the answering one stops its ring timer and
  // the destination rings at once.
  EXPECT_TRUE(has(answered, "state 1487 "));
  EXPECT_TRUE(has(answered, "timer caller_ring off"));
  EXPECT_TRUE(has(answered, "ring sip:41@10.0.0.1"));
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(row_of(text_of(id)), 0);  // the row the call began with is gone
  EXPECT_NE(row_of(l[1]), 0);
  EXPECT_EQ(cell(row_of(l[1]), "reference"), "");
}

TEST_F(caller_call, nobody_answers_within_the_ringing_time) {
  device(alice, "sip:40@10.0.0.4");
  device(alice, "sip:40@10.0.0.5");
  {
    mutex_guard hold(pbx_mutex);
    (void)start_click_to_dial_prompted(alice, s("40"), s("41"), str());
  }
  (void)events();
  std::vector<std::string> l = legs();
  ASSERT_EQ(l.size(), 2u);
  timeout(l[0], "caller_ring");
  (void)events();
  EXPECT_EQ(calls.size(), 0);  // both legs and the call's own row
}

TEST_F(caller_call, a_reminder_rings_for_the_time_it_was_given) {
  int cell_phone = extension(a, "47", "pw47", "");
  device(cell_phone, "sip:47@10.0.0.7");
  call_apps.mailbox_start = [](int row) {
    app_notes().push_back("caller's mailbox " + cell(row, "ivr_user"));
  };
  call_apps.mailbox_start_as_owner = [](int row) {
    std::string d = cell(row, "diversion");
    app_notes().push_back("mailbox " + cell(row, "type") + " " + cell(row, "ivr_user") +
                          (d.find("reason=follow-me") != std::string::npos ? " follow-me" : ""));
  };
  {
    mutex_guard hold(pbx_mutex);
    call_apps.start_mwi_call(alice, user_name_addr(alice, str()), s("<sip:47@a.example>"), 35);
  }
  list placed = events();
  EXPECT_TRUE(has(placed, "timer caller_ring 35000"));
  std::string leg = legs().at(0);
  respond(leg, 200, "OK");
  list answered = events();
  EXPECT_TRUE(has(answered, "timer mwi 35000"));
  // The reminder names the mailbox and waits for the key.
  EXPECT_TRUE(std::any_of(answered.begin(), answered.end(), [](std::string const& e) {
    return e.find("state 200 ") == 0 && e.find("/mb_your_mailbox.wav") != std::string::npos;
  }));
  feed("DialogDTMF", {{"Call-ID", leg}, {"DTMF", "1"}});
  list opened = events();
  // The owner opens the mailbox (asked for the PIN), diverted as "follow-me".
  EXPECT_TRUE(has(opened, "mailbox mailbox " + std::to_string(alice) + " follow-me"));
}

// A hot-desking user: the extension's stand-in (its redirection setting names carl, 43) has the
// phones, so every call the exchange places to the extension rings carl's phone, never the
// extension's own.
TEST_F(caller_call, exchange_calls_ring_the_stand_in_phones) {
  call_apps.redirection_target = redirection_target;
  set(alice, "cfr", "43");
  device(alice, "sip:40@10.0.0.4");
  device(carl, "sip:43@10.0.0.3");
  int card = account(a, "88", "callingcards");
  struct case_ {
    char const* what;
    void (*start)(int alice, int card);
  } const cases[] = {
      {"click-to-dial",
       [](int alice, int) { (void)start_click_to_dial(alice, s("40"), s("41"), str()); }},
      {"prompted click-to-dial",
       [](int alice, int) { (void)start_click_to_dial_prompted(alice, s("40"), s("41"), str()); }},
      {"TAPI click-to-dial",
       [](int alice, int) { (void)start_tapi_click_to_dial(alice, s("40"), s("41"), s("1")); }},
      {"wake-up",
       [](int alice, int) {
         start_wakeup_call(alice, user_name_addr(alice, str()), s("<sip:wakeup@a.example>"),
                           s("40"), 60);
       }},
      {"callback",
       [](int alice, int card) {
         start_callback_call(alice, user_name_addr(alice, str()), s("<sip:40@a.example>"),
                             s("40"), str(card, 0), 20);
       }},
      {"camp-on",
       [](int alice, int) {
         call_apps.caller_start_camp_on(alice, s("<sip:41@a.example>"), s("<sip:40@a.example>"),
                                        s("40"), true, 30);
       }},
      {"message waiting",
       [](int alice, int) {
         call_apps.start_mwi_call(alice, user_name_addr(alice, str()), s("<sip:40@a.example>"), 20);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    {
      mutex_guard hold(pbx_mutex);
      c.start(alice, card);
    }
    list placed = events();
    EXPECT_TRUE(has(placed, "ring sip:43@10.0.0.3"));
    EXPECT_FALSE(has(placed, "ring sip:40@10.0.0.4"));
    mutex_guard hold(pbx_mutex);
    for (int r : calls.select_all(1 << 30, 0, false))
      if (calls.has_row(r)) hangup_call(r, 487, s("Request Terminated"));
    (void)sent();
  }
}

// Wake-up key 1 snoozes by five minutes of the extension's wall clock.
TEST_F(caller_call, wakeup_snooze_crosses_the_hour_and_midnight) {
  struct case_ {
    char const* now;
    char const* stored;
  } const cases[] = {
      {"2026 12 20 07:57:10 1", "8:02"},
      {"2026 12 20 23:58:59 1", "0:03"},
      {"2026 12 20 06:10:42 1", "6:15"},
  };
  device(alice, "sip:40@10.0.0.4");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.now);
    local_clock() = c.now;
    {
      mutex_guard hold(pbx_mutex);
      start_wakeup_call(alice, user_name_addr(alice, str()), s("\"Wake-up\" <sip:wakeup@a.example>"),
                        s("40"), 60);
    }
    list placed = events();
    EXPECT_TRUE(has(placed, "timer caller_ring 60000"));
    std::string leg = legs().at(0);
    respond(leg, 200, "OK");
    list answered = events();
    EXPECT_TRUE(has(answered, "timer wakeup 60000"));
    bool prompt = false;
    for (auto const& e : answered) prompt |= e.find("wk_call.wav") != std::string::npos;
    EXPECT_TRUE(prompt);
    feed("DialogDTMF", {{"Call-ID", leg}, {"DTMF", "1"}});
    list snoozed = events();
    EXPECT_TRUE(has(snoozed, "clear"));
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(text_of(extension_value(alice, s("wakeup"))), c.stored);
    EXPECT_EQ(row_of(leg), 0);
    set_extension_value(alice, s("wakeup"), str());
  }
}

TEST_F(caller_call, callback_goes_to_the_service_after_the_pause_or_a_key) {
  int card = account(a, "88", "callingcards");
  device(bob, "sip:41@10.0.0.1");
  std::string expected = "extcall " + std::to_string(card) + " extcall 40 trusted";
  for (bool key : {false, true}) {
    SCOPED_TRACE(key ? "key" : "end of pause");
    {
      mutex_guard hold(pbx_mutex);
      start_callback_call(alice, user_name_addr(alice, str()), s("<sip:41@a.example>"), s("41"),
                          str(card, 0), 20);
    }
    (void)events();
    std::string leg = legs().at(0);
    respond(leg, 200, "OK");
    list answered = events();
    EXPECT_TRUE(has(answered, "state 200 space20 alert"));
    if (key)
      feed("DialogDTMF", {{"Call-ID", leg}, {"DTMF", "5"}});
    else
      feed("DialogEOF", {{"Call-ID", leg}});
    EXPECT_TRUE(has(events(), expected));
    mutex_guard hold(pbx_mutex);
    hangup_call(row_of(leg), 487, s("x"));
  }
}

TEST_F(caller_call, keys_that_do_nothing_but_stop_the_answer_timer) {
  std::string leg = answered_prompted_call();
  feed("DialogDTMF", {{"Call-ID", leg}, {"DTMF", "7"}});
  EXPECT_EQ(events(), list{"clear"});
  EXPECT_NE(row_of(leg), 0);  // the prompt keeps repeating
}

TEST_F(caller_call, an_extension_without_registrations_ends_at_once) {
  {
    mutex_guard hold(pbx_mutex);
    (void)start_click_to_dial(alice, s("40"), s("41"), str());
  }
  EXPECT_EQ(calls.size(), 0);
}

// A trunk leg that fails with a code its trunk lets fail over: the dial plan goes on after the
// entry that failed, and the new leg rings for the rest of the ringing time.
TEST_F(caller_call, a_trunk_leg_fails_over_to_the_next_dial_plan_entry) {
  static std::vector<int> preferences;
  preferences.clear();
  call_apps.place_outbound_call = [](int& leg, int row, int, str const& number, str const&,
                                     int preference) {
    preferences.push_back(preference);
    str key = str_format("trunk-leg-%d@pbx", int(preferences.size()));
    leg = create_call_row(key, s("<sip:x@a.example>"), s("<sip:y@a.example>"), false,
                          calls.get(row, s("id")));
    calls.set(leg, s("trunk"), s("3"));
    calls.set(leg, s("dp_prio"), str(int(preferences.size()) * 10, 0));
    (void)number;
    return 0;
  };
  call_apps.trunk_allows_failover = [](int trunk, int code) { return trunk == 3 && code == 503; };
  {
    mutex_guard hold(pbx_mutex);
    (void)start_click_to_dial(alice, s("030123"), s("41"), str());
  }
  EXPECT_TRUE(has(events(), "timer caller_ring 20000"));
  respond("trunk-leg-1@pbx", 503, "Service Unavailable");
  EXPECT_EQ(preferences, (std::vector<int>{INT32_MIN, 10}));
  EXPECT_TRUE(has(events(), "timer caller_ring 20000"));
  EXPECT_NE(row_of("trunk-leg-2@pbx"), 0);
  // A code the trunk does not fail over on: the last leg failed, the call ends.
  respond("trunk-leg-2@pbx", 404, "Not Found");
  EXPECT_EQ(preferences.size(), 2u);
  EXPECT_EQ(calls.size(), 0);
  call_apps.place_outbound_call = nullptr;
  call_apps.trunk_allows_failover = nullptr;
}

TEST_F(caller_call, digit_texts_of_other_lengths_are_ignored) {
  std::string leg = answered_prompted_call();
  mutex_guard hold(pbx_mutex);
  call_apps.caller_on_dtmf(row_of(leg), s("12"));
  EXPECT_EQ(events(), list{});
}

}  // namespace
