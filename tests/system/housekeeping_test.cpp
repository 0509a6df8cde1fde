#include "system/housekeeping.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "system/time_zone.h"

namespace {

std::string text(str s) { return std::string(s.data(), size_t(s.length())); }

uint32_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return uint32_t(timegm(&t));
}

// The fake clock and the recorders of the seams.
uint32_t fake_now = 0;
std::vector<int> sleeps;
std::vector<int> exits;
std::vector<std::tuple<int, int, std::string>> cdr_mails;
std::vector<int> status_mails;

uint32_t fake_clock() { return fake_now; }
void fake_sleep(int seconds) { sleeps.push_back(seconds); }
void fake_exit(int code) { exits.push_back(code); }
void record_cdr_mail(int domain, int account, str const& addresses) {
  cdr_mails.emplace_back(domain, account, text(addresses));
}
void record_status_mail(int account) { status_mails.push_back(account); }

char const zones[] =
    "<timezones><zone name=\"Plus1\"><gmt_offset>3600</gmt_offset></zone>"
    "<zone name=\"Minus5\"><gmt_offset>-18000</gmt_offset></zone></timezones>";

class housekeeping_test : public ::testing::Test {
protected:
  void SetUp() override {
    load_settings();
    load_database();
    for (table* t : {&domains, &users, &user_alias, &extensions, &acds, &calls, &registrations})
      t->clear();
    clear_time_zones();
    load_time_zones_from_text(str(zones));
    housekeeping_clock = fake_clock;
    housekeeping_sleep = fake_sleep;
    housekeeping_exit = fake_exit;
    cdr_mail_sender = record_cdr_mail;
    extension_status_mailer = record_status_mail;
    sleeps.clear();
    exits.clear();
    cdr_mails.clear();
    status_mails.clear();
  }
  void TearDown() override {
    cdr_mail_sender = nullptr;
    extension_status_mailer = nullptr;
    set_log_up(false);
  }

  int domain(char const* name, char const* zone) {
    int d = domains.new_row(false);
    domains.set(d, str("name"), str(name));
    domains.set(d, str("tz"), str(zone));
    return d;
  }
  int account(int d, char const* name, char const* type = "extensions") {
    table& own = std::string(type) == "acds" ? acds : extensions;
    int row = own.new_row(false);
    int a = users.new_row(false);
    users.set(a, str("domain"), str(d, 0));
    users.set(a, str("type"), str(type));
    users.set(a, str("id"), str(row, 0));
    int alias = user_alias.new_row(false);
    user_alias.set(alias, str("user"), str(a, 0));
    user_alias.set(alias, str("domain"), str(d, 0));
    user_alias.set(alias, str("name"), str(name));
    users.set(a, str("alias"), str(alias, 0));
    return a;
  }
  str ext(int a, char const* column) {
    return extensions.get(users.get(a, str("id")).to_int(), str(column));
  }
  void set_ext(int a, char const* column, char const* value) {
    extensions.set(users.get(a, str("id")).to_int(), str(column), str(value));
  }
};

