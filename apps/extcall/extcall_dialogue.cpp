// The caller-facing dialogue of the external-call application: identification by extension and
// PIN, number entry with speed dial, automatic completion and a deferred "#", the end mark "##"
// that ends a conversation to dial again, and the callback choice of callback cards.
//
// In local mode the caller identifies himself by extension and mailbox PIN; in server mode (the
// domain's `soap_extcall` names a calling-card server) the server checks card ids, credit and
// destinations (calling_card_requests.cpp).
#include "apps/extcall/extcall_call.h"

#include "apps/extcall/number_formats.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/name_addr.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

str const end_mark("##");

void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

str call_cell(int row, char const* column) { return calls.get(row, column); }

}  // namespace

bool extcall::server_mode() const {
  return !domains.get(domain, str("soap_extcall")).is_empty();
}

int extcall::card_row() const {
  if (users.get(account, str("type")) != "callingcards") return 0;
  return users.get(account, str("id")).to_int();
}

void extcall::enter_directly(str const& name) {
  state = name;
  files = state_prompts();
  (void)play_next_file();
}

void extcall::start(str const& destination) {
  // Legs from an earlier round and a pending timeout have to go first; a leftover "send-input"
  // timeout would type its "#" into the new entry.
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  number = destination;
  account_name = str();
  expected_keys = str();
  talk_limit = str();
  // With a destination the dialogue is skipped: the call is placed, or its credit requested, in
  // the name of the account itself. Without one the caller is led to number entry, cell phone
  // recognition or the extension prompt, tried in that order.
  if (!destination.is_empty()) {
    account_name = user_name(account);
    if (server_mode())
      request_credit(account_name, number);
    else
      dial(number, str());
    return;
  }
  int card = card_row();
  if (callingcards.get(card, str("callback")) != "true") set_call_state(call_row, str("connected"));
  bool no_identification =
      (server_mode() && callingcards.get(card, str("num_id")).to_int() == 0) || is_extension(account);
  if (no_identification) return enter_directly(str("numw"));
  if (recognise_cell_phone()) return;
  enter_directly(str("enter_extension"));
}

// A caller whose number is an account's cell phone skips the extension entry: straight to the
// number when the domain trusts caller ID, else to that account's PIN.
bool extcall::recognise_cell_phone() {
  if (!call_cell(call_row, "extension").is_empty() ||
      call_apps.find_user_by_cell_number == nullptr)
    return false;
  str caller = name_addr(call_cell(call_row, "from")).uri().user();
  // This local hides the member of the same name, so the number to dial stays as start left it.
  str number = domain_number_to_global(domain, caller);
  if (number.is_empty()) return false;
  int owner = call_apps.find_user_by_cell_number(domain, number);
  if (owner == 0) return false;
  account_name = user_name(owner);
  input = str();
  if (domains.get(domain, str("trust_callerid")) == "true") {
    enter_directly(str("numw"));
  } else {
    // The PIN asked for is the owner's. The member account is not switched to the owner,
    // account_name is.
    expected_keys = extension_value(owner, str("mb_pin"));
    enter_directly(str("enter_pin"));
  }
  return true;
}

void extcall::ask_for_number() {
  ctrl_send_clear_dialog_timeout(call_id);
  set_call_state(call_row, str("connected"));
  input = str();
  enter_directly(str("numw"));
}

void extcall::ask_for_pin() {
  ctrl_send_clear_dialog_timeout(call_id);
  set_call_state(call_row, str("connected"));
  input = str();
  expected_keys = extension_value(account, str("mb_pin"));
  enter_directly(str("enter_pin"));
}

