/*
 * Decides whether a moment lies outside a service flag's opening hours and keeps the stored flags
 * in step; a true result means off hours. The timer sends each clock-mode row through
 * evaluate_clock_flag, which turns the time into a text, asks srvflag_off_hours and writes `last`
 * and `state`, while service_flag_state runs the same test on demand. That text is the contract
 * between the parts: blank-separated, with the month in field 1, the day in 2, the time in 3 and
 * the weekday in 4, counted from 1 for Sunday. The timer also drops outdated access-list entries.
 */
#include "apps/features/service_flags.h"

#include <map>

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "net/access_list.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

struct clock_time {
  int hour = 0, minute = 0;
};

bool before(clock_time a, clock_time b) {
  return a.hour < b.hour || (a.hour == b.hour && a.minute < b.minute);
}

bool ends_with(str const& text, char const* suffix) {
  int n = int(std::char_traits<char>::length(suffix));
  return text.length() >= n && text.right(n) == suffix;
}

// One bound of a time range. A 12-hour suffix follows the clock's own rule: 12 PM is noon and
// 12 AM midnight; other hours gain 12 in the afternoon and nothing in the morning.
clock_time parse_bound(str const& bound) {
  clock_time t;
  t.hour = bound.field(0, ':').to_int();
  if (bound.find_char(':') >= 0) t.minute = bound.field(1, ':').to_int();
  bool pm = ends_with(bound, "PM") || ends_with(bound, "P");
  bool am = !pm && (ends_with(bound, "AM") || ends_with(bound, "A"));
  // 5PM gives 17:00, 12:30PM stays 12:30 and 12:30AM becomes 0:30. Without a suffix the hour
  // stands, so 24:00 works as the end of a day.
  if (pm && t.hour < 12) t.hour += 12;
  if (am && t.hour == 12) t.hour = 0;
  return t;
}


str local_time_of(int64_t seconds, int domain) {
  // The hook must deliver the same field order as the fallback below, which is in UTC and ignores
  // the domain.
  if (call_apps.domain_local_time != nullptr) return call_apps.domain_local_time(seconds, domain);
  calendar_time t = utc_calendar(seconds);
  return str_format("%d %s %s %s:%s:%s %d", int(t.year), str(t.month, 2), str(t.day, 2),
                    str(t.hour, 2), str(t.minute, 2), str(t.second, 2), t.weekday + 1);
}

int flag_account(int flag_row) {
  return users.find_pair(str("type"), str("srvflags"), str("id"), id_text(flag_row));
}

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

