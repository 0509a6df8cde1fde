/*
 * Runs the call that toggles a service flag. Each entry builds a srvflag_call from the call row,
 * does one step and lets the destructor write changed columns back, so the row alone carries state
 * between events. `start` toggles the stored flag when allowed, then asks service_flag_state for
 * the resulting value, picks the prompt and answers by playing it; the end of that prompt hangs
 * up. A `call` of 0 marks a missing or ended row and keeps the object from touching it.
 */
#include "apps/features/srvflag_call.h"

#include "apps/features/service_flags.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/wildcard.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// Compares with the value read at construction, so an event that changed nothing leaves `changed`
// false and the destructor skips write_row.
void write_if_changed(int row, char const* column, str const& value, str const& loaded,
                      bool& changed) {
  if (value == loaded) return;
  calls.set(row, column, value, false, true);
  changed = true;
}

void on_start(int row) {
  srvflag_call object(call_row_id(row));
  (void)object.start();
}

void on_playback_end(int row) {
  srvflag_call object(call_row_id(primary_call_row(row)));
  object.on_playback_end();
}

// Keys change nothing; the object is built and ended as for any event of the call.
void on_dtmf(int row, str const&) { srvflag_call object(call_row_id(primary_call_row(row))); }

}  // namespace

srvflag_call::srvflag_call(str const& id) : call_id(id) {
  call = call_id.is_empty() ? 0 : calls.find(str("id"), call_id);
  if (call == 0) {
    app_log(0, str_format("Service Flag: Cannot find call %s", call_id));
    return;
  }
  account = cell(call, "ivr_user").to_int();
  state_loaded = cell(call, "ivr_state");
  files_loaded = cell(call, "ivr_files");
  first_var_loaded = cell(call, "ivr_var1");
  flag = users.get(account, str("id")).to_int();
  state = state_loaded;
  files = files_loaded;
  first_var = first_var_loaded;
}

// The has_row test covers a row that was removed while the event ran.
srvflag_call::~srvflag_call() {
  if (call == 0 || !calls.has_row(call)) return;
  bool changed = false;
  write_if_changed(call, "ivr_state", state, state_loaded, changed);
  write_if_changed(call, "ivr_files", files, files_loaded, changed);
  write_if_changed(call, "ivr_var1", first_var, first_var_loaded, changed);
  if (changed) (void)calls.write_row(call, true);
}

bool srvflag_call::may_switch() const {
  str list = srvflags.get(flag, str("allow_ext"));
  if (list.trim(str::lws).is_empty()) return true;
  int extension = cell(call, "extension").to_int();
  // Once `allow_ext` holds a pattern, a call without an extension in its row cannot switch the
  // flag.
  if (extension == 0) return false;
  str name = user_name(extension);
  for (int n = 0;; n++) {
    str pattern = list.word(n, str::lws);
    if (pattern.is_empty()) return false;
    if (wildcard_match(name, pattern)) return true;
  }
}

str srvflag_call::state_prompt() const {
  bool on = state == "on";
  str sound = srvflags.get(flag, str("sound"));
  if (sound == "night") return str(on ? "$a/bi_night_on.wav" : "$a/bi_night_off.wav");
  if (sound == "service") return str(on ? "$a/bi_active.wav" : "$a/bi_inactive.wav");
  return str(on ? "$m/bi_gong1.wav" : "$m/bi_gong2.wav");
}

bool srvflag_call::play_state() {
  if (files.trim(str::lws).is_empty()) return false;
  str first = files.word(0, str::lws);
  // The file leaves the queue before it is sent, so the column written back lists only what is
  // still to be played.
  files = files.word_rest(1, str::lws).trim(str::lws);
  ctrl_send_set_dialog_state(call_id, first, false, true, str(), true, 200, str("Ok"), str());
  return true;
}

bool srvflag_call::start() {
  if (call == 0) return false;
  hangup_calls_by_reference(call_id);
  str name = user_address(account);
  if (srvflags.get(flag, str("mode")) == "clock") {
    app_log(5, str_format("Service Flag: %s follows its schedule; a call does not switch it", name));
  } else if (may_switch()) {
    // Any stored text other than "true", the empty one included, counts as off and becomes "true".
    str now = srvflags.get(flag, str("state")) == "true" ? str("false") : str("true");
    srvflags.set(flag, str("state"), now, true, true);
    app_log(5, str_format("Service Flag: %s switched to %s by a call", name, now));
    // Told after the new state is stored, so a watcher that queries the flag at once gets the new
    // value.
    if (account_state_notifier != nullptr) account_state_notifier(account);
  } else {
    app_log(5, str_format("Service Flag: caller may not switch %s", name));
  }
  // The prompt tells what every consumer of the flag sees from now on.
  state = service_flag_state(account) == "true" ? str("on") : str("off");
  set_call_phase(call, str("dt"));
  set_call_state(call, str("connected"));
  files = state_prompt();
  return play_state();
}

void srvflag_call::on_playback_end() {
  if (call == 0) return;
  hangup_call(call, 487, str("Request Terminated"));
  // With `call` at 0 the destructor writes nothing to the row that was just hung up.
  call = 0;
}

void srvflag_register() {
  call_apps.srvflag_start = on_start;
  call_apps.srvflag_on_playback_end = on_playback_end;
  call_apps.srvflag_on_dtmf = on_dtmf;
}
