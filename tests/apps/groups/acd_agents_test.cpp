// Agent login, logout and status: the `agents` list of a group, the `jump` permission, the
// `minstaff` floor, the `login_stat` stamps and the state word of an agent.
#include "apps/groups/acd_agents.h"

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/time_value.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// Fixture with two agent groups in alice's domain and one in another domain, so that the tests can
// tell what a login reaches from what it must leave alone.
class acd_agents : public callctl_bus {
protected:
  int group = 0, other_group = 0, foreign_group = 0, dave = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    // Empties the entries first, so that what the start-up test finds in them comes from its own
    // call of `acd_register`.
    call_apps = call_application_entries();
    mutex_guard hold(pbx_mutex);
    group = account(a, "70", "acds");
    other_group = account(a, "71", "acds");
    foreign_group = account(b, "72", "acds");
    dave = extension(a, "43", "", "");
    // Opens all three groups to everybody. A refusal in a test therefore comes from the rule under
    // test, unless the test narrows `jump` itself.
    for (int g : {group, other_group, foreign_group}) set_group(g, "jump", "*");
  }
  void TearDown() override {
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }
  // `g` is an account id, while `acds` is indexed by its own row number. The `id` column of the
  // user row leads from one to the other, and the readers below take the same path.
  static void set_group(int g, char const* column, char const* value) {
    acds.set(users.get(g, s("id")).to_int(), s(column), s(value), true);
  }
  static std::string group_cell(int g, char const* column) {
    return text_of(acds.get(users.get(g, s("id")).to_int(), s(column)));
  }
  static std::string login_stat(int account) {
    return text_of(extensions.get(users.get(account, s("id")).to_int(), s("login_stat")));
  }
  // The entries of a login_stat with their times left out: "lt:70 lf".
  static std::string stamps(int account) {
    std::string out, stat = login_stat(account);
    size_t i = 0;
    while (i < stat.size()) {
      size_t end = stat.find(' ', i);
      if (end == std::string::npos) end = stat.size();
      std::string entry = stat.substr(i, end - i);
      // An entry is a two-letter code, a colon and a time, then for a single group another colon
      // and the group id. The search starts at 3 to pass the colon at position 2, so what it finds
      // is the one before the group. An entry without a group gives just "lt" or "lf".
      size_t second = entry.find(':', 3);
      std::string group_part = second == std::string::npos ? "" : ":" + entry.substr(second + 1);
      if (!out.empty()) out += ' ';
      out += entry.substr(0, 2) + group_part;
      // Steps past the blank. After the last entry this lies beyond the end of the string, which
      // stops the loop.
      i = end + 1;
    }
    return out;
  }
  std::string id(int account) { return std::to_string(account); }
};

// Compares addresses instead of testing for null, so a login and a logout entry that were swapped
// would be noticed.
TEST_F(acd_agents, entries_are_filled_at_start_up) {
  acd_register();
  EXPECT_EQ(call_apps.agent_login, &agent_login);
  EXPECT_EQ(call_apps.agent_logout, &agent_logout);
  EXPECT_EQ(call_apps.agent_login_all, &agent_login_every_group);
  EXPECT_EQ(call_apps.agent_logout_all, &agent_logout_every_group);
  EXPECT_EQ(call_apps.agent_in_acd, &agent_in_acd);
  EXPECT_EQ(call_apps.agent_in_any_acd, &agent_in_some_acd);
}

TEST_F(acd_agents, jump_patterns_decide_who_may_log_in) {
  // `jump` is a list of patterns separated by blanks, and one match is enough: alice (40) fails
  // "41" but passes "41 4$" through its second item. An empty or blank list admits nobody.
  struct row {
    char const* jump;
    int* agent;
    bool allowed;
  } const cases[] = {
      {"", &alice, false},        {"*", &alice, true},    {"41 4$", &alice, true},
      {"41", &alice, false},      {"5% 41", &bob, true},  {"  ", &bob, false},
  };
  for (auto const& c : cases) {
    mutex_guard hold(pbx_mutex);
    set_group(group, "jump", c.jump);
    // Without this, alice's login from an earlier row would still be in the list, and a later
    // refusal would not show in `agent_in_acd`.
    set_group(group, "agents", "");
    EXPECT_EQ(agent_login(*c.agent, group, true), c.allowed) << c.jump;
    EXPECT_EQ(agent_in_acd(*c.agent, group), c.allowed) << c.jump;
  }
}

TEST_F(acd_agents, login_puts_the_agent_first_and_stamps_once) {
  mutex_guard hold(pbx_mutex);
  // The stray blanks are deliberate input: the login rewrites the list with single blanks and puts
  // the new agent in front.
  set_group(group, "agents", "  41   42 ");
  EXPECT_TRUE(agent_login(alice, group, true));
  EXPECT_EQ(group_cell(group, "agents"), "40 41 42");
  EXPECT_EQ(stamps(alice), "lt:" + id(group));
  // Already in: true, nothing written, no second stamp.
  EXPECT_TRUE(agent_login(alice, group, true));
  EXPECT_EQ(group_cell(group, "agents"), "40 41 42");
  EXPECT_EQ(stamps(alice), "lt:" + id(group));
}

