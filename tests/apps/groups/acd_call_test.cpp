// Callers of an agent group through call control's bus-level harness with the real group: what
// reaches the server half is reduced to short outcomes ("moh 65536 4", "play welcome.wav",
// "timer mute 15", "ring <uri>", "cdr hw") so that tables of event sequences name what happens.
#include "apps/groups/acd_call.h"

#include <functional>
#include <map>

#include "apps/groups/acd_agents.h"
#include "apps/groups/acd_report.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

// Collects the call records. It stands outside the fixture because the `write_cdr` hook captures
// nothing and so cannot reach fixture members. The list outlives a test, which is why SetUp and
// TearDown both clear it.
std::vector<std::string>& records() {
  static std::vector<std::string> v;
  return v;
}

// Fixture that runs the real group. `caller()` feeds an invite, the event helpers move the call
// on, and `seen()` turns the messages sent since the last look into short strings that a test
// compares as a list.
class acd_bus : public attendant_bus {
protected:
  int group = 0;
  int acd_row = 0;

  void SetUp() override {
    attendant_bus::SetUp();
    acd_register();
    call_apps.write_cdr = [](std::vector<str> const& v) {
      // Element 21 is the outcome code that the tests check. The size test keeps a shorter record
      // from being read past its end; such a record is dropped.
      if (v.size() > 21) records().push_back("cdr " + text_of(v[21]));
    };
    records().clear();
    mutex_guard hold(pbx_mutex);
    group = account(a, "70", "acds");
    acd_row = users.get(group, s("id")).to_int();
    // The starting set-up that tests change column by column: alice, bob and open are the agents,
    // and they are offered calls in list order.
    for (auto const& [column, value] :
         std::map<std::string, std::string>{{"agents", "40 41 42"}, {"jump", "*"},
                                            {"algorithm", "list"}, {"contyp", "always"}})
      acds.set(acd_row, s(column), s(value), true);
  }
  void TearDown() override {
    records().clear();
    attendant_bus::TearDown();
  }
  // Takes `pbx_mutex` itself. Tests that already hold the mutex write through `acds.set` directly
  // instead.
  void group_set(char const* column, char const* value) {
    mutex_guard hold(pbx_mutex);
    acds.set(acd_row, s(column), s(value), true);
  }
  std::string group_cell(char const* column) {
    mutex_guard hold(pbx_mutex);
    return text_of(acds.get(acd_row, s(column)));
  }

  // What reached the caller `key` (and every StartDialog), plus the call records written.
  std::vector<std::string> seen(std::string const& key) {
    std::vector<std::string> v;
    // Takes everything sent so far. Messages for other callers are dropped, not kept for a later
    // look, so with two callers in play the order of the `seen()` calls matters.
    for (auto const& m : sent()) {
      bool caller = m.get("CallID") == key;
      if (m.name == "StartDialog") {
        // Reported without comparing the call id, so a leg started for any caller shows up here.
        v.push_back("ring " + m.get("URI"));
      } else if (!caller) {
        continue;
      } else if (m.name == "SetMohFile") {
        v.push_back("moh " + m.get("MOHDestination") + " " + m.get("MOHDelta"));
      } else if (m.name == "SetDialogState") {
        std::string files = m.get("PlayFile");
        // PlayFile may name several files separated by blanks. The first one is kept and its
        // directory removed: "dir/two.wav dir/b.wav" gives "two.wav". An empty field becomes "-",
        // so a state change without a prompt still shows.
        std::string first = files.substr(0, files.find(' '));
        first = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
        // Codes from 300 up end the call attempt, so the code is reported and the file left out.
        if (std::stoi(m.get("StateCode")) >= 300)
          v.push_back("refused " + m.get("StateCode"));
        else
          v.push_back("play " + (first.empty() ? std::string("-") : first) +
                      (m.get("PlayLoop") == "true" ? " loop" : ""));
      } else if (m.name == "SetDialogTimeout") {
        // With Expires the message starts the timer named in Arg1, and without it that timer is
        // cancelled. Expires is in milliseconds and is cut to whole seconds, so 15000 shows as 15.
        if (m.has("Expires"))
          v.push_back("timer " + m.get("Arg1") + " " +
                      std::to_string(std::stoi(m.get("Expires")) / 1000));
        else
          v.push_back("cancel " + m.get("Arg1"));
      }
    }
    // Records are added after the messages, whatever their real order. Tests can therefore look
    // for the outcome at the end of the list, but cannot tell from it whether a ring came before
    // the record.
    for (auto const& r : records()) v.push_back(r);
    records().clear();
    return v;
  }
  // Sends a call for the group in over the trunk and returns the outcomes of that first step. Each
  // call needs its own `key`, which also makes the From tag unique.
  std::vector<std::string> caller(std::string const& key, std::string const& from = "99") {
    invite i;
    i.key = key;
    i.uri = "sip:70@a.example";
    i.to = "<sip:70@a.example>";
    // Callers come in over the trunk: outside numbers are no accounts of the domain.
    i.from = "<sip:" + from + "@gw.example>;tag=f" + key;
    i.trunk = std::to_string(gateway);
    state(i);
    return seen(key);
  }
  static void eof(std::string const& key) { feed("DialogEOF", {{"Call-ID", key}}); }
  static void key_press(std::string const& key, std::string const& k) {
    feed("DialogDTMF", {{"Call-ID", key}, {"DTMF", k}});
  }
  // Takes the mutex for the look-up, so tests call it outside their own locked blocks.
  std::string state_of(std::string const& key) {
    mutex_guard hold(pbx_mutex);
    return cell(row_of(key), "ivr_state");
  }
};

