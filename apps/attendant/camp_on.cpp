// Camp-on: who may wait for a busy or unanswered extension, the pending requests (memory-only
// table autocallback), and the callback that starts when both parties are free again.
#include "apps/attendant/attendant_call.h"
#include "apps/attendant/attendant_internal.h"
#include "callctl/call_applications.h"
#include "callctl/incoming_call.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

// The seconds the called-back party has to press a key.
constexpr int callback_answer_seconds = 30;

str request_cell(int r, char const* column) { return auto_callbacks.get(r, column); }

// The first request (lowest id: the columns have no index) whose `column` is the account.
int first_request(char const* column, int account) {
  std::set<int> rows = auto_callbacks.select(column, str(account, 0), 1, 0, false);
  return rows.empty() ? 0 : *rows.begin();
}

// Account 0 stands for an outside number, whose calls cannot be counted here; it is taken as free.
bool has_no_calls(int account) { return account == 0 || count_extension_calls(account) == 0; }

}  // namespace

// The domain's setting overrides the general one, and only "false" forbids. After that the first
// matching rule decides: black list, white list, known cell phone, and at last whether the caller
// is an extension.
bool camp_on_allowed(int call, int domain, int account) {
  str enabled = domains.get(domain, "camp_enabled");
  if (enabled.is_empty()) enabled = get_setting(setting::camp_enabled);
  if (enabled == "false") return false;
  str number =
      domain_number_to_global(domain, name_addr(call_cell(call, "from")).uri().user());
  // Without a number there is nothing to call back, so even an extension is refused.
  if (number.is_empty()) return false;
  str listed = address_book_type(account, number);
  if (listed == "black") {
    app_log(5, str_format("Caller %s is on the black list, not allowing camp on", number));
    return false;
  }
  if (listed == "white") {
    app_log(5, str_format("Caller %s is on the white list, allowing camp on", number));
    return true;
  }
  if (find_user_by_cell_number(domain, number) != 0) {
    app_log(5, str_format("Caller %s is known cell phone, allowing camp on", number));
    return true;
  }
  return call_cell(call, "extension").to_int() != 0;
}

// Passes 0 as the caller, so do-not-disturb counts in full and no "disturb" permission is
// considered.
bool extension_reachable(int account) {
  return !is_dnd(account, 0) && !ringing_registrations(account).empty() &&
         extension_has_free_line(account, false);
}

// Starts at most one callback. Requests of others for this account come before the account's own.
// Its own calls are not counted here, only those of the other party.
void check_auto_callbacks(int account) {
  if (account == 0) return;
  int waited_for = first_request("tuser", account);
  if (waited_for != 0 && has_no_calls(request_cell(waited_for, "fuser").to_int())) {
    start_auto_callback(waited_for);
    return;
  }
  int waiting = first_request("fuser", account);
  // A request marked active is not started again from the side of the party that waits.
  if (waiting != 0 && request_cell(waiting, "active") != "true" &&
      has_no_calls(request_cell(waiting, "tuser").to_int()))
    start_auto_callback(waiting);
}

void start_auto_callback(int r) {
  int waiting = request_cell(r, "fuser").to_int();
  int target = request_cell(r, "tuser").to_int();
  str number = request_cell(r, "number");
  // Tested before any row is removed, so that the request survives.
  if (call_apps.caller_start_camp_on == nullptr) {
    app_log(3, str("Attendant: No callback calls; the camp-on request stays"));
    return;
  }
  // A request from outside has no account, only a number, which is turned into an address in the
  // target's domain. All cells were copied above, because the row is removed before the call
  // starts and cannot start a second callback.
  if (waiting == 0) {
    str from = str("<") + make_sip_uri(number, user_domain(target)).to_text() + str(">");
    auto_callbacks.remove_row(r);
    app_log(5, str_format("Attendant: Calling back %s for %s", number, user_name(target)));
    call_apps.caller_start_camp_on(target, from, user_name_addr(target, str()), number, true,
                                   callback_answer_seconds);
    return;
  }
  // A waiting extension that cannot take the call keeps its request for a later attempt.
  if (is_dnd(waiting, target) || ringing_registrations(waiting).empty()) return;
  // Requests in both directions go: when these two are connected, the target's own wish to reach
  // the waiting party is met too.
  auto_callbacks.remove_row(r);
  auto_callbacks.remove_where_pair(str("tuser"), str(waiting, 0), str("fuser"), str(target, 0));
  auto_callbacks.remove_where_pair(str("tuser"), str(target, 0), str("fuser"), str(waiting, 0));
  app_log(5, str_format("Attendant: Calling back %s for %s", user_name(waiting), user_name(target)));
  call_apps.caller_start_camp_on(target, user_name_addr(waiting, str()),
                                 user_name_addr(target, str()), user_name(waiting), true,
                                 callback_answer_seconds);
}
