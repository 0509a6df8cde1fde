/*
 * Keeps calls that are due later in one time-ordered queue and starts them when a periodic run
 * finds them due. Entries come in through schedule_timed_call, at start-up from the stored wake-up
 * times and later through the hook that timed_calls_register fills. A run takes entries off the
 * front and hands each to the starter for its purpose, which builds the addresses and places a
 * caller call. Accounts are checked when an entry is queued and again when it is taken, since they
 * can be deleted in between.
 */
#include "apps/features/timed_calls.h"

#include <iterator>
#include <map>

#include "apps/groups/caller_call.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"

str (*wakeup_display_source)(str const& language) = nullptr;

namespace {

// The two starters use this differently: a wake-up reads only the account, a callback also the
// number to ring and the extra text that is passed on to the call.
struct timed_call {
  int account = 0;
  str purpose;
  str destination;
  str extra;
};

// Due time (ms since 1970) to entry; a multimap keeps equal times in insertion order.
std::multimap<int64_t, timed_call> queue;  // guarded by pbx_mutex

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// Walks the whole queue, which timed_call_limit keeps short enough for a count per request.
int callbacks_of(int account) {
  int n = 0;
  for (auto const& [due, entry] : queue)
    if (entry.account == account && entry.purpose == "callback") n++;
  return n;
}

// "<sip:user@domain>" with a display name, quoted as name-addr needs it.
str angle_address(str const& display, str const& user, int domain) {
  name_addr a(str_format("<sip:%s@%s>", user, domain_name(domain)));
  a.set_display_name(display);
  return a.to_angle_text();
}

void start_wakeup(timed_call const& t) {
  app_log(5, str_format("Wakeup call for %s", user_address(t.account)));
  int domain = user_domain(t.account);
  str language = user_web_language(t.account);
  str display = wakeup_display_source != nullptr ? wakeup_display_source(language) : str();
  if (display.is_empty()) display = str("Wakeup");
  str name = user_name(t.account);
  start_wakeup_call(t.account, user_name_addr(t.account, str()),
                    angle_address(display, str("wakeup"), domain), name, 60);
  // A wake-up rings once; snoozing queues the next one.
  set_extension_value(t.account, str("wakeup"), str());
}

void start_callback(timed_call const& t) {
  int domain = user_domain(t.account);
  str number = normalize_phone_number(domain, t.destination);
  app_log(5, str_format("Callback call for %s to %s", user_address(t.account), number));
  start_callback_call(t.account, user_name_addr(t.account, str()),
                      angle_address(number, number, domain), number, t.extra, 20);
}

}  // namespace

bool schedule_timed_call(int64_t due_ms, int account, str const& purpose, str const& destination,
                         str const& extra) {
  if (account == 0 || !users.has_row(account)) {
    app_log(3, str_format("Timed call: no account %d for a %s call", account, purpose));
    return false;
  }
  if (int(queue.size()) >= timed_call_limit) {
    app_log(2, str_format("Timed call: queue full, %s call for %s dropped", purpose,
                          user_address(account)));
    return false;
  }
  // With a limit of 5, the fifth waiting callback is still queued and the sixth is refused.
  // Wake-ups are not counted here.
  if (purpose == "callback" && callbacks_of(account) >= callbacks_per_account) {
    app_log(3, str_format("Timed call: %s has %d callbacks waiting, request dropped",
                          user_address(account), callbacks_per_account));
    return false;
  }
  queue.emplace(due_ms, timed_call{account, purpose, destination, extra});
  return true;
}

// The walk follows due time, so the first match is the earliest. It returns right after the erase,
// because the erased iterator must not be advanced.
void cancel_timed_call(int account, str const& purpose) {
  for (auto i = queue.begin(); i != queue.end(); ++i)
    if (i->second.account == account && i->second.purpose == purpose) {
      queue.erase(i);
      return;
    }
}

// The entry is copied and erased before its call starts, and the loop asks for begin() afresh each
// time, so no iterator or reference into the queue is held while other code runs. Entries beyond
// the limit stay at the front for the next run.
int run_timed_calls(int64_t now_ms) {
  int started = 0;
  while (started < timed_calls_per_run && !queue.empty() && queue.begin()->first <= now_ms) {
    timed_call t = queue.begin()->second;
    queue.erase(queue.begin());
    // Counted before the account check, so entries of deleted accounts also use up the run's
    // limit.
    started++;
    if (!users.has_row(t.account)) continue;  // deleted while it waited
    if (t.purpose == "wakeup")
      start_wakeup(t);
    else if (t.purpose == "callback")
      start_callback(t);
  }
  return started;
}

// Clearing first keeps a second load from queueing the same wake-up twice, but it also drops
// waiting callbacks.
void load_wakeup_calls() {
  queue.clear();
  for (int row : users.select(str("type"), str("extensions"), no_limit, 0, false)) {
    str value = extension_value(row, str("wakeup"));
    if (value.is_empty()) continue;
    str zone = account_timezone_source != nullptr ? account_timezone_source(row) : str();
    (void)schedule_timed_call(next_time_of_day(value, zone), row, str("wakeup"), str(), str());
  }
}

int timed_call_count() { return int(queue.size()); }

// Counts from 0 in due order. The output arguments stay untouched when n is out of range.
bool timed_call_at(int n, int64_t& due_ms, int& account, str& purpose) {
  if (n < 0 || n >= int(queue.size())) return false;
  auto i = std::next(queue.begin(), n);
  due_ms = i->first;
  account = i->second.account;
  purpose = i->second.purpose;
  return true;
}

// The hook passes no result on, so a refused request shows up only in the log.
void timed_calls_register() {
  timed_call_scheduler = [](int64_t due_ms, int account, str const& purpose,
                            str const& destination, str const& extra) {
    (void)schedule_timed_call(due_ms, account, purpose, destination, extra);
  };
  timed_call_canceller = cancel_timed_call;
}
