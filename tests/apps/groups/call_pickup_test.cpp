// Which call a pickup or a retrieval finds: directed pickup by account type with its permission,
// undirected pickup through the user's groups or the domain, and parked calls by orbit.
#include "apps/groups/call_pickup.h"
#include "callctl/call_applications.h"
#include "presence/dialog_watch.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

class call_pickup : public callctl_bus {
protected:
  int acd = 0, attendant = 0, orbit = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    acd = account(a, "70", "acds");
    attendant = account(a, "80", "attendants");
    orbit = extension(a, "701", "", "");
    dialog_watch_permission = may_watch_dialogs;
  }
  void TearDown() override {
    dialog_watch_permission = nullptr;
    callctl_bus::TearDown();
  }

  // A call from 99 ringing `extension`: the primary row in an attendant ringing state and one
  // ringing leg carrying the extension. Returns the primary.
  int ringing_call(std::string const& key, int extension, char const* state = "ringing") {
    mutex_guard hold(pbx_mutex);
    int p = create_call_row(s(key + "#1"), s("<sip:99@a.example>"), str(), false, str());
    calls.set(p, s("domain"), str(a, 0));
    calls.set(p, s("type"), s("attendant"));
    calls.set(p, s("ivr_state"), s(state));
    int l = create_call_row(s(key + "l#2"), str(), str(), false, s(key + "#1"));
    calls.set(l, s("extension"), str(extension, 0));
    calls.set(l, s("domain"), str(a, 0));
    return p;
  }
  // A call owned by a group application, in the application state `state`.
  int group_call(std::string const& key, char const* type, int owner, char const* state,
                 char const* start = "") {
    mutex_guard hold(pbx_mutex);
    int p = create_call_row(s(key + "#1"), s("<sip:99@a.example>"), str(), false, str());
    calls.set(p, s("domain"), str(a, 0));
    calls.set(p, s("type"), s(type));
    calls.set(p, s("ivr_user"), str(owner, 0));
    calls.set(p, s("ivr_state"), s(state));
    if (*start != 0) calls.set(p, s("start"), s(start));
    return p;
  }
  int parked(std::string const& key, int owner) {
    mutex_guard hold(pbx_mutex);
    int p = create_call_row(s(key + "#1"), s("<sip:99@a.example>"), str(), false, str());
    calls.set(p, s("domain"), str(a, 0));
    calls.set(p, s("ivr_user"), str(owner, 0));
    set_call_state(p, s("park"));
    return p;
  }
  int pickup(int account, char const* name) {
    mutex_guard hold(pbx_mutex);
    return find_pickup_call(account, 0, s(name));
  }
  static int group_pickup(int account, int call = 0) {
    mutex_guard hold(pbx_mutex);
    return find_group_pickup_call(account, call);
  }
  static int parked_for(int account, char const* orbit_name) {
    mutex_guard hold(pbx_mutex);
    return find_parked_call(account, 0, s(orbit_name));
  }
};

TEST_F(call_pickup, lookups_are_filled_at_start_up) {
  call_apps = call_application_entries();
  groups_register();
  EXPECT_EQ(call_apps.find_pickup_call, &find_pickup_call);
  EXPECT_EQ(call_apps.find_group_pickup_call, &find_group_pickup_call);
  EXPECT_EQ(call_apps.find_parked_call, &find_parked_call);
  call_apps = call_application_entries();
}

// The ringing extension's permission list decides; the account's own calls are always its own.
TEST_F(call_pickup, directed_pickup_of_an_extension_asks_its_permission) {
  int ringing = ringing_call("r1", bob);
  struct permission_case {
    char const* dialog_subscribe;
    int picker;
    bool found;
  } const cases[] = {
      {"", alice, true},     {"40", alice, true},   {"4?", alice, true},
      {"42 43", alice, false}, {"42", bob, true},   {"*", open, true},
  };
  for (auto const& c : cases) {
    users.set(bob, s("dialog_subscribe"), s(c.dialog_subscribe));
    EXPECT_EQ(pickup(c.picker, "41"), c.found ? ringing : 0)
        << c.dialog_subscribe << " " << c.picker;
  }
}

