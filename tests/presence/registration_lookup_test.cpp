// Registration lookup on a fake monotonic clock: the 1.5 s expiry rule, malformed dates, rows
// reached directly and through regidx, the password push, hot-desk redirection, the dial-pattern
// permission to watch calls (as a table against glibc fnmatch) and the status-page table.
#include "presence/registration_lookup.h"

#include <fnmatch.h>

#include <string>

#include "presence/dialog_watch.h"
#include "presence/registration_admission.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

rtimestamp fake_now = rtimestamp::from_seconds(1000);
rtimestamp fake_clock() { return fake_now; }

class registration_lookup : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    fake_now = rtimestamp::from_seconds(1000);
    registration_clock = fake_clock;
  }
  void TearDown() override {
    registration_clock = [] { return rtimestamp::current(); };
    callctl_bus::TearDown();
  }
  // A binding of `account` whose date lies `ms` milliseconds from the fake now.
  static int binding(int account, char const* event, int64_t ms, char const* call_id = "c") {
    int row = registrations.new_row(false);
    registrations.set(row, s("tuser"), str(account, 0));
    registrations.set(row, s("fuser"), str(account, 0));
    registrations.set(row, s("event"), s(event));
    registrations.set(row, s("callid"), s(call_id));
    registrations.set(row, s("contact"), s("sip:x@192.0.2.1"));
    registrations.set(row, s("date"), (fake_now + rtimestamp::from_ms(ms)).to_hex(), true);
    return row;
  }
  static std::set<int> found(int account, char const* event) {
    mutex_guard hold(pbx_mutex);
    return find_registrations(account, s(event));
  }
};

TEST_F(registration_lookup, expiry_keeps_a_row_until_one_and_a_half_seconds_past) {
  int live = binding(alice, "", 60000);
  int second_ago = binding(alice, "", -1000);
  int almost = binding(alice, "", -1499);
  int gone = binding(alice, "", -1500);
  int never = binding(alice, "", 0);
  registrations.set(never, s("date"), str());
  int bad = binding(alice, "", 60000);
  registrations.set(bad, s("date"), s("00ff"));
  int upper = binding(alice, "", 60000);
  registrations.set(upper, s("date"), registrations.get(upper, s("date")).to_upper());
  EXPECT_EQ(found(alice, ""), (std::set<int>{live, second_ago, almost, never, upper}));
  EXPECT_FALSE(registrations.has_row(gone));
  EXPECT_FALSE(registrations.has_row(bad));
  EXPECT_TRUE(registrations.has_row(second_ago));
}

TEST_F(registration_lookup, contacts_and_subscriptions_stay_apart_and_list_rows_come_once) {
  int contact = binding(alice, "", 60000);
  int own = binding(alice, "dialog", 60000);
  int list = binding(bob, "dialog", 60000);
  int expired_list = binding(bob, "dialog", -5000);
  for (int reg : {own, list, expired_list}) {
    int index = regidx.new_row(false);
    regidx.set(index, s("user"), str(alice, 0));
    regidx.set(index, s("reg"), str(reg, 0));
    regidx.set(index, s("event"), s("dialog"));
  }
  EXPECT_EQ(found(alice, ""), std::set<int>{contact});
  EXPECT_EQ(found(alice, "dialog"), (std::set<int>{own, list}));
  EXPECT_FALSE(registrations.has_row(expired_list));
  EXPECT_EQ(regidx.count(s("reg"), str(expired_list, 0)), 0);
}

// An account found without any binding is asked again after each change: a binding or a list
// row added for it, for another event or another account, and the binding gone again.
TEST_F(registration_lookup, an_empty_answer_follows_every_later_change) {
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{});
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{});
  int other_event = binding(alice, "message-summary", 60000);
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{});
  EXPECT_EQ(found(alice, "message-summary"), std::set<int>{other_event});
  int own = binding(alice, "dialog", 60000);
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{own});
  EXPECT_EQ(found(bob, "dialog"), std::set<int>{});
  int list = binding(carol, "dialog", 60000);
  int index = regidx.new_row(false);
  regidx.set(index, s("user"), str(bob, 0));
  regidx.set(index, s("reg"), str(list, 0));
  regidx.set(index, s("event"), s("dialog"));
  EXPECT_EQ(found(bob, "dialog"), std::set<int>{list});
  registrations.remove_row(own);
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{});
  // An expired binding is deleted by the look-up that meets it, and then nothing is found.
  binding(alice, "dialog", -5000);
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{});
  EXPECT_EQ(found(alice, "dialog"), std::set<int>{});
  EXPECT_EQ(registrations.count(s("tuser"), str(alice, 0)), 1);  // other_event only
}

