// The attendant call object, its states and prompts, and the events call control hands it.
#include "apps/attendant/attendant_call.h"

#include "apps/attendant/attendant_internal.h"
#include "apps/attendant/ivrnode_call.h"
#include "apps/attendant/spoken_values.h"
#include "bus/commands.h"
#include "callctl/call_answer.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/str_format.h"
#include "core/log.h"
#include "core/version.h"
#include "net/network_config.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

// The position in this list is the index used everywhere else: load reads `loaded[i]` by it and
// the destructor lines up its `values` array with it. Reordering or inserting a name means
// changing both places.
char const* const loaded_columns[8] = {"ivr_state", "ivr_files", "ivr_var1", "ivr_var2",
                                       "ivr_var3",  "ivr_var4",  "ivr_var5", "ivr_var6"};

// Names the recorded names of anonymous callers; counts from 1 again after a restart, which is
// harmless because each file is deleted when its call ends. Guarded by pbx_mutex.
int anonymous_name_counter = 0;

// An outside IPv4 address whose route tells the address the exchange is reached at (nothing is
// sent to it).
char const outside_probe_address[] = "198.51.100.1";

// The caller waits while an extension is tried (call pickup finds such calls by the same
// states).
bool in_ringing_group(str const& s) { return s == "noise" || s == "ringing" || s == "redirecting"; }

// States whose prompt repeats instead of reporting its end. "redirecting" is left out although the
// caller waits there too: its prompt has to end, because on_playback_end then routes the call to
// `redirect_number`.
bool in_looping_group(str const& s) { return s == "ringing" || s == "noise" || s == "busy"; }

// An account is announced by its recorded name when its extension asks for that.
str account_announcement(int account, str const& fallback_name) {
  if (is_extension(account) && extension_value(account, "name_use").equals_nocase_cstr("true"))
    return recorded_name_path(account);
  return spell_digits(fallback_name);
}

// Tries the pairs wf1/wc1 to wf5/wc5 in order and the first whose condition holds wins. A pair
// without a condition is skipped here, since service_flag_true would accept an empty condition.
// After that come the plain `wavfile` setting and the built-in welcome.
str welcome_file(attendant_call const& a) {
  for (int i = 1; i <= 5; i++) {
    str value;
    str file_column = str_format("wf%d", i), condition_column = str_format("wc%d", i);
    if (a.attendant_setting(condition_column.c_str()).is_empty()) continue;
    if (service_flag_true(a.domain, a.attendant_row, file_column.c_str(), condition_column.c_str(),
                          value))
      return value;
  }
  str file = a.attendant_setting("wavfile");
  return file.is_empty() ? str("$a/aa_welcome_auto.wav") : file;
}

}  // namespace

str call_cell(int row, char const* column) { return calls.get(row, column); }

// The text is already formatted when the level is tested, so a message costs its formatting even
// when that level is switched off.
void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// ---- The object -------------------------------------------------------------------------------

attendant_call::attendant_call(str const& id) : call_id(id) {
  load(id.is_empty() ? 0 : find_call_row(id));
}

// A row that yields no call id is treated as not found, so `row` becomes 0 and the destructor
// leaves the table alone.
attendant_call::attendant_call(int call) : call_id(call_row_id(call)) {
  load(call_id.is_empty() ? 0 : call);
}

void attendant_call::load(int call) {
  row = call;
  if (row == 0) {
    app_log(0, str_format("Attendant: Cannot find call %s", call_id));
    return;
  }
  calls.get_cells(row,
                  {loaded_columns[0], loaded_columns[1], loaded_columns[2], loaded_columns[3],
                   loaded_columns[4], loaded_columns[5], loaded_columns[6], loaded_columns[7]},
                  loaded);
  // Both are row ids: read in place.
  user = calls.get_int(row, "ivr_user");
  // An attendant's call takes its domain from the attendant account. A plain extension call has no
  // such account and uses the domain stored in the call row.
  domain = user != 0 ? user_domain(user) : calls.get_int(row, "domain");
  attendant_row = user != 0 ? users.get_int(user, "id") : 0;
  state = loaded[0];
  static str const blank(" ");
  // The cell holds two words: "12 4711" gives `dest` 12 and `digits` "4711". An empty cell gives
  // account 0 and no digits.
  dest = loaded[2].word(0, blank).to_int();
  digits = loaded[2].word(1, blank);
  name_file = loaded[3];
  redirect_number = loaded[4];
  name_digits = loaded[5];
  spare = loaded[6].to_int();
  matches = loaded[7];
  // Kept so that the destructor can compare the parsed values and reuse the loaded text when
  // nothing moved.
  loaded_dest = dest;
  loaded_digits = digits;
  loaded_spare = spare;
}

