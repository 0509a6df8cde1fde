// Camp-on: who may camp, which pending request a freed extension starts (and which stay), and
// the callback itself as a caller call: it rings the waiting party, which hears that the
// extension is free and has it rung with key 1.
#include "apps/attendant/attendant_internal.h"
#include "apps/groups/caller_call.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "core/setting_values.h"
#include "store/account_lookup.h"
#include "store/schema.h"

#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

using list = std::vector<std::string>;

class camp_on : public attendant_bus {
protected:
  void SetUp() override {
    attendant_bus::SetUp();
    domain_name_lookup = domain_name;  // start-up's: URIs of a domain get its name
  }
  void TearDown() override {
    store_setting(setting::camp_enabled, str());
    attendant_bus::TearDown();
  }
  static int bare_call(std::string const& key, std::string const& from, int extension) {
    mutex_guard hold(pbx_mutex);
    int r = create_call_row(s(key), s(from), s("<sip:41@a.example>"), false, str());
    calls.set(r, s("domain"), str(1, 0));
    if (extension != 0) calls.set(r, s("extension"), str(extension, 0));
    return r;
  }
  static int request(int waiting, int target, char const* number, bool active) {
    mutex_guard hold(pbx_mutex);
    int r = auto_callbacks.new_row(false);
    auto_callbacks.set(r, s("active"), s(active ? "true" : "false"));
    auto_callbacks.set(r, s("fuser"), waiting != 0 ? str(waiting, 0) : str());
    auto_callbacks.set(r, s("number"), s(number));
    auto_callbacks.set(r, s("tuser"), str(target, 0));
    auto_callbacks.set(r, s("ts"), s("1.5"));
    return r;
  }
  static void note_callbacks() {
    call_apps.caller_start_camp_on = [](int account, str const& from, str const& to,
                                        str const& number, bool swap, int seconds) {
      app_notes().push_back("camp " + text_of(user_name(account)) + " from " + text_of(from) +
                            " to " + text_of(to) + " number " + text_of(number) +
                            (swap ? " swap " : " ") + std::to_string(seconds));
    };
  }
  static std::vector<std::string> notes() {
    auto v = app_notes();
    app_notes().clear();
    return v;
  }
};

TEST_F(camp_on, who_may_camp) {
  std::string gw_caller = "<sip:0301234@gw.example>;tag=1";
  struct case_ {
    char const* what;
    char const* system, *domain;
    std::string from;
    bool from_extension;
    char const* listed;  // the number +49301234 or 40 in bob's address book
    bool cell;
    bool allowed;
  } const cases[] = {
      {"an extension", "", "", "<sip:40@a.example>;tag=1", true, "", false, true},
      {"switched off for the system", "false", "", "<sip:40@a.example>;tag=1", true, "", false,
       false},
      {"the domain decides first", "false", "true", "<sip:40@a.example>;tag=1", true, "", false,
       true},
      {"switched off for the domain", "", "false", "<sip:40@a.example>;tag=1", true, "", false,
       false},
      {"an outside caller", "", "", gw_caller, false, "", false, false},
      {"a black-listed extension", "", "", "<sip:40@a.example>;tag=1", true, "black", false,
       false},
      {"a white-listed outside caller", "", "", gw_caller, false, "white", false, true},
      {"a known cell phone", "", "", gw_caller, false, "", true, true},
      {"no caller number", "", "", "<sip:a.example>;tag=1", false, "", false, false},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    store_setting(setting::camp_enabled, s(c.system));
    int row = bare_call("w" + std::to_string(n++) + "#1", c.from, c.from_extension ? alice : 0);
    mutex_guard hold(pbx_mutex);
    domains.set(a, s("camp_enabled"), s(c.domain));
    adrbook.clear();
    cells.clear();
    if (*c.listed != 0) {
      int r = adrbook.new_row(false);
      adrbook.set(r, s("number"), s(c.from_extension ? "40" : "+49301234"));
      adrbook.set(r, s("user"), str(bob, 0));
      adrbook.set(r, s("domain"), str(a, 0));
      adrbook.set(r, s("type"), s(c.listed));
    }
    if (c.cell) {
      int r = cells.new_row(false);
      cells.set(r, s("user"), str(carl, 0));
      cells.set(r, s("number"), s("+49301234"));
    }
    EXPECT_EQ(camp_on_allowed(row, a, bob), c.allowed);
    calls.remove_row(row);
  }
  mutex_guard hold(pbx_mutex);
  domains.set(a, s("camp_enabled"), str());
  adrbook.clear();
  cells.clear();
}

