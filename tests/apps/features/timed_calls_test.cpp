// The wake-up and callback queue: order, bounds, cancelling, the start-up load, and the calls a
// run starts.
#include "apps/features/timed_calls.h"

#include "apps/groups/caller_call.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

// Finds the registration rows whose `tuser` column holds the account id. The second argument has
// no name and plays no part, so each registration of the account is returned whatever string the
// queue passes.
std::set<int> rows_of(int account, str const&) {
  return registrations.select(s("tuser"), str(account, 0), 1 << 30, 0, false);
}

// Fixture for the queue on the attendant harness. Settings and scheduled calls go in, `queued()`
// reads the waiting entries back as text, and `rung()` shows which phones a run made ring.
class timed_calls : public attendant_bus {
protected:
  void SetUp() override {
    attendant_bus::SetUp();
    domain_name_lookup = domain_name;
    register_caller_calls();
    timed_calls_register();
    // Set after both register calls, so it is the lookup in force when the tests run. The wake-up
    // and callback tests depend on it to turn an account into the device that rings.
    call_apps.find_registrations = rows_of;
    load_wakeup_calls();  // empties the queue
  }
  void TearDown() override {
    {
      // The settings are emptied before the reload because the load rebuilds the queue from the
      // extensions. In the other order the old wake-ups would be queued again for the next test.
      // The inner block releases the mutex before the base class tears down.
      mutex_guard hold(pbx_mutex);
      set_extension_value(alice, s("wakeup"), str());
      set_extension_value(bob, s("wakeup"), str());
      load_wakeup_calls();
    }
    timed_call_scheduler = nullptr;
    timed_call_canceller = nullptr;
    attendant_bus::TearDown();
  }
  // Walks the positions from 0 until `timed_call_at` reports none, so the strings come out in
  // queue order, as in "1000 41 wakeup". It takes no lock itself; the tests call it with
  // `pbx_mutex` held.
  static std::vector<std::string> queued() {
    std::vector<std::string> v;
    int64_t due;
    int account;
    str purpose;
    for (int i = 0; timed_call_at(i, due, account, purpose); i++)
      v.push_back(std::to_string(due) + " " + text_of(user_name(account)) + " " + text_of(purpose));
    return v;
  }
  // Keeps the StartDialog messages out of what was sent, each as its URI, a space and the first 30
  // characters of From. Reading them uses them up, so a test stores the result and checks the
  // copy.
  static std::vector<std::string> rung() {
    std::vector<std::string> v;
    for (auto const& m : sent())
      if (m.name == "StartDialog") v.push_back(m.get("URI") + " " + m.get("From").substr(0, 30));
    return v;
  }
};

using list = std::vector<std::string>;

// The name in each line belongs to the account, not to the number to call: alice's callback to 41
// shows as "2000 40 callback". The three entries due at 2000 keep the order in which they were
// scheduled.
TEST_F(timed_calls, due_order_then_queue_order_and_cancel_takes_the_first) {
  mutex_guard hold(pbx_mutex);
  EXPECT_TRUE(schedule_timed_call(2000, alice, s("callback"), s("41"), str()));
  EXPECT_TRUE(schedule_timed_call(1000, bob, s("wakeup"), str(), str()));
  EXPECT_TRUE(schedule_timed_call(2000, bob, s("callback"), s("40"), str()));
  EXPECT_TRUE(schedule_timed_call(2000, alice, s("wakeup"), str(), str()));
  EXPECT_EQ(queued(), (list{"1000 41 wakeup", "2000 40 callback", "2000 41 callback",
                            "2000 40 wakeup"}));
  // Account and purpose must both match: bob's callback and alice's own wake-up stay in the queue.
  cancel_timed_call(alice, s("callback"));
  cancel_timed_call(carl, s("wakeup"));  // none: nothing changes
  EXPECT_EQ(queued(), (list{"1000 41 wakeup", "2000 41 callback", "2000 40 wakeup"}));
  // The earliest entry is due at 1000, so a run at 999 takes none. A run at 2000 includes entries
  // due at exactly that moment. No device is registered here, yet all three are counted and
  // removed.
  EXPECT_EQ(run_timed_calls(999), 0);
  EXPECT_EQ(run_timed_calls(2000), 3);
  EXPECT_EQ(timed_call_count(), 0);
}