// Writes the members back at the end of the event. The row is looked up again because a handler
// may have ended the call and removed it. A handler that ends or hands on the call sets `row` to 0
// first, so stale values cannot overwrite the row.
attendant_call::~attendant_call() {
  if (row == 0 || !calls.has_row(row)) return;
  // The two number columns are formatted only when their values may have changed: most events
  // leave them alone, and formatting is the dearest part of the write-back.
  bool same_choice = !loaded[2].is_empty() && dest == loaded_dest && digits == loaded_digits;
  // An empty cell counts as changed even when the values are still zero. On a new call `dest` 0
  // with no digits is therefore formatted as "0 " and stored, and later events find a filled cell
  // to compare with.
  bool same_spare = !loaded[6].is_empty() && spare == loaded_spare;
  str choice, counter;
  if (!same_choice) choice = str_format("%d %s", dest, digits);
  if (!same_spare) counter = str(spare, 0);
  // ivr_files belongs to call control.
  str const* const values[8] = {
      &state,           nullptr,      same_choice ? &loaded[2] : &choice, &name_file,
      &redirect_number, &name_digits, same_spare ? &loaded[6] : &counter, &matches};
  // What changed goes back in one change of the row, pointing at the values where they are.
  table_change changes[8];
  size_t n = 0;
  for (int i = 0; i < 8; i++) {
    // The null entry is `ivr_files`, which must not be written from here: its loaded copy may be
    // older than the cell, as play_next_queued_file changes that cell directly.
    if (values[i] == nullptr || *values[i] == loaded[i]) continue;
    int const column = calls.column_index(loaded_columns[i]);
    if (column >= 0) changes[n++] = {column, values[i]};
  }
  bool written = n > 0;
  if (written) calls.set_cell_changes(row, std::span<table_change const>(changes, n));
  // The row is saved just when a cell changed, so an event that leaves every value alone costs no
  // write.
  if (written && !calls.write_row(row, true))
    app_log(1, str_format("Attendant: Cannot write call %s", call_id));
}

// A plain extension call has no attendants row, so each setting reads as empty there and tests for
// a set value fail without a separate check.
str attendant_call::attendant_setting(char const* column) const {
  return attendant_row != 0 ? attendants.get(attendant_row, column) : str();
}

// Sends the prompts with either the loop flag or the end report, not both. The answer code follows
// the state: 100 for "noise", 183 for "ringing" and "busy", so those are heard before the call is
// answered, and 200 otherwise. In "busy", for example, the list loops, no end is reported and the
// code is 183. `state` must be set before the call.
bool attendant_call::play(str const& list) {
  str reason = is_talking() ? str("Ok") : str("Ringing");
  bool loop = in_looping_group(state);
  int code = state == "noise" ? 100 : (state == "ringing" || state == "busy") ? 183 : 200;
  ctrl_send_set_dialog_state(call_id, list, loop, !loop, str(), true, code, reason,
                             call_cell(row, "picture"));
  return true;
}

// An empty list without an end report, so stopping the sound is not taken for a prompt that
// finished and does not move the state on.
void attendant_call::stop_playback() {
  ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, 200, str("Ok"), str());
}

// The timer is sent in milliseconds, as text: 5 seconds becomes "5000". `name` comes back to
// on_timeout, which chooses its branch by it.
void attendant_call::set_timer(int seconds, char const* name) {
  ctrl_send_set_dialog_timeout(call_id, str(static_cast<int>(seconds * 1000), 0), str(name), str());
}