using outcomes_t = std::vector<std::string>;

TEST_F(acd_bus, entries_are_filled_at_start_up) {
  EXPECT_NE(call_apps.acd_start, nullptr);
  EXPECT_NE(call_apps.acd_on_answer, nullptr);
  EXPECT_NE(call_apps.acd_on_hangup, nullptr);
  EXPECT_NE(call_apps.acd_on_timeout, nullptr);
  EXPECT_NE(call_apps.acd_on_dtmf, nullptr);
  EXPECT_NE(call_apps.acd_on_playback_end, nullptr);
  EXPECT_NE(call_apps.acd_on_call_update, nullptr);
  EXPECT_NE(call_apps.acd_publish_queue_status, nullptr);
}

TEST_F(acd_bus, welcome_then_queue_music_and_announcements) {
  group_set("wavfile0", "welcome.wav");
  group_set("wavfile2", "two.wav");
  group_set("wavfile5", "five.wav");
  group_set("gap_time", "40");
  // Call control turns the music off as the call comes in; then the welcome over soft music.
  EXPECT_EQ(caller("q1#1"), (outcomes_t{"moh 0 -4", "moh 8192 -128", "play welcome.wav"}));
  EXPECT_EQ(state_of("q1#1"), "init");
  // The welcome ends: music up, first gap half of 40; nobody can take the call yet.
  eof("q1#1");
  EXPECT_EQ(seen("q1#1"), (outcomes_t{"moh 65536 4", "timer mute 20", "timer next_stage 5"}));
  EXPECT_EQ(state_of("q1#1"), "next");
  // One round of the announcement cycle has three steps. The mute timer softens the music and sets
  // a prompt timer of two seconds, the prompt timer plays the file, and the end of the file brings
  // the music back and starts the full gap of 40. The numbers without a file are skipped, and
  // after five.wav the cycle returns to two.wav; the welcome in `wavfile0` is not repeated.
  struct step {
    char const* timer;  // empty: the announcement ends
    outcomes_t expected;
  } const steps[] = {
      {"mute", {"moh 8192 -4", "timer prompt 2"}},
      {"prompt", {"play two.wav"}},
      {"", {"moh 65536 4", "timer mute 40"}},
      {"mute", {"moh 8192 -4", "timer prompt 2"}},
      {"prompt", {"play five.wav"}},
      {"", {"moh 65536 4", "timer mute 40"}},
      {"mute", {"moh 8192 -4", "timer prompt 2"}},
      {"prompt", {"play two.wav"}},
  };
  for (auto const& st : steps) {
    // An empty timer name marks the steps in which the file has played to its end.
    if (*st.timer != 0)
      timeout("q1#1", st.timer);
    else
      eof("q1#1");
    EXPECT_EQ(seen("q1#1"), st.expected) << st.timer;
  }
}