TEST_F(timed_calls, the_queue_is_bounded) {
  mutex_guard hold(pbx_mutex);
  // A flood of callback requests for one account stops at its share.
  int accepted = 0;
  // Each request has its own due time, so the share is counted per account and not per moment.
  for (int i = 0; i < 1000; i++)
    accepted += schedule_timed_call(5000 + i, alice, s("callback"), s("030123"), str()) ? 1 : 0;
  EXPECT_EQ(accepted, callbacks_per_account);
  // Account 0 and an id that no account has are both refused.
  EXPECT_FALSE(schedule_timed_call(1, 0, s("wakeup"), str(), str()));
  EXPECT_FALSE(schedule_timed_call(1, 99999, s("wakeup"), str(), str()));
  // Starts at the current count because alice's accepted callbacks already fill part of the total.
  // Bob's identical wake-ups are all taken, so duplicates are allowed and the share for callbacks
  // does not hold them back.
  for (int i = timed_call_count(); i < timed_call_limit; i++)
    ASSERT_TRUE(schedule_timed_call(9000, bob, s("wakeup"), str(), str()));
  EXPECT_FALSE(schedule_timed_call(9000, carl, s("wakeup"), str(), str()));
  EXPECT_EQ(timed_call_count(), timed_call_limit);
}

// 100 wake-ups due at one moment: ten start per run, in due order; all within ten runs.
TEST_F(timed_calls, a_run_starts_at_most_ten_in_due_order) {
  mutex_guard hold(pbx_mutex);
  // The due times cycle through 1000, 1001 and 1002 while the accounts alternate. The purpose is
  // one the queue has no call for, and such entries still count towards a run and leave the queue.
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(schedule_timed_call(1000 + i % 3, i % 2 == 0 ? alice : bob, s("unknown"), str(),
                                    str()));
  int runs = 0;
  int64_t last = 0;
  while (timed_call_count() > 0) {
    int64_t due;
    int account;
    str purpose;
    ASSERT_TRUE(timed_call_at(0, due, account, purpose));
    // The head may repeat but must not go back. There are 34 entries due at 1000 and 33 each at
    // 1001 and 1002, so runs 1 to 4 begin at 1000, runs 5 to 7 at 1001 and runs 8 to 10 at 1002.
    EXPECT_GE(due, last);
    last = due;
    // Expects a full batch each time, which holds because 100 is a multiple of the batch size.
    // With 105 entries the last run would fail here.
    EXPECT_EQ(run_timed_calls(2000), timed_calls_per_run);
    runs++;
  }
  EXPECT_EQ(runs, 10);
}

TEST_F(timed_calls, a_wakeup_rings_the_extension_once) {
  device(alice, "sip:40@10.0.0.4");
  {
    mutex_guard hold(pbx_mutex);
    // Writing the setting is enough to queue the wake-up; nothing here calls the scheduler.
    set_extension_value(alice, s("wakeup"), s("7:30"));
    EXPECT_EQ(timed_call_count(), 1);
    int64_t due;
    int account;
    str purpose;
    ASSERT_TRUE(timed_call_at(0, due, account, purpose));
    EXPECT_EQ(run_timed_calls(due), 1);
    // The call was started, and then the setting emptied: no second wake-up waits.
    EXPECT_EQ(text_of(extension_value(alice, s("wakeup"))), "");
    EXPECT_EQ(timed_call_count(), 0);
  }
  list r = rung();
  ASSERT_EQ(r.size(), 1u);
  // The URI has 15 characters, so the 16th is the space added by `rung()`. Comparing it too proves
  // that the URI ends there.
  EXPECT_EQ(r[0].substr(0, 16), "sip:40@10.0.0.4 ");
  EXPECT_NE(r[0].find("Wakeup"), std::string::npos);  // no dictionary here: the plain name
}