bool is_digits(str const& text) {
  // The limit of four digits keeps a later to_int far from overflow. The empty text fails, so "9:"
  // is no bound.
  if (text.is_empty() || text.length() > 4) return false;
  for (int i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A bound as operators write it: hours, optionally ':' and minutes, optionally AM/A/PM/P.
bool is_clock_bound(str const& bound) {
  str b = bound;
  for (char const* suffix : {"PM", "AM", "P", "A"})
    if (ends_with(b, suffix)) {
      b = b.left(b.length() - int(std::char_traits<char>::length(suffix)));
      // Only one suffix may go: without the break, "5AP" would lose P and then A and pass as 5.
      break;
    }
  int colon = b.find_char(':');
  if (colon < 0) return is_digits(b);
  return is_digits(b.left(colon)) && is_digits(b.substr_from(colon + 1));
}

bool is_range_item(str const& item) {
  int dash = item.find_char('-');
  return dash > 0 && is_clock_bound(item.left(dash)) && is_clock_bound(item.substr_from(dash + 1));
}

bool is_holiday_item(str const& item) {
  int slash = item.find_char('/');
  return slash > 0 && is_digits(item.left(slash)) && is_digits(item.substr_from(slash + 1));
}

// The schedule texts of each flag as last checked; a flag's items are looked at again only when
// they changed, so a fault is logged once and not every 15 s. Guarded by pbx_mutex.
std::map<int, str> checked_schedules;

// Logs the items of a flag's schedule that the evaluation skips because they do not parse.
void check_schedule(int flag_row, int account) {
  static char const* const columns[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun", "holiday"};
  str all;
  // The line breaks keep the columns apart, so moving an item from one day to the next counts as a
  // change. They also make the text non-empty, so a flag's first check is never taken for an
  // unchanged one.
  for (char const* column : columns) all += srvflags.get(flag_row, column) + "\n";
  str& checked = checked_schedules[flag_row];
  if (checked == all) return;
  checked = all;
  for (char const* column : columns) {
    str list = srvflags.get(flag_row, column);
    bool holiday = str(column) == "holiday";
    for (int n = 0;; n++) {
      str item = list.field(n, ' ');
      if (item.is_empty()) break;
      if (holiday ? is_holiday_item(item) : is_range_item(item)) continue;
      app_log(3, str_format("Service Flag: %s: item \"%s\" of %S is not understood and is skipped",
                            user_address(account), item, column));
    }
  }
}

// Brings one clock-mode flag's `last` and `state` up to date.
void evaluate_clock_flag(int flag_row, int64_t now_s) {
  int account = flag_account(flag_row);
  check_schedule(flag_row, account);
  str text = local_time_of(now_s, account != 0 ? user_domain(account) : 0);
  str value = srvflag_off_hours(text, flag_row) ? str("true") : str("false");
  // `last` is the schedule's previous answer, not the flag's state. As long as that answer stays
  // the same, a `state` set by other means is left alone; the next change of the schedule takes
  // over again.
  if (value == srvflags.get(flag_row, str("last"))) return;
  srvflags.set(flag_row, str("last"), value, true, true);
  // `last` is already stored here, so a change that `state` anticipated is recorded without a log
  // line or a notification.
  if (value == srvflags.get(flag_row, str("state"))) return;
  srvflags.set(flag_row, str("state"), value, true, true);
  app_log(5, str_format("Service Flag: %s switched to %s by its schedule", user_address(account),
                        value));
  if (account != 0 && account_state_notifier != nullptr) account_state_notifier(account);
}

// The next item of a schedule list from `at` on, advancing `at`; empty at the end. Items are
// separated by any run of blanks, tabs or line breaks: an operator's double blank or a pasted
// line break must not hide the items after it.
str next_list_item(str const& list, int32_t& at) {
  char const* d = list.peek();
  int32_t len = list.length();
  auto is_gap = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (at < len && is_gap(d[at])) at++;
  // Gaps were skipped first, so an empty result can only mean the end of the list.
  int32_t start = at;
  while (at < len && !is_gap(d[at])) at++;
  return list.substr(start, at - start);
}

}  // namespace

bool is_holiday(str const& local_time, str const& holidays) {
  // The month comes first and no year is compared, so 12/25 applies every year.
  int month = local_time.field(1, ' ').to_int();
  int day = local_time.field(2, ' ').to_int();
  for (int32_t at = 0;;) {
    str item = next_list_item(holidays, at);
    if (item.is_empty()) return false;
    if (item.find_char('/') < 0) continue;
    if (item.field(0, '/').to_int() == month && item.field(1, '/').to_int() == day) return true;
  }
}

bool outside_time_ranges(str const& local_time, str const& ranges) {
  str time_of_day = local_time.field(3, ' ');
  clock_time now{time_of_day.field(0, ':').to_int(), time_of_day.field(1, ':').to_int()};
  for (int32_t at = 0;;) {
    str item = next_list_item(ranges, at);
    // No range held the time; an empty list therefore means off hours all day.
    if (item.is_empty()) return true;
    int dash = item.find_char('-');
    if (dash <= 0 || dash == item.length() - 1) continue;
    clock_time start = parse_bound(item.left(dash));
    clock_time end = parse_bound(item.substr_from(dash + 1));
    // The start belongs to the range and the end does not: 8:00-17:00 holds 8:00 and 16:59 but not
    // 17:00. A range does not wrap past midnight: 22:00-6:00 holds no time, so a night needs
    // 22:00-24:00 and, on the next day, 0:00-6:00.
    if (!before(now, start) && before(now, end)) return false;
  }
}

str weekday_column(int weekday) {
  static char const* const names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  return weekday >= 1 && weekday <= 7 ? str(names[weekday - 1]) : str();
}

bool srvflag_off_hours(str const& local_time, int flag_row) {
  // A holiday overrides the ranges of its weekday.
  if (is_holiday(local_time, srvflags.get(flag_row, str("holiday")))) return true;
  str column = weekday_column(local_time.field(4, ' ').to_int());
  // A weekday outside 1 to 7 leaves the list empty, which counts as off hours.
  str list = column.is_empty() ? str() : srvflags.get(flag_row, column);
  return outside_time_ranges(local_time, list);
}

bool outside_business_hours(str const& local_time, str const& holidays, str const& sunday,
                            str const& monday, str const& tuesday, str const& wednesday,
                            str const& thursday, str const& friday, str const& saturday) {
  if (is_holiday(local_time, holidays)) return true;
  // Sunday comes first, so that weekday 1 falls on index 0.
  str const* lists[] = {&sunday, &monday, &tuesday, &wednesday, &thursday, &friday, &saturday};
  int weekday = local_time.field(4, ' ').to_int();
  str empty;
  return outside_time_ranges(local_time,
                             weekday >= 1 && weekday <= 7 ? *lists[weekday - 1] : empty);
}

str service_flag_state(int account) {
  if (users.get(account, str("type")) != "srvflags") {
    app_log(3, str_format("Account %s is not a service flag", user_address(account)));
    return str();
  }
  int flag_row = users.get(account, str("id")).to_int();
  // Computed afresh, so the answer does not wait for the timer to update the stored `state`.
  if (srvflags.get(flag_row, str("mode")) == "clock") {
    str text = local_time_of(ms_timestamp::current().to_seconds(), user_domain(account));
    return srvflag_off_hours(text, flag_row) ? str("true") : str("false");
  }
  return srvflags.get(flag_row, str("state"));
}

int purge_expired_access_entries(ms_timestamp now, int64_t max_age_seconds) {
  int removed = 0;
  for (int row = accesslist.first_row_id(); row != 0;) {
    // Fetched before the row can be removed, since the walk steps on from a row that still exists.
    int next = accesslist.next_row(row);
    str expires = accesslist.get(row, str("expires"));
    // Entries with an empty `expires` stay. The age counts from the time stored there: with a
    // maximum of 3600, an entry 3600 s past it stays and one 3601 s past it goes.
    if (!expires.is_empty() &&
        ms_timestamp::seconds_since(now, ms_timestamp::from_text(expires)) > max_age_seconds) {
      // The row supplies address and mask for access_list_remove, so it has to outlive that call.
      str address = accesslist.get(row, str("adr"));
      (void)access_list_remove(parse_ip_address(address),
                               accesslist.get(row, str("mask")).to_int());
      accesslist.remove_row(row);
      app_log(5, str_format("Access list: blacklist entry %s expired", address));
      removed++;
    }
    row = next;
  }
  return removed;
}

int service_flag_timer(ms_timestamp now) {
  assert_locked(pbx_mutex, "service_flag_timer");
  int64_t now_s = now.to_seconds();
  for (int flag_row : srvflags.select(str("mode"), str("clock"), no_limit, 0, false))
    evaluate_clock_flag(flag_row, now_s);
  (void)purge_expired_access_entries(now, get_setting(setting::blacklist_expires).to_int());
  // Seconds to the next multiple of 15: a time of 100 gives 5 and 105 gives 15, so the result lies
  // between 1 and 15 and the timer is never asked to run again at once.
  return int(15 - now_s % 15);
}

int service_flag_timer() { return service_flag_timer(ms_timestamp::current()); }