TEST_F(acd_bus, gaps_before_the_first_announcement) {
  // A second number in `gap_time` is the first gap itself, as in "40 10" and "0 7". With one
  // number half of it is used, so 40 gives 20. An empty value gives 15, and so does 1, whose half
  // is less than a whole second.
  struct row {
    char const* gap;
    char const* first;
  } const cases[] = {{"", "15"}, {"40", "20"}, {"40 10", "10"}, {"1", "15"}, {"0 7", "7"}};
  int n = 0;
  for (auto const& c : cases) {
    group_set("gap_time", c.gap);
    // A fresh key for each case keeps the outcomes of one call out of the next.
    std::string key = "g" + std::to_string(n++) + "#1";
    auto out = caller(key);
    EXPECT_NE(std::find(out.begin(), out.end(), std::string("timer mute ") + c.first), out.end())
        << c.gap;
    // Ends the call and discards what that sends, so the next case starts with no caller in the
    // queue and nothing unread.
    hangup(key);
    (void)seen(key);
  }
}

TEST_F(acd_bus, without_announcements_the_cycle_stops_silently) {
  (void)caller("q1#1");
  timeout("q1#1", "mute");
  // Not even a new timer is set: with no file to play the music simply goes on.
  EXPECT_EQ(seen("q1#1"), outcomes_t{});
}

TEST_F(acd_bus, leaving_the_queue_by_limits_keys_and_hang_up) {
  carl = carl;  // 43, a registered extension: the destinations ring it
  device(carl, "sip:43@127.0.0.1:5090");
  // All three exits lead to the same extension, so the ring looks the same and the outcome code
  // tells which rule ended the wait.
  group_set("wait_dest", "43");
  group_set("key3", "43");
  group_set("redirect", "43");
  group_set("timeout", "20");
  // The wait limit gives "rw", a key with a destination "user", the user timer "rr" and a caller
  // who hangs up "hw". Keys "*" and "4" have no destination, so they change nothing and write no
  // record.
  struct row {
    char const* wait_time;
    std::vector<std::pair<char const*, char const*>> events;  // (kind, argument)
    outcomes_t last;
  } const cases[] = {
      {"0", {{"timer", "wait"}}, {"ring sip:43@127.0.0.1:5090", "cdr rw"}},
      {"", {{"key", "3"}}, {"ring sip:43@127.0.0.1:5090", "cdr user"}},
      {"", {{"key", "*"}}, {}},
      {"", {{"key", "4"}}, {}},
      {"", {{"hangup", ""}}, {"cdr hw"}},
      {"", {{"timer", "user"}}, {"ring sip:43@127.0.0.1:5090", "cdr rr"}},
  };
  int n = 0;
  for (auto const& c : cases) {
    group_set("wait_time", c.wait_time);
    std::string key = "w" + std::to_string(n++) + "#1";
    auto start = caller(key);
    // A `wait_time` of 0 is a real limit and not an absent one: it still runs through a timer, of
    // one second.
    if (std::string(c.wait_time) == "0") {
      EXPECT_NE(std::find(start.begin(), start.end(), "timer wait 1"), start.end());
    }
    for (auto const& e : c.events) {
      std::string kind = e.first;
      if (kind == "timer") timeout(key, e.second);
      if (kind == "key") key_press(key, e.second);
      if (kind == "hangup") hangup(key);
    }
    auto out = seen(key);
    // Keeps the rings and records. Music, prompts and timers have their own tests and would only
    // blur this table.
    outcomes_t filtered;
    for (auto const& o : out)
      if (o.rfind("ring", 0) == 0 || o.rfind("cdr", 0) == 0) filtered.push_back(o);
    EXPECT_EQ(filtered, c.last) << key;
    mutex_guard hold(pbx_mutex);
    // Some cases leave the caller in the queue and others start a leg to 43. Removing the rows
    // clears both kinds without sending events that the next case would read.
    for (int r : calls.select_all(no_limit, 0, false)) calls.remove_row(r);
  }
}

