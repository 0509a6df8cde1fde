// Hunt groups and paging at bus level: which members' phones get a leg in each stage, how the
// stages advance, night service and the final destination; which paging members ring, the
// permission list, the multicast leg and refused destinations.
#include "apps/groups/caller_display.h"
#include "apps/groups/group_calls.h"
#include "apps/groups/hoot_call.h"
#include "apps/groups/hunt_call.h"
#include "callctl/call_applications.h"
#include "store/account_lookup.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

class group_calls : public callctl_bus {
protected:
  int m43 = 0, m44 = 0, other_domain_44 = 0, paging = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    call_apps = call_application_entries();
    register_group_calls();
    store_setting(setting::max_loop, s("10"));
    call_apps.attendant_start = record_attendant;
    rung().clear();
    call_apps.ring_tone_name = [](str const& type) {
      return type == "intercom" ? s("<http://tone>;info=alert-autoanswer;answer-after=0") : str();
    };
    m43 = extension(a, "43", "", "");
    m44 = extension(a, "44", "", "");
    other_domain_44 = extension(b, "45", "", "");
    paging = account(a, "70", "hoots");
    for (int who : {alice, bob, open, m43, m44, other_domain_44}) registered(who, 1);
  }
  void TearDown() override {
    call_apps = call_application_entries();
    store_setting(setting::max_loop, str());
    callctl_bus::TearDown();
  }
  static void registered(int account, int phones) {
    for (int n = 0; n < phones; n++) {
      int r = registrations.new_row(false);
      registrations.set(r, s("tuser"), str(account, 0));
      std::string user = text_of(user_name(account));
      registrations.set(r, s("contact"),
                        s("sip:" + user + "@10.0.0." + std::to_string(n + 1) + ":5060"));
      registrations.set(r, s("callid"), s("reg-" + user + std::to_string(n)));
    }
  }
  void group_set(int account, char const* column, char const* value) {
    find_table(users.get(account, s("type"))).set(users.get(account, s("id")).to_int(), s(column),
                                                  s(value));
  }
  int call_to(int owner, char const* type, int caller = 0) {
    mutex_guard hold(pbx_mutex);
    int c = create_call_row(s("caller#1"), s("\"Ann\" <sip:40@a.example>;tag=a"),
                            s("<sip:60@a.example>"), false, str());
    calls.set(c, s("type"), s(type));
    calls.set(c, s("ivr_user"), str(owner, 0));
    calls.set(c, s("domain"), str(a, 0));
    if (caller != 0) calls.set(c, s("extension"), str(caller, 0));
    return c;
  }
  // The members whose phones have a leg of the call, by name, with how many legs each.
  static std::map<std::string, int> ringing() {
    std::map<std::string, int> out;
    for (int leg : calls.select(s("reference"), s("caller#1"), no_limit, 0, false))
      out[text_of(user_name(calls.get(leg, s("extension")).to_int()))]++;
    return out;
  }
  static int leg_of(char const* member) {
    for (int leg : calls.select(s("reference"), s("caller#1"), no_limit, 0, false))
      if (text_of(user_name(calls.get(leg, s("extension")).to_int())) == member) return leg;
    return 0;
  }
  // Where routing sent the call: the extension the attendant was asked to ring.
  static std::vector<std::string>& rung() {
    static std::vector<std::string> names;
    return names;
  }
  static void record_attendant(int, int destination, bool) {
    rung().push_back(text_of(user_name(destination)));
  }
  static void timeout(int c) {
    mutex_guard hold(pbx_mutex);
    call_apps.hunt_on_timeout(c, s("next_hunt"), str());
  }
  static void fail(int c, int leg, int code) {
    dialog_response r;
    r.call_id = calls.get(leg, s("id"));
    r.code = code;
    mutex_guard hold(pbx_mutex);
    call_apps.hunt_on_call_failure(c, code, r);
  }
};

