// Service-flag schedules: the time-range and holiday grammar, the state query in manual and clock
// mode (in the domain's zone, across a daylight-saving change, checked against python3's
// zoneinfo), the edge-triggered timer with its 15-second rhythm, and the purge of expired
// automatic blacklist rows.
#include "apps/features/service_flags.h"

#include <string>

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/ip_text.h"
#include "net/access_list.h"
#include "system/time_zone.h"
#include "tests/callctl/callctl_fixture.h"
#include "tests/net/log_capture.h"
#include "tests/support/test_support.h"

using namespace callctl_test;

namespace {

// 2024-03-27 is a Wednesday (weekday 4).
str at(char const* hhmm, char const* date = "2024 03 27", int weekday = 4) {
  // The weekday is not derived from the date, so a caller that passes another date must pass its
  // weekday too, counted from 1 for Sunday to 7 for Saturday. at("09:00") gives "2024 03 27
  // 09:00:00 4".
  return s(std::string(date) + " " + hhmm + ":00 " + std::to_string(weekday));
}

// A range includes its start and excludes its end: 8:00-12:00 covers 11:59 but not 12:00. It does
// not wrap past midnight, so 22:00-6:00 covers neither 23:00 nor 03:00 and has to be written as
// 22:00-24:00 0:00-6:00. An item that cannot be read, such as "x-y", is passed over and the items
// after it still count.
TEST(service_flag_schedule, time_ranges_as_a_table) {
  struct {
    char const *ranges, *time;
    bool outside;
  } const cases[] = {
      {"8:00-12:00 13:00-17:00", "07:59", true},  {"8:00-12:00 13:00-17:00", "08:00", false},
      {"8:00-12:00 13:00-17:00", "11:59", false}, {"8:00-12:00 13:00-17:00", "12:00", true},
      {"8:00-12:00 13:00-17:00", "12:30", true},  {"8:00-12:00 13:00-17:00", "16:59", false},
      {"8:00-12:00 13:00-17:00", "17:00", true},  {"9:00-5:00PM", "16:59", false},
      {"9:00-5:00PM", "17:00", true},             {"9-17", "09:00", false},
      {"9-17", "16:59", false},                   {"9-17", "08:59", true},
      // A 12-hour clock: 12 PM is noon, 12 AM midnight, AM changes nothing else.
      {"12:00PM-1:00PM", "12:30", false},         {"12:00PM-1:00PM", "13:00", true},
      {"12:00AM-6:00AM", "00:00", false},         {"12:00AM-6:00AM", "06:00", true},
      {"9:00AM-5:00P", "16:00", false},           {"9:00AM-5:00P", "08:00", true},
      {"22:00-6:00", "23:00", true},              {"22:00-6:00", "03:00", true},
      {"0:00-24:00", "00:00", false},             {"0:00-24:00", "23:59", false},
      {"22:00-24:00 0:00-6:00", "23:30", false},  {"22:00-24:00 0:00-6:00", "05:59", false},
      {"8:00-9:00    10:00-11:00", "10:30", false}, {"9:00", "09:30", true},
      {"-17:00", "09:30", true},                  {"9:00-", "09:30", true},
      {"", "12:00", true},                        {"x-y 9:00-10:00", "09:30", false},
      // Tabs and line breaks between items (a pasted list) hide none of them.
      {"8:00-9:00\t10:00-11:00", "10:30", false}, {"8:00-9:00\r\n10:00-11:00", "10:30", false},
      {" \r 0:00-24:00", "15:15", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(outside_time_ranges(at(c.time), s(c.ranges)), c.outside)
        << c.ranges << " at " << c.time;
}

// Month and day compare as numbers and the year is ignored, so "1/1" matches 2025 01 01. An item
// without a slash matches no day, not even the day 00 that a missing number might be taken for.
TEST(service_flag_schedule, holidays_as_a_table) {
  struct {
    char const *list, *date;
    bool holiday;
  } const cases[] = {
      {"12/25", "2024 12 25", true},  {"01/01", "2024 01 01", true}, {"1/1", "2025 01 01", true},
      {"12", "2024 12 25", false},    {"12", "2024 12 00", false},   {"1/1  12/25", "2024 12 25", true},
      {"12/24", "2024 12 25", false}, {"", "2024 12 25", false},     {"25/12", "2024 12 25", false},
      {"1/1\r\n12/25", "2024 12 25", true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(is_holiday(s(std::string(c.date) + " 10:00:00 4"), s(c.list)), c.holiday)
        << c.list << " on " << c.date;
  EXPECT_EQ(text_of(weekday_column(1)), "sun");
  EXPECT_EQ(text_of(weekday_column(7)), "sat");
  // A weekday outside 1 to 7 has no column and gives an empty name.
  EXPECT_EQ(text_of(weekday_column(8)), "");
}

TEST(service_flag_schedule, business_hours_pick_the_weekday_list) {
  // After the time come the holiday list and then seven weekday lists, Sunday first; `none` fills
  // the places a case does not use.
  str sun("0:00-1:00"), mon("8:00-17:00"), none;
  // 2024-03-25 is a Monday (weekday 2).
  EXPECT_FALSE(outside_business_hours(at("09:00", "2024 03 25", 2), none, sun, mon, none, none,
                                      none, none, none));
  // Sunday 09:00 is held against Sunday's 0:00-1:00; Monday's list would have covered it.
  EXPECT_TRUE(outside_business_hours(at("09:00", "2024 03 24", 1), none, sun, mon, none, none,
                                     none, none, none));
  // The same Monday 09:00 was inside the hours above; the holiday entry overrides the weekday
  // list.
  EXPECT_TRUE(outside_business_hours(at("09:00", "2024 03 25", 2), s("3/25"), sun, mon, none,
                                     none, none, none, none));
}

// `flag` is the account and `row` its row in srvflags. The two numbers are not interchangeable:
// service_flag_state() takes the account, srvflag_off_hours() the row.
class service_flags : public callctl_bus {
protected:
  int flag = 0, row = 0;
  // Static so that the static note() can reach it. It outlives a single test, which is why SetUp()
  // empties it.
  static std::vector<int>& notified() {
    static std::vector<int> accounts;
    return accounts;
  }
  static void note(int account) { notified().push_back(account); }

  // The base fixture comes first because the flag is created in its domain `a`. The notifier is
  // installed after the account exists, so creating it is not recorded.
  void SetUp() override {
    callctl_bus::SetUp();
    flag = account(a, "50", "srvflags");
    row = users.get(flag, s("id")).to_int();
    notified().clear();
    account_state_notifier = note;
    call_apps.domain_local_time = zone_time;
    load_time_zones();
  }
  // The hooks are global and would stay in force for later tests if they were not reset here.
  void TearDown() override {
    account_state_notifier = nullptr;
    call_apps.domain_local_time = nullptr;
    callctl_bus::TearDown();
  }
  // Serves as the domain_local_time hook and is also called directly by the tests, so both go
  // through the same conversion.
  static str zone_time(int64_t seconds, int domain) {
    return local_time_text(uint32_t(seconds), domain_timezone(domain));
  }
  void set(char const* column, char const* value) { srvflags.set(row, s(column), s(value), true); }
  std::string get(char const* column) { return text_of(srvflags.get(row, s(column))); }
  void every_day(char const* ranges) {
    for (char const* day : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) set(day, ranges);
  }
  // Calls the timer with pbx_mutex held and turns seconds into the milliseconds a timestamp takes.
  // The result is the number of seconds until the next run.
  int timer_at(int64_t seconds) {
    mutex_guard hold(pbx_mutex);
    return service_flag_timer(ms_timestamp(uint64_t(seconds) * 1000));
  }
};

TEST_F(service_flags, manual_state_is_the_stored_one_and_other_accounts_log) {
  set("state", "true");
  EXPECT_EQ(text_of(service_flag_state(flag)), "true");
  set("state", "");
  EXPECT_EQ(text_of(service_flag_state(flag)), "");
  // An ordinary account gives an empty state and a log line, not an error.
  net_test::log_capture log;
  EXPECT_EQ(text_of(service_flag_state(alice)), "");
  EXPECT_TRUE(log.has("Account 40@a.example is not a service flag"));
}

TEST_F(service_flags, clock_mode_with_an_empty_weekday_is_true_all_day) {
  set("mode", "clock");
  set("state", "false");
  // The stored "false" is ignored in clock mode: with no range for today, every time is outside
  // the hours, which reads as "true".
  EXPECT_EQ(text_of(service_flag_state(flag)), "true");
  // The query uses the current time, so the range has to cover the whole of every day for the
  // result not to depend on when the test runs.
  every_day("0:00-24:00");
  EXPECT_EQ(text_of(service_flag_state(flag)), "false");
}

// Europe/Berlin went to summer time on 2024-03-31 at 01:00 UTC. The flag is off 08:00-09:00
// local time; each hour from Saturday 00:00 UTC to Monday 00:00 UTC is compared with what
// python3's zoneinfo says of local time there.
TEST_F(service_flags, clock_follows_the_domain_zone_across_daylight_saving) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  domains.set(a, s("tz"), s("Europe/Berlin"), true);
  set("mode", "clock");
  every_day("8:00-9:00");
  // The constant is midnight UTC of 2024-03-31. One day earlier puts the change at hour 25 of the
  // 48, with ordinary hours on both sides.
  int64_t start = 1711843200 - 86400;  // 2024-03-30 00:00 UTC
  // The script prints one word per hour in the form the loop below builds, so the two texts can be
  // compared whole.
  std::string script =
      "python3 -c \"import datetime,zoneinfo\nz=zoneinfo.ZoneInfo('Europe/Berlin')\n"
      "for h in range(48):\n t=datetime.datetime.fromtimestamp(" +
      std::to_string(start) +
      "+h*3600,z)\n print('false' if t.hour==8 else 'true')\"";
  std::string expected;
  ASSERT_EQ(test_support::run_command(script, &expected), 0);
  std::string ours;
  for (int h = 0; h < 48; h++) {
    str text = zone_time(start + h * 3600, a);
    ours += srvflag_off_hours(text, row) ? "true\n" : "false\n";
  }
  EXPECT_EQ(ours, expected);
  // Before the change 08:00 local is 07:00 UTC, after it 06:00 UTC.
  EXPECT_FALSE(srvflag_off_hours(zone_time(start + 7 * 3600, a), row));
  EXPECT_FALSE(srvflag_off_hours(zone_time(start + 86400 + 6 * 3600, a), row));
  // 07:00 UTC was inside the range the day before; now it is 09:00 local, the excluded end.
  EXPECT_TRUE(srvflag_off_hours(zone_time(start + 86400 + 7 * 3600, a), row));
}

TEST_F(service_flags, unknown_zone_is_read_as_gmt) {
  domains.set(a, s("tz"), s("Mars/Olympus"), true);
  // The input is midnight UTC, so an unshifted 00:00:00 shows a zero offset; the final 1 is
  // Sunday.
  EXPECT_EQ(text_of(zone_time(1711843200, a)), "2024 03 31 00:00:00 1");
}

// The wait is 15 minus the seconds past the last quarter minute: 36009 is 9 past, leaving 6.
// Exactly on a boundary it is 15, not 0, so the timer does not run again at once.
TEST_F(service_flags, timer_lands_on_quarter_minutes) {
  EXPECT_EQ(timer_at(36000), 15);
  EXPECT_EQ(timer_at(36014), 1);
  EXPECT_EQ(timer_at(36009), 6);
}

// `last` holds what the schedule said at the previous run. Only a difference from it is an edge,
// and only an edge writes `state`.
TEST_F(service_flags, timer_writes_state_only_on_a_schedule_edge) {
  set("mode", "clock");
  every_day("10:00-11:00");
  int64_t monday = 1711929600;  // 2024-04-01 00:00 UTC, domain zone GMT
  // `last` is still empty here, so the first run counts as an edge and stores "true" in both
  // columns.
  timer_at(monday + 9 * 3600);
  EXPECT_EQ(get("last"), "true");
  EXPECT_EQ(get("state"), "true");
  EXPECT_EQ(notified(), std::vector<int>{flag});
  // A manual toggle inside the range stays in `state`; the query keeps the schedule.
  timer_at(monday + 10 * 3600);
  // 10:00 belongs to the range, so this run is an edge and turns both columns to "false".
  EXPECT_EQ(get("last"), "false");
  EXPECT_EQ(get("state"), "false");
  set("state", "true");
  // Fifteen seconds later the schedule still says "false", as `last` does, so the manual "true" is
  // not overwritten.
  timer_at(monday + 10 * 3600 + 15);
  EXPECT_EQ(get("state"), "true");
  // At the end of the range `last` turns true; `state` already is, so nobody is told.
  notified().clear();
  timer_at(monday + 11 * 3600);
  EXPECT_EQ(get("last"), "true");
  EXPECT_TRUE(notified().empty());
  // Manual flags are left alone.
  set("mode", "");
  set("last", "");
  // By the schedule 12:00 would be "true"; an empty `last` shows that the timer did not evaluate
  // this flag.
  timer_at(monday + 12 * 3600);
  EXPECT_EQ(get("last"), "");
}

TEST_F(service_flags, timer_logs_items_it_cannot_read_once) {
  set("mode", "clock");
  set("mon", "8:00-12:00 noon-1PM 9:00 13:00-17:30PM");
  set("holiday", "12/25 Xmas 12");
  net_test::log_capture log;
  timer_at(1711929600);
  // The log names the column as well as the item. "noon-1PM" has no readable start, "9:00" has no
  // end and "12" has no day, while their readable neighbours are not reported.
  EXPECT_TRUE(log.has("Service Flag: 50@a.example: item \"noon-1PM\" of mon is not understood"));
  EXPECT_TRUE(log.has("Service Flag: 50@a.example: item \"9:00\" of mon"));
  EXPECT_TRUE(log.has("Service Flag: 50@a.example: item \"Xmas\" of holiday"));
  EXPECT_TRUE(log.has("Service Flag: 50@a.example: item \"12\" of holiday"));
  EXPECT_FALSE(log.has("Service Flag: 50@a.example: item \"8:00-12:00\""));
  EXPECT_FALSE(log.has("Service Flag: 50@a.example: item \"13:00-17:30PM\""));
  // Dropping the first run's lines lets the next check see the second run alone, in which the
  // unchanged lists are not reported again.
  log.reset();
  timer_at(1711929615);
  EXPECT_FALSE(log.has("Service Flag: 50@a.example: item"));
}

// A row goes once its `expires` time lies further back than the setting. With 3600 set, the first
// row is 3600.25 seconds old and stays, so the part second does not count; the second, at 3601.25,
// goes.
TEST_F(service_flags, timer_purges_blacklist_rows_older_than_the_setting) {
  store_setting(setting::blacklist_expires, s("3600"));
  int64_t now = 1711929600;
  struct {
    char const* address;
    int64_t age;
    bool stays;
  } const cases[] = {{"192.0.2.1", 3600, true},
                     {"192.0.2.2", 3601, false},
                     {"2001:db8::7", 7200, false},
                     {"192.0.2.3", -1, true}};
  std::vector<int> rows;
  for (auto const& c : cases) {
    int r = accesslist.new_row(false);
    // A colon marks an IPv6 address, whose single-host mask is 128 bits instead of 32.
    bool v6 = std::string(c.address).find(':') != std::string::npos;
    accesslist.set(r, s("adr"), s(c.address));
    accesslist.set(r, s("mask"), s(v6 ? "128" : "32"));
    // A negative age leaves `expires` empty, which stands for a row that was not added
    // automatically and must survive the purge.
    if (c.age >= 0)
      accesslist.set(r, s("expires"), ms_timestamp(uint64_t(now - c.age) * 1000 - 250).to_text());
    (void)accesslist.write_row(r, false);
    // The access list in memory is separate from the table, so the address is entered in both; the
    // purge has to clear both.
    ASSERT_TRUE(access_list_set(parse_ip_address(s(c.address)), v6 ? 128 : 32, false));
    rows.push_back(r);
  }
  timer_at(now);
  // Each row is looked for in three places: the table, the list in memory and its file on disk.
  // They must agree, or an expired address would still be blocked or come back from its file.
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(accesslist.has_row(rows[i]), cases[i].stays) << cases[i].address;
    EXPECT_EQ(access_list_check(parse_ip_address(s(cases[i].address))), !cases[i].stays)
        << cases[i].address;
    EXPECT_EQ(access(text_of(accesslist.row_file_name(rows[i])).c_str(), F_OK) == 0,
              cases[i].stays);
  }
  // The list and the setting are global, so they are put back for the tests that follow.
  access_list_clear();
  store_setting(setting::blacklist_expires, str());
}

}  // namespace