TEST_F(camp_on, a_freed_extension_starts_one_callback) {
  note_callbacks();
  device(alice, "sip:40@10.0.0.4");
  std::string alice_addr = text_of(user_name_addr(alice, str()));
  std::string bob_addr = text_of(user_name_addr(bob, str()));
  std::string started = "camp 41 from " + alice_addr + " to " + bob_addr + " number 40 swap 30";
  // Alice waits for Bob; Bob hangs up while Alice is still on a call: nothing yet.
  request(alice, bob, "40", false);
  int alice_call = bare_call("busy#1", "<sip:40@a.example>", alice);
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(notes(), list{});
  // Alice's call ends: her request starts, since Bob was busy when she made it.
  {
    mutex_guard hold(pbx_mutex);
    hangup_call(alice_call, 487, s("Request Terminated"));
    check_auto_callbacks(alice);  // as presence does when her calls fall to zero
  }
  EXPECT_EQ(notes(), list{started});
  EXPECT_EQ(auto_callbacks.size(), 0);

  // A request made while Bob had no call at all waits for Bob.
  request(alice, bob, "40", true);
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(alice);
  }
  EXPECT_EQ(notes(), list{});
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(notes(), list{started});

  // A waiting extension in do-not-disturb, or without registration, keeps its request.
  request(alice, bob, "40", false);
  set(alice, "dnd", "true");
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(notes(), list{});
  EXPECT_EQ(auto_callbacks.size(), 1);
  set(alice, "dnd", "");
  {
    mutex_guard hold(pbx_mutex);
    registrations.clear();
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(notes(), list{});
  device(alice, "sip:40@10.0.0.4");
  // The requests between the two in both directions go with the one that starts.
  request(bob, alice, "41", false);
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(notes(), list{started});
  EXPECT_EQ(auto_callbacks.size(), 0);

  // An outside caller is called back at its number, in the waited-for extension's domain.
  request(0, bob, "+49301234", false);
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(notes(), list{"camp 41 from <sip:+49301234@a.example> to " + bob_addr +
                          " number +49301234 swap 30"});
}

// The registrations of an account, as presence finds them (every row here is live).
std::set<int> rows_of(int account, str const&) {
  return registrations.select(s("tuser"), str(account, 0), 1 << 30, 0, false);
}

TEST_F(camp_on, callback_rings_the_waiting_party_then_the_extension) {
  register_caller_calls();
  call_apps.find_registrations = rows_of;
  device(alice, "sip:40@10.0.0.4");
  device(bob, "sip:41@10.0.0.1");
  request(alice, bob, "40", false);
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(auto_callbacks.size(), 0);
  auto messages = sent();
  std::string leg;
  for (auto const& m : messages)
    if (m.name == "StartDialog") {
      EXPECT_EQ(m.get("URI"), "sip:40@10.0.0.4");
      leg = m.get("CallID");
    }
  ASSERT_FALSE(leg.empty());
  respond(leg, 200, "OK");
  {
    mutex_guard hold(pbx_mutex);
    int r = row_of(leg);
    ASSERT_NE(r, 0);
    EXPECT_EQ(cell(r, "type"), "caller");
    EXPECT_EQ(cell(r, "ivr_state"), "camp");
    EXPECT_EQ(cell(r, "reference"), "");
    EXPECT_EQ(calls.size(), 1);  // the row the call began with is gone
  }
  list answered = outcomes(leg);
  EXPECT_NE(std::find(answered.begin(), answered.end(), "caller 200 aa_extension.wav"),
            answered.end());
  EXPECT_NE(std::find(answered.begin(), answered.end(), "timer camp 30000"), answered.end());
  feed("DialogDTMF", {{"Call-ID", leg}, {"DTMF", "1"}});
  list rung = outcomes(leg);
  EXPECT_NE(std::find(rung.begin(), rung.end(), "ring sip:41@10.0.0.1"), rung.end());
  mutex_guard hold(pbx_mutex);
  int r = row_of(leg);
  EXPECT_EQ(cell(r, "type"), "attendant");
  // The waiting party calls the extension: the From is hers now.
  EXPECT_NE(cell(r, "from").find("sip:40@"), std::string::npos);
  hangup_call_and_legs(r);
}

TEST_F(camp_on, callback_without_a_leg_ends_at_once) {
  register_caller_calls();
  call_apps.find_registrations = rows_of;
  request(alice, bob, "40", false);
  device(alice, "sip:40@10.0.0.4");
  set(alice, "lines", "0");  // no free line: no leg can start
  {
    mutex_guard hold(pbx_mutex);
    check_auto_callbacks(bob);
  }
  EXPECT_EQ(calls.size(), 0);
  set(alice, "lines", "");
}

}  // namespace