using ring_map = std::map<std::string, int>;

// Stage 2 keeps a member of both stages ringing, ends the one that left and adds the new one;
// the timer moves the stages, stage 3 ends in the final destination.
TEST_F(group_calls, hunt_stages_advance_on_their_timer_to_the_final_target) {
  group_set(hunt, "st1_ext", "40 41");
  group_set(hunt, "st2_ext", "41 42");
  group_set(hunt, "st3_ext", "43");
  group_set(hunt, "st1_dur", "15");
  group_set(hunt, "st4_ext", "44");
  int c = call_to(hunt, "hunt");
  {
    mutex_guard hold(pbx_mutex);
    call_apps.hunt_start(c);
  }
  EXPECT_EQ(ringing(), (ring_map{{"40", 1}, {"41", 1}}));
  int kept = leg_of("41");
  bool armed = false;
  for (auto const& m : sent())
    if (m.name == "SetDialogTimeout" && m.get("Arg1") == "next_hunt") armed = m.get("Expires") == "15000";
  EXPECT_TRUE(armed);
  timeout(c);
  EXPECT_EQ(ringing(), (ring_map{{"41", 1}, {"42", 1}}));
  EXPECT_EQ(leg_of("41"), kept);
  // st2_dur empty: ten seconds.
  armed = false;
  for (auto const& m : sent())
    if (m.name == "SetDialogTimeout" && m.get("Arg1") == "next_hunt") armed = m.get("Expires") == "10000";
  EXPECT_TRUE(armed);
  timeout(c);
  EXPECT_EQ(ringing(), (ring_map{{"43", 1}}));
  timeout(c);
  EXPECT_EQ(rung(), std::vector<std::string>{"44"});
  EXPECT_TRUE(ringing().empty());
}

// Members in do-not-disturb or forwarding, and a stage whose members all reject, move on at once;
// an account that is no extension and a name of another domain never ring.
TEST_F(group_calls, hunt_skips_unavailable_members_and_advances_on_rejection) {
  set_extension(alice, "dnd", "true");
  set_extension(bob, "cfa", "99");
  account(a, "79", "acds");
  group_set(hunt, "st1_ext", "40 41 79 45");
  group_set(hunt, "st2_ext", "42");
  group_set(hunt, "st3_ext", "43 44");
  int c = call_to(hunt, "hunt");
  {
    mutex_guard hold(pbx_mutex);
    call_apps.hunt_start(c);
  }
  // Stage 1 rang nobody (45 is an account of b.example, here an outside number without route).
  EXPECT_EQ(ringing(), (ring_map{{"42", 1}}));
  EXPECT_EQ(cell(c, "ivr_state"), "stage2");
  fail(c, leg_of("42"), 486);
  EXPECT_EQ(ringing(), (ring_map{{"43", 1}, {"44", 1}}));
  fail(c, leg_of("43"), 486);
  EXPECT_EQ(cell(c, "ivr_state"), "stage3");  // 44 still rings
  // The answer is taken once.
  dialog_response r;
  r.call_id = calls.get(leg_of("44"), s("id"));
  mutex_guard hold(pbx_mutex);
  EXPECT_TRUE(call_apps.hunt_on_answer(c, r));
  EXPECT_FALSE(call_apps.hunt_on_answer(c, r));
}

