// Key state per key type and watched account kind, and the records phones receive.
#include "presence/key_state.h"

#include "presence/button_records.h"
#include "presence/presence_hooks.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

// Compares the text of key records for many kinds of key and states of the store. Tests write
// keys, calls, lines and settings with the fixture helpers, and record() renders one key under
// pbx_mutex. A record starts with k, lists one letter=value per line, leaves out fields that have
// nothing to show and closes with an empty line. Some types depend on the account stored in the
// key, others, such as intercom, dnd and redirect, on the owner passed in. Rendering can also
// write: a seizure that has timed out is cleared from the line.
class key_states : public lamps_store {
protected:
  std::string record(int key, int owner) {
    mutex_guard hold(pbx_mutex);
    return text_of(button_record(key, owner));
  }
};

TEST_F(key_states, record_of_a_speed_key_matches_the_documented_example) {
  int l = list(a);
  // The key helper copies the parameter into the line column as well, which is why l repeats the
  // number here.
  int k = key(l, "3", "speed", "100", 0);
  EXPECT_EQ(record(k, 0), "k=3\r\nn=100\r\na=invite\r\nl=100\r\n\r\n");
  int p = key(l, "4", "private", "", 0);
  EXPECT_EQ(record(p, 0), "k=4\r\n\r\n");
  // The k field stays even when the number is empty, and an unknown type adds no further field.
  int u = key(l, "", "no such type", "x", 0);
  EXPECT_EQ(record(u, 0), "k=\r\n\r\n");
}

TEST_F(key_states, line_breaks_in_values_add_no_fields) {
  int l = list(a);
  // Line breaks are dropped, not replaced, so "5\r\nc=on" becomes "5c=on". Left in, they would
  // start a new line that a phone reads as a lamp field of its own.
  int k = key(l, "5\r\nc=on", "speed", "100\r\nx=flag\nd=evil", 0);
  EXPECT_EQ(record(k, 0),
            "k=5c=on\r\nn=100x=flagd=evil\r\na=invite\r\nl=100x=flagd=evil\r\n\r\n");
}

TEST_F(key_states, per_type_and_account_kind) {
  int l = list(a);
  int flag = account(a, "70", "srvflags");
  srvflags.set(users.get(flag, s("id")).to_int(), s("display"), s("Night"));
  int orbit = account(a, "80", "extensions");
  int group = account(a, "61", "acds");
  // The long key shows only the first part, "2/5", while the mwi key shows the whole text.
  set_extension(alice, "vm_indicator", "2/5 (0/0)");
  set_extension(alice, "first_name", "Ann");
  set_extension(alice, "display_name", "Lee");
  set_extension(alice, "cfa", "99");
  set_extension(bob, "dnd", "true");
  // bob is called by 40 (ringing): pickup with the connect code and the primary row id.
  int ringing = call({.id = "r1#1", .state = "alerting", .extension = 0});
  call({.id = "r1#2", .state = "alerting", .reference = "r1#1", .extension = bob});
  // 42 calls out: its own primary row alerting is busy.
  call({.id = "o1#1", .from = "<sip:42@a.example>", .to = "<sip:50@a.example>",
        .state = "alerting", .extension = open});
  int parked = call({.id = "p1#1", .state = "park", .owner = orbit});
  int queued = call({.id = "q1#1", .from = "<sip:77@x.example>", .state = "connected",
                     .type = "acd", .owner = group});
  calls.set(queued, s("ivr_state"), s("waiting"));
  calls.set(queued, s("start"), s("200"));
  // This caller is added second but has the smaller start, 100 against 200, so the queue key shows
  // 78 and not 77.
  int older = call({.id = "q2#1", .from = "<sip:78@x.example>", .state = "connected",
                    .type = "acd", .owner = group});
  calls.set(older, s("ivr_state"), s("waiting"));
  calls.set(older, s("start"), s("100"));
  // Only alice gets a registered contact. Bob has none and has dnd set, so his long key reads "dnd
  // offline".
  binding(alice, "", "reg-40");
  // The pickup code is *601 followed by the row number of the primary call, which is known only at
  // run time.
  std::string pick = "*601" + std::to_string(ringing);
  std::string park = "*601" + std::to_string(parked);
  struct {
    char const* type;
    char const* parameter;
    int watched;
    int owner;
    std::string record;
  } const cases[] = {
      {"none", "", 0, 0, "k=1\r\n\r\n"},
      {"intercom", "41", 0, alice, "k=1\r\nn=*9041\r\na=invite\r\nl=41\r\n\r\n"},
      {"intercom", "41", 0, 0, "k=1\r\n\r\n"},
      {"extension", "41", bob, 0,
       "k=1\r\nc=pickup\r\nx=ext\r\ni=40\r\nb=in\r\nn=" + pick + "\r\na=invite\r\n\r\n"},
      {"extension", "42", open, 0, "k=1\r\nc=on\r\nx=ext\r\n\r\n"},
      {"extension", "40", alice, 0, "k=1\r\nx=ext\r\n\r\n"},
      {"extension", "", 0, 0, "k=1\r\n\r\n"},
      {"long", "40", alice, 0,
       "k=1\r\nx=ext\r\nl=40\r\nm=2/5\r\nf=always 99\r\nd=Ann Lee\r\n\r\n"},
      {"long", "41", bob, 0,
       "k=1\r\nc=pickup\r\nx=ext\r\ni=40\r\nb=in\r\nn=" + pick +
           "\r\na=invite\r\nl=41\r\ns=dnd offline\r\n\r\n"},
      {"blf", "7041", bob, 0, "k=1\r\nc=pickup\r\nx=ext\r\ni=40\r\nb=in\r\nn=7041\r\na=invite\r\nl=7041\r\n\r\n"},
      {"blf", "7041", 0, 0, "k=1\r\nn=7041\r\na=invite\r\nl=7041\r\n\r\n"},
      {"flag", "70", flag, 0, "k=1\r\nn=70\r\na=invite\r\nl=Night\r\n\r\n"},
      {"extension", "70", flag, 0, "k=1\r\nx=flag\r\nn=70\r\na=invite\r\nl=Night\r\n\r\n"},
      {"park", "80", orbit, 0, "k=1\r\nc=park\r\nn=" + park + "\r\na=invite\r\nl=80\r\n\r\n"},
      {"park", "40", alice, 0, "k=1\r\nn=*8540\r\na=invite\r\nl=40\r\n\r\n"},
      {"queue", "61", group, 0, "k=1\r\nc=park\r\nx=queue\r\ni=78\r\nb=in\r\nl=61\r\n\r\n"},
      {"mwi", "40", alice, 0,
       "k=1\r\nc=on\r\nx=mwi\r\nn=840\r\na=invite\r\nl=2/5 (0/0)\r\nd=Ann Lee\r\n\r\n"},
      {"mwi", "", 0, 0, "k=1\r\nc=off\r\nx=mwi\r\na=invite\r\n\r\n"},
      {"dnd", "", 0, bob, "k=1\r\nc=on\r\nn=*79\r\na=message\r\n\r\n"},
      {"dnd", "", 0, alice, "k=1\r\nn=*78\r\na=message\r\n\r\n"},
      {"redirect", "50", 0, alice, "k=1\r\nc=on\r\nn=*72\r\na=message\r\n\r\n"},
      {"redirect", "50", 0, bob, "k=1\r\nn=*7150\r\na=message\r\n\r\n"},
      {"login", "", 0, bob, "k=1\r\nn=*64\r\na=message\r\n\r\n"},
  };
  // Idle keys build their number from a code and the parameter: "*90" and "41" for intercom, "*85"
  // and "40" for park. The blf key instead dials its parameter 7041 even while bob is ringing. The
  // redirect key of alice is on with parameter 50 although she forwards to 99, so here any
  // forwarding lights it. Intercom without an owner stays empty.
  for (auto const& c : cases) {
    int k = key(l, "1", c.type, c.parameter, c.watched);
    EXPECT_EQ(record(k, c.owner), c.record) << c.type << " " << c.parameter;
  }
}

