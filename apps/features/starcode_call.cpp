/*
 * Drives a star-code call as a state machine whose state is kept in the call row. Each event loads
 * five columns into a starcode_call, runs one step and writes the changed ones back on
 * destruction. `start` lets `dispatch` choose the first state; after that, ends of prompts and
 * keys move it on through set_state, which rebuilds the play list that play_next sends file by
 * file. Setting `row` to 0 gives the call up, after a hang-up or a hand-over, and stops further
 * sending and saving.
 */
#include "apps/features/starcode_call.h"

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

// The order must match the `fields` arrays of the constructor and the destructor: index i ties a
// column, its member and its `loaded` copy together.
char const* const columns[5] = {"ivr_state", "ivr_files", "ivr_var1", "ivr_var2", "ivr_var3"};

str cell(int row, char const* column) { return calls.get(row, column); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// The entries take the reporting leg; the application's state is on the primary row.
void on_start(int row, str const& text) {
  starcode_call object(call_row_id(row));
  object.start(text, false);
}

void on_playback_end(int row) {
  starcode_call object(call_row_id(primary_call_row(row)));
  object.on_playback_end();
}

void on_dtmf(int row, str const& key) {
  starcode_call object(call_row_id(primary_call_row(row)));
  object.on_dtmf(key);
}

}  // namespace

starcode_call::starcode_call(str const& id) : call_id(id) {
  row = call_id.is_empty() ? 0 : calls.find(str("id"), call_id);
  if (row == 0) {
    app_log(0, str_format("Starcode: Cannot find call %s", call_id));
    return;
  }
  account = cell(row, "ivr_user").to_int();
  domain = user_domain(account);
  str* fields[5] = {&ivr_state, &ivr_files, &ivr_var1, &ivr_var2, &ivr_var3};
  for (int i = 0; i < 5; i++) {
    loaded[i] = cell(row, columns[i]);
    *fields[i] = loaded[i];
  }
}

starcode_call::~starcode_call() {
  // A row handed to another application has `row` 0 here, so the columns its new owner writes are
  // not overwritten with old star-code values.
  if (row == 0 || !calls.has_row(row)) return;
  str const* fields[5] = {&ivr_state, &ivr_files, &ivr_var1, &ivr_var2, &ivr_var3};
  bool changed = false;
  for (int i = 0; i < 5; i++) {
    if (*fields[i] == loaded[i]) continue;
    calls.set(row, str(columns[i]), *fields[i], false, true);
    changed = true;
  }
  if (changed && !calls.write_row(row, true))
    app_log(1, str_format("Starcode: Could not save call %s", call_id));
}

void starcode_call::start(str const& dialled, bool pin_checked) {
  if (row == 0) return;
  hangup_calls_by_reference(call_id);
  set_call_state(row, str("connected"));
  ivr_state = dispatch(dialled, pin_checked);
  // The dispatched code may itself have ended the call or given the row away, so the row is
  // checked before anything more is done with it.
  if (row == 0 || !calls.has_row(row)) {
    row = 0;
    return;
  }
  str first = ivr_state.word(0, str::lws);
  if (first == "mailbox" || first == "mailbox_rec") {
    change_call_owner(row, account, str("mailbox"));
    int handed = row;
    // The voicemail owns the row from here on and writes its own columns.
    row = 0;
    if (first == "mailbox") {
      set_call_diversion(handed, account, str("unconditional"));
      if (call_apps.mailbox_start != nullptr) call_apps.mailbox_start(handed);
    } else if (call_apps.mailbox_start_greeting != nullptr) {
      call_apps.mailbox_start_greeting(handed);
    }
    return;
  }
  ivr_files = state_prompts();
  (void)play_next();
}

void starcode_call::on_playback_end() {
  // The queue comes first: the state moves on only when no file is left. Then "cfae" becomes
  // "cfae1" to wait for a destination, "wrongpin" returns to "pin", "pin" repeats its own prompt,
  // and a state not named below ends the call.
  if (row == 0 || play_next()) return;
  str const& s = ivr_state;
  if (s == "cfr1" || s == "cfr2" || s == "wkw" || s == "pin" || s == "ie" || s == "pe" ||
      s == "cleanup" || s == "re")
    set_state(s);
  else if (s == "cfr6")
    set_state(str("cfr2"));
  else if (s == "cfae" || s == "cfbe" || s == "cfne" || s == "cfaa")
    set_state(s + str("1"));
  else if (s == "prerec")
    set_state(str("record"));
  else if (s == "wrongpin")
    set_state(str("pin"));
  else
    hang_up();
}

void starcode_call::on_dtmf(str const& key) {
  if (row == 0 || key.is_empty()) return;
  if (ivr_state == "prerec" || ivr_state == "record") {
    // Digits are not collected here: ivr_var1 holds the descriptor, and a digit appended to it
    // would make "*" rewrite another cell or delete another file.
    if (key == "*") delete_recording();
    return;
  }
  collect_digits(key);
}

void starcode_call::set_state(str const& next) {
  if (row == 0) return;
  set_call_phase(row, str(next == "prerec" || next == "deleted" ? "dw" : "dt"));
  // Copied before the assignment because leaving "record" must be noticed below. `next` may refer
  // to ivr_state itself, as when on_playback_end repeats a state.
  str old = ivr_state;
  ivr_state = next;
  if (next == "record") {
    start_recording();
    return;
  }
  if (old == "record") ctrl_send_set_recording(call_id, str("prompt"), str(), false);
  // state_prompts reads ivr_state, so the new state must already be set.
  ivr_files = state_prompts();
  if (!ivr_files.is_empty()) (void)play_next();
}

bool starcode_call::play_next() {
  str files = ivr_files.trim(str::lws);
  if (row == 0 || files.is_empty()) {
    ivr_files = files;
    return false;
  }
  str first = files.word(0, str::lws);
  // "a.wav b.wav" sends a.wav and keeps "b.wav" for the next end of playback.
  ivr_files = files.word_rest(1, str::lws).trim(str::lws);
  // The noise only fills the silence while a state waits for keys: it loops and never ends.
  bool loop = first == "$m/noise.wav";
  ctrl_send_set_dialog_state(call_id, first, loop, !loop, str(), true, 200, str("Ok"), str());
  return true;
}

void starcode_call::answer() {
  if (row == 0) return;
  ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, 200, str("Ok"), str());
}

void starcode_call::hang_up() {
  if (row == 0) return;
  hangup_call(row, 487, str("Request Terminated"));
  // hangup_call needs the row number, so it is cleared only afterwards.
  row = 0;
}

void starcode_register() {
  call_apps.starcode_start = on_start;
  call_apps.starcode_on_playback_end = on_playback_end;
  call_apps.starcode_on_dtmf = on_dtmf;
}
