/*
 * Runs the CO lines of a trunk through their life: lines are written from a list text, handed out
 * to calls, seized by accounts, and freed when a seizure grows too old. The fixture makes two
 * trunks in one domain and puts a settable clock and a mail recorder into global hooks, so that
 * ages are exact and mails can be compared. Tests mark a line as busy or seized by writing its row
 * directly, then ask for an allocation and look at the row it returns. The hooks and the timeout
 * setting have to be put back after each test because they outlive the fixture.
 */
#include "apps/extcall/co_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callctl/call_applications.h"
#include "core/setting_values.h"
#include "store/domain_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/trunk_rows.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

// The time that the code under test sees. SetUp puts it at 100000 seconds, and a test moves it
// forward by assignment.
rtimestamp test_now;
rtimestamp test_clock() { return test_now; }
std::vector<std::string> mails;
// Stands in for the mail sender and keeps each mail as "setting number|subject|body", so one
// comparison covers all three.
void record_mail(setting n, str const& subject, str const& body) {
  mails.push_back(std::to_string(int(n)) + "|" + text_of(subject) + "|" + text_of(body));
}

class co_lines : public store_test::admin_store {
protected:
  int domain = 0, trunk = 0, other_trunk = 0;

  void SetUp() override {
    admin_store::SetUp();
    web_session session = admin_in(0);
    domain = create_domain(session, s("a.example"), s(""));
    trunk = new_trunk("gw");
    other_trunk = new_trunk("gw2");
    test_now = rtimestamp::from_seconds(100000);
    co_line_clock = test_clock;
    call_apps.send_admin_email = record_mail;
    mails.clear();
    // Seizures last 60 seconds in these tests; the ages 60 and 61 below sit on either side of that
    // limit.
    store_setting(setting::seize_timeout, s("60"));
  }
  void TearDown() override {
    // Restored before the base class tears down the store, so nothing later runs on the test's
    // clock.
    co_line_clock = rtimestamp::current;
    call_apps.send_admin_email = nullptr;
    store_setting(setting::seize_timeout, str());
    admin_store::TearDown();
  }
  int new_trunk(char const* name) {
    int t = trunks.new_row(false);
    trunks.set(t, s("name"), s(name));
    trunks.set(t, s("domain"), id_text(domain), true);
    return t;
  }
  // The line named `name` on the trunk.
  int line(int t, char const* name) {
    // A line's name is not in its own row but in the account of type colines whose id points to
    // it, so both tables are searched. The result is 0 when the trunk has no such line.
    for (int l : colines.select(s("trunk"), id_text(t), no_limit, 0, false)) {
      int account = users.find_pair(s("type"), s("colines"), s("id"), id_text(l));
      if (account != 0 && text_of(user_name(account)) == name) return l;
    }
    return 0;
  }
  // The age counts back from 100000, not from test_now, so moving the clock afterwards makes the
  // seizure older.
  void seize(int l, int account, int seconds_ago) {
    colines.set(l, s("user"), id_text(account));
    colines.set(l, s("ts"), rtimestamp::from_seconds(100000 - seconds_ago).to_hex(), true);
  }
  std::string list_of(int t) {
    str list, permission;
    get_trunk_co_lines(t, list, permission);
    return text_of(list) + "|" + text_of(permission);
  }
};

TEST_F(co_lines, list_text_set_and_read_back) {
  // The second l1 is dropped, ":x" gives a line x without a direction, "l3:a:b" keeps just its
  // first suffix, and ":::" yields nothing. On reading back, x stands after l3 although it was
  // given before it.
  set_trunk_co_lines(trunk, s("l1 l2:o l1 :x l3:a:b :::"), s("watch"));
  EXPECT_EQ(list_of(trunk), "l1 l2:o l3:a x|watch");
  // A new list replaces the old one: l1 stays and gains a direction, l4 is added, and the others
  // go, as does the permission.
  set_trunk_co_lines(trunk, s("l1:i l4"), s(""));
  EXPECT_EQ(list_of(trunk), "l1:i l4|");
  EXPECT_EQ(line(trunk, "l2"), 0);
  set_trunk_co_lines(trunk, s(""), s(""));
  EXPECT_EQ(list_of(trunk), "|");
}