TEST_F(acd_bus, a_wait_timer_while_agents_ring_is_ignored) {
  device(alice, "sip:40@127.0.0.1:5091");
  group_set("wait_dest", "43");
  group_set("wait_time", "5");
  // The whole path of a call that finds a free agent. The queue music and its mute timer start
  // first, then alice rings. That cancels the announcement timers and replaces the music with a
  // looping ringback tone. "play -" stands for the missing welcome.
  EXPECT_EQ(caller("q1#1"), (outcomes_t{"moh 0 -4", "timer wait 5", "play -", "moh 65536 4",
                                        "timer mute 15", "ring sip:40@127.0.0.1:5091",
                                        "cancel mute", "cancel prompt", "moh 0 -512",
                                        "play ringback.wav loop", "timer next_stage 5"}));
  EXPECT_EQ(state_of("q1#1"), "ringing");
  // `wait_dest` is set, so acting on this timer would send the caller away while alice's phone
  // rings. The group ignores it in this state.
  timeout("q1#1", "wait");
  EXPECT_EQ(seen("q1#1"), outcomes_t{});
  EXPECT_EQ(state_of("q1#1"), "ringing");
}

TEST_F(acd_bus, night_service_diverts_before_the_queue) {
  device(carl, "sip:43@127.0.0.1:5090");
  // The flags "#t", "#T" and "#r" divert here and "#l" does not. In "41 #t" with "44 43" the
  // active flag and the extension that rings are both second in their lists. An active flag
  // without a destination leaves the caller in the queue.
  struct row {
    char const* flag;
    char const* night;
    bool diverted;
  } const cases[] = {
      {"#t", "43", true},       {"#T", "43", true},     {"41 #t", "44 43", true},
      {"#l", "43", false},      {"#r", "43", true},     {"#t", "", false},
  };
  int n = 0;
  for (auto const& c : cases) {
    group_set("flag", c.flag);
    group_set("night", c.night);
    std::string key = "n" + std::to_string(n++) + "#1";
    auto out = caller(key);
    // No agent has a device in this test and carl is not an agent, so a ring at 43 can come only
    // from the night destination.
    bool rang = std::find(out.begin(), out.end(), "ring sip:43@127.0.0.1:5090") != out.end();
    EXPECT_EQ(rang, c.diverted) << c.flag << "/" << c.night;
    mutex_guard hold(pbx_mutex);
    for (int r : calls.select_all(no_limit, 0, false)) calls.remove_row(r);
  }
}

