// The agent group's report over a fixed day of call records, the login periods of agents, the
// duration texts and the list of current calls.
#include "apps/groups/acd_report.h"

#include "apps/groups/acd_agents.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

int64_t const day = 1797724800;  // 2026-12-20 00:00:00 UTC
int64_t clock_now = day + 15 * 3600;
int64_t test_clock() { return clock_now; }

class acd_report : public callctl_bus {
protected:
  int group = 0, other = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    call_apps = call_application_entries();
    acd_wall_clock = test_clock;
    clock_now = day + 15 * 3600;
    mutex_guard hold(pbx_mutex);
    group = account(a, "70", "acds");
    other = account(a, "71", "acds");
    set_group("agents", "40 42");
    set_group("escagents", "");
    set_group("manager", "41");
  }
  void TearDown() override {
    acd_wall_clock = nullptr;
    callctl_bus::TearDown();
  }
  void set_group(char const* column, char const* value) {
    acds.set(users.get(group, s("id")).to_int(), s(column), s(value), true);
  }
  static void record(int owner, int64_t start, char const* from, char const* outcome,
                     int taker, int dw, int dr, int dt, int dh) {
    int r = cdr.new_row(false);
    cdr.set(r, s("iu"), str(owner, 0));
    cdr.set(r, s("ts"), str(int(start), 0) + s(".250"));
    cdr.set(r, s("f"), s(from));
    cdr.set(r, s("t"), s("<sip:70@a.example>"));
    cdr.set(r, s("cs"), s(outcome));
    if (taker != 0) cdr.set(r, s("tu"), str(taker, 0));
    cdr.set(r, s("dw"), str(dw, 0));
    cdr.set(r, s("dr"), str(dr, 0));
    cdr.set(r, s("dt"), str(dt, 0));
    cdr.set(r, s("dh"), str(dh, 0));
  }
  static std::string stamp(char const* letters, int64_t at, int group_id) {
    std::string e = std::string(letters) + ":" + std::to_string(at);
    if (group_id != 0) e += ":" + std::to_string(group_id);
    return e;
  }
  // The fixed day: taken calls, each outcome, a record of yesterday and one of another group.
  void fixed_day() {
    mutex_guard hold(pbx_mutex);
    int64_t h = 3600;
    record(group, day + 8 * h + 300, "\"Ann\" <sip:99@a.example>", "", alice, 20, 5, 125, 10);
    record(group, day + 9 * h, "<sip:98@b.example>", "hw", 0, 40, 0, 0, 0);
    record(group, day + 10 * h, "<sip:97@a.example>", "rw", 0, 3725, 0, 0, 0);
    record(group, day - 100, "<sip:96@a.example>", "hw", 0, 7, 0, 0, 0);
    record(group, day + 11 * h, "<sip:95@a.example>", "", 0, 9, 0, 0, 0);
    record(other, day + 11 * h, "<sip:94@a.example>", "", alice, 9, 0, 50, 0);
    record(group, day + 12 * h, "<sip:93@a.example>", "", bob, 1, 2, 59, 0);
    record(group, day + 13 * h, "<sip:92@a.example>", "soap", 0, 4, 0, 0, 0);
    record(group, day + 13 * h + 1, "<sip:91@a.example>", "rr", 0, 4, 30, 0, 0);
    record(group, day + 13 * h + 2, "<sip:90@a.example>", "user", 0, 4, 0, 0, 0);
    record(group, day + 13 * h + 3, "<sip:89@a.example>", "hr", 0, 4, 8, 0, 0);
    std::string alice_stat = stamp("lt", day + 8 * h + 300, group) + " " +
                             stamp("dt", day + 10 * h, 0) + " " +
                             stamp("df", day + 10 * h + 1200, 0) + " " +
                             stamp("lf", day + 12 * h + 1800, group);
    set_extension(alice, "login_stat", alice_stat.c_str());
    set_extension(bob, "login_stat", stamp("lt", 0, group).c_str());
  }
  std::map<str, str> report(bool daily, bool rows, char const* viewer_var = "admin",
                            char const* viewer = "true") {
    std::map<str, str> v;
    v[s(viewer_var)] = s(viewer);
    mutex_guard hold(pbx_mutex);
    fill_acd_report(group, v, daily, rows);
    return v;
  }
};

