// The play list of each star-code state, and the prompt recording of "prerec", "record" and
// "deleted".
#include <cstring>

#include "apps/features/starcode_call.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/schema.h"

namespace {

// The states whose list is one fixed prompt or a fixed run of prompts.
struct fixed_prompts {
  char const* state;
  char const* files;
};

// Searched from the top before any computed state, so the first row with a matching name wins.
// "record" and "tap" have an empty list and play nothing; without their rows the search would fall
// through to the unavailable announcement.
fixed_prompts const fixed[] = {
    {"trace", "$a/code_trace.wav"},
    {"bcide", "$a/code_bcide.wav"},
    {"bcidd", "$a/code_bcidd.wav"},
    {"cfad", "$a/code_cfad.wav"},
    {"cfbd", "$a/code_cfbd.wav"},
    {"cfnd", "$a/code_cfnd.wav"},
    {"dnde", "$a/code_dnde.wav"},
    {"dndd", "$a/code_dndd.wav"},
    {"agent_login", "$a/code_agent_login.wav"},
    {"agent_logout", "$a/code_agent_logout.wav"},
    {"clrvm", "$a/code_clrvm.wav"},
    {"banoe", "$a/code_banoe.wav"},
    {"banod", "$a/code_banod.wav"},
    {"vme", "$a/code_vme.wav"},
    {"vmd", "$a/code_vmd.wav"},
    {"trans", "$a/code_transfered.wav"},
    {"cfr1", "$a/ex_enter_extension_number.wav space50"},
    {"cfr2", "$a/ex_enter_access_code.wav space50"},
    {"cfr3", "$a/bi_active.wav"},
    {"cfr4", "$a/bi_inactive.wav"},
    {"cfr5", "$a/code_unavailable.wav"},
    {"cfr6", "$a/ex_wrong_pin_try_again.wav space20"},
    {"ie", "$a/aa_enter_extension_number.wav space50"},
    {"pe", "$a/aa_enter_extension_number.wav space50"},
    {"re", "$a/aa_enter_extension_number.wav space50"},
    {"cfae", "$a/code_cfae.wav $a/code_cf1.wav space10 $a/mb_to_delete.wav $a/bi_press_star.wav"},
    {"cfbe", "$a/code_cfbe.wav $a/code_cf1.wav space10 $a/mb_to_delete.wav $a/bi_press_star.wav"},
    {"cfne", "$a/code_cfne.wav $a/code_cf1.wav space10 $a/mb_to_delete.wav $a/bi_press_star.wav"},
    {"cfaa", "$a/aa_welcome_auto.wav $a/code_cfae.wav $a/code_cf1.wav space10 "
             "$a/mb_to_delete.wav $a/bi_press_star.wav"},
    {"cfae1", "$m/noise.wav"},
    {"cfbe1", "$m/noise.wav"},
    {"cfne1", "$m/noise.wav"},
    {"cfaa1", "$m/noise.wav"},
    {"park_failed", "$a/code_park_failed.wav"},
    {"retrieve_failed", "$a/code_pickup_failed.wav"},
    {"not_exist", "$a/aa_not_existing.wav"},
    {"not_allowed", "$a/ex_permission.wav"},
    {"cleanup", "$a/code_pound_confirm.wav space20"},
    {"prerec", "$a/code_record_start.wav $a/mb_to_delete.wav $a/bi_press_star.wav $m/mb_beep.wav"},
    {"record", ""},
    {"deleted", "$a/mb_message_deleted.wav"},
    {"tap", ""},
    {"wkw", "$a/wk_welcome.wav $a/wk_enter_time.wav $a/wk_enter_cancel.wav $a/bi_press_star.wav "
            "space50"},
    {"wko", "$a/wk_off.wav"},
    {"pin", "$a/ex_enter_access_code.wav space20"},
    {"wrongpin", "$a/mb_wrong_pin.wav space10"},
};

// Puts one blank between two lists and drops an empty side, so a speech hook that is null or
// yields nothing leaves no stray blank behind.
str join(str const& a, str const& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return a + str(" ") + b;
}

str spell(str const& text) {
  return call_apps.spell_digits != nullptr ? call_apps.spell_digits(text) : str();
}
str number(int64_t n) { return call_apps.speak_number != nullptr ? call_apps.speak_number(n) : str(); }
str phone_number(str const& text) {
  return call_apps.speak_phone_number != nullptr ? call_apps.speak_phone_number(text) : str();
}

// "12.50": twelve, dot, fifty. A fraction with a leading zero is spelled ("12.05": twelve, dot,
// zero, five): read as a number it would sound like five tenths.
str speak_amount(str const& amount) {
  // The amount splits at the point: "12.50" gives whole "12" and fraction "50", while "12" has an
  // empty fraction and ends after the whole number, without a spoken dot.
  str whole = amount.field(0, '.'), fraction = amount.field(1, '.');
  str spoken = number(whole.to_int());
  if (fraction.is_empty()) return spoken;
  spoken = join(spoken, spell(str(".")));
  return join(spoken, fraction[0] == '0' ? spell(fraction) : number(fraction.to_int()));
}

// The recording descriptor, checked. Only the tables of the applications whose prompts users
// record, a positive row and a file under "recordings/" count: ivr_var1 lives in a call row, and
// nothing read from one may rewrite another table or delete a file elsewhere.
struct recording_fields {
  str table, file, column, recorded, deleted;
  int row = 0;
  bool valid = false;
};

// The words are table, row, file, column, recorded value and deleted value. The last two are
// form-encoded, so a stored value may contain blanks; they are decoded after the split, because
// decoding first would break such a value into several words.
recording_fields read_descriptor(str const& text) {
  recording_fields f;
  f.table = text.word(0, str::lws);
  str row = text.word(1, str::lws);
  // A row word that is no number becomes 0, which the row test below refuses.
  f.row = row.is_number() ? row.to_int() : 0;
  f.file = text.word(2, str::lws);
  f.column = text.word(3, str::lws);
  f.recorded = decode_form_value(text.word(4, str::lws));
  f.deleted = decode_form_value(text.word(5, str::lws));
  // Without a recorded value the column gets the file name itself.
  if (f.recorded.is_empty()) f.recorded = f.file;
  bool known_table = false;
  for (char const* t : {"extensions", "attendants", "ivrnodes", "acds"})
    if (f.table == t) known_table = true;
  bool safe_file = f.file.starts_with("recordings/") && f.file.find(str("..")) < 0 &&
                   f.file.right(4) == ".wav";
  // The order matters: has_row comes last, after the table name and the row number have passed, so
  // find_table is not called with an unknown name from the descriptor.
  f.valid = known_table && is_table_name(f.table) && f.row > 0 && safe_file &&
            !f.column.is_empty() && find_table(f.table).has_row(f.row);
  return f;
}

}  // namespace

