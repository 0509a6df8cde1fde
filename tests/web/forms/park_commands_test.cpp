// The park orbit commands and the orbit switch of the account form: which calls an orbit's
// page lists, the domain's orbits with their state, and who may make an extension an orbit.
#include "web/forms/park_commands.h"

#include <gtest/gtest.h>

#include "store/extension_settings.h"
#include "tests/web/forms/accounts_fixture.h"
#include "web/forms/account_actions.h"

using accounts_test::s;
using accounts_test::text;

namespace {

class park_commands : public accounts_test::accounts {
public:
  int orbit = 0, plain = 0, theirs = 0;

  void SetUp() override {
    accounts::SetUp();
    orbit = add("700", "extensions");
    plain = add("201", "extensions");
    theirs = add("700", "extensions", other);
    set_extension_value(orbit, "mb_enable", "orbit");
    set_extension_value(orbit, "display_name", "<b>Lobby</b>");
    set_extension_value(theirs, "mb_enable", "orbit");
  }

  int call(int owner, char const* state, char const* from) {
    int row = calls.new_row(false);
    calls.set(row, "domain", str(users.get(owner, "domain")));
    calls.set(row, "state", str(state));
    calls.set(row, "from", str(from));
    calls.set(row, "to", "<sip:201@localhost>");
    calls.set(row, "ivr_user", str(owner, 0), true);
    return row;
  }
};

TEST_F(park_commands, an_orbit_lists_only_the_calls_parked_on_it) {
  int parked = call(orbit, "park", "\"Eve <x>\" <sip:555@localhost>");
  (void)call(orbit, "connected", "<sip:556@localhost>");
  (void)call(theirs, "park", "<sip:557@localhost>");
  EXPECT_EQ(parked_call_rows(orbit), std::set<int>({parked}));
  session.set_var("id", str(orbit, 0));
  std::string rows = run("orbit_calls none_parked", "dom_orbit.htm");
  EXPECT_NE(rows.find("555"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("<x>"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("556"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("557"), std::string::npos) << rows;
  // Another domain's orbit named by the session shows nothing of its calls.
  session.set_var("id", str(theirs, 0));
  rows = run("orbit_calls none_parked", "dom_orbit.htm");
  EXPECT_EQ(rows.find("557"), std::string::npos) << rows;
  EXPECT_NE(rows.find("orbit_none"), std::string::npos) << rows;
}

TEST_F(park_commands, the_domain_orbits_show_their_state_escaped) {
  std::string rows = run("orbit_list no_orbits free busy", "dom_orbit.htm");
  EXPECT_NE(rows.find("dom_orbit.htm?id=" + std::to_string(orbit)), std::string::npos) << rows;
  EXPECT_NE(rows.find("&#60;b&#62;Lobby"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("?id=" + std::to_string(plain)), std::string::npos) << rows;
  EXPECT_EQ(rows.find("?id=" + std::to_string(theirs)), std::string::npos) << rows;
  std::string free_text = text(translate_for_session(request, s("dom_orbit.htm"), s("free")));
  EXPECT_NE(rows.find(free_text), std::string::npos) << rows;
  (void)call(orbit, "park", "<sip:555@localhost>");
  (void)call(orbit, "park", "<sip:556@localhost>");
  rows = run("orbit_list no_orbits free busy", "dom_orbit.htm");
  EXPECT_NE(rows.find(" (2)"), std::string::npos) << rows;
  set_extension_value(orbit, "mb_enable", "true");
  rows = run("orbit_list no_orbits free busy", "dom_orbit.htm");
  EXPECT_NE(rows.find("orbit_none"), std::string::npos) << rows;
}

TEST_F(park_commands, watch_group_takes_only_a_group_of_the_domain) {
  int group = add("800", "acds");
  int foreign = add("800", "acds", other);
  struct {
    int access, id;
    bool watched;
  } const cases[] = {
      {web_session::access_domain_admin, group, true},
      {web_session::access_domain_admin, foreign, false},
      {web_session::access_domain_admin, plain, false},
      {web_session::access_user, group, false},
  };
  for (auto const& c : cases) {
    session.access = c.access;
    session.set_var("queue", str());
    session.set_var("id", str(c.id, 0));
    (void)run("watch_group");
    EXPECT_EQ(text(session.var("queue")), c.watched ? std::to_string(c.id) : "") << c.id;
  }
}

// Only administrators make or unmake an orbit; a value that is no mailbox state is refused.
TEST_F(park_commands, the_orbit_switch_is_the_administrators) {
  struct {
    int access, account;
    char const* before;
    char const* posted;
    char const* after;
  } const cases[] = {
      {web_session::access_domain_admin, plain, "true", "orbit", "orbit"},
      {web_session::access_domain_admin, orbit, "orbit", "true", "true"},
      {web_session::access_domain_admin, plain, "true", "bogus", "true"},
      {web_session::access_user, plain, "true", "orbit", "true"},
      {web_session::access_user, orbit, "orbit", "false", "orbit"},
      {web_session::access_user, plain, "true", "false", "false"},
  };
  for (auto const& c : cases) {
    set_extension_value(c.account, "mb_enable", c.before);
    session.access = c.access;
    session.set_var("id", str(c.account, 0));
    parameter_map fields;
    fields[str("mb_enable")] = str(c.posted);
    edit_account(session, fields);
    EXPECT_EQ(text(extension_value(c.account, "mb_enable")), c.after)
        << c.access << " " << c.before << " " << c.posted;
  }
}

}  // namespace