// Handles one key per call, chosen by state; a state without a branch, such as "wait_server",
// drops the key. Keys from the "send-input" timeout come through here too.
void extcall::on_dtmf(str const& text) {
  if (text.length() != 1) {
    log_line(0, str_format("Received unknown DTMF %s", str_arg(text)));
    return;
  }
  char key = static_cast<char>(text[0]);
  bool entry = state == "enter_extension" || state == "enter_pin" || state == "wrong_pin" ||
               state == "numw" || state == "num" || state == "cb2";
  if (entry && input.is_empty()) stop_prompt();
  // A full entry takes no more digits, but '#' and '*' still pass, since they finish or restart
  // it.
  if (entry && input.length() >= max_entry_keys && key != '#' && key != '*') return;
  if (state == "notallowed") {
    if (!is_digit(key)) return set_state(str(state));
    stop_prompt();
    input = str(key, 1);
    state = "enter_extension";
  } else if (state == "id_not_exist") {
    if (is_digit(key)) stop_prompt();
    input = is_digit(key) ? str(key, 1) : str();
    set_state(str("enter_extension"));
  } else if (state == "enter_extension") {
    extension_key(key);
  } else if (state == "enter_pin" || state == "wrong_pin") {
    pin_key(key);
  } else if (state == "numw" || state == "num") {
    number_key(key);
  } else if (state == "busy" || state == "error") {
    input = str(key, 1);
    set_state(str("num"));
  } else if (state == "cb1" || state == "cb2") {
    callback_key(key);
  } else if (state == "connected" || state == "ringing1" || state == "ringing2") {
    end_mark_key(key);
  }
}

// A key of the card id entry (server mode) or of the extension entry (local mode).
void extcall::extension_key(char key) {
  if (server_mode()) {
    if (key == '*') {
      input = str();
      set_state(str("enter_extension"));
      return;
    }
    // '#' ends an id of any length. Without it the id goes to login at the digit that reaches
    // num_id, so with "8" at the eighth.
    if (key == '#' && !input.is_empty()) return login(input);
    if (!is_digit(key)) return;
    input += key;
    str length = callingcards.get(card_row(), str("num_id"));
    if (length.is_number() && input.length() == length.to_int()) login(input);
    return;
  }
  if (!is_digit(key)) {
    input = str();
    set_state(str("enter_extension"));
    return;
  }
  input += key;
  // The lookup runs after each digit and the first matching extension ends the entry: where
  // extension 12 exists, 123 cannot be reached by typing it.
  int found = find_user(domain, input, false);
  if (found == 0 || !is_extension(found)) return;
  account_name = input;
  input = str();
  expected_keys = extension_value(found, str("mb_pin"));
  set_state(str("enter_pin"));
}

// Compares after each digit instead of waiting for '#'. With the PIN 1234 the fourth digit
// decides: 1234 succeeds, 1235 counts as wrong. A '#' is a failed attempt, while '*' clears the
// entry at no cost.
void extcall::pin_key(char key) {
  auto wrong = [this]() {
    input = str();
    if (++pin_failures >= max_pin_attempts) {
      log_line(4, str_format("Extcall: %d wrong PINs for %s, giving up", pin_failures,
                             str_arg(account_name)));
      hang_up();
      return;
    }
    set_state(str("wrong_pin"));
  };
  if (key == '#') return wrong();
  if (key == '*') {
    input = str();
    set_state(str("enter_pin"));
    return;
  }
  if (!is_digit(key)) {
    set_state(str("enter_pin"));
    return;
  }
  input += key;
  // In local mode an empty PIN cannot be met: the input holds at least one digit here, so it
  // differs from the empty text and the function returns to wait. In server mode the same case
  // counts as wrong.
  if (input == expected_keys) {
    // fall through to the success below
  } else if (input.length() < expected_keys.length() ||
             (!server_mode() && expected_keys.is_empty())) {
    return;
  } else {
    return wrong();
  }
  input = str();
  pin_failures = 0;
  if (users.get(account, str("type")) == "callingcards") {
    bool callback = callingcards.get(card_row(), str("callback")) == "true";
    set_state(str(callback ? "cb1" : "numw"));
    return;
  }
  calls.set(call_row, str("extension"), id_text(account), true, true);
  set_state(str("numw"));
}

void extcall::number_key(char key) {
  if (is_digit(key)) {
    input += key;
    // Card accounts can dial without '#': a completion of '#' dials within this same key, while
    // 'T' arms a timeout whose "#" comes back through on_timeout and on_dtmf. Other accounts
    // collect digits until the caller presses '#'.
    int card = card_row();
    if (card == 0) return;
    char completion = dial_number_completion(input, callingcards.get(card, str("autodial")));
    if (completion == '#') return number_key('#');
    if (completion == 'T')
      ctrl_send_set_dialog_timeout(call_id, str("5000"), str("send-input"), str("#"));
    return;
  }
  // Cancelled before the key is handled, or the timeout's "#" could arrive after the caller's own.
  ctrl_send_clear_dialog_timeout(call_id);
  if (key == '#') {
    if (!input.is_empty()) dial_collected();
    return;
  }
  // A key such as '*' is kept as the first character, so that it can begin a speed-dial code;
  // later in the entry it clears what was typed.
  if (input.is_empty()) {
    input += key;
    return;
  }
  input = str();
  set_state(str("num"));
}

