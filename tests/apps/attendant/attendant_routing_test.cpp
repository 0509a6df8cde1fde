// Ringing an extension through call control and the attendant: the decision order (own
// mailbox, do-not-disturb, unconditional forwarding, registrations, forwarding when nothing is
// registered, line limit, address book and anonymous callers), the display of a forwarded
// call, the forwarding loop, and the other account types.
#include <functional>

#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

using list = std::vector<std::string>;

// The tests share the fixture's tables and hooks: each prepares accounts, registrations and
// settings, sends an INVITE and compares the resulting outcomes as text, in order. Alice is 40,
// Bob 41 and Carl 43.
class attendant_routing : public attendant_bus {
protected:
  // An address-book entry of the account (0: the domain's) for the number.
  void adrbook_entry(int account, char const* number, char const* type) {
    // The address book is shared with call control, so the row is filled under the lock; callers
    // must not need it released earlier.
    mutex_guard hold(pbx_mutex);
    int r = adrbook.new_row(false);
    adrbook.set(r, s("number"), s(number));
    // A blank user column is what makes the entry count for the whole domain instead of one
    // account.
    adrbook.set(r, s("user"), account != 0 ? str(account, 0) : str());
    adrbook.set(r, s("domain"), str(a, 0));
    adrbook.set(r, s("type"), s(type), true);
  }
};