// Night service: "#t" in any case, a service flag that is on, and a walk that stops where the
// destinations end.
TEST_F(group_calls, hunt_night_service_diverts_at_once) {
  int flag = account(a, "90", "srvflags");
  static bool flag_on = false;
  call_apps.service_flag_state = [](int) { return s(flag_on ? "true" : "false"); };
  struct entry {
    char const* flags;
    char const* nights;
    bool on;
    char const* routed;
  } const cases[] = {
      {"#T", "43", false, "43"},
      {"90 #t", "44", true, "44"},
      {"90 #t", "44", false, ""},
      {"41 #t", "44 40", false, "40"},
  };
  (void)flag;
  group_set(hunt, "st1_ext", "41");
  for (auto const& e : cases) {
    rung().clear();
    calls.clear();
    flag_on = e.on;
    group_set(hunt, "flag", e.flags);
    group_set(hunt, "night", e.nights);
    int c = call_to(hunt, "hunt");
    {
      mutex_guard hold(pbx_mutex);
      call_apps.hunt_start(c);
    }
    if (*e.routed == 0) {
      EXPECT_TRUE(rung().empty()) << e.flags;
      EXPECT_EQ(ringing(), (ring_map{{"41", 1}})) << e.flags;
    } else {
      EXPECT_EQ(rung(), std::vector<std::string>{e.routed}) << e.flags;
      EXPECT_TRUE(ringing().empty());
    }
  }
}

// A group that reaches itself again and again ends with 482 once the loop count passes max_loop.
TEST_F(group_calls, hunt_group_reaching_itself_gets_482) {
  store_setting(setting::max_loop, s("3"));
  group_set(hunt, "st4_ext", "60");
  int c = call_to(hunt, "hunt");
  bool looped = false;
  for (int i = 0; i < 10 && calls.has_row(c); i++) {
    mutex_guard hold(pbx_mutex);
    calls.set(c, s("ivr_state"), s("stage2"));  // no members: on to the final target
    call_apps.hunt_on_timeout(c, s("next_hunt"), str());
    calls.set(c, s("ivr_state"), s("stage0"));
  }
  for (auto const& m : sent()) looped = looped || m.get("StateCode") == "482";
  EXPECT_TRUE(looped);
  EXPECT_FALSE(calls.has_row(c));
  store_setting(setting::max_loop, str());
}

TEST(caller_display, modes_rewrite_the_display_name) {
  struct entry {
    char const* mode;
    char const* cmc;
    char const* shown;
  } const cases[] = {
      {"display", "", "\"Sales (40)\" <sip:40@a.example>;tag=a"},
      {"name", "", "\"Sales\" <sip:40@a.example>;tag=a"},
      {"cmc1", "", "\"Ann\" <sip:40@a.example>;tag=a"},
      {"cmc1", "7", "\"Ann (7)\" <sip:40@a.example>;tag=a"},
      {"", "", "\"Ann\" <sip:40@a.example>;tag=a"},
  };
  for (auto const& c : cases) {
    int row = calls.new_row(false);
    calls.set(row, s("cmc"), s(c.cmc));
    std::string shown = text_of(caller_display_text(row, s("\"Ann\" <sip:40@a.example>;tag=a"),
                                                    s("Sales"), s(c.mode)));
    EXPECT_EQ(shown, c.shown) << c.mode;
    calls.remove_row(row);
  }
}

// Member paging: free members only, the caller and a busy member skipped, one leg per phone,
// every leg with the intercom tone; the permission list.
TEST_F(group_calls, paging_rings_only_free_members_with_the_intercom_tone) {
  group_set(paging, "ext", "40 41 42 43 99");
  registered(m43, 1);  // 43 has two phones
  {
    mutex_guard hold(pbx_mutex);
    int busy = create_call_row(s("busy#1"), str(), str(), false, str());
    calls.set(busy, s("extension"), str(open, 0));
  }
  int c = call_to(paging, "hoot", bob);
  {
    mutex_guard hold(pbx_mutex);
    call_apps.hoot_start(c);
  }
  EXPECT_EQ(ringing(), (ring_map{{"40", 1}, {"43", 2}}));
  int intercom = 0;
  for (auto const& m : sent())
    if (m.name == "StartDialog" && m.get("AlertInfo").find("answer-after=0") != std::string::npos)
      intercom++;
  EXPECT_EQ(intercom, 3);
  EXPECT_EQ(cell(c, "ivr_state"), "invite");
  // Two answers: 200 each time, the adds first, first, second.
  std::vector<std::string> adds;
  for (char const* member : {"40", "43"}) {
    dialog_response r;
    r.call_id = calls.get(leg_of(member), s("id"));
    mutex_guard hold(pbx_mutex);
    EXPECT_TRUE(call_apps.hoot_on_answer(c, r));
  }
  for (auto const& m : sent())
    if (m.name == "ChangeRTPDest") adds.push_back(m.get("Add"));
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[0], adds[1]);
  EXPECT_NE(adds[1], adds[2]);
  EXPECT_EQ(cell(c, "ivr_state"), "connected");
}