TEST_F(acd_report, daily_variables_of_a_fixed_day) {
  fixed_day();
  auto v = report(false, true);
  std::map<std::string, std::string> expected = {
      {"date", "2026/12/20"},
      {"redirect_waiting", "1"},
      {"redirect_ringing", "1"},
      {"hangup_waiting", "1"},
      {"hangup_ringing", "1"},
      {"user_interaction", "1"},
      {"reason_soap", "1"},
      {"total_calls", "9"},
      {"total_ivr", "0:00:21"},
      {"total_ring", "0:00:07"},
      {"total_talk", "0:03:04"},
      {"total_hold", "0:00:10"},
      {"calls",
       "<tr><td>Ann (99)</td><td>70</td><td>08:05:00</td><td>40</td><td>0:00:20</td>"
       "<td>0:00:05</td><td>0:02:05</td><td>0:00:10</td></tr>\r\n"
       "<tr><td>98@b.example</td><td>70</td><td>09:00:00</td><td></td><td>0:00:40</td>"
       "<td></td></tr>\r\n"
       "<tr><td>97</td><td>70</td><td>10:00:00</td><td></td><td>1:02:05</td><td></td></tr>\r\n"
       "<tr><td>95</td><td>70</td><td>11:00:00</td><td></td><td>0:00:09</td><td></td></tr>\r\n"
       "<tr><td>93</td><td>70</td><td>12:00:00</td><td>41</td><td>0:00:01</td><td>0:00:02</td>"
       "<td>0:00:59</td><td></td></tr>\r\n"
       "<tr><td>92</td><td>70</td><td>13:00:00</td><td></td><td>0:00:04</td><td></td></tr>\r\n"
       "<tr><td>91</td><td>70</td><td>13:00:01</td><td></td><td>0:00:04</td><td>0:00:30</td>"
       "</tr>\r\n"
       "<tr><td>90</td><td>70</td><td>13:00:02</td><td></td><td>0:00:04</td><td></td></tr>\r\n"
       "<tr><td>89</td><td>70</td><td>13:00:03</td><td></td><td>0:00:04</td><td>0:00:08</td>"
       "</tr>\r\n"},
      {"agents",
       "<tr class=\"dual_row1\"><td class=\"header2\">40</td><td class=\"header2\">40</td>"
       "<td class=\"header2\">08:05-10:00 10:20-12:30</td><td class=\"header2\">1</td>"
       "<td class=\"header2\">0:02:05</td><td class=\"header2\">0:00:10</td></tr>\r\n"
       "<tr class=\"dual_row2\"><td class=\"header2\">41</td><td class=\"header2\">41</td>"
       "<td class=\"header2\">00:00-</td><td class=\"header2\">1</td>"
       "<td class=\"header2\">0:00:59</td><td class=\"header2\"></td></tr>\r\n"
       "<tr class=\"dual_row1\"><td class=\"header2\">42</td><td class=\"header2\">42</td>"
       "<td class=\"header2\"></td><td class=\"header2\">0</td><td class=\"header2\"></td>"
       "<td class=\"header2\"></td></tr>\r\n"},
  };
  for (auto const& [name, value] : expected)
    EXPECT_EQ(text_of(v[s(name)]), value) << name;
}

TEST_F(acd_report, daily_mail_after_midnight_reports_the_day_before) {
  fixed_day();
  clock_now = day + 24 * 3600 + 300;  // 00:05 the next day
  auto v = report(true, false, "none", "");
  EXPECT_EQ(text_of(v[s("date")]), "2026/12/20");
  EXPECT_EQ(text_of(v[s("total_calls")]), "9");
  EXPECT_EQ(v.count(s("calls")), 0u);
  // Bob is still logged in at the end of the day.
  EXPECT_NE(text_of(v[s("agents")]).find(">00:00-24:00<"), std::string::npos);
}

TEST_F(acd_report, a_day_without_records_counts_zero) {
  auto v = report(false, true);
  for (char const* name : {"redirect_waiting", "hangup_ringing", "reason_soap", "total_calls"})
    EXPECT_EQ(text_of(v[s(name)]), "0") << name;
  for (char const* name : {"total_ivr", "total_talk", "calls"})
    EXPECT_EQ(text_of(v[s(name)]), "") << name;
  EXPECT_NE(text_of(v[s("agents")]).find(">42<"), std::string::npos);
}

