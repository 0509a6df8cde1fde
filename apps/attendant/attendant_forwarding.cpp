// What happens when the rung extension cannot take the call (busy, unavailable, blocked, a
// failed leg), the keys of a called party that screens a caller, the no-answer and mailbox
// delays, the cell phones of an extension, the night service of an auto attendant and its fax
// detection.
#include <climits>
#include <ctime>

#include "apps/attendant/attendant_call.h"
#include "apps/attendant/attendant_internal.h"
#include "bus/commands.h"
#include "callctl/call_answer.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "apps/attendant/spoken_values.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

int64_t system_clock_seconds() { return static_cast<int64_t>(time(nullptr)); }

// A delay setting of the extension, else of its domain, else 20 seconds. A value that is no
// number is logged and passed over.
int seconds_setting(char const* column, str const& own, str const& domain_default) {
  // The extension's own value wins over the domain's. An empty value falls through silently and a
  // non-numeric one is logged, so own "" with domain "30" gives 30.
  for (str const* value : {&own, &domain_default}) {
    if (value->is_number()) return value->to_int();
    if (!value->is_empty())
      app_log(3, str_format("Attendant: %S %s is no number of seconds", column, *value));
  }
  return 20;
}

void notify_account(int account) {
  if (account_state_notifier != nullptr) account_state_notifier(account);
}

// The From user is brought to the global form of the domain before find_user_by_cell_number looks
// it up, so a caller is recognised only if the cells table holds the number in that same form.
str caller_global_number(int row, int domain) {
  return domain_number_to_global(domain, name_addr(call_cell(row, "from")).uri().user());
}

}  // namespace

// cell_phone_allowed_now reads the time through this pointer, so replacing it moves the check of
// the business hours too.
int64_t (*attendant_clock)() = system_clock_seconds;

int get_cfn_timeout(int account) {
  return seconds_setting("cfn_timeout", extension_value(account, "cfn_timeout"),
                         domains.get(user_domain(account), "cfn_timeout"));
}

// 100000 stands for "no mailbox timer": ring_screened tests the result against its own no_timer
// before it sets the timer.
int get_mailbox_timeout(int account) {
  if (!mailbox_enabled(account)) return 100000;
  return seconds_setting("mb_timeout", extension_value(account, "mb_timeout"),
                         domains.get(user_domain(account), "mb_timeout"));
}

// Needs both a numeric "timeout" and at least one word in "operator"; with either missing no timer
// is set.
void attendant_call::arm_operator_timer() {
  str timeout = attendant_setting("timeout");
  if (timeout.is_number() && !attendant_setting("operator").word(0, str(" ")).is_empty())
    set_timer(timeout.to_int(), "operator");
}

// ---- Unavailable, busy, blocked ---------------------------------------------------------------

void attendant_call::handle_unavailable() {
  ctrl_send_clear_dialog_timeout(call_id);
  // Forwarding comes before callback, mailbox and refusal. A target that is the extension itself
  // is passed over, as the call would only return to the place that could not take it.
  str cfa = forwarding_target("cfa");
  if (!cfa.is_empty() && !is_own_extension(cfa)) {
    redirect(cfa);
    return;
  }
  offer_callback_or_mailbox("unavailable", 480, "Temporarily Unavailable");
}

// What a caller gets when the extension cannot take the call and no forwarding applies: the
// callback offer when camp-on is allowed, else the mailbox, else the refusal.
void attendant_call::offer_callback_or_mailbox(char const* reason, int code, char const* text) {
  // Only other calls make the extension busy: this call's own legs that just failed (a phone
  // that declined) leave it free, and a callback would wait for a call that is not there.
  int own_legs = calls.count_pair(str("reference"), call_id, str("extension"), str(dest, 0));
  // With 2 calls at the extension, 1 of them this call's leg, 2 > 1 holds and camp-on is
  // considered. With that leg alone 1 > 1 fails and the caller goes on to the mailbox or the
  // refusal.
  if (count_extension_calls(dest) > own_legs && camp_on_allowed(row, domain, dest)) {
    set_call_state(row, str("connected"));
    // From here the caller decides by key: on_dtmf hands the keys of this state to
    // on_callback_offer_key.
    set_state(str("ask_cb"));
    return;
  }
  // A caller who got the callback offer has returned above, so the email goes out only when the
  // call ends in the mailbox or in a refusal.
  send_missed_call_email();
  if (mailbox_enabled(dest))
    to_mailbox(reason);
  else
    reject("busy", code, str(text));
}