TEST_F(acd_bus, stages_ring_by_algorithm_and_availability) {
  device(alice, "sip:40@127.0.0.1:5091");
  device(bob, "sip:41@127.0.0.1:5092");
  device(open, "sip:42@127.0.0.1:5093");
  // `speed_limit` sets how many agents a stage picks: empty and "0" pick one, and "2/5" picks two.
  // `prepare` puts the agents into the state of the case just before the call comes in.
  struct row {
    char const* algorithm;
    char const* speed_limit;
    char const* usage;
    std::function<void()> prepare;
    outcomes_t rung;
  } const cases[] = {
      {"list", "", "", [] {}, {"ring sip:40@127.0.0.1:5091"}},
      {"list", "2/5", "", [] {}, {"ring sip:40@127.0.0.1:5091", "ring sip:41@127.0.0.1:5092"}},
      {"list", "0", "", [this] { set(alice, "dnd", "true"); }, {"ring sip:41@127.0.0.1:5092"}},
      {"list", "", "",
       [this] {
         mutex_guard hold(pbx_mutex);
         set_extension_value(alice, s("avail"), rtimestamp::current().to_hex());
       },
       {"ring sip:41@127.0.0.1:5092"}},
      // Alice is chosen but her line limit lets no call through: this stage rings nobody.
      {"list", "", "", [this] { set(alice, "lines", "0"); }, {}},
      {"list", "2", "", [this] { set(alice, "lines", "0"); }, {"ring sip:41@127.0.0.1:5092"}},
      {"list", "3", "",
       [this] {
         set(alice, "dnd", "true");
         set(bob, "dnd", "true");
         set(open, "dnd", "true");
       },
       {}},
      // idle: usage 42 then 40 answered last; 41 never answered, so it is offered first.
      {"idle", "1", "42 40", [] {}, {"ring sip:41@127.0.0.1:5092"}},
      {"idle", "2", "42 40", [] {}, {"ring sip:41@127.0.0.1:5092", "ring sip:42@127.0.0.1:5093"}},
  };
  int n = 0;
  for (auto const& c : cases) {
    // Undoes what the previous `prepare` changed. It has to run before this case's own `prepare`,
    // whose settings it would otherwise erase.
    for (int agent : {alice, bob, open}) {
      set(agent, "dnd", "");
      set(agent, "avail", "");
      set(agent, "lines", "");
    }
    group_set("algorithm", c.algorithm);
    group_set("speed_limit", c.speed_limit);
    std::string usage = c.usage;
    // The usage list holds account ids.
    std::string ids;
    // Writes open before alice whatever the order in `c.usage`, because each name is only looked
    // for there. That matches the "42 40" of the two idle cases; a case with "40 42" would need a
    // different loop.
    for (char const* name : {"42", "40"})
      if (usage.find(name) != std::string::npos)
        ids += (ids.empty() ? "" : " ") +
               std::to_string(std::string(name) == "42" ? open : alice);
    group_set("usage", ids.c_str());
    c.prepare();
    std::string key = "s" + std::to_string(n++) + "#1";
    auto out = caller(key);
    outcomes_t rung;
    for (auto const& o : out)
      if (o.rfind("ring", 0) == 0) rung.push_back(o);
    EXPECT_EQ(rung, c.rung) << key << " " << c.algorithm;
    // A stage that rings nobody leaves the caller in "next", from where a later stage tries again.
    EXPECT_EQ(state_of(key), c.rung.empty() ? "next" : "ringing") << key;
    mutex_guard hold(pbx_mutex);
    // The legs that rang are call rows too. If they stayed, their agents would count as busy in
    // the next case.
    for (int r : calls.select_all(no_limit, 0, false)) calls.remove_row(r);
  }
}

TEST_F(acd_bus, a_later_stage_rings_agents_that_became_free) {
  (void)caller("q1#1");
  EXPECT_EQ(state_of("q1#1"), "next");
  // No agent had a device when the call came in. Alice's registration alone starts nothing; the
  // next stage timer is what finds her.
  device(alice, "sip:40@127.0.0.1:5091");
  timeout("q1#1", "next_stage");
  auto out = seen("q1#1");
  EXPECT_EQ(out.front(), "ring sip:40@127.0.0.1:5091");
  EXPECT_EQ(state_of("q1#1"), "ringing");
  // Alice rings already (her leg is a call): the next stage rings Bob, never Alice twice.
  device(bob, "sip:41@127.0.0.1:5092");
  timeout("q1#1", "next_stage");
  out = seen("q1#1");
  EXPECT_EQ(out, (outcomes_t{"ring sip:41@127.0.0.1:5092", "timer next_stage 5"}));
}