TEST_F(acd_report, only_managers_and_administrators_see_it_on_the_web) {
  fixed_day();
  struct row {
    char const* var;
    char const* value;
    bool shown;
  } const cases[] = {
      {"admin", "true", true},
      {"id", "BOB", true},     // 41 is the manager
      {"id", "ALICE", false},  // an agent, no manager
      {"id", "", false},
      {"admin", "false", false},
  };
  for (auto const& c : cases) {
    std::string value = c.value;
    if (value == "BOB") value = std::to_string(bob);
    if (value == "ALICE") value = std::to_string(alice);
    auto v = report(false, true, c.var, value.c_str());
    EXPECT_EQ(text_of(v[s("total_calls")]), c.shown ? "9" : "0") << c.var << "=" << value;
    EXPECT_EQ(text_of(v[s("calls")]).empty(), !c.shown) << c.var << "=" << value;
  }
}

TEST_F(acd_report, login_periods_from_the_stamps) {
  int g = 70;
  int64_t h = 3600;
  auto at = [&](char const* e, int64_t t, int grp = 0) { return stamp(e, t, grp); };
  struct row {
    std::string stat;
    bool daily;
    char const* periods;
  } const cases[] = {
      {"", false, ""},
      {at("lt", day + 8 * h + 300, g) + " " + at("dt", day + 10 * h) + " " +
           at("df", day + 10 * h + 1200) + " " + at("lf", day + 12 * h + 1800, g),
       false, "08:05-10:00 10:20-12:30"},
      {at("lt", day + 8 * h + 300, g) + " " + at("lt", day + 13 * h + 900), false, "08:05-"},
      {at("lt", 0, g) + " " + at("lf", day + 17 * h + 120, g), true, "00:00-17:02"},
      {at("lt", 0, g), true, "00:00-24:00"},
      {"dt " + at("lt", 0, g) + " " + at("df", day + 9 * h), false, "09:00-"},
      // A logout of another group leaves the period open; one of every group ends it.
      {at("lt", day + h, g) + " " + at("lf", day + 2 * h, 71), false, "01:00-"},
      {at("lt", day + h, g) + " " + at("lf", day + 2 * h), false, "01:00-02:00"},
      // A stamp left from yesterday counts from midnight; junk entries change nothing.
      {at("lt", day - 7200, g) + " x q: " + at("lf", day + 30, g), false, "00:00-00:01"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(acd_login_periods(s(c.stat), g, day, c.daily)), c.periods) << c.stat;
}

TEST(acd_durations, hours_minutes_seconds) {
  struct row {
    int64_t seconds;
    char const* text;
  } const cases[] = {{0, ""}, {-5, ""}, {59, "0:00:59"}, {3725, "1:02:05"}, {360000, "100:00:00"}};
  for (auto const& c : cases)
    EXPECT_EQ(text_of(format_hours_minutes_seconds(c.seconds)), c.text) << c.seconds;
}

TEST_F(acd_report, current_calls_as_rows_and_records) {
  mutex_guard hold(pbx_mutex);
  auto queued = [&](char const* key, char const* state, int64_t start, int agent) {
    int r = create_call_row(s(key), s("<sip:99@a.example>"), s("<sip:70@a.example>"), false,
                            str());
    calls.set(r, s("type"), s("acd"));
    calls.set(r, s("ivr_user"), str(group, 0));
    calls.set(r, s("ivr_state"), s(state));
    calls.set(r, s("start"), str(int(start), 0) + s(".500"));
    if (agent != 0) calls.set(r, s("ivr_var3"), str(agent, 0));
    return r;
  };
  queued("q1#1", "connected", clock_now - 75, alice);
  queued("q2#1", "ringing", clock_now - 5, 0);
  queued("q3#1", "waiting", clock_now - 600, 0);
  queued("q4#1", "connected", clock_now, 0);
  str html = acd_queue_calls_html(a, group, s("Talking"), s("Ringing"), s("Waiting"));
  std::string cell = "<td class=\"header2\">";
  std::string expected;
  char const* labels[] = {"Talking (40)", "Ringing", "Waiting", "Talking"};
  char const* ages[] = {"1:15", "0:05", "10:00", "0:00"};
  for (int i = 0; i < 4; i++)
    expected += std::string("<tr class=\"dual_row") + (i % 2 ? "2" : "1") + "\">" + cell +
                "99</td>" + cell + "70</td>" + cell + labels[i] + "</td>" + cell + ages[i] +
                "</td>" + cell + "</td></tr>\r\n";
  EXPECT_EQ(text_of(html), expected);
  std::vector<acd_queued_call> list;
  acd_queue_calls(group, list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(text_of(list[0].call_id), "q1#1");
  EXPECT_EQ(list[0].seconds, 75);
  EXPECT_EQ(text_of(list[0].agent), "40");
  EXPECT_EQ(text_of(list[2].state), "waiting");
  EXPECT_EQ(text_of(list[3].agent), "");
}

}  // namespace