void attendant_call::handle_busy() {
  ctrl_send_clear_dialog_timeout(call_id);
  str cfb = forwarding_target("cfb");
  if (!cfb.is_empty() && !is_own_extension(cfb)) {
    // The word "busy" as target is a keyword and no destination: it refuses with 486 at once,
    // without the callback offer or the mailbox that an empty target would lead to.
    if (cfb.equals_nocase_cstr("busy"))
      reject("busy", 486, str("Busy Here"));
    else
      redirect(cfb);
    return;
  }
  offer_callback_or_mailbox("user-busy", 486, "Busy Here");
}

// Unlike a busy extension, a blocked one sends the missed-call email even when the call is then
// forwarded, and it leads to neither callback offer nor mailbox. The state "blocked" counts as a
// menu state in on_dtmf, so the caller can still type.
void attendant_call::handle_blocked() {
  send_missed_call_email();
  str cfb = forwarding_target("cfb");
  if (!cfb.is_empty() && !is_own_extension(cfb))
    redirect(cfb);
  else
    set_state(str("blocked"));
}

// ---- A failed leg -----------------------------------------------------------------------------

void attendant_call::on_call_failure(int code, str const& leg_key, str const& redirect_text) {
  int leg = find_call_row(leg_key);
  // A leg whose row is already gone has nothing left to decide.
  if (leg == 0) return;
  int trunk = call_cell(leg, "trunk").to_int();
  // Failover is tried before the other legs are counted and before any forwarding, because a
  // replacement leg simply keeps the extension ringing. The trunk decides by the response code
  // whether it is allowed.
  auto& apps = call_apps;
  if (trunk != 0 && apps.trunk_allows_failover != nullptr && apps.place_outbound_call != nullptr &&
      apps.trunk_allows_failover(trunk, code)) {
    // The failed leg's own number: with several cell phones the one called last is another.
    str number = call_cell(leg, "ivr_var3");
    // redirect_number holds the number call_cell_phone dialled last; it serves only when the leg
    // carries no number of its own.
    if (number.is_empty()) number = redirect_number;
    int next = 0;
    int placed = apps.place_outbound_call(next, row, dest, number,
                                          extension_value(dest, "cell_conn"),
                                          call_cell(leg, "dp_prio").to_int());
    if (placed == 0 && next != 0) {
      // The new leg gets the same two cells that call_cell_phone writes. Without the number a
      // second failure could not repeat the failover for this phone, and without the extension the
      // leg would not count among the own legs in offer_callback_or_mailbox.
      calls.set(next, "extension", str(dest, 0), true);
      calls.set(next, "ivr_var3", number);
      notify_account(dest);
      return;
    }
  }
  // While another leg still refers to this call, one failure decides nothing. The row of the
  // failed leg still exists at this point, hence the limit of 1 and not 0.
  if (calls.count("reference", call_id) > 1) return;
  ctrl_send_clear_dialog_timeout(call_id);
  int rung = call_cell(leg, "extension").to_int();
  // A phone answered with a redirect. Without a contact text, a 302 for instance, the code falls
  // through to the end and is handled as unavailable.
  if (code >= 300 && code <= 399 && !redirect_text.is_empty()) {
    name_addr contact(redirect_text);
    sip_uri const& uri = contact.uri();
    int account = 0, account_domain = 0;
    (void)find_user_by_uri(uri, account, account_domain);
    str govm = domains.get(domain, "code_govm");
    // The phone redirected to its own account, which here means its mailbox; dialling the number
    // would ring the same phone again. The domain's code_govm as user part has the same effect. A
    // contact outside this domain is not dialled but handled as unavailable.
    if (account_domain == domain && account != 0 && account == rung && mailbox_enabled(rung)) {
      to_mailbox("user-busy");
    } else if (account_domain == domain && !govm.is_empty() && uri.user() == govm &&
               mailbox_enabled(rung)) {
      to_mailbox("user-busy");
    } else if (account_domain == domain && !uri.user().is_empty()) {
      redirect(uri.user());
    } else {
      handle_unavailable();
    }
    return;
  }
  // Only 486 counts as busy and uses the "cfb" target; a 480 or 603, for example, uses "cfa".
  if (code == 486)
    handle_busy();
  else
    handle_unavailable();
}

