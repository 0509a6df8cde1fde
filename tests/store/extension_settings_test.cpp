// Extension settings with their side effects.
#include "store/extension_settings.h"

#include <cstdlib>
#include <ctime>

#include "core/file.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::text_of;

namespace {

// Drives the extension setters on real domain and account rows and checks the stored cells, the
// row files, the mac rows and the notifications sent out. The set-up creates a domain and points
// two global hooks at one recorder, which appends account numbers to a static list that the tests
// compare with the calls they expect. Accounts are tied to a fresh extension row through their id
// cell, and the setters then take the account number. The last two tests work without the fixture
// and check time-of-day arithmetic against a fixed and a shifted clock.
std::vector<int>& pushed() {
  static std::vector<int> v;
  return v;
}
void record_push(int account) { pushed().push_back(account); }

class extension_settings : public store_test::admin_store {
protected:
  int d = 0;
  void SetUp() override {
    admin_store::SetUp();
    web_session session = admin_in(0);
    d = create_domain(session, s("example.com"), s(""));
    // The list is static and outlives the fixture object, so entries of an earlier test would show
    // up in this one. Both hooks append to it, so it tells which account was notified but not
    // through which hook.
    pushed().clear();
    registration_password_pusher = record_push;
    account_buttons_refresher = record_push;
  }
  void TearDown() override {
    // The hooks are global pointers; left in place they would go on recording during tests of
    // other fixtures.
    registration_password_pusher = nullptr;
    account_buttons_refresher = nullptr;
    admin_store::TearDown();
  }
  int add(int domain, char const* name) {
    web_session session = admin_in(domain);
    int u = create_user(session, {s(name)}, s("extensions"));
    // The id cell of the account holds the number of its extension row. The two numbers need not
    // be equal, so tests that open a row file read the number back from this cell.
    users.set(u, s("id"), str(extensions.new_row(true), 0), true);
    return u;
  }
  std::string value(int u, char const* column) { return text_of(extension_value(u, s(column))); }
};

}  // namespace

TEST_F(extension_settings, mac_addresses_are_normalised_and_indexed) {
  int u = add(d, "100");
  set_extension_value(u, s("mac"), s("00:04:13:2a:bb:cc 000413-2ABBCD"));
  EXPECT_EQ(value(u, "mac"), "0004132ABBCC 0004132ABBCD");
  // Each address of the list gets its own row in macs, linked to the account by the user column.
  EXPECT_EQ(macs.count(s("user"), str(u, 0)), 2);
  EXPECT_NE(macs.find(s("adr"), s("0004132ABBCD")), 0);
}

TEST_F(extension_settings, mac_of_another_domain_refuses_the_whole_write) {
  int u = add(d, "100");
  int same = add(d, "101");
  web_session session = admin_in(0);
  int other_domain = create_domain(session, s("other.com"), s(""));
  int other = add(other_domain, "100");
  set_extension_value(u, s("mac"), s("0004132ABBCC"));
  // The second address is the one u holds in the first domain, spelt with dashes. The free address
  // ahead of it must not be stored either, so one refused entry leaves both the cell and macs
  // empty.
  set_extension_value(other, s("mac"), s("aaaaaaaaaaaa 00-04-13-2A-BB-CC"));
  EXPECT_EQ(value(other, "mac"), "");
  EXPECT_EQ(macs.count(s("user"), str(other, 0)), 0);
  // Within one domain two accounts may hold the same address, here u and same.
  set_extension_value(same, s("mac"), s("0004132abbcc"));
  EXPECT_EQ(value(same, "mac"), "0004132ABBCC");
}

TEST_F(extension_settings, wakeup_times_are_normalised) {
  struct case_ {
    char const* given;
    char const* stored;
  };
  // Without a colon the last two digits are the minutes, so 730 and 0730 both give 7:30. The hour
  // loses its leading zero and the minutes are filled up to two digits, so 7:5 becomes 7:05.
  case_ const cases[] = {{"0730", "7:30"},  {"730", "7:30"}, {"7:30", "7:30"},
                         {"07:30", "7:30"}, {"7:5", "7:05"}, {"", ""}};
  for (auto const& c : cases) EXPECT_EQ(text_of(normalize_wakeup_time(s(c.given))), c.stored);
  int u = add(d, "100");
  set_extension_value(u, s("wakeup"), s("0730"));
  EXPECT_EQ(value(u, "wakeup"), "7:30");
}