TEST_F(registration_lookup, password_push_reaches_every_live_binding) {
  binding(alice, "", 60000, "reg-1");
  binding(alice, "message-summary", 60000, "sub-1");
  binding(alice, "", -9000, "reg-old");
  (void)sent();
  {
    mutex_guard hold(pbx_mutex);
    push_password_to_registrations(alice);
  }
  std::vector<std::string> ids;
  for (message const& m : sent()) {
    EXPECT_EQ(m.name, "SetPassword");
    EXPECT_EQ(m.get("Password"), "secret");
    ids.push_back(m.get("ID"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"reg-1", "sub-1"}));
}

TEST_F(registration_lookup, redirection_follows_cfr_of_extensions_only) {
  set_extension(alice, "cfr", "41");
  EXPECT_EQ(redirection_target(alice), bob);
  set_extension(alice, "cfr", "nobody");
  EXPECT_EQ(redirection_target(alice), alice);
  EXPECT_EQ(redirection_target(hunt), hunt);
}

// Dial patterns against glibc's shell patterns: alike for "*", "?" and ascending bracket lists;
// "$" and "%" are dial characters, "!" does not negate a list, and a range with equal ends
// ("[a-a]") matches nothing, where fnmatch takes it as that one character.
TEST_F(registration_lookup, watch_permission_patterns_as_a_table) {
  struct {
    char const *pattern, *name;
    bool ours;
  } const cases[] = {
      {"4*", "401", true},   {"4*", "512", false},  {"5??", "512", true}, {"5??", "51", false},
      {"[45]01", "501", true}, {"[1-3]4", "24", true}, {"[1-3]4", "44", false},
      {"*", "", true},       {"?", "", false},
      // Differences from fnmatch.
      {"$$$", "401", true},  {"$$$", "4a1", false}, {"4%", "4123", true}, {"4%", "41a", false},
      {"[!5]01", "401", false}, {"[!4]01", "401", true}, {"[a-a]", "a", false},
  };
  std::map<std::string, int> accounts;
  for (auto const& c : cases) {
    int& watcher = accounts[c.name];
    if (watcher == 0 && c.name[0] != 0) watcher = account(a, c.name, "extensions");
    users.set(bob, s("dialog_subscribe"), s(std::string("x  ") + c.pattern));
    EXPECT_EQ(may_watch_dialogs(bob, watcher), c.ours) << c.pattern << " " << c.name;
    bool glob = fnmatch(c.pattern, c.name, 0) == 0;
    bool differs = std::string(c.pattern).find_first_of("$%!") != std::string::npos ||
                   std::string(c.pattern) == "[a-a]";
    if (!differs) {
      EXPECT_EQ(glob, c.ours) << "fnmatch " << c.pattern << " " << c.name;
    }
  }
  users.set(bob, s("dialog_subscribe"), s("4*  5??"));
  EXPECT_TRUE(may_watch_dialogs(bob, bob));
  users.set(bob, s("dialog_subscribe"), str());
  EXPECT_TRUE(may_watch_dialogs(bob, alice));
}

TEST_F(registration_lookup, status_table_drops_rows_about_to_expire) {
  int shown = binding(alice, "", 61000);
  registrations.set(shown, s("user_agent"), s("Phone <1>"));
  int dying = binding(alice, "dialog", 300);
  str words[6] = {s("Account"), s("Contact"), s("Agent"), s("Type"), s("Left"), str()};
  str html;
  {
    mutex_guard hold(pbx_mutex);
    html = html_registrations_table(alice, s("ext.htm"), words);
  }
  EXPECT_EQ(text_of(html),
            "<TABLE><TBODY>\r\n<TR><TD>Type</TD><TD>Left</TD><TD>Account</TD><TD>Contact</TD>"
            "<TD>Agent</TD><TD></TD></TR>\r\n<TR><TD>REGISTER</TD><TD>40</TD><TD>sip:x@192.0.2.1"
            "</TD><TD>Phone &#60;1&#62;</TD><TD>61</TD></TBODY></TABLE>\r\n");
  EXPECT_FALSE(registrations.has_row(dying));
  words[5] = s("Sync");
  mutex_guard hold(pbx_mutex);
  html = html_registrations_table(alice, s("ext.htm"), words);
  EXPECT_NE(text_of(html).find("<TD><A href=\"ext.htm?checksync=" + std::to_string(shown) +
                               "\">check-sync</A></TD></TR>\r\n"),
            std::string::npos);
}

}  // namespace