void extcall::dial_collected() {
  // A leading star with five or more characters behind it is dropped: "*12345" becomes "12345",
  // while "*1234" stays as it is.
  if (input.starts_with("*") && input.length() > 5) input = input.substr_from(1);
  if (server_mode()) {
    str dialled = input;
    input = str();
    return request_credit(account_name, dialled);
  }
  number = input;
  if (account_name.is_empty()) account_name = user_name(account);
  if (input.starts_with("*")) {
    // The account's own speed-dial entry wins over the domain's, which has an empty user. The
    // member number keeps the typed code; the address book's number is what gets dialled.
    int row = adrbook.find_triple(str("domain"), id_text(domain), str("speed"), input, str("user"),
                                  id_text(account));
    if (row == 0)
      row = adrbook.find_triple(str("domain"), id_text(domain), str("speed"), input, str("user"),
                                str());
    input = row != 0 ? adrbook.get(row, str("number")) : str();
  }
  if (input.is_empty()) {
    set_state(str("error"));
    return;
  }
  // This field may have held a PIN until now; from here the keys of the running call are compared
  // with the end mark.
  expected_keys = end_mark;
  str dialled = input;
  input = str();
  dial(dialled, str());
}

void extcall::end_mark_key(char key) {
  input += key;
  if (input != expected_keys) return;
  bool was_ringing = state != "connected";
  end_call_phase();
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  // The same row serves the next call. The finished phase is closed above, then its start, phase
  // and cost columns are emptied, as the old values would otherwise stay in the row.
  calls.set(call_row, str("start"), str(), true, true);
  for (char const* column : {"dw", "dr", "dt", "dh"}) calls.set(call_row, column, str(), false, true);
  calls.set(call_row, str("cost"), str(), true, true);
  set_call_phase(call_row, str("dw"));
  input = str();
  set_state(str(was_ringing ? "num" : "numw"));
}

void extcall::callback_key(char key) {
  if (state == "cb1") {
    if (key == '1') {
      schedule_callback(name_addr(call_cell(call_row, "from")).uri().user());
    } else if (key == '2') {
      input = str();
      set_state(str("cb2"));
    }
    return;
  }
  if (is_digit(key)) {
    input += key;
  } else if (key == '#' && !input.is_empty()) {
    schedule_callback(input);
  } else if (key == '*') {
    input = str();
    set_state(str("cb2"));
  }
}

void extcall::schedule_callback(str const& destination) {
  // The callback is set ten seconds ahead, after the hang-up that follows here at once. The call
  // ends even when there is no scheduler.
  if (timed_call_scheduler != nullptr)
    timed_call_scheduler(time_of_day_milliseconds() + 10000, find_user(domain, account_name, false),
                         str("callback"), destination, id_text(account));
  hang_up();
}

void extcall::on_timeout(str const& kind, str const& argument) {
  if (kind == "hang-up") {
    log_line(5, str("Trunk: Disconnect timeout"));
    end_call_phase();
    hangup_calls_by_reference(call_id);
    set_state(str("disconnected"));
  } else if (kind == "server-timeout") {
    // The dialogue may have moved on before the timeout fires, which is then ignored. Otherwise
    // the silence is handled as a refused login.
    if (state != "wait_server") return;
    log_line(3, str_format("CallingCard: no answer for call %s", str_arg(call_id)));
    on_login_result(false, str(), str(), str());
  } else if (kind == "send-input") {
    // The row is tested before each key because a key can hang up the call, and the remaining ones
    // must then be dropped.
    for (int32_t i = 0; i < argument.length() && call_row != 0; i++)
      on_dtmf(argument.substr(i, 1));
  } else {
    log_line(0, str_format("Hangup reason: %s", str_arg(kind)));
  }
}