TEST_F(extension_settings, dnd_always_counts_but_notifies_only_changes) {
  int u = add(d, "100");
  set_extension_value(u, s("dnd"), s("true"));
  set_extension_value(u, s("dnd"), s("true"));
  std::string stat = value(u, "login_stat");
  // With start position 0, rfind can match only at the very beginning, so this checks a prefix.
  // The next check looks for a blank before dt:, which only a second entry can supply.
  EXPECT_EQ(stat.rfind("dt:", 0), 0u) << stat;
  EXPECT_NE(stat.find(" dt:"), std::string::npos) << stat;
  // The second write brought an entry in login_stat but no change of value, so the account is
  // recorded once.
  EXPECT_EQ(pushed(), std::vector<int>{u});
}

// The values that change with every call reach the row file in a batch; the others at once.
TEST_F(extension_settings, per_call_values_are_written_in_a_batch) {
  int u = add(d, "100");
  int r = users.get(u, s("id")).to_int();
  struct {
    char const* column;
    char const* value;
  } const batched[] = {{"active_calls", "2"},
                       {"avail", "00112233445566ff"},
                       {"call_redial", "200"},
                       {"call_return", "sip:300@localhost"}};
  for (auto const& c : batched) set_extension_value(u, s(c.column), s(c.value));
  std::string file = text_of(read_file(extensions.row_file_name(r), true));
  for (auto const& c : batched) {
    EXPECT_EQ(value(u, c.column), c.value);
    // The cells already read back the new values while the row file does not even name the
    // columns.
    EXPECT_EQ(file.find(c.column), std::string::npos) << file;
  }
  // Four writes to one row wait under a single key, the row number.
  EXPECT_EQ(extensions.deferred_rows.count(r), 1u);
  EXPECT_TRUE(extensions.write_deferred_rows());
  file = text_of(read_file(extensions.row_file_name(r), true));
  for (auto const& c : batched) {
    std::string const cell = std::string("<") + c.column + ">" + c.value + "</" + c.column + ">";
    EXPECT_NE(file.find(cell), std::string::npos) << file;
  }
  set_extension_value(u, s("first_name"), s("Ann"));
  file = text_of(read_file(extensions.row_file_name(r), true));
  EXPECT_NE(file.find("<first_name>Ann</first_name>"), std::string::npos) << file;
  // A value written at once leaves no row waiting for the batch.
  EXPECT_TRUE(extensions.deferred_rows.empty());
}

// The per-call values set through their own entry behave as through set_extension_value: the
// file waits for the batch, an equal value changes nothing, an account without a row nothing.
TEST_F(extension_settings, per_call_values_named_by_literal_are_written_in_a_batch) {
  int u = add(d, "100");
  int r = users.get(u, s("id")).to_int();
  set_extension_live_value(u, "active_calls", s("3"));
  set_extension_live_value(u, "avail", s("00112233445566aa"));
  EXPECT_EQ(value(u, "active_calls"), "3");
  EXPECT_EQ(value(u, "avail"), "00112233445566aa");
  std::string file = text_of(read_file(extensions.row_file_name(r), true));
  EXPECT_EQ(file.find("active_calls"), std::string::npos) << file;
  EXPECT_TRUE(extensions.write_deferred_rows());
  file = text_of(read_file(extensions.row_file_name(r), true));
  EXPECT_NE(file.find("<active_calls>3</active_calls>"), std::string::npos) << file;
  EXPECT_NE(file.find("<avail>00112233445566aa</avail>"), std::string::npos) << file;
  // 3 is already stored, so the row must not return to the waiting rows that the batch has just
  // emptied.
  set_extension_live_value(u, "active_calls", s("3"));
  EXPECT_TRUE(extensions.deferred_rows.empty());
  // Taken before the write to an unknown account, to show that no extension row is created for it.
  int rows = extensions.size();
  set_extension_live_value(u + 1000, "active_calls", s("1"));
  EXPECT_EQ(extensions.size(), rows);
  EXPECT_TRUE(extensions.deferred_rows.empty());
}

TEST_F(extension_settings, password_changes_reach_registrations_once) {
  int u = add(d, "100");
  set_extension_value(u, s("password"), s("secret"));
  set_extension_value(u, s("password"), s("secret"));
  EXPECT_EQ(pushed(), std::vector<int>{u});
}

