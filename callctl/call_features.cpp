/*
 * Carries out recording on command, the matter code and charging for a running call, with the call
 * row as the shared state. Charging is a loop: update_call_charge takes one period and arms a
 * timer, and handle_dialog_timeout calls it again when that runs out. Credit and message storage
 * are reached through call_apps, whose entries may be null.
 */
#include "callctl/call_features.h"

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_recording.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }
void put(int row, char const* column, str const& value) {
  calls.set(row, column, value, true, true);
}

void play_beep(str const& key, char const* file) {
  ctrl_send_set_playfile(key, str(file), false, str());
}

// Advice of charge (and, after the first period, the charge beeps) to the charged extension.
void advise_charge(int row, str const& key, int account, str const& price, bool at_answer) {
  if (cell(row, "extension").to_int() != account || account == 0) return;
  auto const& apps = call_apps;
  str beep = domains.get(cell(row, "domain").to_int(), str("charge_beep"));
  // The current period is already paid, so has_credit asks about the next one. The low-credit beep
  // sounds under any setting but "never", the plain one only under "always". update_call_charge
  // has already checked that has_credit is not null.
  if (!at_answer && beep != "never") {
    if (!apps.has_credit(account, price))
      play_beep(key, "$m/bi_charge3.wav");
    else if (beep == "always")
      play_beep(key, "$m/bi_charge1.wav");
  }
  if (apps.aoc_charging_text != nullptr)
    ctrl_send_aoc(key, apps.aoc_charging_text(cell(row, "cost")));
}

}  // namespace

void set_call_recording(str const& key, str const& state) {
  int row = find_call_row(key);
  if (row == 0) {
    if (log_enabled(log_sip, 1))
      log_message(log_sip, 1, str_format("Record: Call %s not found", key));
    return;
  }
  if (state == "on") {
    int account = cell(row, "extension").to_int();
    if (account == 0 || call_apps.store_call_recording_message == nullptr) return;
    str file = call_apps.store_call_recording_message(row, account, str("rec"));
    if (!file.is_empty()) ctrl_send_set_recording(key, str("record"), file, true);
  } else if (state == "off") {
    ctrl_send_set_recording(key, str("record"), str(), true);
  }
}

void set_call_cmc(int row, str const& code) {
  int primary = primary_call_row(row);
  if (primary == 0) return;
  put(primary, "cmc", code);
  str rec = cell(primary, "rec");
  int at = rec.find(str("%cmc%"));
  if (at < 0) return;
  // The 5 is the length of "%cmc%": with the code 123, "a-%cmc%.wav" becomes "a-123.wav". The
  // "rec" cell is left alone, so a later code finds the placeholder again.
  str renamed = rec.substr(0, at) + safe_file_name_part(code) + rec.substr_from(at + 5);
  ctrl_send_change_record_filename(call_row_id(primary), str("tape"), renamed);
}

namespace {

// Longer codes fit no address-book column or phone display; the rule is an administrator's text.
int const max_cmc_digits = 18;

str random_cmc(int domain, int digits) {
  str code;
  str domain_id(domain, 0);
  for (int attempt = 0; attempt < 20; attempt++) {
    code = str();
    for (int i = 0; i < digits; i++) code += char('0' + random_number() % 10);
    if (adrbook.find_pair(str("cmc"), code, str("domain"), domain_id) == 0) break;
  }
  return code;
}

str ascending_cmc(int domain, int digits) {
  int64_t last = 0;
  str stored = domains.get(domain, "last_cmc").trim(str(" "));
  // Only leading digits are read; an empty value counts as 0. With four digits, "0041" leads to
  // "0042" and "9999" to "10000", since the width is a minimum.
  for (int i = 0; i < stored.length() && stored[i] >= '0' && stored[i] <= '9'; i++)
    last = last * 10 + (stored[i] - '0');
  if (last >= INT64_C(999999999999999999)) last = 0;  // the counter wraps rather than overflows
  str code = str_format("%0*d", digits, last + 1);
  domains.set(domain, "last_cmc", code, true, true);
  return code;
}

}  // namespace

str generate_call_cmc(int row, int domain, str const& rule) {
  if (rule.is_empty()) return str();
  int digits = rule.substr_from(1).to_int();
  if (digits < 0) digits = 0;
  if (digits > max_cmc_digits) digits = max_cmc_digits;
  str code;
  if (rule[0] == 'R')
    code = random_cmc(domain, digits);
  else if (rule[0] == 'A')
    code = ascending_cmc(domain, digits);
  // Also runs for a rule with another letter, so the empty code then replaces one stored before.
  set_call_cmc(row, code);
  return code;
}

// True means that the row was a charged one, not that the call goes on: it is also returned after
// the call was ended for lack of credit, when the row is gone.
bool update_call_charge(int row, str const& key, str const& upfront, bool at_answer) {
  if (!calls.has_row(row) || calls.get_is_empty(row, "rd")) return false;
  auto const& apps = call_apps;
  if (apps.has_credit == nullptr || apps.deduct_credit == nullptr ||
      apps.add_money_amounts == nullptr)
    return false;
  int period = cell(row, "rd").to_int();
  int account = cell(row, "rc").to_int();
  str price = cell(row, "rp");
  if (!upfront.is_empty()) (void)apps.deduct_credit(account, upfront);
  if (!apps.has_credit(account, price) || !apps.deduct_credit(account, price)) {
    if (log_enabled(log_app, 4))
      log_message(log_app, 4, str_format("Charging: credit exhausted, ending call %s", key));
    // The phase is closed while the row still exists, because the hang-up deletes it. No new timer
    // is armed on this path.
    set_call_phase(row, str());
    hangup_call_and_legs(row);
    return true;
  }
  put(row, "cost", apps.add_money_amounts(cell(row, "cost"), price));
  // A period below one second would bring the timer straight back: charge once and stop.
  if (period > 0)
    ctrl_send_set_dialog_timeout_seconds(key, period, str("tocrg"));
  else if (log_enabled(log_app, 2))
    log_message(log_app, 2, str_format("Charging: call %s has no valid period", key));
  // Comes last because the advice reads the new "cost" and tests the credit left after the
  // deduction.
  advise_charge(row, key, account, price, at_answer);
  return true;
}