TEST_F(housekeeping_test, near_midnight_window_edges) {
  struct {
    int h, m, s;
    char const* zone;
    bool near;
  } const cases[] = {
      {23, 55, 59, "GMT", false}, {23, 56, 0, "GMT", true},    {0, 0, 0, "GMT", true},
      {0, 10, 59, "GMT", true},   {0, 11, 0, "GMT", false},    {12, 0, 0, "GMT", false},
      {22, 56, 0, "Plus1", true}, {23, 56, 0, "Plus1", false}, {5, 5, 0, "Minus5", true},
      {0, 5, 0, "", true},        {0, 5, 0, "Unknown", true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(near_midnight(utc(2024, 1, 15, c.h, c.m, c.s), str(c.zone)), c.near)
        << c.h << ":" << c.m << ":" << c.s << " " << c.zone;
}

TEST_F(housekeeping_test, quarter_hour_sleeps_ignore_the_seconds) {
  struct {
    int m, s, sleep;
  } const cases[] = {{0, 30, 900}, {14, 59, 60}, {15, 0, 900}, {7, 10, 480}, {59, 59, 60}};
  for (auto const& c : cases)
    EXPECT_EQ(seconds_to_next_quarter_hour(utc(2024, 1, 15, 3, c.m, c.s)), c.sleep) << c.m;
}

TEST_F(housekeeping_test, nightly_resets_run_once_per_night) {
  int d = domain("a.example", "GMT");
  domains.set(d, str("reset_dnd"), str("true"));
  domains.set(d, str("reset_hot"), str("true"));
  domains.set(d, str("reset_block_cid"), str("true"));
  int a = account(d, "40");
  int b = account(d, "41");
  set_ext(a, "dnd", "true");
  set_ext(a, "cfr", "sip:x@y");
  set_ext(b, "block_cid", "true");
  fake_now = utc(2024, 1, 15, 0, 0, 30);
  run_daily_jobs();
  EXPECT_EQ(text(ext(a, "dnd")), "false");
  EXPECT_EQ(text(ext(a, "cfr")), "");
  EXPECT_EQ(text(ext(b, "block_cid")), "false");
  // One status mail per change, the redirect's included only once.
  EXPECT_EQ(status_mails, (std::vector<int>{a, a, b}));
  EXPECT_EQ(sleeps, (std::vector<int>{1, 1, 1}));
  // The next wake-up of the night changes nothing.
  set_ext(a, "dnd", "true");
  fake_now = utc(2024, 1, 15, 0, 15, 30);
  status_mails.clear();
  run_daily_jobs();
  EXPECT_EQ(text(ext(a, "dnd")), "true");
  EXPECT_TRUE(status_mails.empty());
}

TEST_F(housekeeping_test, zones_an_hour_apart_get_different_wakeups) {
  int g = domain("gmt.example", "GMT");
  int p = domain("plus.example", "Plus1");
  domains.set(g, str("email_cdr"), str("g@example.org"));
  domains.set(p, str("email_cdr"), str("p@example.org"));
  fake_now = utc(2024, 1, 14, 23, 0, 30);  // 00:00:30 in Plus1
  run_daily_jobs();
  fake_now = utc(2024, 1, 15, 0, 0, 30);
  run_daily_jobs();
  using mail = std::tuple<int, int, std::string>;
  EXPECT_EQ(cdr_mails,
            (std::vector<mail>{mail(p, 0, "p@example.org"), mail(g, 0, "g@example.org")}));
}

TEST_F(housekeeping_test, account_mail_without_domain_mail) {
  int d = domain("a.example", "GMT");
  int a = account(d, "40");
  int group = account(d, "500", "acds");
  users.set(a, str("email_cdr"), str("me@example.org"));
  users.set(group, str("email_cdr"), str("group@example.org"));
  fake_now = utc(2024, 1, 15, 0, 0, 30);
  run_daily_jobs();
  using mail = std::tuple<int, int, std::string>;
  EXPECT_EQ(cdr_mails,
            (std::vector<mail>{mail(d, a, "me@example.org"), mail(d, group, "group@example.org")}));
}

TEST_F(housekeeping_test, day_logs_start_with_state_and_agent_logins) {
  int d = domain("a.example", "GMT");
  int a = account(d, "40");
  int b = account(d, "41");
  int c = account(d, "42");
  int g1 = account(d, "500", "acds");
  int g2 = account(d, "501", "acds");
  acds.set(users.get(g1, str("id")).to_int(), str("agents"), str("40 41 40 nobody"));
  acds.set(users.get(g2, str("id")).to_int(), str("agents"), str("40"));
  set_ext(b, "dnd", "true");
  set_ext(c, "login_stat", "old entries");
  int reg = registrations.new_row(false);
  registrations.set(reg, str("tuser"), str(b, 0));
  int reg_c = registrations.new_row(false);
  registrations.set(reg_c, str("tuser"), str(c, 0));
  fake_now = utc(2024, 1, 15, 23, 58, 0);
  run_daily_jobs();
  EXPECT_EQ(text(ext(a, "login_stat")),
            "rf lt:0:" + std::to_string(g1) + " lt:0:" + std::to_string(g2));
  EXPECT_EQ(text(ext(b, "login_stat")), "dt lt:0:" + std::to_string(g1));
  EXPECT_EQ(text(ext(c, "login_stat")), "");
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(housekeeping_test, automatic_reboot_waits_for_the_last_call) {
  set_log_up(true);
  set_log_level(5);
  set_log_category(log_general, true);
  EXPECT_FALSE(automatic_reboot_check());
  set_setting(setting::reboot, str("next"), true);
  int call = calls.new_row(false);
  EXPECT_FALSE(automatic_reboot_check());
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(text(get_setting(setting::reboot)), "next");
  calls.remove_row(call);
  EXPECT_TRUE(automatic_reboot_check());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(sleeps, std::vector<int>{10});
  EXPECT_EQ(text(get_setting(setting::reboot)), "");
  std::string saved = test_support::read_file("pbx.xml");
  EXPECT_EQ(saved.find("next"), std::string::npos) << saved;
  bool logged = false;
  {
    mutex_guard hold(log_mutex);
    for (log_entry const& e : log_entries) logged = logged || text(e.text) == "Automatic reboot";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