TEST_F(acd_bus, the_answer_connects_one_agent_and_serves_the_next_caller) {
  device(alice, "sip:40@127.0.0.1:5091");
  device(bob, "sip:41@127.0.0.1:5092");
  // Two agents per stage, so the first caller rings both phones and there is a second leg for the
  // answer to end.
  group_set("speed_limit", "2");
  (void)caller("q1#1");
  (void)caller("q2#1", "98");
  EXPECT_EQ(state_of("q1#1"), "ringing");
  // One caller at a time has the turn. The second waits until the first is connected.
  EXPECT_EQ(state_of("q2#1"), "waiting");
  auto legs = legs_of("q1#1");
  ASSERT_EQ(legs.size(), 2u);
  // The agents ring in list order, so the first leg is alice's.
  respond(legs[0], 200, "Ok");
  EXPECT_EQ(state_of("q1#1"), "connected");
  {
    mutex_guard hold(pbx_mutex);
    // The answer leaves two traces: the caller's row keeps the agent's account id, and the group's
    // `usage` list, which the idle algorithm reads, gains the same id.
    EXPECT_EQ(cell(row_of("q1#1"), "ivr_var3"), std::to_string(alice));
    EXPECT_EQ(text_of(acds.get(acd_row, s("usage"))), std::to_string(alice));
  }
  // The second caller is next; Bob's leg for the first caller ended with the answer, and once
  // his recovery time is over the next stage rings him.
  EXPECT_EQ(state_of("q2#1"), "next");
  (void)seen("q2#1");
  // Bob did not answer, but the end of his leg stamps `avail` all the same. The test empties the
  // column instead of waiting for the recovery time to pass.
  EXPECT_FALSE(text_of(extension_value(bob, s("avail"))).empty());
  set(bob, "avail", "");
  timeout("q2#1", "next_stage");
  auto out = seen("q2#1");
  EXPECT_NE(std::find(out.begin(), out.end(), "ring sip:41@127.0.0.1:5092"), out.end());
  EXPECT_EQ(state_of("q2#1"), "ringing");
  // A second answer for the first caller changes nothing.
  {
    mutex_guard hold(pbx_mutex);
    acd_call again(s("q1#1"));
    // The call is already connected, so the repeated answer is turned down and the return value
    // says so.
    EXPECT_FALSE(again.on_answer(s(legs[0])));
  }
  // The connected caller hangs up: no outcome code.
  hangup("q1#1");
  out = seen("q1#1");
  EXPECT_NE(std::find(out.begin(), out.end(), "cdr "), out.end());
  hangup("q2#1");
  // This caller hung up while a phone was ringing, which gives "hr"; a caller who leaves while
  // nobody rings gives "hw". `back()` works because `seen()` puts the records last.
  EXPECT_EQ(seen("q2#1").back(), "cdr hr");
}

TEST_F(acd_bus, callers_of_the_same_second_are_served_in_arrival_order) {
  mutex_guard hold(pbx_mutex);
  // Builds the waiting rows directly, because the order under test depends on exact start times
  // that calls through the harness could not be given.
  auto waiting = [&](char const* key, char const* start) {
    int r = create_call_row(s(key), s("<sip:99@a.example>"), s("<sip:70@a.example>"), false, str());
    calls.set(r, s("type"), s("acd"));
    calls.set(r, s("ivr_user"), str(group, 0));
    calls.set(r, s("ivr_state"), s("waiting"));
    calls.set(r, s("start"), s(start));
    return r;
  };
  int first = waiting("a#1", "1797724800.900");
  int second = waiting("b#1", "1797724800.100");  // arrived earlier in the same second
  int third = waiting("c#1", "1797724800.100");   // same moment: the lower row first
  // The second argument is a row to leave out, with 0 for none. Leaving out `second` gives
  // `third`, and leaving out `third` gives `second` again. `first` started at .900 and comes last,
  // so the fraction of a second counts.
  EXPECT_EQ(acd_next_waiting_call(group, 0), second);
  EXPECT_EQ(acd_next_waiting_call(group, second), third);
  EXPECT_EQ(acd_next_waiting_call(group, third), second);
  // A caller who is ringing holds the turn, so the group offers no other. Leaving out that same
  // row, as when it is about to leave, lets the next one move up.
  calls.set(third, s("ivr_state"), s("ringing"));
  EXPECT_EQ(acd_next_waiting_call(group, 0), 0);
  EXPECT_EQ(acd_next_waiting_call(group, third), second);
  (void)first;
}