TEST_F(group_calls, paging_permission_list) {
  struct entry {
    char const* perm;
    char const* mode;
    int caller;  // 0: a trunk caller
    bool allowed;
  };
  group_set(paging, "ext", "40 43");
  entry const cases[] = {
      {"", "", 0, false},           {"", "", 1, true},          {"", "multicast", 1, false},
      {"*", "", 0, true},           {"4?", "", 2, true},        {"43", "", 2, false},
  };
  for (auto const& e : cases) {
    calls.clear();
    group_set(paging, "perm", e.perm);
    group_set(paging, "mode", e.mode);
    int caller = e.caller == 1 ? alice : e.caller == 2 ? bob : 0;
    int c = call_to(paging, "hoot", caller);
    {
      mutex_guard hold(pbx_mutex);
      call_apps.hoot_start(c);
    }
    bool refused = false;
    for (auto const& m : sent()) refused = refused || m.get("StateCode") == "403";
    EXPECT_EQ(refused, !e.allowed) << e.perm << " " << e.mode << " " << e.caller;
    EXPECT_EQ(calls.has_row(c), e.allowed);
  }
}

// Multicast: answered at once, a media-only leg to "ip:" and the address, the caller's media
// added to it; a destination that is no address and port is refused and leaves no call.
TEST_F(group_calls, multicast_paging_answers_at_once_and_refuses_bad_destinations) {
  group_set(paging, "mode", "multicast");
  group_set(paging, "perm", "*");
  struct entry {
    char const* ext;
    bool good;
  } const cases[] = {
      {"239.1.1.1:4000", true},        {"[ff02::1]:4000:8", true},  {"239.1.1.1:4000:0", true},
      {"239.1.1.1", false},            {"239.1.1.1:0", false},      {"239.1.1.1:70000", false},
      {"host.example:4000", false},    {"239.1.1.1:4000<x>", false}, {"239.1.1.1:4000\r\nX: y", false},
      {"239.1.1.1:40 00", false},      {"", false},                 {"ff02::1:4000", false},
  };
  for (auto const& e : cases) {
    calls.clear();
    group_set(paging, "ext", e.ext);
    int c = call_to(paging, "hoot");
    {
      mutex_guard hold(pbx_mutex);
      call_apps.hoot_start(c);
    }
    auto all = sent();
    std::string media, answered, added;
    for (auto const& m : all) {
      if (m.name == "StartDialog") media = m.get("MediaDestination");
      if (m.name == "SetDialogState" && m.get("StateCode") == "200") answered = "yes";
      if (m.name == "ChangeRTPDest") added = m.get("Add");
    }
    if (e.good) {
      EXPECT_EQ(media, std::string("ip:") + e.ext);
      EXPECT_EQ(answered, "yes");
      EXPECT_FALSE(added.empty());
      EXPECT_EQ(cell(c, "ivr_state"), "connected");
      EXPECT_EQ(cell(c, "state"), "connected");
      EXPECT_EQ(calls.count(s("reference"), s("caller#1")), 1);
    } else {
      EXPECT_TRUE(media.empty()) << e.ext;
      EXPECT_FALSE(calls.has_row(c)) << e.ext;
      EXPECT_EQ(calls.size(), 0) << e.ext;
    }
  }
}

}  // namespace