TEST_F(co_lines, allocation_order_and_direction) {
  int free_line = 0;
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), free_line, 0));
  EXPECT_EQ(free_line, 0);  // no lines: not limited
  set_trunk_co_lines(trunk, s("l2"), s(""));
  // Adding l1 in a second call gives l2 the lower row, which the test below depends on and
  // asserts.
  set_trunk_co_lines(trunk, s("l2 l1:o"), s(""));
  int l2 = line(trunk, "l2"), l1 = line(trunk, "l1");
  ASSERT_LT(l2, l1);
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), free_line, 0));
  EXPECT_EQ(free_line, l2);  // row order, not list order
  // Any call number other than 0 makes the line busy. The free l1, marked o, is then refused to a
  // request with "o" and given to one with "i"; l2 has no mark and serves both.
  colines.set(l2, s("call"), s("17"), true);
  EXPECT_FALSE(allocate_co_line(trunk, s("o"), free_line, 0));  // L1 is for outgoing calls only
  EXPECT_EQ(free_line, 0);
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), free_line, 0));
  EXPECT_EQ(free_line, l1);
  colines.set(l1, s("call"), s("18"), true);
  EXPECT_FALSE(allocate_co_line(trunk, s("i"), free_line, 0));
  EXPECT_TRUE(mails.empty());  // send_email is not "true"
  trunks.set(trunk, s("send_email"), s("true"), true);
  EXPECT_FALSE(allocate_co_line(trunk, s("i"), free_line, 0));
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0], "38|CO-line allocation failed on trunk gw|All lines l2 l1:o are busy. This "
                      "is a notification email. Do not reply.\r\n");
  // A call of "0" counts as free, just like an empty cell.
  colines.set(l2, s("call"), s("0"), true);
  EXPECT_TRUE(allocate_co_line(trunk, s("o"), free_line, 0));
  EXPECT_EQ(free_line, l2);
}

TEST_F(co_lines, seizures_hold_until_their_timeout) {
  set_trunk_co_lines(trunk, s("l1 l2"), s(""));
  set_trunk_co_lines(other_trunk, s("m1"), s(""));
  int l1 = line(trunk, "l1"), l2 = line(trunk, "l2"), m1 = line(other_trunk, "m1");
  // Plain numbers are enough here, since a seizure is compared by account id.
  int caller = 4711, someone = 4712;
  seize(l2, caller, 10);
  int got = 0;
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), got, caller));
  EXPECT_EQ(got, l2);  // its own seizure
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), got, someone));
  EXPECT_EQ(got, l1);  // another account's seizure is not free
  // A seizure on another trunk is never taken for this trunk's call.
  seize(l2, someone, 10);
  seize(m1, caller, 10);
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), got, caller));
  EXPECT_EQ(got, l1);
  // Past seize_timeout (60 s) the seizure is freed during allocation.
  seize(l1, someone, 61);
  EXPECT_TRUE(allocate_co_line(trunk, s("i"), got, caller));
  EXPECT_EQ(got, l1);
  // Allocation clears the expired holder and doesn't enter the caller in its place. The seizure of
  // l2 is 10 seconds old and stays.
  EXPECT_EQ(cell(colines, l1, "user"), "");
  EXPECT_EQ(cell(colines, l2, "user"), std::to_string(someone));
}

TEST_F(co_lines, keep_alive_releases_expired_seizures) {
  set_trunk_co_lines(trunk, s("l1 l2 l3"), s(""));
  int l1 = line(trunk, "l1"), l2 = line(trunk, "l2"), l3 = line(trunk, "l3");
  seize(l1, 7, 60);  // exactly the limit: still held
  seize(l2, 7, 61);
  colines.set(l3, s("user"), s("7"), true);  // no time: expired at once
  release_expired_co_lines();
  EXPECT_EQ(cell(colines, l1, "user"), "7");
  EXPECT_EQ(cell(colines, l2, "user"), "");
  EXPECT_EQ(cell(colines, l3, "user"), "");
  EXPECT_FALSE(release_expired_co_line(l1));
  // One second later the seizure of l1 is 61 seconds old and no longer within the limit.
  test_now = rtimestamp::from_seconds(100001);
  EXPECT_TRUE(release_expired_co_line(l1));
}

}  // namespace