TEST_F(timed_calls, a_callback_rings_the_number_for_the_account) {
  device(bob, "sip:41@10.0.0.1");
  {
    mutex_guard hold(pbx_mutex);
    // Alice is the account and 41 the number, so bob's phone rings. The call row then carries
    // alice's id in `ivr_var4` and the last argument, "77", in `ivr_var5`.
    ASSERT_TRUE(schedule_timed_call(1, alice, s("callback"), s("41"), s("77")));
    EXPECT_EQ(run_timed_calls(2), 1);
  }
  list r = rung();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 16), "sip:41@10.0.0.1 ");
  mutex_guard hold(pbx_mutex);
  int call = calls.find(s("type"), s("caller"));
  ASSERT_NE(call, 0);
  EXPECT_EQ(text_of(calls.get(call, s("ivr_state"))), "cb");
  EXPECT_EQ(text_of(calls.get(call, s("ivr_var4"))), std::to_string(alice));
  EXPECT_EQ(text_of(calls.get(call, s("ivr_var5"))), "77");
}

// A restart: the wake-ups come back from the extensions, the callbacks are gone.
TEST_F(timed_calls, after_a_restart_the_wakeups_are_back_and_callbacks_gone) {
  mutex_guard hold(pbx_mutex);
  set_extension_value(alice, s("wakeup"), s("0730"));
  set_extension_value(bob, s("wakeup"), s("23:59"));
  ASSERT_TRUE(schedule_timed_call(1, alice, s("callback"), s("41"), s("77")));
  EXPECT_EQ(timed_call_count(), 3);
  // Stands in for the restart: the queue is rebuilt from the settings alone, which takes the count
  // from three to two.
  load_wakeup_calls();
  EXPECT_EQ(timed_call_count(), 2);
  int64_t due;
  int account;
  str purpose;
  int64_t now_ms = int64_t(time(nullptr)) * 1000;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(timed_call_at(i, due, account, purpose));
    EXPECT_EQ(text_of(purpose), "wakeup");
    // A time of day comes round within 24 hours. The extra second on each side covers `now_ms`
    // being cut to whole seconds and the time that passes between load and check.
    EXPECT_GE(due, now_ms - 1000);
    EXPECT_LE(due, now_ms + 86400000LL + 1000);
    int64_t expected = next_time_of_day(extension_value(account, s("wakeup")), str());
    EXPECT_LE(std::llabs(due - expected), 2000);
  }
  // Changing the time leaves one entry for the extension; emptying it leaves none.
  set_extension_value(alice, s("wakeup"), s("8:00"));
  EXPECT_EQ(timed_call_count(), 2);
  set_extension_value(alice, s("wakeup"), str());
  EXPECT_EQ(timed_call_count(), 1);
}

TEST_F(timed_calls, impossible_wakeup_times_are_refused) {
  mutex_guard hold(pbx_mutex);
  // A valid time is stored first, so that a refusal shows as the old text and its single queue
  // entry both surviving.
  set_extension_value(alice, s("wakeup"), s("6:45"));
  for (char const* typed : {"25:99", "24:00", "7:60", "ab", "7", "12345", "7:300", ":30", "-1:30"}) {
    SCOPED_TRACE(typed);
    set_extension_value(alice, s("wakeup"), s(typed));
    EXPECT_EQ(text_of(extension_value(alice, s("wakeup"))), "6:45");
    EXPECT_EQ(timed_call_count(), 1);
  }
  // Accepted times are stored in one form: without a colon the last two digits are the minutes, so
  // "730" becomes "7:30", and short minutes are padded, so "8:2" becomes "8:02". Each change
  // replaces the waiting entry.
  for (auto [typed, stored] : {std::pair{"730", "7:30"}, {"0000", "0:00"}, {"23:59", "23:59"}, {"8:2", "8:02"}}) {
    set_extension_value(alice, s("wakeup"), s(typed));
    EXPECT_EQ(text_of(extension_value(alice, s("wakeup"))), stored);
    EXPECT_EQ(timed_call_count(), 1);
  }
}

}  // namespace