// The fixed table goes first; the tests after it build the lists that contain a spoken value,
// taken from ivr_var1 or, for "credit", from the account's row. A state found in neither place
// gets the unavailable announcement instead of silence.
str starcode_call::state_prompts() const {
  str const& s = ivr_state;
  for (fixed_prompts const& p : fixed)
    if (s == p.state) return str(p.files);
  if (s == "black" || s == "white")
    return join(phone_number(ivr_var1),
                str(s == "black" ? "$a/code_blacklist.wav" : "$a/code_whitelist.wav"));
  if (s == "cfae2") return join(str("$a/code_cf2.wav"), spell(ivr_var1));
  if (s == "cfbe2") return join(str("$a/code_cf3.wav"), spell(ivr_var1));
  if (s == "cfne2") return join(str("$a/code_cf4.wav"), spell(ivr_var1));
  if (s == "park") return join(str("$a/code_park.wav"), spell(ivr_var1));
  if (s == "wkc") {
    str spoken = call_apps.speak_time != nullptr
                     ? call_apps.speak_time(ivr_var1, call_language(row))
                     : str();
    return join(str("$a/wk_on.wav"), spoken);
  }
  if (s == "credit")
    return join(str("$a/ex_your_credit.wav"), speak_amount(users.get(account, str("credit"))));
  return str("$a/code_unavailable.wav");
}

// An invalid descriptor ends the step before the call is answered or anything is written.
// Otherwise the column gets its recorded value right after the recording is requested, so the
// table names the new prompt from the start of the recording, not from its end.
void starcode_call::start_recording() {
  recording_fields f = read_descriptor(ivr_var1);
  if (!f.valid) {
    if (log_enabled(log_app, 5))
      log_message(log_app, 5, str_format("Starcode: Nothing to record for %s", ivr_var1));
    return;
  }
  answer();
  ctrl_send_set_recording(call_id, str("prompt"), f.file, false);
  find_table(f.table).set(f.row, f.column, f.recorded, true, true);
}

// Reads the same descriptor as start_recording. The column gets the deleted value before the file
// goes, and the recording is sent an empty file name before the delete command.
void starcode_call::delete_recording() {
  recording_fields f = read_descriptor(ivr_var1);
  if (f.valid) {
    find_table(f.table).set(f.row, f.column, f.deleted, true, true);
    ctrl_send_set_recording(call_id, str("prompt"), str(), false);
    ctrl_send_delete_file(f.file);
  }
  // Stands outside the test, so the state changes to "deleted" even when the descriptor was
  // refused.
  set_state(str("deleted"));
}