// Zero or fewer seconds cancels the timer by sending an empty time. Otherwise `key` returns as the
// argument of on_timeout, which passes it to the key handling as if the caller had pressed it.
void attendant_call::set_press_timer(int seconds, str const& key) {
  if (row == 0) return;
  if (seconds <= 0)
    ctrl_send_set_dialog_timeout(call_id, str(), str("press"), str());
  else
    ctrl_send_set_dialog_timeout(call_id, str(seconds * 1000, 0), str("press"), key);
}

// Limits how long a caller may stay with the attendant. An empty, zero or negative `hangup`
// setting means no limit. When the timer fires, on_timeout ends the call through hang_up.
void attendant_call::arm_hangup_timer() {
  if (attendant_row == 0) return;
  int seconds = attendant_setting("hangup").to_int();
  if (seconds > 0) set_timer(seconds, "timeout");
}

void attendant_call::delete_name_recording() {
  if (!name_file.is_empty()) ctrl_send_delete_file(name_file);
  // Forgetting the name prevents a second delete request, and the destructor stores the empty name
  // in the row.
  name_file = str();
}

void attendant_call::set_first_language() {
  str language = attendant_setting("first_lang");
  if (language.is_empty()) return;
  app_log(7, str_format("Attendant: Set language to first language %s", language));
  // `lang` is not among the columns the destructor writes back, so it is set in the row at once.
  // language_prompts reads it from there when it decides which language to offer.
  calls.set(row, "lang", language, true, true);
}

// Ends the outgoing legs first, while the caller's id still finds them, then the caller. `row` is
// 0 afterwards, so code after this call must not expect to reach the row.
void attendant_call::hang_up() {
  hangup_calls_by_reference(call_id);
  hangup_call(row, 487, str("Request Terminated"));
  row = 0;
}

// Unlike hang_up, this keeps the caller's own call and row, so the attendant can go on with
// another prompt or destination.
void attendant_call::stop_outgoing() {
  ctrl_send_clear_dialog_timeout(call_id);
  hangup_calls_by_reference(call_id);
}

// Looks at the row's `state` cell, which is the call's own state such as "connected" or
// "alerting", and not at the member `state`, which is the attendant's step.
bool attendant_call::is_talking() const { return is_talking_state(call_cell(row, "state")); }

void attendant_call::send_missed_call_email() {
  if (dest != 0 && call_apps.send_missed_call_email != nullptr)
    call_apps.send_missed_call_email(dest, row);
}

// Drops everything chosen so far but leaves `state` as it is. Callers assign `dest` after this,
// because it is zeroed here.
void attendant_call::reset_choice(str const& text) {
  digits = text;
  redirect_number = str();
  name_file = str();  // the file itself stays; it is deleted when the call ends
  matches = str();
  name_digits = str();
  dest = 0;
  spare = 0;
}

// Takes the first word off the leg's queue and plays it: "a.wav b.wav space50" plays a.wav and
// leaves "b.wav space50". The last file leaves an empty queue, so the next call returns false,
// which tells on_leg_playback_end that the round is over.
bool play_next_queued_file(int leg) {
  str queue = call_cell(leg, "ivr_files");
  if (queue.is_empty()) return false;
  str file = queue.word(0, str(" "));
  str rest = queue.word_rest(1, str(" \t\r\n")).trim(str(" \t\r\n"));
  calls.set(leg, "ivr_files", rest, true, true);
  ctrl_send_set_dialog_state(call_row_id(leg), file, false, true, str(), true, 200, str("Ok"),
                             str());
  return true;
}

// ---- States and prompts -----------------------------------------------------------------------

void attendant_call::set_state(str const& next) {
  // The phase is set even when the state does not change, so replaying a prompt sets the same
  // phase again.
  set_call_phase(row, next == "connected"      ? str("dt")
                      : in_ringing_group(next) ? str("dr")
                                               : str("dw"));
  bool changed = state != next;
  // `state` is overwritten below, before the "press" timer test needs the old value.
  str const previous = state;
  if (changed && state == "ask2") ctrl_send_set_recording(call_id, str("recname"), str(), false);
  // Must come before the prompts are built and played, because build_prompts and play both go by
  // `state`.
  state = next;
  // Only keys in these states arm the "press" timer, so only leaving them needs to cancel it.
  if (changed && (previous == "wait_digits" || previous == "search_name")) set_press_timer(0, str());
  if (next == "ask2") {
    // Entering "ask2" again must not restart a recording that is already running.
    if (!changed) return;
    if (name_file.is_empty())
      name_file = str_format("recordings/anonymous%d.wav", ++anonymous_name_counter);
    // Playback is silenced before the recording begins. The recording runs until the state
    // changes, when the request with an empty file name above stops it.
    ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, 200, str("Ok"), str());
    ctrl_send_set_recording(call_id, str("recname"), name_file, false);
    return;
  }
  if (next == "connected") return;
  (void)play(build_prompts());
}