void attendant_call::on_called_party_dtmf(str const& leg_key, str const& key) {
  int leg = find_call_row(leg_key);
  if (leg == 0) return;
  if (key.length() != 1) {
    app_log(0, str_format("Attendant: Received unknown DTMF %s", key));
    return;
  }
  // The keys of the called party count only while the call waits for the decision on a screened
  // caller; at other times they are dropped.
  if (state != "ask4") return;
  if (key == "1") {
    // Each accepted key ends the screening, so the recorded name is removed first. An ignored key,
    // such as "2" without a mailbox, leaves the recording in place and the question open.
    delete_name_recording();
    change_call_owner(row, 0, str("attendant"));
    answer_call(row, call_id, leg_key, false);
    set_state(str("connected"));
  } else if (key == "2" && mailbox_enabled(dest)) {
    delete_name_recording();
    to_mailbox("deflection");
  } else if (key == "3") {
    delete_name_recording();
    // Refusing the caller follows the busy path, so a "cfb" target, the callback offer or the
    // mailbox may still apply.
    handle_busy();
  }
}

// ---- Cell phones ------------------------------------------------------------------------------

bool attendant_call::call_cell_phone(str const& number) {
  // Stored before the checks, so it names the number even when no leg comes about.
  redirect_number = number;
  if (call_apps.place_outbound_call == nullptr || number.is_empty()) return false;
  int leg = 0;
  // No leg was tried before, so the lowest int is passed where a failover in on_call_failure
  // passes the dp_prio of the failed leg.
  int placed = call_apps.place_outbound_call(leg, row, dest, number,
                                             extension_value(dest, "cell_conn"), INT_MIN);
  if (placed != 0 || leg == 0) return false;
  calls.set(leg, "extension", str(dest, 0), true);
  // Each cell leg keeps the number it dialled, for a failover of just that leg.
  calls.set(leg, "ivr_var3", number);
  notify_account(dest);
  return true;
}

int find_user_by_cell_number(int domain, str const& number) {
  if (number.is_empty()) return 0;
  // Users of several domains may share one number, so the rows are walked until one belongs to a
  // user of this domain. The first such row wins.
  for (int r : cells.select("number", number, 1 << 30, 0, false)) {
    int account = cells.get_int(r, "user");
    if (account != 0 && user_domain(account) == domain) return account;
  }
  return 0;
}

// True means the call was taken over here; false leaves it to the ordinary handling with dest
// unchanged.
bool attendant_call::handle_call_from_cell() {
  if (!call_cell(row, "extension").is_empty()) return false;
  str number = caller_global_number(row, domain);
  if (number.is_empty()) return false;
  int account = find_user_by_cell_number(domain, number);
  if (account == 0 || extension_value(account, "mb_pin").is_empty()) return false;
  // From here dest is the caller's own account, not a party to be rung; on_cell_menu_key relies on
  // that.
  dest = account;
  if (call_cell(row, "lang").is_empty()) calls.set(row, "lang", user_web_language(account));
  arm_hangup_timer();
  set_call_state(row, str("connected"));
  app_log(7, str_format("Received call from cell phone %s", number));
  set_state(str("cell_calling"));
  return true;
}