TEST_F(key_states, shared_line_key_offers_seize_then_release_until_the_seize_times_out) {
  int l = list(a);
  int line_account = co_line("l1");
  int line = users.get(line_account, s("id")).to_int();
  int k = key(l, "9", "shared", "l1", line_account);
  EXPECT_EQ(record(k, 0), "k=9\r\nn=*602l1\r\na=seize\r\n\r\n");
  colines.set(line, s("user"), str(alice, 0));
  // The age of a seizure is measured from ts. Stamped now and with a timeout of 600 seconds it is
  // still valid, so the key is lit and offers release.
  colines.set(line, s("ts"), rtimestamp::current().to_hex());
  store_setting(setting::seize_timeout, s("600"));
  EXPECT_EQ(record(k, 0), "k=9\r\nc=on\r\nn=*603l1\r\na=release\r\n\r\n");
  // 700 seconds ago is past the 600 allowed. Rendering the record now frees the line, so the key
  // offers seize again and the user column is empty afterwards.
  colines.set(line, s("ts"), (rtimestamp::current() - rtimestamp::from_seconds(700)).to_hex());
  EXPECT_EQ(record(k, 0), "k=9\r\nn=*602l1\r\na=seize\r\n\r\n");
  EXPECT_TRUE(colines.get(line, s("user")).is_empty());
  // Settings outlast the test, so the timeout is emptied again.
  store_setting(setting::seize_timeout, str());
}

TEST_F(key_states, ringing_beats_hold_and_parked_calls_show_only_when_idle_otherwise) {
  int l = list(a);
  int k = key(l, "1", "extension", "41", bob);
  // bob holds a call (his own primary row on hold) ...
  call({.id = "h1#1", .from = "<sip:41@a.example>", .to = "<sip:50@a.example>",
        .state = "onhold", .extension = bob});
  // The parked call is there from the start, yet the record shows the hold: a call of his own
  // outranks it. The other party is 50 and the direction out, since bob is the caller.
  int parked = call({.id = "p9#1", .state = "park", .owner = bob});
  (void)parked;
  std::string held = record(k, 0);
  EXPECT_NE(held.find("c=hold\r\n"), std::string::npos) << held;
  EXPECT_NE(held.find("i=50\r\nb=out\r\n"), std::string::npos) << held;
  // ... and then one rings for him.
  int ringing = call({.id = "r2#1", .state = "alerting"});
  // The held and the parked call both remain, so the change to pickup comes from this leg alone.
  // The code names the primary row of the ringing call, not the row of the leg.
  call({.id = "r2#2", .state = "alerting", .reference = "r2#1", .extension = bob});
  std::string both = record(k, 0);
  EXPECT_NE(both.find("c=pickup\r\n"), std::string::npos) << both;
  EXPECT_NE(both.find("n=*601" + std::to_string(ringing) + "\r\n"), std::string::npos) << both;
}

}  // namespace