// Builds the announcement of one menu entry, or nothing when the entry is incomplete. A closing
// "#" is not spoken: prompt "sales" with input "12#" gives " space20 $a/sales.wav " and the digits
// 1 and 2. An input of "#" alone leaves no keys and so stays silent.
str attendant_call::language_prompts(char const* prompt_column, char const* input_column) {
  str prompt = attendant_setting(prompt_column);
  str keys = attendant_setting(input_column);
  if (keys.right(1) == "#") keys = keys.left(keys.length() - 1);
  if (keys.is_empty()) return str();
  if (prompt != "lang") {
    if (prompt.is_empty()) return str();
    return str_format(" %s $a/%s.wav %s", str("space20"), prompt, spell_digits(keys));
  }
  // The language switch needs a second language and exactly one key. It offers the language not in
  // use: with "en" first and "de" second, a call in "en" hears the offer from audio_de, and one in
  // "de" hears it from audio_en.
  str second = attendant_setting("second_lang");
  if (keys.length() != 1 || second.is_empty()) return str();
  str language = call_cell(row, "lang") != second ? second : attendant_setting("first_lang");
  return str_format(" space20 audio_%s/bi_for_language.wav %s", language,
                    press_key_file_lang(keys, language));
}

// What the called party hears, with the caller's recorded name in the middle. Outside "ask3" and
// "ask4" the list is empty, so it has to be built while the call is still in one of them.
str attendant_call::screening_prompts() const {
  if (state != "ask3" && state != "ask4") return str();
  return str_format("$a/aa_incoming_anonymous.wav %s $a/aa_trying_to_reach.wav "
                    "$a/aa_incoming_options.wav space50",
                    name_file);
}

namespace {

str menu_prompts(attendant_call& a) {
  str list;
  // The `se`, `sd` and `sl` settings switch a part off just by the text "false"; an unset one
  // counts as on.
  if (a.attendant_setting("se") != "false")
    list = a.attendant_setting("completion") == "pound" ? str("$a/aa_enter_extension_number_pound.wav")
                                                        : str("$a/aa_enter_extension_number.wav");
  for (int i = 0; i < 10; i++) {
    str p = str_format("prompt_%d", i), k = str_format("input_%d", i);
    list += a.language_prompts(p.c_str(), k.c_str());
  }
  str trigger = a.attendant_setting("name_trigger");
  if (a.attendant_setting("sd") != "false" && !trigger.is_empty())
    list += str(" space10 $a/aa_dial_name_prompt.wav ") + spell_digits(trigger);
  // General assistance is announced when there is both a numeric timeout and an operator to reach.
  // The first word of `operator` is also what the "operator" timer dials.
  if (a.attendant_setting("sl") != "false" && a.attendant_setting("timeout").is_number() &&
      !a.attendant_setting("operator").word(0, str(" ")).is_empty())
    list += str(" space10 $a/aa_general_assistance.wav");
  return list + str(" space20");
}

str name_list(attendant_call const& a) {
  str list;
  for (int i = 0;; i++) {
    int account = a.matches.word(i, str(" ")).to_int();
    // Reading past the last word gives 0, which ends the list. With `matches` "17 23", account 17
    // is offered with key 1 and account 23 with key 2.
    if (account == 0) break;
    if (i > 0) list += str(" space10 ");
    list += str("$a/aa_for.wav ") + account_announcement(account, user_name(account));
    str press = press_digit_file(i + 1);
    if (!press.is_empty()) list += str(" ") + press;
  }
  return list + (list.is_empty() ? str("space50") : str(" space50"));
}

bool domain_has_calling_cards(int domain) {
  return users.find_pair(str("domain"), str(domain, 0), str("type"), str("callingcards")) != 0;
}

// Keys are given out by position, so an entry left out moves the later ones up. Without calling
// cards but with a mailbox, 1 is the outbound call, 2 the mailbox and 3 the last entry. That last
// entry is the credit when the account has a `credit` value, else the attendant. Key handling has
// to count the same way.
str outbound_menu(attendant_call const& a) {
  int k = 1;
  str list = str("$a/aa_outbound.wav ") + press_digit_file(k++);
  if (domain_has_calling_cards(a.domain))
    list += str(" $a/aa_recv_cb.wav ") + press_digit_file(k++);
  if (mailbox_enabled(a.dest)) list += str(" $a/aa_goto_mailbox.wav ") + press_digit_file(k++);
  list += users.get_is_empty(a.dest, "credit") ? str(" $a/aa_goto_attendant.wav ")
                                                      : str(" $a/aa_check_credit.wav ");
  return list + press_digit_file(k) + str(" space50");
}

str ask_cb_prompts(attendant_call const& a, char const* first) {
  str list = str(first) + str(" space10 $a/aa_receive_callback.wav");
  if (mailbox_enabled(a.dest)) list += str(" $a/aa_leave_message.wav");
  return list + str(" space50");
}

str say_ip_prompts() {
  str address = get_local_address(str(outside_probe_address));
  str list("$a/aa_your_ip_is.wav");
  for (int i = 0; i < 4; i++) {
    if (i > 0) list += str(" $a/bi_dot.wav");
    list += str(" ") + speak_number(address.field(i, '.').to_int());
  }
  return list + str(" space50");
}

}  // namespace