TEST_F(acd_agents, logout_keeps_the_minimum_staff) {
  // The floor applies to the number left after the logout. With a `minstaff` of 2, leaving "40 41
  // 42" keeps two agents and is allowed, while leaving "40 41" would keep one and is refused.
  struct row {
    char const* minstaff;
    char const* agents;
    bool result;
    char const* after;
  } const cases[] = {
      {"", "40", true, ""},
      {"2", "40 41 42", true, "41 42"},
      {"2", "40 41", false, "40 41"},
      {"", "41 42", false, "41 42"},          // not logged in
      {"", "40 99 40", true, "99"},          // every copy goes; unknown names stay
      {"1", "40 99", true, "99"},            // unknown names count as staff
  };
  for (auto const& c : cases) {
    mutex_guard hold(pbx_mutex);
    set_group(group, "minstaff", c.minstaff);
    set_group(group, "agents", c.agents);
    // False covers both a logout stopped by the floor and an agent who was not in the list; in
    // either case the list stays as it was.
    EXPECT_EQ(agent_logout(alice, group, true), c.result) << c.agents << "/" << c.minstaff;
    EXPECT_EQ(group_cell(group, "agents"), c.after) << c.agents << "/" << c.minstaff;
  }
}

TEST_F(acd_agents, all_groups_stamp_one_entry_without_a_group) {
  mutex_guard hold(pbx_mutex);
  // Closes one group to alice. The call still returns true, so one group that accepts her is
  // enough.
  set_group(other_group, "jump", "");
  EXPECT_TRUE(agent_login_every_group(alice));
  EXPECT_EQ(group_cell(group, "agents"), "40");
  EXPECT_EQ(group_cell(other_group, "agents"), "");
  // The group of another domain is never touched.
  EXPECT_EQ(group_cell(foreign_group, "agents"), "");
  // The stamp names no group, unlike the one `agent_login` writes for a single group.
  EXPECT_EQ(stamps(alice), "lt");
  EXPECT_TRUE(agent_in_some_acd(alice));
  // Already everywhere: no list changes, still one stamp.
  EXPECT_TRUE(agent_login_every_group(alice));
  EXPECT_EQ(stamps(alice), "lt lt");
  EXPECT_TRUE(agent_logout_every_group(alice));
  EXPECT_EQ(stamps(alice), "lt lt lf");
  EXPECT_FALSE(agent_in_some_acd(alice));
  // Nobody took the logout: nothing is stamped.
  EXPECT_FALSE(agent_logout_every_group(alice));
  EXPECT_EQ(stamps(alice), "lt lt lf");
}

TEST_F(acd_agents, refuses_a_group_of_another_domain) {
  mutex_guard hold(pbx_mutex);
  EXPECT_FALSE(agent_login(alice, foreign_group, true));
  EXPECT_EQ(group_cell(foreign_group, "agents"), "");
  // A refused login must leave no stamp either, or the login history would show a session that
  // never began.
  EXPECT_EQ(login_stat(alice), "");
  // A name of the agent's domain never matches a member of another domain's list either.
  set_group(foreign_group, "agents", "40");
  EXPECT_FALSE(agent_in_acd(alice, foreign_group));
  EXPECT_FALSE(agent_logout(alice, foreign_group, true));
  EXPECT_EQ(group_cell(foreign_group, "agents"), "40");
}

TEST_F(acd_agents, refuses_accounts_that_are_no_group) {
  mutex_guard hold(pbx_mutex);
  // Bob is an extension and not a group, 0 is no account and 987654 is an unknown id. Each gives
  // false.
  EXPECT_FALSE(agent_login(alice, bob, true));
  EXPECT_FALSE(agent_login(alice, 0, true));
  EXPECT_FALSE(agent_logout(alice, 987654, true));
  EXPECT_FALSE(agent_in_acd(alice, 0));
}

TEST_F(acd_agents, status_words_follow_the_rules_in_order) {
  mutex_guard hold(pbx_mutex);
  // `acd_agent_status` takes the row in `acds`, not the account id that the login functions take.
  int acd_row = users.get(group, s("id")).to_int();
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "not registered");
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("nobody"), a)), "");
  // Alice has no registration yet, so "dnd" here shows that this check comes before the one for
  // registration.
  set_extension(alice, "dnd", "true");
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "dnd");
  set_extension(alice, "dnd", "");
  // This one registration row is what turns "not registered" into "available", and the checks
  // below build on it.
  int reg = registrations.new_row(false);
  registrations.set(reg, s("tuser"), str(alice, 0));
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "available");
  // `avail` holds a time in hex. A time of just now puts the agent in recovery.
  set_extension(alice, "avail", text_of(rtimestamp::current().to_hex()).c_str());
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "recovering");
  rtimestamp earlier = rtimestamp::current();
  // Six seconds back is past the recovery time that applies when `recover_time` is empty, but
  // inside the 60 seconds set below. The same stamp therefore reads "available" first and
  // "recovering" afterwards.
  earlier += rtimestamp::from_seconds(-6);
  set_extension(alice, "avail", text_of(earlier.to_hex()).c_str());
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "available");
  set_group(group, "recover_time", "60");
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "recovering");
  set_group(group, "recover_time", "");
  // A call row that carries alice's account id in `extension` is enough to make her busy; no
  // answered call is needed.
  int leg = create_call_row(s("x#1"), str(), str(), false, str());
  calls.set(leg, s("extension"), str(alice, 0));
  EXPECT_EQ(text_of(acd_agent_status(acd_row, s("40"), a)), "in call");
}

}  // namespace
