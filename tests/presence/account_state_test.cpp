// The account-state fan-out: dialog-info documents only when lamps change, one version counter
// per subscription, the old owner of a moved call told first, keys of the watched account, and
// the camp-on check when an extension becomes free.
#include "presence/account_state.h"

#include "presence/button_records.h"
#include "presence/call_owner.h"
#include "presence/presence_hooks.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

std::vector<int>& callbacks_checked() {
  static std::vector<int> accounts;
  return accounts;
}

class account_state : public lamps_store {
protected:
  void SetUp() override {
    lamps_store::SetUp();
    callbacks_checked().clear();
    check_auto_callbacks = [](int account) { callbacks_checked().push_back(account); };
  }
  void TearDown() override {
    check_auto_callbacks = nullptr;
    lamps_store::TearDown();
  }
  static void fan_out(int account, int row = 0) {
    mutex_guard hold(pbx_mutex);
    notify_account_state(account, row);
  }
  // "CallID version" of every dialog NOTIFY posted since the last call.
  static std::vector<std::string> documents() {
    std::vector<std::string> out;
    for (message const& m : sent()) {
      if (m.name != "SendNotify") continue;
      std::string body = m.get("Body");
      size_t v = body.find("\" version=\"") + 11;
      out.push_back(m.get("CallID") + " " + body.substr(v, body.find('"', v) - v));
    }
    return out;
  }
};

TEST_F(account_state, unchanged_lamps_send_nothing_and_versions_rise_per_subscription) {
  int first = binding(bob, "dialog", "w1", false, alice);
  int second = binding(bob, "dialog", "w2", false, open);
  fan_out(bob);  // no calls, none before: nothing to tell
  EXPECT_TRUE(documents().empty());
  int row = call({.id = "c1#1", .state = "alerting"});
  int leg = call({.id = "c1#2", .state = "alerting", .reference = "c1#1", .extension = bob});
  (void)row;
  fan_out(bob);
  EXPECT_EQ(documents(), (std::vector<std::string>{"w1 1", "w2 1"}));
  fan_out(bob);  // the same lamps again
  EXPECT_TRUE(documents().empty());
  calls.set(leg, s("state"), s("connected"));
  calls.set(row, s("state"), s("connected"));
  fan_out(bob);
  EXPECT_EQ(documents(), (std::vector<std::string>{"w1 2", "w2 2"}));
  // A subscription given by row gets its document even when nothing changed; the others not.
  fan_out(bob, second);
  EXPECT_EQ(documents(), (std::vector<std::string>{"w2 3"}));
  EXPECT_EQ(text_of(registrations.get(first, s("dv"))), "2");
  EXPECT_EQ(lamps.count(s("user"), str(bob, 0)), 1);
}

TEST_F(account_state, account_without_watchers_keeps_no_lamps) {
  binding(bob, "dialog", "w1", false, alice);
  call({.id = "c1#1", .state = "connected", .extension = bob});
  fan_out(bob);
  EXPECT_EQ(documents().size(), 1u);
  EXPECT_EQ(lamps.count(s("user"), str(bob, 0)), 1);
  registrations.remove_row(registrations.find(s("callid"), s("w1")));
  fan_out(bob);
  EXPECT_EQ(lamps.count(s("user"), str(bob, 0)), 0);
  EXPECT_TRUE(documents().empty());
}

TEST_F(account_state, a_moved_call_tells_the_old_owner_first) {
  int other = account(a, "62", "hunts");
  binding(hunt, "dialog", "wh", false, alice);
  binding(other, "dialog", "wo", false, alice);
  int row = call({.id = "m1#1", .state = "connected"});
  {
    mutex_guard hold(pbx_mutex);
    set_call_owner(row, hunt, s("hunt"));
  }
  EXPECT_EQ(documents(), (std::vector<std::string>{"wh 1"}));
  {
    mutex_guard hold(pbx_mutex);
    set_call_owner(row, other, s("hunt"));
  }
  EXPECT_EQ(documents(), (std::vector<std::string>{"wh 2", "wo 1"}));
  {
    mutex_guard hold(pbx_mutex);
    set_call_owner(row, other, s("other"));  // same owner: nobody is told
  }
  EXPECT_TRUE(documents().empty());
  EXPECT_EQ(cell(row, "type"), "other");
}

TEST_F(account_state, connected_calls_two_to_zero_runs_the_camp_on_check_once) {
  int one = call({.id = "a#1", .state = "connected", .extension = bob});
  int two = call({.id = "b#1", .state = "connected", .extension = bob});
  fan_out(bob);
  EXPECT_EQ(text_of(extension_value(bob, s("active_calls"))), "2");
  calls.remove_row(one);
  calls.remove_row(two);
  fan_out(bob);
  fan_out(bob);
  EXPECT_EQ(callbacks_checked(), (std::vector<int>{bob}));
  EXPECT_EQ(text_of(extension_value(bob, s("active_calls"))), "0");
}

TEST_F(account_state, keys_watching_the_account_follow_its_calls) {
  int l = list(a);
  key(l, "1", "extension", "41", bob);
  key(l, "2", "speed", "41", bob);
  use_list(alice, l);
  binding(alice, "", "phone-40", true);
  binding(alice, "", "plain-40", false);
  call({.id = "k#1", .state = "connected", .extension = bob});
  fan_out(bob);
  // One message per marked registration; the speed key never changes and is skipped.
  EXPECT_EQ(records(), (std::vector<std::string>{"k=1\r\nc=on\r\nx=ext\r\n\r\n"}));
  fan_out(bob, binding(bob, "dialog", "new", false, alice));
  EXPECT_EQ(records().size(), 2u);  // forced: the speed key too
}

}  // namespace