// Maps the current state to its list of files without changing the state, so the same step can be
// replayed by calling it again. An empty list is normal for the states that collect keys, record
// or are connected; an unknown state also gives one, but is logged.
str attendant_call::build_prompts() {
  str const& s = state;
  if (s == "welcome") return welcome_file(*this) + str(" space20");
  if (s == "ask_extension") return menu_prompts(*this);
  if (s == "wait_digits" || s == "ask2" || s == "connected" || s == "special") return str();
  if (s == "say_name") {
    str list("$a/aa_say_extension.wav");
    if (dest != 0) list += str(" ") + account_announcement(dest, digits);
    return list;
  }
  if (s == "ringing") return str("$t/ringback.wav");
  if (s == "redirecting") return str("$a/pb_hold_redirect.wav");
  if (s == "noise") return str("$m/noise.wav");
  if (s == "busy") return str("$a/aa_busy_callback.wav space50");
  if (s == "blocked") return str("$a/aa_no_anonymous.wav $a/aa_try_valid.wav space50");
  if (s == "no_answer") return str("$a/aa_no_answer.wav space50");
  if (s == "ask_cb") return ask_cb_prompts(*this, "$a/aa_busy_callback.wav");
  if (s == "ask_cb2") return ask_cb_prompts(*this, "$a/aa_no_answer.wav");
  if (s == "callback_active") return str("$a/bi_active.wav");
  if (s == "not_existing" || s == "name_not_existing") return str("$a/aa_not_existing.wav space20");
  if (s == "search_name") return str("$a/aa_enter_first_name.wav space50");
  if (s == "select_name") return name_list(*this);
  if (s == "ask1") return str("$a/aa_say_name.wav $m/mb_beep.wav");
  // This is the caller's side of the screening: hold music, while the called party hears
  // screening_prompts on its own leg.
  if (s == "ask3" || s == "ask4") return str("$a/pb_hold.wav space50");
  if (s == "cell_calling") return outbound_menu(*this);
  if (s == "read_balance")
    return str("$a/ex_your_credit.wav ") + speak_decimal(users.get(dest, "credit"));
  if (s == "say_ip") return say_ip_prompts();
  if (s == "say_ver") return spell_digits(str(velmora_version));
  if (s == "fabtest") return str("$m/dongding.wav");
  if (s == "restore") return str("$m/dingdong.wav");
  app_log(0, str_format("Attendant: Illegal state %s", s));
  return str();
}