TEST_F(extension_settings, reset_keeps_credentials_when_asked) {
  int u = add(d, "100");
  set_extension_value(u, s("password"), s("pw"));
  set_extension_value(u, s("first_name"), s("Ann"));
  reset_extension(u, true);
  EXPECT_EQ(value(u, "password"), "pw");
  EXPECT_EQ(value(u, "first_name"), "");
  // After a reset this column reads "false" rather than empty.
  EXPECT_EQ(value(u, "name_use"), "false");
  reset_extension(u, false);
  EXPECT_EQ(value(u, "password"), "");
}

TEST_F(extension_settings, button_keys_bind_to_accounts_of_the_domain) {
  int u = add(d, "100");
  int list = button_lists.new_row(false);
  button_lists.set(list, s("domain"), str(d, 0), true);
  int known = buttons.new_row(false), unknown = buttons.new_row(false);
  buttons.set(known, s("profile"), str(list, 0));
  buttons.set(known, s("parameter"), s("100"), true);
  buttons.set(unknown, s("profile"), str(list, 0));
  buttons.set(unknown, s("parameter"), s("nobody"), true);
  // Looks up the parameter of each button among the accounts of the domain and puts the result
  // into the user column; a parameter that matches no account gives 0, not an empty cell.
  refresh_button_users(d);
  EXPECT_EQ(cell(buttons, known, "user"), std::to_string(u));
  EXPECT_EQ(cell(buttons, unknown, "user"), "0");
}

// Found by fuzzing: a stored wake-up time with huge hours overflowed the minute arithmetic.
TEST(next_time_of_day, huge_values_wrap_into_the_day) {
  int64_t const now = 1700000000;  // 2023-11-14 22:13:20 UTC
  // Hours wrap at 24 and minutes carry into hours. 37303007 hours leave 23 after whole days.
  // 2147483647 hours leave 7, and as many minutes leave 127, or 2:07, which together make 9:07. An
  // hour of -1 counts back from midnight to 23:00.
  struct {
    char const* time;
    char const* same_as;
  } const cases[] = {
      {"37303007:00", "23:00"}, {"2147483647:2147483647", "9:07"}, {"-1:00", "23:00"}};
  for (auto const& c : cases)
    EXPECT_EQ(next_time_of_day_from(s(c.time), s("GMT"), now),
              next_time_of_day_from(s(c.same_as), s("GMT"), now))
        << c.time;
}

// The timed actions' clock runs the start-up offset ahead of the system clock: a wake-up time
// two minutes past that clock's minute is due within two minutes of it, not of the system clock.
TEST(next_time_of_day, goes_by_the_clock_offset) {
  // 26220 seconds: the offset moves the minute as well as the hour, so a result taken from the
  // system clock does not match by its minutes alone.
  time_of_day_offset = 7 * 3600 + 17 * 60;
  int64_t const shifted = time_of_day_seconds();
  // The system clock is read after the shifted one and may have gone on by a second, hence the 1.
  EXPECT_GE(shifted - int64_t(time(nullptr)), time_of_day_offset - 1);
  EXPECT_LE(std::llabs(time_of_day_milliseconds() - shifted * 1000), 2000);
  time_t const later = time_t(shifted + 120);
  struct tm fields;
  localtime_r(&later, &fields);  // no time-zone service here: the process's zone
  std::string const hh_mm = std::to_string(fields.tm_hour) + ":" + std::to_string(fields.tm_min);
  str const wake = s(hh_mm.c_str());
  int64_t const due = next_time_of_day_from(wake, s("GMT"), shifted);
  // The wake-up text has no seconds, yet the distance is exactly 120 seconds: the result counts
  // whole minutes from the given moment and keeps its seconds. From 10:00:40 the text 10:02 gives
  // 10:02:40.
  EXPECT_EQ(due - shifted * 1000, 120000);
  // If the clock enters a new minute between the two calls, the count of whole minutes drops by
  // one while the seconds start again. A first call at 10:00:59 gives 10:02:59, a second at
  // 10:01:00 gives 10:02:00, which is 59 seconds apart.
  EXPECT_LE(std::llabs(next_time_of_day(wake, s("GMT")) - due), 61000);  // a second may pass
  // The offset is global and would shift the clock for later tests.
  time_of_day_offset = 0;
}