bool cell_phone_allowed_now(int account) {
  str when = extension_value(account, "cell_night");
  auto& apps = call_apps;
  // Three kinds of value: "specify" goes by the hours of the extension, a number names a service
  // flag account, and anything else, empty included, allows the call. A hook that is not set also
  // allows it.
  if (when == "specify") {
    if (apps.outside_business_hours == nullptr) return true;
    str zone = account_timezone_source != nullptr ? account_timezone_source(account) : str();
    int64_t now = attendant_clock();
    // Without a zone converter the hours are compared with UTC.
    str local = apps.zone_local_time != nullptr ? apps.zone_local_time(now, zone) : utc_time_text(now);
    auto hours = [&](char const* column) { return extension_value(account, str(column)); };
    return !apps.outside_business_hours(local, hours("hours_holiday"), hours("hours_sun"),
                                        hours("hours_mon"), hours("hours_tue"), hours("hours_wed"),
                                        hours("hours_thu"), hours("hours_fri"), hours("hours_sat"));
  }
  if (when.is_number()) {
    // The cell phones stay silent while the service flag is on.
    return apps.service_flag_state == nullptr || apps.service_flag_state(when.to_int()) == "false";
  }
  return true;
}

// Both output arguments are filled even when the answer is false, so a caller must test the result
// before it uses them.
bool attendant_call::should_fork_to_cell(std::set<int>& cell_rows, str& cell_time) const {
  cell_rows = cells.select("user", str(dest, 0), 1 << 30, 0, false);
  cell_time = extension_value(dest, "cell_time");
  if (cell_rows.empty() || cell_time.is_empty()) return false;
  str number = caller_global_number(row, domain);
  // Forking would ring the very phone the call comes from.
  if (!number.is_empty() && find_user_by_cell_number(domain, number) == dest) {
    app_log(7, str("Attendant: No forking to the cell phone because call comes from that number"));
    return false;
  }
  return cell_phone_allowed_now(dest);
}

// ---- Night service and welcome conditions -----------------------------------------------------

bool service_flag_true(int domain, int attendants_row, char const* value_column,
                       char const* condition_column, str& value) {
  str v = attendants.get(attendants_row, str(value_column));
  if (v.is_empty()) return false;
  // Without a condition column a non-empty value is enough. In the other case the named flag must
  // be "true". On false the caller's value stays untouched.
  if (condition_column == nullptr) {
    value = v;
    return true;
  }
  str condition = attendants.get(attendants_row, str(condition_column));
  if (condition.is_empty() || call_apps.service_flag_state == nullptr) return false;
  int flag = find_user(domain, condition, false);
  if (flag == 0 || call_apps.service_flag_state(flag) != "true") return false;
  value = v;
  return true;
}

bool attendant_call::night_service() {
  str flags = attendant_setting("flag"), nights = attendant_setting("night");
  // The two lists are paired by position: with flags "800 #t" and nights "200 300", an active 800
  // leads to 200 and otherwise everything goes to 300. The first pair with an empty half ends the
  // search, even if further words follow.
  for (int i = 0;; i++) {
    str flag = flags.word(i, str(" "));
    str target = normalize_phone_number(domain, nights.word(i, str(" ")));
    if (flag.is_empty() || target.is_empty()) return false;
    if (flag.equals_nocase_cstr("#t")) {
      app_log(7, str_format("Attendant: Redirect all calls to %s", target));
    } else {
      int account = find_user(domain, flag, false);
      if (!users.get_equals(account, "type", "srvflags")) {
        app_log(3, str_format("Attendant: Account %s is not a Service Flag", flag));
        continue;
      }
      if (call_apps.service_flag_state == nullptr || call_apps.service_flag_state(account) != "true")
        continue;
      app_log(7, str_format("Attendant: Goto night service %s", target));
    }
    route_to(user, target, call_cell(row, "to"));
    return true;
  }
}

void attendant_call::stop_fax_detection() {
  if (attendant_row != 0) ctrl_send_fax_detection(call_id, false);
}

void attendant_call::setup_fax_detection() {
  if (attendant_row == 0) return;
  // A menu entry whose input contains an 'f' asks for fax handling, since on_menu_key accepts 'f'
  // as a key like a digit. One such entry is enough, so the request is sent once.
  for (int i = 0; i < 10; i++)
    if (attendant_setting(str_format("input_%d", i).c_str()).to_lower().contains_char('f')) {
      ctrl_send_fax_detection(call_id, true);
      return;
    }
}