void attendant_call::on_ringing() {
  // The hang-up limit only runs on an attendant's own calls; a plain extension call has none
  // to cancel.
  if (attendant_row != 0) ctrl_send_set_dialog_timeout(call_id, str(), str("timeout"), str());
  // A caller who already talks to the menu stays connected; setting "alerting" would take that
  // back. Likewise only "noise" moves on to "ringing", so a screened caller in "ask3" keeps the
  // hold music.
  if (!is_talking()) set_call_state(row, str("alerting"));
  if (state == "noise") set_state(str("ringing"));
}

// Either plays the prompt of `next` or refuses the call with `code`. For "no_answer" with 408, a
// plain extension call not yet talking ends with 408 and hears nothing. If it is already talking
// it hears the prompt, and on_playback_end then ends it with 486; an attendant's caller returns to
// the menu instead.
void attendant_call::reject(char const* next, int code, str const& reason) {
  if (attendant_row != 0 || is_talking()) {
    hangup_calls_by_reference(call_id);
    set_state(str(next));
    return;
  }
  // The call record names the callee by the refusing leg, so the timing ends while that leg
  // is still there.
  set_call_phase(row, str());
  hangup_calls_by_reference(call_id);
  hangup_call(row, code, reason);
  row = 0;
}

void attendant_call::ask_name() { set_state(str("ask1")); }

// ---- Events -----------------------------------------------------------------------------------

void attendant_call::start(int destination, bool cell_check) {
  // An attendant may start again on a call that already has legs, timers and a choice, so all
  // three are cleared before anything new is decided.
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  reset_choice(user_name(destination));
  if (cell_check && handle_call_from_cell()) return;
  set_first_language();
  if (destination != 0) {
    dest = destination;
    route_to_account();
    return;
  }
  if (night_service()) return;
  setup_fax_detection();
  if (attendant_row != 0 && attendant_setting("name_trigger").equals_nocase_cstr("start")) {
    name_digits = str();
    set_state(str("search_name"));
    return;
  }
  // `state` is assigned directly below instead of through set_state, which would give "welcome"
  // the phase "dw". The call is marked connected before play, because play takes its reason text
  // from the call's state.
  set_call_phase(row, str("dt"));
  arm_hangup_timer();
  set_call_state(row, str("connected"));
  state = str("welcome");
  (void)play(build_prompts());
}

void attendant_call::start_with_number(str const& text, bool cell_check) {
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  reset_choice(text);
  if (cell_check && handle_call_from_cell()) return;
  set_first_language();
  if (!text.is_empty()) {
    // Looks up what reset_choice has just stored in `digits`. `dest` may stay 0 when no account
    // matches; route_to_account is called in that case too.
    dest = find_user(domain, digits, false);
    route_to_account();
    return;
  }
  if (night_service()) return;
  if (attendant_row != 0 && attendant_setting("name_trigger").equals_nocase_cstr("start")) {
    name_digits = str();
    set_state(str("search_name"));
    return;
  }
  arm_hangup_timer();
  set_call_state(row, str("connected"));
  state = str("welcome");
  (void)play(build_prompts());
}

void attendant_call::on_playback_end() {
  // A copy, because set_state replaces `state` while the branches are still using the old value.
  str const s = state;
  if (s == "welcome") {
    arm_operator_timer();
    digits = str();
    set_state(str("ask_extension"));
  } else if (s == "ask_extension" || s == "ringing" || s == "noise" || s == "search_name" ||
             s == "select_name" || s == "ask3" || s == "ask4" || s == "ask_cb" || s == "ask_cb2") {
    // Setting the same state replays its prompts. They are built afresh, and no timer is cancelled
    // since the state does not change.
    set_state(s);
  } else if (s == "callback_active") {
    hangup_call(row, 487, str("Request Terminated"));
    row = 0;
  } else if (s == "redirecting") {
    app_log(5, str_format("Attendant: Redirecting to %s", redirect_number));
    stop_fax_detection();
    // The hold prompt has finished, so the forwarded call is placed now, on behalf of `dest`, the
    // account that forwards.
    route_to(dest, redirect_number, str());
  } else if (s == "busy" || s == "no_answer" || s == "not_existing" || s == "blocked") {
    digits = str();
    if (attendant_row != 0) {
      set_state(str("ask_extension"));
    } else {
      // A plain extension call has no menu to go back to, so it ends here, and `row` is cleared to
      // keep the destructor off it.
      hangup_call(row, 486, str("Busy Here"));
      row = 0;
    }
  } else if (s == "name_not_existing") {
    set_state(str("search_name"));
  } else if (s == "say_name") {
    route_number(digits);
  } else if (s == "ask1") {
    set_state(str("ask2"));
  } else if (s == "say_ip" || s == "say_ver") {
    digits = str();
    set_state(str("ask_extension"));
  } else if (s == "restore" || s == "fabtest") {
    // The caller has heard the confirmation: the call ends, then the machine restarts.
    hangup_call(row, 487, str("Request Terminated"));
    row = 0;
    if (call_apps.reboot_machine != nullptr) call_apps.reboot_machine();
  } else if (s == "read_balance") {
    set_state(str("cell_calling"));
  } else if (s == "wait_digits" || s == "special") {
    // Nothing plays while keys are collected; the keys and the "press" timer go on.
  } else {
    app_log(0, str_format("Attendant: Illegal state %s", s));
  }
}

