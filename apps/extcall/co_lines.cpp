/*
 * Picks a line for a call and lets old seizures lapse. allocate_co_line looks first for the
 * account's own seizure, then for a free line, and reports the trunk as busy when both searches
 * fail. Both go through seized(), which frees an expired seizure as it tests it, so merely
 * searching can change `colines` rows and call the release notifier.
 */
#include "apps/extcall/co_lines.h"

#include "callctl/call_applications.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

rtimestamp (*co_line_clock)() = rtimestamp::current;
void (*co_line_release_notifier)(int line) = nullptr;

namespace {

int line_account(int line) {
  return users.find_pair(str("type"), str("colines"), str("id"), id_text(line));
}

bool in_call(int line) {
  str call = colines.get(line, str("call"));
  return !call.is_empty() && call != "0";
}

// A seized line whose seizure still holds.
bool seized(int line) {
  // The user column is tested first because release_expired_co_line does not check whether anybody
  // holds the line.
  return !colines.get(line, str("user")).is_empty() && !release_expired_co_line(line);
}

void report_busy(int trunk) {
  str name = trunks.get(trunk, str("name"));
  if (log_enabled(log_app, 4))
    log_message(log_app, 4, str_format("CO-line allocation failed on trunk %s", str_arg(name)));
  if (trunks.get(trunk, str("send_email")) != "true" || call_apps.send_admin_email == nullptr)
    return;
  // `permission` is filled only because get_trunk_co_lines returns both; the mail uses the list.
  str list, permission;
  get_trunk_co_lines(trunk, list, permission);
  call_apps.send_admin_email(
      setting::email_coline_allocation,
      str_format("CO-line allocation failed on trunk %s", str_arg(name)),
      wrap_text(str_format("All lines %s are busy. This is a notification email. Do not reply.",
                           str_arg(list)),
                72));
}

}  // namespace

void get_trunk_co_lines(int trunk, str& list, str& permission) {
  list = str();
  permission = str();
  for (int line : colines.select(str("trunk"), id_text(trunk), no_limit, 0, false)) {
    int account = line_account(line);
    // The name comes from the line's account, so a line without one is left out of the list.
    if (account == 0) continue;
    if (permission.is_empty()) permission = users.get(account, str("dialog_subscribe"));
    if (!list.is_empty()) list += ' ';
    list += user_name(account);
    str type = colines.get(line, str("type"));
    if (!type.is_empty()) list += str(":") + type;
  }
}

bool release_expired_co_line(int line) {
  rtimestamp seized_at = rtimestamp::from_hex(colines.get(line, str("ts")));
  int64_t limit = get_setting(setting::seize_timeout).to_int();
  // A seizure exactly as old as the limit still holds: with 10 seconds it is freed from the 11th
  // on.
  if (rtimestamp::seconds_since(co_line_clock(), seized_at) <= limit) return false;
  colines.set(line, str("user"), str());
  colines.set(line, str("ts"), str(), true, true);
  // Called last, so that whoever is told finds the line already free.
  if (co_line_release_notifier != nullptr) co_line_release_notifier(line);
  return true;
}

void release_expired_co_lines() {
  for (int line : colines.select_not_equal(str("user"), str())) (void)release_expired_co_line(line);
}

// Nothing is written to the chosen row: until its `call` column is filled, another allocation can
// return the same line.
bool allocate_co_line(int trunk, str const& excluded_type, int& line, int account) {
  line = 0;
  std::set<int> lines = colines.select(str("trunk"), id_text(trunk), no_limit, 0, false);
  if (lines.empty()) return true;
  // Only this trunk's lines: a seizure of another trunk's line must not be used here.
  if (account != 0) {
    for (int l : lines) {
      // The account's own seizure decides alone here; `call` and `type` are not consulted. If it
      // has expired, seized() frees it and the line competes again below.
      if (colines.get(l, str("user")) == id_text(account) && seized(l)) {
        line = l;
        return true;
      }
    }
  }
  for (int l : lines) {
    // in_call comes first, so an expired seizure on a line with a call is not freed by this loop.
    if (in_call(l) || seized(l) || colines.get(l, str("type")) == excluded_type) continue;
    line = l;
    return true;
  }
  report_busy(trunk);
  return false;
}
