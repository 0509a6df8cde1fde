// Parking the far party of a user's held call, the orbit it lands on, the reminder, the legs of a
// call that park and transfer share, and intercepting a call in its three modes.
#include "apps/groups/call_pickup.h"
#include "callctl/call_applications.h"
#include "core/log.h"
#include "presence/dialog_watch.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

std::vector<std::pair<int, int>>& attendant_starts() {
  static std::vector<std::pair<int, int>> v;
  return v;
}
bool& reachable() {
  static bool r = true;
  return r;
}

class call_park : public callctl_bus {
protected:
  int orbit1 = 0, orbit2 = 0, starcode = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    groups_register();
    orbit1 = extension(a, "701", "", "");
    orbit2 = extension(a, "702", "", "");
    attendant_starts().clear();
    reachable() = true;
    call_apps.attendant_start = [](int call, int destination, bool) {
      attendant_starts().push_back({call, destination});
    };
    call_apps.extension_reachable = [](int) { return reachable(); };
    set_log_up(true);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(2000);
  }
  void TearDown() override {
    call_apps = call_application_entries();
    dialog_watch_permission = nullptr;
    callctl_bus::TearDown();
  }

  // A call of 99 with `extension`: the caller's primary row and the extension's leg. Returns the
  // primary; the leg's key is `key` + "l#2".
  int talking(std::string const& key, int extension) {
    mutex_guard hold(pbx_mutex);
    int p = create_call_row(s(key + "#1"), s("<sip:99@a.example>"), str(), false, str());
    calls.set(p, s("domain"), str(a, 0));
    set_call_state(p, s("connected"));
    int l = create_call_row(s(key + "l#2"), str(), str(), false, s(key + "#1"));
    calls.set(l, s("extension"), str(extension, 0));
    calls.set(l, s("domain"), str(a, 0));
    return p;
  }
  // The extension's own star-code call.
  int starcode_call_of(int extension, std::string const& key = "sc#1") {
    mutex_guard hold(pbx_mutex);
    int r = create_call_row(s(key), str(), str(), false, str());
    calls.set(r, s("extension"), str(extension, 0));
    calls.set(r, s("domain"), str(a, 0));
    return r;
  }
  int park(int account, int sc, char const* orbit) {
    mutex_guard hold(pbx_mutex);
    return park_call(account, sc, s(orbit));
  }
  static bool logged(std::string const& text) {
    mutex_guard hold(log_mutex);
    for (log_entry const& e : log_entries)
      if (text_of(e.text).find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(call_park, parks_the_far_party_on_the_user_and_arms_the_reminder) {
  domains.set(a, s("park_reminder"), s("60"), true);
  int far = talking("c1", alice);
  int leg = row_of("c1l#2");
  int sc = starcode_call_of(alice);
  (void)sent();
  EXPECT_EQ(park(alice, sc, ""), alice);
  EXPECT_FALSE(calls.has_row(leg));
  EXPECT_EQ(cell(far, "state"), "park");
  EXPECT_EQ(cell(far, "ivr_user"), std::to_string(alice));
  EXPECT_EQ(cell(far, "type"), "");
  EXPECT_EQ(cell(far, "reference"), "");
  message timer;
  for (message const& m : sent())
    if (m.name == "SetDialogTimeout") timer = m;
  EXPECT_EQ(timer.get("CallID"), "c1#1");
  EXPECT_EQ(timer.get("Expires"), "60000");
  EXPECT_EQ(timer.get("Arg1"), "park_reminder");
  EXPECT_EQ(timer.get("Arg2"), std::to_string(alice));
  // Retrieval without an orbit by the parker finds it.
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(find_parked_call(alice, 0, str()), far);
}

TEST_F(call_park, orbits_are_tried_in_turn_and_a_full_list_refuses) {
  set_extension(alice, "orbits", " 60 701\t702 ");
  int first = talking("c1", alice);
  int sc = starcode_call_of(alice);
  EXPECT_EQ(park(alice, sc, ""), orbit1);
  int second = talking("c2", alice);
  EXPECT_EQ(park(alice, sc, ""), orbit2);
  int third = talking("c3", alice);
  (void)sent();
  EXPECT_EQ(park(alice, sc, ""), 0);
  EXPECT_TRUE(logged("The call of user 40 cannot be parked as there was no free orbit available "
                     "in 60 701\t702"));
  // Nothing changed: the third call still talks, no reminder without park_reminder.
  EXPECT_EQ(cell(third, "state"), "connected");
  EXPECT_NE(row_of("c3l#2"), 0);
  for (message const& m : sent()) EXPECT_NE(m.name, "SetDialogTimeout");
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(find_parked_call(bob, 0, s("701")), first);
  EXPECT_EQ(find_parked_call(bob, 0, s("702")), second);
}

TEST_F(call_park, refusals_change_nothing) {
  int sc = starcode_call_of(alice);
  EXPECT_EQ(park(alice, sc, ""), 0);
  EXPECT_TRUE(logged("Could not find call of user 40 that should be parked"));
  // A call without a second leg, and an orbit name of nobody.
  int lone = 0;
  {
    mutex_guard hold(pbx_mutex);
    lone = create_call_row(s("lone#1"), str(), str(), false, str());
    calls.set(lone, s("extension"), str(alice, 0));
  }
  EXPECT_EQ(park(alice, sc, ""), 0);
  EXPECT_TRUE(logged("The call of user 40 cannot be parked"));
  {
    mutex_guard hold(pbx_mutex);
    calls.remove_row(lone);
  }
  int far = talking("c1", alice);
  EXPECT_EQ(park(alice, sc, "709"), 0);
  EXPECT_EQ(cell(far, "state"), "connected");
  EXPECT_NE(row_of("c1l#2"), 0);
  // An explicit orbit of any type, even one already holding a call.
  EXPECT_EQ(park(alice, sc, "60"), hunt);
}

TEST_F(call_park, the_reminder_rings_the_parker_or_tries_again) {
  int far = talking("c1", alice);
  int sc = starcode_call_of(alice);
  ASSERT_EQ(park(alice, sc, "701"), orbit1);
  (void)sent();
  reachable() = false;
  {
    mutex_guard hold(pbx_mutex);
    park_reminder_timeout(far, alice);
  }
  message retry = only_sent();
  EXPECT_EQ(retry.get("Expires"), "20000");
  EXPECT_EQ(retry.get("Arg2"), std::to_string(alice));
  EXPECT_TRUE(attendant_starts().empty());
  reachable() = true;
  // The timer report goes through call control while the call is still parked.
  feed("DialogTimoutReport", {{"Call-ID", "c1#1"}, {"Arg1", "park_reminder"}, {"Arg2", std::to_string(alice)}});
  EXPECT_EQ(attendant_starts(), (std::vector<std::pair<int, int>>{{far, alice}}));
  EXPECT_EQ(cell(far, "type"), "attendant");
  EXPECT_EQ(cell(far, "ivr_user"), "");
  EXPECT_TRUE(logged("Park reminder for call c1#1"));
}

TEST_F(call_park, partner_of_a_primary_with_three_legs) {
  int p = 0, l1 = 0, l2 = 0, l3 = 0;
  {
    mutex_guard hold(pbx_mutex);
    p = create_call_row(s("m#1"), str(), str(), false, str());
    l1 = create_call_row(s("m1#2"), str(), str(), false, s("m#1"));
    l2 = create_call_row(s("m2#3"), str(), str(), false, s("m#1"));
    l3 = create_call_row(s("m3#4"), str(), str(), false, s("m#1"));
    EXPECT_EQ(partner_call_row(p), l1);
    // The rows swapped roles: the old primary is now the leg of the first.
    EXPECT_EQ(partner_call_row(l1), p);
    EXPECT_EQ(partner_call_row(p), l1);
  }
  EXPECT_EQ(cell(l1, "reference"), "");
  EXPECT_EQ(cell(p, "reference"), "m1#2");
  EXPECT_FALSE(calls.has_row(l2));
  EXPECT_FALSE(calls.has_row(l3));
  int own = 0, other = 0;
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(partner_call_row(9999), 0);
  calls.set(p, s("extension"), str(bob, 0));
  split_call_by_extension(bob, l1, own, other);
  EXPECT_EQ(own, p);
  EXPECT_EQ(other, l1);
  split_call_by_extension(alice, l1, own, other);
  EXPECT_EQ(own, 0);
  EXPECT_EQ(other, 0);
}

TEST_F(call_park, intercept_sends_whom_each_mode_lets_hear_whom) {
  struct mode_case {
    char const* mode;
    std::vector<std::string> expected;  // message: CallID -> Add
  } const cases[] = {
      {"barge",
       {"SetDialogState I dingdong.wav", "SetPlayfile T dingdong.wav", "SetPlayfile O dingdong.wav",
        "ChangeRTPDest I T", "ChangeRTPDest I O", "ChangeRTPDest T I", "ChangeRTPDest O I"}},
      {"teach",
       {"SetDialogState I ", "ChangeRTPDest I T", "ChangeRTPDest T I", "ChangeRTPDest O I"}},
      {"listen", {"SetDialogState I ", "SetListener T I"}},
  };
  for (auto const& c : cases) {
    int target_primary = talking("t", bob);
    int target = row_of("tl#2");
    int interceptor = starcode_call_of(alice, "i#1");
    (void)sent();
    {
      mutex_guard hold(pbx_mutex);
      EXPECT_TRUE(intercept_call(target, interceptor, s(c.mode))) << c.mode;
    }
    std::map<std::string, std::string> names = {
        {"i#1", "I"}, {"tl#2", "T"}, {"t#1", "O"}, {"", ""}};
    std::vector<std::string> got;
    for (message const& m : sent()) {
      std::string line = m.name + " " + names[m.get("CallID")];
      if (m.name == "SetDialogState" || m.name == "SetPlayfile") {
        std::string f = m.get("PlayFile");
        line += " " + f.substr(f.rfind('/') + 1);
      } else {
        line += " " + names[m.get("Add")];
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.expected) << c.mode;
    EXPECT_EQ(cell(interceptor, "tap"), c.mode);
    EXPECT_EQ(cell(interceptor, "listener"), std::string(c.mode) == "listen" ? "tl#2" : "");
    mutex_guard hold(pbx_mutex);
    (void)target_primary;
    calls.clear();
  }
}

TEST_F(call_park, intercept_needs_exactly_one_other_leg) {
  int p = talking("t", bob);
  {
    mutex_guard hold(pbx_mutex);
    int extra = create_call_row(s("t2#3"), str(), str(), false, s("t#1"));
    (void)extra;
  }
  int interceptor = starcode_call_of(alice, "i#1");
  (void)sent();
  mutex_guard hold(pbx_mutex);
  EXPECT_FALSE(intercept_call(p, interceptor, s("barge")));
  EXPECT_TRUE(logged("Cannot intercept call because there are 2 other call legs"));
  EXPECT_EQ(cell(interceptor, "tap"), "");
  EXPECT_FALSE(intercept_call(p, 9999, s("barge")));
  EXPECT_TRUE(sent().empty());
}

// The domain-wide pickup asks each candidate's dialog_subscribe as a directed pickup does.
TEST_F(call_park, undirected_domain_pickup_honours_dialog_subscribe) {
  dialog_watch_permission = may_watch_dialogs;
  int ringing = 0;
  {
    mutex_guard hold(pbx_mutex);
    ringing = create_call_row(s("r#1"), s("<sip:99@a.example>"), str(), false, str());
    calls.set(ringing, s("domain"), str(a, 0));
    calls.set(ringing, s("type"), s("attendant"));
    calls.set(ringing, s("ivr_state"), s("ringing"));
    int l = create_call_row(s("rl#2"), str(), str(), false, s("r#1"));
    calls.set(l, s("extension"), str(bob, 0));
    calls.set(l, s("domain"), str(a, 0));
  }
  struct watch_case {
    char const *bob_list, *hunt_list;
    int found;  // 1 bob's ringing call, 2 the hunt group's call, 0 none
  } const cases[] = {
      {"", "", 2}, {"40", "", 2}, {"42", "", 2}, {"42", "42", 0}, {"4?", "42", 1}, {"*", "9", 1},
  };
  int hunt_call = 0;
  {
    mutex_guard hold(pbx_mutex);
    hunt_call = create_call_row(s("h#1"), s("<sip:99@a.example>"), str(), false, str());
    calls.set(hunt_call, s("domain"), str(a, 0));
    calls.set(hunt_call, s("type"), s("hunt"));
    calls.set(hunt_call, s("ivr_user"), str(hunt, 0));
    calls.set(hunt_call, s("ivr_state"), s("ringing"));
  }
  for (auto const& c : cases) {
    users.set(bob, s("dialog_subscribe"), s(c.bob_list));
    users.set(hunt, s("dialog_subscribe"), s(c.hunt_list));
    mutex_guard hold(pbx_mutex);
    int found = find_group_pickup_call(alice, 0);
    EXPECT_EQ(found, c.found == 1 ? ringing : c.found == 2 ? hunt_call : 0)
        << c.bob_list << " / " << c.hunt_list;
  }
}

}  // namespace
