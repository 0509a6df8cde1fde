/*
 * Runs an external call as a state machine whose working values are loaded from the call's row and
 * saved there again. The handlers at the end are installed in call_apps; each builds an extcall
 * for one event, calls one operation and lets the destructor store what changed. Dialling goes
 * through try_dial_plan, and set_state ties each state to its timing phase and prompts, which
 * play_next_file then sends one by one. Operations that hang up or hand over the call set call_row
 * to 0, which keeps the destructor from writing to a row the object no longer owns.
 */
#include "apps/extcall/extcall_call.h"

#include <climits>

#include "apps/extcall/calling_card_requests.h"
#include "apps/extcall/money.h"
#include "apps/extcall/outbound_placement.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/schema.h"

namespace {

// The order must match loaded, the assignments in the constructor and the values array in the
// destructor. Note that "ivr_var4" comes last; a change in one place alone would store values in
// the wrong columns.
char const* const columns[8] = {"ivr_state", "ivr_files", "ivr_var1", "ivr_var2",
                                "ivr_var3",  "ivr_var5",  "ivr_var6", "ivr_var4"};
str const end_mark("##");

void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

struct state_entry {
  char const* name;
  char const* phase;
  char const* prompts;
  bool looped;
};

// The 19 states with their timing phase and prompts. "numw" and "cb1" compute part of theirs.
state_entry const states[] = {
    {"noise", "dr", "$m/noise.wav", true},
    {"ringing1", "dr", "$t/ringback.wav", true},
    {"ringing2", "dr", "", false},
    {"notallowed", "dw", "$a/ex_permission.wav $a/ex_not_allowed.wav space20", false},
    {"enter_extension", "dw", "$a/ex_enter_extension_number.wav space20", false},
    {"enter_pin", "dw", "$a/ex_enter_access_code.wav space20", false},
    {"wrong_pin", "dw", "$a/ex_wrong_pin_try_again.wav space20", false},
    {"numw", "dw", "$a/ex_enter_number.wav space20", false},
    {"num", "dw", "$a/ex_enter_number.wav space20", false},
    {"wait_server", "dw", "$m/noise.wav", true},
    {"id_not_exist", "dw", "$a/ex_wrong_id.wav space20", false},
    {"permission", "dw", "$a/ex_permission.wav space20", false},
    {"disconnected", "dw", "$a/ex_disconnected.wav space50 $a/busy.wav", false},
    {"empty", "dw", "$a/ex_empty.wav space20", false},
    {"connected", "dt", "", false},
    {"busy", "dw", "$a/busy.wav space10", false},
    {"error", "dw", "$a/ex_wrong_id.wav space20", false},
    {"cb1", "dw", "$a/mb_use_other_caller_id.wav space20", false},
    {"cb2", "dw", "$a/mb_enter_callback_number.wav $a/code_pound_confirm.wav", false},
};

// Returns null for an unknown name. set_state then uses the phase "dw", and state_prompts logs the
// name and gives no prompts.
state_entry const* find_state(str const& name) {
  for (state_entry const& s : states)
    if (name == s.name) return &s;
  return nullptr;
}

// RFC 3966-style dial characters only: a caller ID worth offering as the callback number.
bool is_dial_string(str const& text) {
  if (text.is_empty()) return false;
  for (int32_t i = 0; i < text.length(); i++) {
    char c = static_cast<char>(text.char_at(i));
    if (!((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// The speech entries of call_apps are function pointers that may be unset; the empty text returned
// then is dropped by prompt_list.
str speech(str (*speaker)(str const&), str const& text) {
  return speaker != nullptr ? speaker(text) : str();
}

// Items of a prompt list joined by single blanks; empty items (a speech without its service)
// leave no double blank.
str prompt_list(std::initializer_list<str> items) {
  str out;
  for (str const& item : items) {
    if (item.is_empty()) continue;
    if (!out.is_empty()) out += ' ';
    out += item;
  }
  return out;
}

bool in_states(str const& name, std::initializer_list<char const*> names) {
  for (char const* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

extcall::extcall(str const& call_key) : call_id(call_key) {
  // When the row is missing, call_row stays 0 and the other members keep their defaults; the
  // destructor then writes nothing.
  call_row = calls.find(str("id"), call_key);
  if (call_row == 0) {
    log_line(0, str_format("Extcall: Cannot find call %s", str_arg(call_key)));
    return;
  }
  account = calls.get(call_row, str("ivr_user")).to_int();
  domain = calls.get(call_row, str("domain")).to_int();
  for (int i = 0; i < 8; i++) loaded[i] = calls.get(call_row, str(columns[i]));
  state = loaded[0];
  files = loaded[1];
  account_name = loaded[2];
  expected_keys = loaded[3];
  // Leading blanks are removed so that the first field is a number and not empty. "0301 0302 0303"
  // gives number "0301" and more_numbers "0302 0303"; the destructor joins them again.
  str numbers = loaded[4].trim_left(str(" "));
  number = numbers.field(0, ' ');
  more_numbers = numbers.field_rest(1, ' ');
  talk_limit = loaded[5];
  input = loaded[6];
  pin_failures = loaded[7].to_int();
}

extcall::~extcall() {
  // The row may have disappeared while the operation ran, so its presence is checked again before
  // writing.
  if (call_row == 0 || !calls.has_row(call_row)) return;
  str numbers = more_numbers.is_empty() ? number : number + " " + more_numbers;
  // Zero failures are stored as empty text, so a column that was empty compares equal and causes
  // no write.
  str failures = pin_failures == 0 ? str() : str_format("%d", pin_failures);
  str const* values[8] = {&state, &files, &account_name, &expected_keys, &numbers, &talk_limit,
                          &input, &failures};
  bool written = false;
  for (int i = 0; i < 8; i++) {
    // Only values that differ from the loaded copy are set, and the row is written once after
    // them, so an event that changes none of these columns causes no write here.
    if (*values[i] == loaded[i]) continue;
    calls.set(call_row, str(columns[i]), *values[i], false, true);
    written = true;
  }
  if (written) (void)calls.write_row(call_row, true);
}

bool extcall::dial_internal_account(str const& destination) {
  int card = card_row();
  if (card == 0 || callingcards.get(card, str("intern")) != "true") return false;
  int target = find_user(domain, destination, false);
  if (target == 0) return false;
  log_line(7, str_format("Extcall: Dialling internal account %s", str_arg(destination)));
  route_call(target, call_row, make_sip_uri(destination, domain), str());
  call_row = 0;  // the routed destination owns the call now
  return true;
}

// Tries the internal account first, then the dial plan. If neither takes the number, an unanswered
// caller is rejected with 404, while an answered one stays on the line and hears the "notallowed"
// prompts.
void extcall::dial(str const& destination, str const& limit) {
  if (dial_internal_account(destination)) return;
  // Number and limit are stored before the attempt because later events need them: on_call_failed
  // dials the number again through the next rule, and on_answered applies the limit.
  number = destination;
  talk_limit = limit;
  if (try_dial_plan(number, INT_MIN)) return;
  if (!caller_answered()) {
    end_call_phase();
    hangup_call(call_row, 404, str("Not Found"));
    call_row = 0;
    return;
  }
  set_state(str("notallowed"));
}

bool extcall::try_dial_plan(str const& destination, int start_preference) {
  // The call is placed for the account named in account_name if it exists in this domain,
  // otherwise for the owner of the call.
  int caller = account;
  if (!account_name.is_empty()) {
    int named = find_user(domain, account_name, false);
    if (named != 0) caller = named;
  }
  int leg = 0;
  switch (place_outbound_call(leg, call_row, caller, destination, str(), start_preference)) {
    case placement_started:
      number = destination;
      set_state(str("noise"));
      return true;
    case placement_no_credit:
      // Lack of credit counts as handled: returning true keeps on_call_failed from going on to
      // further numbers.
      set_state(str("empty"));
      return true;
    case placement_routed:
      call_row = 0;
      return true;
    default:
      return false;
  }
}

void extcall::on_ringing(str const& leg_key, bool early_media) {
  // A caller who was already answered, for example to enter a number, must not fall back to
  // "alerting".
  if (!caller_answered()) set_call_state(call_row, str("alerting"));
  // Early media may arrive at once or after plain ringing, so both states lead to "ringing2".
  // Plain ringing only moves on from "noise", so repeated reports do not restart the ringback
  // tone.
  if ((state == "noise" || state == "ringing1") && early_media) {
    // The leg's early media goes to the caller: the leg itself plays nothing.
    ctrl_send_set_dialog_state(leg_key, str(), false, false, str(), expected_keys == end_mark, 200,
                               str("Ok"), str());
    input = str();
    set_state(str("ringing2"));
  } else if (state == "noise") {
    input = str();
    set_state(str("ringing1"));
  }
}

bool extcall::on_answered() {
  // An empty or non-numeric limit sets no timeout. The kind "hang-up" is one that on_timeout
  // handles.
  if (talk_limit.is_number())
    ctrl_send_set_dialog_timeout_seconds(call_id, talk_limit.to_int(), str("hang-up"));
  bool analyse = expected_keys == end_mark;
  // A repeated answer leaves the state and the keys collected so far alone.
  if (state != "connected") {
    input = str();
    set_state(str("connected"));
  }
  return analyse;
}

// Works through the fallbacks in order: the next rule for the same number, the next queued number,
// then telling or releasing the caller. A leg without a trunk skips the first two, and a leg whose
// row is gone is ignored.
void extcall::on_call_failed(int code, str const& reason, str const& leg_key) {
  int leg = calls.find(str("id"), leg_key);
  if (leg == 0) return;
  int trunk = calls.get(leg, str("trunk")).to_int();
  if (trunk != 0) {
    int preference = calls.get(leg, str("dp_prio")).to_int();
    // The leg's "dp_prio" is the preference to resume from, so only rules above it are tried. The
    // trunk's failover setting guards this step only, not the move to the next queued number.
    if (trunk_allows_failover(trunk, code) && try_dial_plan(number, preference)) return;
    str next = more_numbers.field(0, ' ');
    if (!next.is_empty()) {
      number = next;
      more_numbers = more_numbers.field_rest(1, ' ');
      // A new number has not met any rule yet, so its evaluation starts from the lowest
      // preference.
      if (try_dial_plan(number, INT_MIN)) return;
    }
  }
  // A connected caller is kept and hears a prompt, "busy" for 486 and "error" for other codes.
  // Otherwise the leg's code and reason are passed on as the rejection.
  if (calls.get(call_row, str("state")) == "connected") {
    set_state(str(code == 486 ? "busy" : "error"));
    return;
  }
  end_call_phase();
  hangup_call(call_row, code, reason);
  call_row = 0;
}

void extcall::on_playback_end() {
  // The event arrives after each item, so the rest of the list is played before the state itself
  // changes.
  if (play_next_file()) return;
  if (in_states(state, {"notallowed", "enter_extension", "enter_pin", "num", "id_not_exist",
                        "permission", "empty", "cb1"})) {
    // Entering the same state again rebuilds its prompts, which repeats the request until the
    // caller acts. The copy keeps the argument separate from the member that set_state assigns.
    set_state(str(state));
  } else if (state == "numw") {
    // "numw" moves on to "num", so the credit announcement is heard once while the request for a
    // number repeats.
    set_state(str("num"));
  } else if (state == "wrong_pin") {
    set_state(str("enter_pin"));
  } else if (state == "disconnected") {
    hangup_call_and_legs(call_row);
    call_row = 0;
  } else if (state == "busy" || state == "error") {
    // Keys from the previous attempt are dropped so that the caller can enter a new number from
    // the start.
    input = str();
    set_state(str("num"));
  }
}

void extcall::end_call_phase() { set_call_phase(call_row, str()); }

void extcall::set_state(str const& name) {
  state = name;
  state_entry const* entry = find_state(name);
  set_call_phase(call_row, str(entry != nullptr ? entry->phase : "dw"));
  // Here the caller hears the leg itself, so the two are connected and no prompt is started. The
  // leg is found through its "reference" column, which holds this call's id.
  if (name == "ringing2") {
    int leg = calls.find(str("reference"), call_id);
    str leg_key = leg != 0 ? calls.get(leg, str("id")) : str();
    ctrl_send_set_dialog_state(call_id, str(), false, false, str(), expected_keys == end_mark, 183,
                               str("Session Progress"), str());
    ctrl_send_connect_calls(leg_key, call_id);
    return;
  }
  files = state_prompts();
  if (!files.is_empty()) (void)play_next_file();
}

str extcall::state_prompts() const {
  state_entry const* entry = find_state(state);
  if (entry == nullptr) {
    log_line(0, str_format("Extcall: Illegal state %s", str_arg(state)));
    return str();
  }
  if (state == "numw") return credit_prompts() + str(entry->prompts);
  if (state == "cb1") return callback_choice_prompts();
  return str(entry->prompts);
}

// A card holder whose credit fell below the card's threshold hears it before dialling.
str extcall::credit_prompts() const {
  int card = card_row();
  if (card == 0) return str();
  str threshold = callingcards.get(card, str("balthres")).trim(str(" "));
  // A card without a threshold makes no announcement. With "balthres" 5, a credit of 3 is spoken
  // and a credit of 8 is not.
  if (threshold.is_empty()) return str();
  int holder = find_user(domain, account_name, false);
  str credit = holder != 0 ? users.get(holder, str("credit")) : str();
  // An account without a credit column pays by other means: nothing to announce.
  if (credit.is_empty() || !money_less_than(credit, threshold)) return str();
  // The closing blank is needed because state_prompts appends the prompts of "numw" directly;
  // without it "space10" would run into the next file name.
  return prompt_list({str("$a/ex_your_credit.wav"), speech(call_apps.speak_decimal, credit),
                      str("space10")}) +
         str(" ");
}

// The callback card offers the caller's own number (when it is one that can be dialled back)
// with key 1, and another number with key 2.
str extcall::callback_choice_prompts() const {
  str caller = name_addr(calls.get(call_row, str("from"))).uri().user();
  str own;
  // If the caller's user part is not a dial string, such as a name, own stays empty and only the
  // choice with key 2 is offered.
  if (is_dial_string(caller))
    own = prompt_list({str("$a/mb_use_caller_id.wav"), speech(call_apps.spell_digits, caller),
                       speech(call_apps.press_key_file, str("1"))});
  return prompt_list({own, str("$a/mb_use_other_caller_id.wav"),
                      speech(call_apps.press_key_file, str("2")), str("space20")});
}

// Before the call is answered, prompts go out with the provisional code 183, so that playing one
// does not answer the call; afterwards the code is 200.
void extcall::answer_state(int& code, str& reason) const {
  bool answered = caller_answered();
  code = answered ? 200 : 183;
  reason = str(answered ? "Ok" : "Ringing");
}

// Takes the first item off the list and leaves the rest in files, which is saved with the row for
// the next playback event. From "$a/ex_disconnected.wav space50 $a/busy.wav" it sends the first
// file and keeps "space50 $a/busy.wav". An empty list gives false.
bool extcall::play_next_file() {
  if (files.is_empty()) return false;
  str item = files.field(0, ' ');
  files = files.field_rest(1, ' ').trim(str(" \t\r\n"));
  int code = 0;
  str reason;
  answer_state(code, reason);
  state_entry const* entry = find_state(state);
  bool looped = entry != nullptr && entry->looped;
  ctrl_send_set_dialog_state(call_id, item, looped, !looped, str(), true, code, reason, str());
  return true;
}

// Sends an empty item with the code that matches the caller's present state, so stopping a prompt
// does not change whether the call is answered.
void extcall::stop_prompt() {
  int code = 0;
  str reason;
  answer_state(code, reason);
  ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, code, reason, str());
}

bool extcall::caller_answered() const {
  return is_talking_state(calls.get(call_row, str("state")));
}

void extcall::hang_up() {
  // The phase is ended while call_row still names the row; after the hangup it is 0.
  end_call_phase();
  hangup_call(call_row, 487, str("Request Terminated"));
  call_row = 0;
}

namespace {

// The temporary object lives until the end of the statement, so its destructor saves the changes
// before the handler returns.
void on_start(int row, str const& destination) { extcall(call_row_id(row)).start(destination); }
void on_ringing(int row, dialog_response const& r, bool early) {
  extcall(call_row_id(row)).on_ringing(r.call_id, early);
}
bool on_answered(int row, dialog_response const&) { return extcall(call_row_id(row)).on_answered(); }
void on_failed(int row, int code, str const& reason, dialog_response const& r) {
  extcall(call_row_id(row)).on_call_failed(code, reason, r.call_id);
}
void on_end_phase(int row) { extcall(call_row_id(row)).end_call_phase(); }
void on_ask(int row, bool trusted) {
  extcall call(call_row_id(row));
  if (trusted)
    call.ask_for_number();
  else
    call.ask_for_pin();
}
void on_dtmf(int row, str const& key) { extcall(call_row_id(row)).on_dtmf(key); }
void on_playback_end(int row) { extcall(call_row_id(row)).on_playback_end(); }
void on_timeout(int row, str const& name, str const& argument) {
  extcall(call_row_id(row)).on_timeout(name, argument);
}

}  // namespace

// These entries are how call control reaches the application, so they must be filled before the
// first external call. Besides the event handlers they include the credit and charging functions.
void extcall_call_register() {
  call_apps.extcall_start = on_start;
  call_apps.extcall_on_ringing = on_ringing;
  call_apps.extcall_on_answered = on_answered;
  call_apps.extcall_on_call_failed = on_failed;
  call_apps.extcall_end_call_phase = on_end_phase;
  call_apps.extcall_ask = on_ask;
  call_apps.send_calling_card_cdr = send_calling_card_cdr;
  call_apps.extcall_on_dtmf = on_dtmf;
  call_apps.extcall_on_playback_end = on_playback_end;
  call_apps.extcall_on_timeout = on_timeout;
  call_apps.has_credit = has_credit;
  call_apps.deduct_credit = deduct_credit;
  call_apps.add_money_amounts = add_money_amounts;
  call_apps.aoc_charging_text = aoc_charging_text;
}
