// The INVITE budget (setting max_udp_invite): unknown senders share it, registered phones and
// trunks are not starved by them, and a caller that proves nothing counts against its source.
#include "callport/invite_budget.h"

#include <gtest/gtest.h>

#include "callport/call_port.h"
#include "callport/call_port_dispatch.h"
#include "callport/server_half_fixture.h"
#include "net/access_list.h"
#include "sip/registrar/trunk.h"

namespace {

using namespace server_half_test;

class invite_budget : public server_half_fixture {
protected:
  static ip_port from(int last) { return ip_port(lan_address(last), 5070); }
  // Whether the next INVITE of the source is admitted; admitted ones are released at once as
  // calls that proved their caller.
  static bool admitted(int last) { return !invite_budget_exceeded(from(last)); }
  // One INVITE from `source`, admitted and answered 404 (a number that does not exist).
  static void answer_missing_number(ip_port const& source) {
    call_port port;
    port.incoming = true;
    invite_budget_admitted(port, source);
    port.state_code = 404;
    invite_budget_port_released(port);
  }
};

// Four senders that nobody knows used to take the whole budget before a real phone's call
// came: now each of them takes its share, and a trunk (a known source) has its own budget.
TEST_F(invite_budget, unknown_senders_share_the_budget_and_known_ones_keep_theirs) {
  store_setting(setting::max_udp_invite, "8");
  int taken[4] = {0, 0, 0, 0};
  for (int round = 0; round < 5; round++)
    for (int s = 0; s < 4; s++) taken[s] += admitted(10 + s) ? 1 : 0;
  for (int s = 0; s < 4; s++) EXPECT_EQ(taken[s], 2) << s;  // 8 / 4 each, not first come
  EXPECT_FALSE(admitted(10));
  // The whole budget is spent on them, yet a trunk's call is admitted.
  srvtrunks["gw"].addresses.insert(str("udp:10.0.0.30:5070"));
  for (int i = 0; i < 8; i++) EXPECT_TRUE(admitted(30)) << i;
  EXPECT_FALSE(admitted(30));  // its own budget is max_udp_invite too
  srvtrunks.clear();
  // A lone sender may take the whole budget once the others have gone quiet.
  ::usleep(1100 * 1000);
  reset_invite_budget();
  for (int i = 0; i < 8; i++) EXPECT_TRUE(admitted(12)) << i;
  EXPECT_FALSE(admitted(12));
}

// An INVITE that named no account (404) or was challenged and never answered with valid
// credentials gives its place in the budget back to the others; the access list counts it as a
// failed authentication.
TEST_F(invite_budget, unproven_callers_give_their_place_back) {
  store_setting(setting::max_udp_invite, "2");
  struct unproven_case {
    char const* name;
    int state;
    bool challenged;
    bool passed;
    bool counts;
  } const cases[] = {
      {"no such account", 404, false, false, true},
      {"challenged in vain", 401, true, false, true},
      {"challenged and passed, then busy", 486, true, true, false},
      {"refused for another reason", 486, false, false, false},
  };
  int last = 40;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset_invite_budget();
    ip_port const source = from(++last);
    ASSERT_FALSE(invite_budget_exceeded(source));
    call_port port;
    port.incoming = true;
    port.key = "budget#1";
    invite_budget_admitted(port, source);
    port.state_code = c.state;
    if (c.challenged) port.challenge_nonces[str("n1")] = 1;
    port.credentials_passed = c.passed;
    invite_budget_port_released(port);
    EXPECT_FALSE(invite_budget_exceeded(from(90)));
    EXPECT_EQ(invite_budget_exceeded(from(91)), !c.counts);
  }
}

// ... but stays on its own source's account: with two senders each may have half the budget,
// and the unproven call is one of the source's half.
TEST_F(invite_budget, an_unproven_call_counts_against_its_source) {
  store_setting(setting::max_udp_invite, "4");
  ip_port const source = from(50);
  ASSERT_FALSE(invite_budget_exceeded(source));
  answer_missing_number(source);
  EXPECT_FALSE(invite_budget_exceeded(from(51)));
  EXPECT_FALSE(invite_budget_exceeded(source));  // its second of two
  EXPECT_TRUE(invite_budget_exceeded(source));   // the budget has room, its share has not
  EXPECT_FALSE(invite_budget_exceeded(from(51)));
}

TEST_F(invite_budget, callers_of_numbers_that_do_not_exist_are_blacklisted) {
  // Numbers that do not exist, called again and again from one address: blacklisted as
  // failed authentications are (four by default).
  reset_invite_budget();
  access_list_clear();
  store_setting(setting::max_udp_invite, "100");
  // `count` INVITEs from 10.0.0.`last`, each answered 404.
  auto call_missing_numbers = [](int last, int count) {
    for (int i = 0; i < count; i++) {
      ip_port const source = from(last);
      ASSERT_FALSE(invite_budget_exceeded(source));
      answer_missing_number(source);
    }
  };
  call_missing_numbers(60, 4);
  EXPECT_FALSE(access_list_check(lan_address(60)));
  // A trunk's callers dialling numbers that do not exist do not block the trunk.
  srvtrunks["gw"].addresses.insert(str("udp:10.0.0.61:5070"));
  call_missing_numbers(61, 6);
  EXPECT_TRUE(access_list_check(lan_address(61)));
  srvtrunks.clear();
  access_list_clear();
}

}  // namespace