TEST_F(call_pickup, directed_pickup_finds_only_ringing_calls_the_oldest_first) {
  EXPECT_EQ(pickup(alice, "41"), 0);
  // Bob calling out offers nothing: his leg is the call's primary.
  {
    mutex_guard hold(pbx_mutex);
    int out = create_call_row(s("o1#1"), str(), str(), false, str());
    calls.set(out, s("extension"), str(bob, 0));
    calls.set(out, s("type"), s("attendant"));
    calls.set(out, s("ivr_state"), s("ringing"));
  }
  EXPECT_EQ(pickup(alice, "41"), 0);
  int answered = ringing_call("c1", bob, "connected");
  (void)answered;
  EXPECT_EQ(pickup(alice, "41"), 0);
  int first = ringing_call("r1", bob, "noise");
  (void)ringing_call("r2", bob, "ringing");
  EXPECT_EQ(pickup(alice, "41"), first);
  // Types that offer nothing to pick up, and names of nobody.
  EXPECT_EQ(pickup(alice, "80"), 0);
  EXPECT_EQ(pickup(alice, "nobody"), 0);
  // Another domain's extension of the same name is not a candidate.
  (void)ringing_call("b1", carol);
  EXPECT_EQ(pickup(carol, "41"), 0);
}

TEST_F(call_pickup, agent_and_hunt_group_calls_in_their_order) {
  int late = group_call("w1", "acd", acd, "waiting", "2000.5");
  int early = group_call("w2", "acd", acd, "waiting", "1000.1");
  EXPECT_EQ(pickup(alice, "70"), early);
  int next = group_call("n1", "acd", acd, "next");
  EXPECT_EQ(pickup(alice, "70"), next);
  int ringing = group_call("g1", "acd", acd, "ringing");
  EXPECT_EQ(pickup(alice, "70"), ringing);
  (void)late;
  (void)group_call("h1", "hunt", hunt, "connected");
  EXPECT_EQ(pickup(alice, "60"), 0);
  int waiting = group_call("h2", "hunt", hunt, "ringing");
  EXPECT_EQ(pickup(alice, "60"), waiting);
}

TEST_F(call_pickup, undirected_pickup_through_the_groups_or_the_domain) {
  int ext_call = ringing_call("r1", bob);
  int acd_call = group_call("g1", "acd", acd, "ringing");
  // Without groups: a waiting hunt-group call first, then a ringing extension, then agents.
  EXPECT_EQ(group_pickup(alice), ext_call);
  int hunt_call = group_call("h1", "hunt", hunt, "ringing");
  EXPECT_EQ(group_pickup(alice), hunt_call);
  // With groups: each in turn as a directed pickup; none with a call gives nothing.
  set_extension(alice, "pickups", "42 70");
  EXPECT_EQ(group_pickup(alice), acd_call);
  set_extension(alice, "pickups", " 42 ");
  EXPECT_EQ(group_pickup(alice), 0);
  // The picker's own call is never what it finds.
  set_extension(alice, "pickups", "");
  EXPECT_NE(group_pickup(alice, hunt_call), hunt_call);
}

TEST_F(call_pickup, parked_calls_by_orbit) {
  EXPECT_EQ(parked_for(alice, ""), 0);
  int on_orbit = parked("p1", orbit);
  (void)parked("p2", orbit);
  // By name: the one parked there first; a name of nobody finds nothing.
  EXPECT_EQ(parked_for(alice, "701"), on_orbit);
  EXPECT_EQ(parked_for(alice, "709"), 0);
  // Without a name and without orbits: any parked call of the domain.
  EXPECT_EQ(parked_for(alice, ""), on_orbit);
  int own = parked("p3", alice);
  EXPECT_EQ(parked_for(alice, ""), own);
  // With orbits: only those extensions (a hunt group among them is skipped).
  set_extension(alice, "orbits", "60 701");
  EXPECT_EQ(parked_for(alice, ""), on_orbit);
  set_extension(alice, "orbits", "60");
  EXPECT_EQ(parked_for(alice, ""), 0);
  // Another domain's parked calls are not found.
  set_extension(alice, "orbits", "");
  EXPECT_EQ(parked_for(carol, ""), 0);
}

}  // namespace