TEST_F(acd_bus, policy_same_serves_callers_whose_agent_is_free_first) {
  device(alice, "sip:40@127.0.0.1:5091");
  mutex_guard hold(pbx_mutex);
  acds.set(acd_row, s("policy"), s("same"), true);
  int entry = adrbook.new_row(false);
  // Names alice as the agent of this address book entry. The later caller is tied to it through
  // `ivr_var4`, and the older caller has no entry.
  adrbook.set(entry, s("agent"), user_name_addr(alice, str()));
  int older = create_call_row(s("a#1"), str(), str(), false, str());
  int later = create_call_row(s("b#1"), str(), str(), false, str());
  for (int r : {older, later}) {
    calls.set(r, s("type"), s("acd"));
    calls.set(r, s("ivr_user"), str(group, 0));
    calls.set(r, s("ivr_state"), s("waiting"));
  }
  calls.set(older, s("start"), s("1797724800.000"));
  calls.set(later, s("start"), s("1797724900.000"));
  calls.set(later, s("ivr_var4"), str(entry, 0));
  // This caller came 100 seconds after the other but goes first, because alice is registered and
  // has no call. With the policy emptied, the order of arrival applies again.
  EXPECT_EQ(acd_next_waiting_call(group, 0), later);
  acds.set(acd_row, s("policy"), str(), true);
  EXPECT_EQ(acd_next_waiting_call(group, 0), older);
}

TEST_F(acd_bus, the_random_choice_is_fair) {
  int counts[3] = {0, 0, 0};
  int agents[3] = {alice, bob, open};
  mutex_guard hold(pbx_mutex);
  acds.set(acd_row, s("algorithm"), s("random"), true);
  std::set<int> available(agents, agents + 3);
  for (int i = 0; i < 10000; i++) {
    // Calls the selection alone, without a caller or registered phones. `speed_limit` is empty, so
    // each draw must return exactly one agent.
    std::set<int> chosen = select_agents(acd_row, a, available);
    ASSERT_EQ(chosen.size(), 1u);
    for (int k = 0; k < 3; k++)
      if (chosen.count(agents[k]) != 0) counts[k]++;
  }
  // 10,000 draws of three: a fair draw stays within 3333 +- 200 (over 5 standard deviations).
  for (int k = 0; k < 3; k++) EXPECT_NEAR(counts[k], 3333, 200) << k;
}

TEST_F(acd_bus, a_group_without_agents_keeps_its_callers_waiting) {
  group_set("agents", "");
  (void)caller("q1#1");
  EXPECT_EQ(state_of("q1#1"), "next");
  timeout("q1#1", "next_stage");
  // The timer is set again although nobody could be rung. Without it a caller would never reach an
  // agent who logs in later.
  EXPECT_EQ(seen("q1#1"), outcomes_t{"timer next_stage 5"});
  hangup("q1#1");
  // The group never answered this call, so hanging up ends it with 487, the SIP code for a request
  // that was cancelled.
  EXPECT_EQ(seen("q1#1"), (outcomes_t{"refused 487", "cdr hw"}));
  mutex_guard hold(pbx_mutex);
  // The caller's row must go as well: a row left behind could keep the turn and block those who
  // come after.
  EXPECT_EQ(calls.size(), 0);
}

TEST_F(acd_bus, two_hundred_callers_wait_and_leave_nothing_behind) {
  device(alice, "sip:40@127.0.0.1:5091");
  for (int i = 0; i < 200; i++) {
    (void)caller("m" + std::to_string(i) + "#1", std::to_string(1000 + i));
  }
  (void)sent();
  int ringing = 0, waiting = 0;
  {
    mutex_guard hold(pbx_mutex);
    for (int r : calls.select(s("type"), s("acd"), no_limit, 0, false)) {
      std::string st = cell(r, "ivr_state");
      // Both states mean that the caller has the turn, so they are counted together. With one
      // agent this must be one caller, and the other 199 wait.
      ringing += st == "ringing" || st == "next";
      waiting += st == "waiting";
    }
  }
  EXPECT_EQ(ringing, 1);
  EXPECT_EQ(waiting, 199);
  // Hangs up in order of arrival, so the caller with the turn leaves first and the turn has to
  // pass on again and again while the queue empties.
  for (int i = 0; i < 200; i++) hangup("m" + std::to_string(i) + "#1");
  (void)sent();
  records().clear();
  mutex_guard hold(pbx_mutex);
  // Counts every call row, so a leg to alice that was left over would be found as well as a
  // forgotten caller.
  EXPECT_EQ(calls.size(), 0);
}

}  // namespace