void attendant_call::on_timeout(str const& name, str const& argument) {
  app_log(8, str_format("Attendant: Timeout (%s)", name));
  if (name == "press") {
    // The collected input counts as finished: the key handling takes it as that key. It builds
    // its own object on the row, so this one must not write over it.
    if (call_apps.attendant_on_dtmf != nullptr && row != 0) {
      int r = row;
      row = 0;
      call_apps.attendant_on_dtmf(r, argument);
    }
  } else if (name == "timeout") {
    hang_up();
  } else if (name == "cell") {
    for (int r : cells.select(str("user"), str(dest, 0), 1 << 30, 0, false))
      (void)call_cell_phone(cells.get(r, "number"));
  } else if (name == "extension") {
    // The extension is left ringing unless there is somewhere else to go. A target that is the
    // extension itself is ignored, as forwarding there would just ring it again.
    str target = forwarding_target("cfn");
    if (!target.is_empty() && !is_own_extension(target)) {
      hangup_calls_by_reference(call_id);
      redirect(target);
    }
  } else if (name == "noanswer" || name == "mailbox") {
    // The unanswered legs end first. A callback is offered before mailbox or forwarding where it
    // is allowed, and the call is set connected beforehand so that the offer is played as an
    // answered call.
    hangup_calls_by_reference(call_id);
    if (camp_on_allowed(row, domain, dest)) {
      set_call_state(row, str("connected"));
      set_state(str("ask_cb2"));
    } else if (name == "mailbox") {
      if (mailbox_enabled(dest)) to_mailbox("no-answer");
    } else {
      str target = forwarding_target("cfn");
      if (!target.is_empty() && !is_own_extension(target))
        redirect(target);
      else
        reject("no_answer", 408, str("Request Timeout"));
    }
  } else if (name == "operator") {
    hangup_calls_by_reference(call_id);
    str target = attendant_setting("operator").word(0, str(" "));
    stop_fax_detection();
    route_to(user, target, call_cell(row, "to"));
  } else {
    app_log(3, str_format("Attendant: Unknown timer %s", name));
  }
}

bool attendant_call::on_answer(str const& leg_key) {
  // Comes before the leg is looked up, so the no-answer and mailbox timers are cleared even if the
  // leg has already gone.
  ctrl_send_clear_dialog_timeout(call_id);
  int leg = find_call_row(leg_key);
  if (leg == 0) return true;
  if (state == "ask3") {
    // The first phone to answer is the one that screens the caller; the other legs are ended. The
    // prompts are queued on this leg while the state is still "ask3", then "ask4" is set. The
    // result false marks that the called party has yet to decide.
    for (int other : calls.select(str("reference"), call_id, 1 << 30, 0, false))
      if (other != leg) hangup_call(other, 1487, str("Request Terminated"));
    calls.set(leg, "ivr_files", screening_prompts(), true, true);
    (void)play_next_queued_file(leg);
    set_state(str("ask4"));
    return false;
  }
  set_state(str("connected"));
  return true;
}