// Walks one table of situations, mostly calls to Bob's 41. Each turn registers Bob and Carl,
// applies the case's setup, places the call, compares the complete outcome list, then undoes what
// the setups may have changed, so cases stay independent of their order.
TEST_F(attendant_routing, decision_order) {
  std::string gw = std::to_string(gateway);
  std::string alice_from = "<sip:40@a.example>;tag=f1";
  std::string anonymous = "<sip:anonymous@anonymous.invalid>;tag=f9";
  // The address-book cases list this caller as +49301234, so they also depend on the number being
  // brought to its international form before the lookup.
  std::string outside = "<sip:0301234@gw.example>;tag=f8";
  struct case_ {
    char const* name;
    // Runs after both phones are registered and before the call, which lets a setup take
    // registrations away again.
    std::function<void()> setup;
    // An empty trunk means the call comes from an extension; outside and anonymous callers arrive
    // with the gateway's id.
    std::string from, trunk;
    list expected;
  };
  auto vm = [] { with_voicemail(); };
  // Timeouts are set in seconds and appear in the timer outcome in milliseconds: cfn_timeout 7
  // gives 7000, the domain's 9 gives 9000, and 20000 applies when neither is set.
  std::vector<case_> const cases = {
      {"plain", [] {}, alice_from, "", {"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"mailbox armed instead of noanswer", vm, alice_from, "",
       {"timer mailbox 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"cfn arms extension", [&] { set(bob, "cfn", "43"); set(bob, "cfn_timeout", "7"); }, alice_from, "",
       {"timer extension 7000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"domain cfn_timeout", [&] { mutex_guard h(pbx_mutex); domains.set(a, s("cfn_timeout"), s("9")); },
       alice_from, "", {"timer noanswer 9000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"dnd", [&] { set(bob, "dnd", "true"); }, alice_from, "", {"caller 480", "missed " + std::to_string(bob)}},
      {"dnd to voicemail", [&] { set(bob, "dnd", "true"); with_voicemail(); }, alice_from, "",
       {"caller 487", "missed " + std::to_string(bob), "mailbox unavailable"}},
      {"dnd but caller may disturb", [&] {
         set(bob, "dnd", "true");
         // Grants just this one permission, so the ringing phone can't be owed to some other right
         // of the caller.
         call_apps.account_permits = [](int, int, str const& column) { return column == "disturb"; };
       }, alice_from, "", {"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"cfa", [&] { set(bob, "cfa", "43"); }, alice_from, "",
       {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      {"cfa to the caller itself is ignored", [&] { set(bob, "cfa", "40"); }, alice_from, "",
       {"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"cfd when nothing is registered", [&] { set(bob, "cfd", "43"); mutex_guard h(pbx_mutex);
         // Only Bob's registrations go; Carl's must stay, or the forwarded call would have nothing
         // to ring.
         registrations.remove_where(s("tuser"), str(bob, 0)); }, alice_from, "",
       {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      {"nothing registered", [&] { mutex_guard h(pbx_mutex); registrations.remove_where(s("tuser"), str(bob, 0)); },
       alice_from, "", {"caller 480", "missed " + std::to_string(bob)}},
      {"cfr rings the other account's phones", [&] { set(bob, "cfr", "43"); }, alice_from, "",
       {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      {"anonymous rejected", [&] { set(bob, "anonymous", "reject"); }, anonymous, gw,
       {"caller 200 aa_no_anonymous.wav"}},
      {"anonymous true blocks and mails", [&] { set(bob, "anonymous", "true"); }, anonymous, gw,
       {"caller 200 aa_no_anonymous.wav", "missed " + std::to_string(bob)}},
      {"anonymous true forwards to cfb", [&] { set(bob, "anonymous", "true"); set(bob, "cfb", "43"); }, anonymous, gw,
       {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav", "missed " + std::to_string(bob)}},
      {"anonymous ask", [&] { set(bob, "anonymous", "ask"); }, anonymous, gw, {"caller 200 aa_say_name.wav"}},
      {"ask lets a number through", [&] { set(bob, "anonymous", "ask"); }, outside, gw,
       {"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"all asks everybody", [&] { set(bob, "anonymous", "all"); }, alice_from, "", {"caller 200 aa_say_name.wav"}},
      {"white list wins over all", [&] { set(bob, "anonymous", "all"); adrbook_entry(bob, "+49301234", "white"); },
       outside, gw, {"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
      {"black list asks", [&] { adrbook_entry(bob, "+49301234", "black"); }, outside, gw,
       {"caller 200 aa_say_name.wav"}},
      {"black list of the domain with reject", [&] { set(bob, "anonymous", "reject");
         // The same black-list match that asks for a name in the case before ends in the rejection
         // prompt here, because Bob's setting is reject.
         adrbook_entry(0, "+49301234", "black"); }, outside, gw, {"caller 200 aa_no_anonymous.wav"}},
      {"own entry wins over the domain's", [&] { adrbook_entry(0, "+49301234", "black");
         // Both entries carry the same number, so the phone ringing shows that Bob's white entry
         // overrides the domain's black one.
         adrbook_entry(bob, "+49301234", "white"); }, outside, gw,
       {"timer noanswer 20000", "ring sip:41@10.0.0.1", "caller 100 noise.wav"}},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered anew each turn because some setups delete Bob's registrations.
    device(bob, "sip:41@10.0.0.1");
    device(carl, "sip:43@10.0.0.3");
    c.setup();
    // Gives each case its own call key: d0#1, d1#1 and so on.
    std::string key = "d" + std::to_string(n++) + "#1";
    EXPECT_EQ(call("41", key, c.from, c.trunk), c.expected);
    finish(key);
    EXPECT_EQ(calls.size(), 0);
    // A case that sets another column of Bob's needs that column added here, or its value leaks
    // into the cases after it.
    for (char const* column : {"dnd", "cfa", "cfd", "cfb", "cfn", "cfn_timeout", "cfr", "anonymous"})
      set(bob, column, "");
    // Held only to the end of the loop body, so the next turn's registration, setup and call start
    // without it.
    mutex_guard h(pbx_mutex);
    domains.set(a, s("cfn_timeout"), str());
    adrbook.clear();
    call_apps.mailbox_start = nullptr;
    call_apps.account_permits = nullptr;
  }
}

TEST_F(attendant_routing, own_number_reaches_own_mailbox) {
  with_voicemail();
  device(alice, "sip:40@10.0.0.2");
  // (The stand-in voicemail ends the call it took.)
  EXPECT_EQ(call("40"), (list{"caller 487", "mailbox unconditional"}));
  {
    mutex_guard h(pbx_mutex);
    // Turns the shortcut to the own mailbox off; 40 then rings its own phone, with the mailbox
    // still armed as the fallback.
    domains.set(a, s("mailbox_call"), s("false"));
  }
  EXPECT_EQ(call("40", "c2#1"), (list{"timer mailbox 20000", "ring sip:40@10.0.0.2", "caller 100 noise.wav"}));
}

// Bob has one line and a first call occupies it throughout, so each later call meets the line
// limit. The table shows what cfb makes of that: a number forwards, the word busy in either case
// gives a plain 486 even with voicemail, and an empty value leads to the mailbox or a missed-call
// note.
TEST_F(attendant_routing, line_limit_and_busy_forwarding) {
  struct case_ {
    char const* cfb;
    bool voicemail;
    list expected;
  } const cases[] = {
      {"", false, {"caller 486", "missed " + std::to_string(bob)}},
      {"BUSY", true, {"caller 486"}},
      {"busy", false, {"caller 486"}},
      {"43", false, {"timer noanswer 20000", "ring sip:43@10.0.0.3", "caller 100 noise.wav"}},
      {"", true, {"caller 487", "missed " + std::to_string(bob), "mailbox user-busy"}},
  };
  set(bob, "lines", "1");
  device(bob, "sip:41@10.0.0.1");
  device(carl, "sip:43@10.0.0.3");
  ASSERT_EQ(call("41", "first#1").size(), 3u);  // the first call rings
  // With camp-on (the default) Alice, an extension, is offered the callback instead.
  EXPECT_EQ(call("41", "camp#1"), (list{"caller 200 aa_busy_callback.wav"}));
  hangup("camp#1");
  (void)sent();
  app_notes().clear();
  // With camp-on left on, the callback offer would come before the cfb decisions tested below.
  store_setting(setting::camp_enabled, s("false"));
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.cfb);
    set(bob, "cfb", c.cfb);
    if (c.voicemail) with_voicemail();
    std::string key = "b" + std::to_string(n++) + "#1";
    EXPECT_EQ(call("41", key), c.expected);
    // A refused call has no row left, while the one forwarded to 43 is still ringing and must be
    // ended before the next case.
    if (row_of(key) != 0) hangup(key);
    (void)sent();
    app_notes().clear();
    call_apps.mailbox_start = nullptr;
  }
}

TEST_F(attendant_routing, forwarded_call_shows_who_forwarded) {
  // Bob needs no phone here: unconditional forwarding is decided before his registrations are
  // looked at.
  device(carl, "sip:43@10.0.0.3");
  set(bob, "cfa", "43");
  invite i;
  i.from = "\"Alice\" <sip:40@a.example>;tag=f1";
  state(i);
  std::string from;
  for (auto const& m : sent())
    if (m.name == "StartDialog") from = m.get("From");
  // The canonical caller has no display name of its own here: its number stands in.
  EXPECT_NE(from.find("\"40 R:41\""), std::string::npos) << from;
  int row = row_of("c1#100");
  EXPECT_EQ(cell(row, "oext"), std::to_string(bob));
  EXPECT_EQ(cell(row, "ivr_var1"), std::to_string(carl) + " 43");
  EXPECT_EQ(cell(row, "ivr_state"), "noise");
}

// Bob and Carl forward to each other, 41 to 43 to 41, with no phone registered. Ending in 482 and
// not 480 shows that the loop limit stopped the call, not the lack of registrations.
TEST_F(attendant_routing, forwarding_loop_ends_in_482) {
  store_setting(setting::max_loop, s("4"));
  set(bob, "cfa", "43");
  set(carl, "cfa", "41");
  list out = call("41");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "caller 482");
  EXPECT_EQ(calls.size(), 0);
}

// Unlike a cfa that names the caller, which is ignored, one that names the extension itself is
// followed until the call is refused.
TEST_F(attendant_routing, forwarding_to_itself_ends_in_482) {
  set(bob, "cfa", "41");
  list out = call("41");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "caller 482");
  EXPECT_EQ(calls.size(), 0);
}

TEST_F(attendant_routing, mailbox_prefix) {
  with_voicemail();
  {
    mutex_guard h(pbx_mutex);
    domains.set(a, s("mb_prefix"), s("8"));
  }
  mutex_guard h(pbx_mutex);
  // The prefix 8 is taken off and 41 is looked up, which is Bob. Below, 899 leaves 99, which no
  // account has, and 41 doesn't start with the prefix.
  EXPECT_EQ(find_mailbox_by_prefix(a, s("841")), bob);
  EXPECT_EQ(find_mailbox_by_prefix(a, s("899")), 0);
  EXPECT_EQ(find_mailbox_by_prefix(a, s("41")), 0);
  set_extension_value(bob, s("mb_enable"), s("false"));
  EXPECT_EQ(find_mailbox_by_prefix(a, s("841")), 0);
  // Bob's mailbox is enabled again first, so the next 0 can come only from the domain's voicemail
  // address.
  set_extension_value(bob, s("mb_enable"), str());
  domains.set(a, s("voicemail"), s("sip:vm@elsewhere"));
  EXPECT_EQ(find_mailbox_by_prefix(a, s("841")), 0);
}

// An auto attendant may choose an account of a type nobody serves: the caller is refused and
// no leg stays behind.
TEST_F(attendant_routing, unknown_account_type_is_refused) {
  int odd = account(a, "77", "oddities");
  device(bob, "sip:41@10.0.0.1");
  // A real call to Bob comes first, so that a caller row and a ringing leg exist when the routing
  // is redirected.
  ASSERT_FALSE(call("41").empty());
  {
    mutex_guard h(pbx_mutex);
    attendant_call call_object(s("c1#100"));
    // Sets the destination directly, in place of a choice made in an auto attendant.
    call_object.dest = odd;
    call_object.route_to_account();
  }
  list out = outcomes("c1#100");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "caller 404");
  // Bob's ringing leg has to be gone as well as the caller's row.
  EXPECT_EQ(calls.size(), 0);
}

}  // namespace
