/*
 * Turns quarter-hour wake-ups into once-a-day work for each time zone, and into a restart of the
 * process when one is pending. A wake-up checks for the restart first, then takes one clock
 * reading and runs the jobs in a fixed order under pbx_mutex, comparing local midnight with that
 * reading for each row. Mails and column resets give the lock up briefly in between, so those
 * loops work on id lists copied beforehand. Clock, sleep, exit, mail and registration lookup go
 * through replaceable function pointers.
 */
#include "system/housekeeping.h"

#include <time.h>
#include <unistd.h>

#include <vector>

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "store/table.h"
#include "system/time_zone.h"

#ifdef VELMORA_PROFILE_GENERATE
// The instrumented build's counters, written out before the process ends without exit().
extern "C" void __gcov_dump(void);
#endif

namespace {

uint32_t system_clock() { return uint32_t(::time(nullptr)); }
void system_sleep(int seconds) { ::sleep(unsigned(seconds)); }
// _exit runs no exit handlers, so pending log lines have to be written first or the last ones
// would be lost.
void system_exit(int code) {
  log_write_pending();
#ifdef VELMORA_PROFILE_GENERATE
  __gcov_dump();
#endif
  ::_exit(code);
}

str id_text(int id) { return str(id, 0); }

// Releases pbx_mutex for a second between two mails or changes. Caller holds pbx_mutex.
void pause_jobs() NO_THREAD_SAFETY_ANALYSIS {
  pbx_mutex.unlock();
  housekeeping_sleep(1);
  pbx_mutex.lock();
}

std::set<int> domain_extensions(int domain) {
  return users.select_pair(str("domain"), id_text(domain), str("type"), str("extensions"), no_limit,
                           0, false);
}

// Copies the row ids up front, because pause_jobs lets other threads add or delete rows in the
// middle of a loop and a walk with next_row could then lose its place.
std::vector<int> all_rows(table const& t) {
  std::vector<int> rows;
  for (int r = t.first_row(); r > 0; r = t.next_row(r)) rows.push_back(r);
  return rows;
}

// An account number is a row of users; its "id" column gives the row in the table of the account's
// own type. Used for extensions and, in start_agent_logins, for acds.
int extension_row(int account) { return users.get(account, str("id")).to_int(); }

// Job 1: the domain's own call record mail.
void domain_cdr_mails(uint32_t now) {
  for (int d : all_rows(domains)) {
    str addresses = domains.get(d, str("email_cdr"));
    if (addresses.is_empty() || !near_midnight(now, domain_timezone(d))) continue;
    if (cdr_mail_sender) cdr_mail_sender(d, 0, addresses);
    pause_jobs();
  }
}

// Job 2: the accounts' own call record mails.
void account_cdr_mails(uint32_t now) {
  for (int a : all_rows(users)) {
    str addresses = users.get(a, str("email_cdr"));
    if (addresses.is_empty()) continue;
    bool extension = users.get(a, str("type")) == "extensions";
    // An extension can be in another zone than its domain, so its mail follows its own midnight;
    // other account types follow the domain's.
    str zone = extension ? user_timezone(a) : domain_timezone(user_domain(a));
    if (!near_midnight(now, zone)) continue;
    if (cdr_mail_sender) cdr_mail_sender(user_domain(a), a, addresses);
    pause_jobs();
  }
}

// Jobs 3 to 5: a nightly reset of one extension column, switched on per domain. Changing "cfr"
// mails the status page by itself, so only the other columns send it here.
void nightly_reset(uint32_t now, char const* switch_column, char const* column,
                   bool (*is_set)(str const&), char const* reset_value) {
  for (int d : all_rows(domains)) {
    if (domains.get(d, str(switch_column)) != "true") continue;
    if (!near_midnight(now, domain_timezone(d))) continue;
    for (int a : domain_extensions(d)) {
      // Skipping values that are already reset saves a write, a status mail and a one-second pause
      // for each untouched extension.
      if (!is_set(extensions.get(extension_row(a), str(column)))) continue;
      set_extension_value(a, str(column), str(reset_value));
      if (str(column) != "cfr" && extension_status_mailer) extension_status_mailer(a);
      pause_jobs();
    }
  }
}

bool is_true(str const& value) { return value == "true"; }
bool is_not_empty(str const& value) { return !value.is_empty(); }

bool has_plain_registration(int account) {
  if (registration_finder) return !registration_finder(account, str()).empty();
  return registrations.count_pair(str("tuser"), id_text(account), str("event"), str()) > 0;
}

// Job 6: every extension's day log starts with its do-not-disturb and registration state.
void start_day_logs(uint32_t now) {
  for (int a : users.select(str("type"), str("extensions"), no_limit, 0, false)) {
    if (!near_midnight(now, domain_timezone(user_domain(a)))) continue;
    int row = extension_row(a);
    str log;
    if (extensions.get(row, str("dnd")) == "true") log += "dt";
    if (!has_plain_registration(a)) {
      if (!log.is_empty()) log += " ";
      log += "rf";
    }
    // Replaces the previous day's log, even with an empty text: do-not-disturb without a
    // registration gives "dt rf", a registered extension without do-not-disturb gives "".
    extensions.set(row, str("login_stat"), log, true, true);
  }
}

// Job 7: agents start the day logged in to each of their agent groups.
void start_agent_logins(uint32_t now) {
  for (int group : users.select(str("type"), str("acds"), no_limit, 0, false)) {
    int domain = user_domain(group);
    if (!near_midnight(now, domain_timezone(domain))) continue;
    str agents = acds.get(extension_row(group), str("agents"));
    // The set drops repeated names, so an agent listed twice in a group still gets one entry.
    for (str const& name : split_to_set(agents, ' ')) {
      int agent = find_user(domain, name, false);
      if (agent <= 0) continue;
      int row = extension_row(agent);
      str log = extensions.get(row, str("login_stat"));
      // Appends to what start_day_logs wrote: "dt" becomes "dt lt:0:12" for group 12, and a second
      // group adds another entry.
      if (!log.is_empty()) log += " ";
      log += str_format("lt:0:%d", group);
      extensions.set(row, str("login_stat"), log, true, true);
    }
  }
}

}  // namespace