void attendant_call::on_hangup() {
  delete_name_recording();
  set_call_phase(row, str());
  // A call that ends while still waiting for an extension counts as missed. One in "connected",
  // "busy" or the menu sends no mail.
  if (in_ringing_group(state)) send_missed_call_email();
}

void attendant_call::on_leg_playback_end(str const& leg_key) {
  int leg = find_call_row(leg_key);
  // The test itself plays the next queued file, so the order of the conditions matters. When the
  // queue has run out in "ask4" it is filled again, and the called party hears the choices
  // repeated until the state changes.
  if (leg == 0 || play_next_queued_file(leg) || state != "ask4") return;
  calls.set(leg, "ivr_files", screening_prompts(), true, true);
  (void)play_next_queued_file(leg);
}

// ---- Entries of call control ------------------------------------------------------------------

void attendant_start(int call, int destination, bool cell_check) {
  attendant_call a(call);
  a.start(destination, cell_check);
}

void attendant_call_extension(int call, str const& name) {
  attendant_call a(call);
  a.call_extension(name);
}

void attendant_on_ringing(int call, dialog_response const&) {
  attendant_call a(call);
  a.on_ringing();
}

bool attendant_on_answer(int call, dialog_response const& r) {
  attendant_call a(call);
  // The answering leg is named by the response's call id, while `call` is the caller's row.
  return a.on_answer(r.call_id);
}

void attendant_on_call_failure(int call, int code, dialog_response const& r, str const& contact) {
  attendant_call a(call);
  a.on_call_failure(code, r.call_id, contact);
}

void attendant_on_hangup(int call) {
  attendant_call a(call);
  a.on_hangup();
}

void attendant_on_timeout(int call, str const& name, str const& argument) {
  attendant_call a(call);
  a.on_timeout(name, argument);
}

void attendant_on_playback_end(int call) {
  attendant_call a(call);
  a.on_playback_end();
}

void attendant_on_called_party_dtmf(int call, str const& leg_key, str const& key) {
  attendant_call a(call);
  a.on_called_party_dtmf(leg_key, key);
}

void attendant_on_leg_playback_end(int call, str const& leg_key) {
  attendant_call a(call);
  a.on_leg_playback_end(leg_key);
}

namespace {

str speak_phone_number_entry(str const& number) { return speak_phone_number(number); }
str press_key_file_entry(str const& key) { return press_key_file(key); }
str speak_decimal_entry(str const& text) { return speak_decimal(text); }
str spell_digits_entry(str const& text) { return spell_digits(text); }

}  // namespace

// Until this has run, these entries are not filled, and on_timeout tests attendant_on_dtmf before
// using it. The reboot_machine and send_missed_call_email entries used above are not set here, so
// their callers test them for null as well.
void attendant_register() {
  auto& apps = call_apps;
  apps.find_user_by_cell_number = find_user_by_cell_number;
  apps.attendant_start = attendant_start;
  apps.attendant_call_extension = attendant_call_extension;
  apps.attendant_on_ringing = attendant_on_ringing;
  apps.attendant_on_answer = attendant_on_answer;
  apps.attendant_on_call_failure = attendant_on_call_failure;
  apps.attendant_on_hangup = attendant_on_hangup;
  apps.attendant_on_timeout = attendant_on_timeout;
  apps.attendant_on_playback_end = attendant_on_playback_end;
  apps.attendant_on_called_party_dtmf = attendant_on_called_party_dtmf;
  apps.attendant_on_leg_playback_end = attendant_on_leg_playback_end;
  apps.attendant_on_dtmf = attendant_on_dtmf;
  apps.check_auto_callbacks = check_auto_callbacks;
  apps.ivrnode_start = ivrnode_start;
  apps.ivrnode_on_dtmf = ivrnode_on_dtmf;
  apps.ivrnode_on_playback_end = ivrnode_on_playback_end;
  apps.ivrnode_on_timeout = ivrnode_on_timeout;
  apps.speak_phone_number = speak_phone_number_entry;
  apps.extension_reachable = extension_reachable;
  apps.press_key_file = press_key_file_entry;
  apps.speak_decimal = speak_decimal_entry;
  apps.spell_digits = spell_digits_entry;
  apps.find_mailbox_by_prefix = find_mailbox_by_prefix;
}