uint32_t (*housekeeping_clock)() = system_clock;
void (*housekeeping_sleep)(int seconds) = system_sleep;
void (*housekeeping_exit)(int code) = system_exit;
void (*cdr_mail_sender)(int domain, int account, str const& addresses) = nullptr;
std::set<int> (*registration_finder)(int account, str const& event) = nullptr;

bool near_midnight(uint32_t value, str const& zone) {
  local_time t = local_time_fields(value, zone);
  // The window is 15 minutes long, the same as the wake-up interval: a wake-up at 00:00 falls
  // inside, those at 23:45 and 00:15 do not, so the jobs run once a night.
  return (t.hour == 23 && t.minute > 55) || (t.hour == 0 && t.minute <= 10);
}

void run_daily_jobs() {
  // Read once for all jobs: the pauses add up, and a fresh reading could put later rows past 00:10
  // and skip them.
  uint32_t now = housekeeping_clock();
  pbx_mutex.lock();
  domain_cdr_mails(now);
  account_cdr_mails(now);
  nightly_reset(now, "reset_dnd", "dnd", is_true, "false");
  nightly_reset(now, "reset_hot", "cfr", is_not_empty, "");
  nightly_reset(now, "reset_block_cid", "block_cid", is_true, "false");
  // Must follow the "dnd" reset, whose result it reads, and precede start_agent_logins, whose
  // entries it would overwrite.
  start_day_logs(now);
  start_agent_logins(now);
  pbx_mutex.unlock();
}

void midnight_reboot_step() {
  if (get_setting(setting::reboot) != "wait") return;
  if (!set_setting(setting::reboot, str("next"), true) && log_enabled(log_general, 0))
    log_message(log_general, 0, "Midnight reboot step: could not save the settings");
}

bool automatic_reboot_check() {
  if (get_setting(setting::reboot) != "next") return false;
  pbx_mutex.lock();
  // With a call up the setting stays "next", so the following wake-up tries again.
  if (calls.size() > 0) {
    pbx_mutex.unlock();
    return false;
  }
  // Cleared before the exit so that the next process does not load the same request; a failed save
  // is logged and the reboot goes on.
  if (!set_setting(setting::reboot, str(), true) && log_enabled(log_general, 0))
    log_message(log_general, 0, "Automatic reboot: could not save the settings");
  if (log_enabled(log_general, 0)) log_message(log_general, 0, "Automatic reboot");
  // Keeping pbx_mutex through the wait stops new control work before the exit.
  housekeeping_sleep(10);
  housekeeping_exit(0);
  pbx_mutex.unlock();  // reached only when the exit seam returns (tests)
  return true;
}

int seconds_to_next_quarter_hour(uint32_t now) {
  int minute = int((now / 60) % 60);
  // At 12:07:30 this gives (15 - 7) * 60 = 480, so the wake-up is at 12:15:30; at minute 0 it
  // gives the full 900.
  return (15 - minute % 15) * 60;
}

void housekeeping_wake() {
  automatic_reboot_check();
  run_daily_jobs();
}

void* housekeeping_thread(void*) {
  housekeeping_sleep(60);
  for (;;) {
    // Computed anew from the clock each round, so time spent on jobs does not shift the schedule:
    // work ending at 00:03:20 sleeps 720 s, until 00:15:20.
    housekeeping_sleep(seconds_to_next_quarter_hour(housekeeping_clock()));
    housekeeping_wake();
  }
}
