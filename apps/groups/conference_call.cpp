/*
 * Takes a caller into a conference room: welcome, PIN, optionally a spoken name, then the
 * conference itself. No object lives between events. Each event builds a conference_call from the
 * call's row, lets it act, and the destructor stores the members that changed. Playback ends, keys
 * and timers all move the call on through set_state, which plays the prompts of the new state.
 * Calls belong to one conference when their rows share the room ("ivr_user") and the key
 * ("ivr_var4"), so that key has to be in the row before participants are counted.
 */
#include "apps/groups/conference_call.h"

#include "apps/groups/conference_invitations.h"
#include "bus/commands.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/schema.h"

// Numbers the name recordings across all rooms; the first one is conf1.wav.
int conference_name_counter = 0;

namespace {

// The order is shared by the constructor and the destructor, which match members to columns by
// index. "ivr_var5" is not here because set_state writes it directly.
char const* const loaded_columns[7] = {"ivr_state", "ivr_files", "ivr_var1", "ivr_var2",
                                       "ivr_var3",  "ivr_var4",  "ivr_var6"};

// A caller gets this many tries at the PIN, and this long between keys, before the call ends.
int const max_wrong_pins = 3;
int const pin_timer_seconds = 30;
// A name recording ends by itself after this long without "#".
int const name_timer_seconds = 10;
// The chair's key buffer holds at most this many keys: any key code is shorter.
int const max_chair_keys = 16;

str cell(int row, char const* column) { return calls.get(row, column); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// An empty or unknown id leaves row 0, on which the event methods return at once.
conference_call::conference_call(str const& id) : call_id(id) {
  row = id.is_empty() ? 0 : calls.find(str("id"), id);
  if (row == 0) {
    app_log(0, str_format("Conference: Cannot find call %s", id));
    return;
  }
  for (int i = 0; i < 7; i++) loaded[i] = cell(row, loaded_columns[i]);
  state = loaded[0];
  files = loaded[1];
  pin_digits = loaded[2];
  chair_keys = loaded[3];
  // One column holds the role and the booking: "chair 12" gives role "chair" and schedule "12". In
  // an open room the second word is empty.
  role = loaded[4].word(0, str(" "));
  schedule = loaded[4].word(1, str(" "));
  conference_key = loaded[5];
  name_file = loaded[6];
}

conference_call::~conference_call() {
  // The call may have ended during the event: end_call sets row to 0, and a deleted row must not
  // be written.
  if (row == 0 || !calls.has_row(row)) return;
  str roles = schedule.is_empty() ? role : role + " " + schedule;
  str values[7] = {state, files, pin_digits, chair_keys, roles, conference_key, name_file};
  bool written = false;
  for (int i = 0; i < 7; i++) {
    // Only members that differ from the loaded values are stored, so a column this event did not
    // touch keeps what others wrote to it meanwhile.
    if (values[i] == loaded[i]) continue;
    calls.set(row, str(loaded_columns[i]), values[i], false, true);
    written = true;
  }
  if (written && !calls.write_row(row, true))
    app_log(1, str_format("Conference: Cannot write call %s", call_id));
}

int conference_call::room_account() const { return cell(row, "ivr_user").to_int(); }

// The "id" cell of the room's user row is the row number in conferences; 0 means no room, and
// room_setting then answers with an empty text.
int conference_call::room_row() const {
  int account = room_account();
  return account != 0 ? users.get(account, str("id")).to_int() : 0;
}

str conference_call::room_setting(char const* column) const {
  int r = room_row();
  return r != 0 ? conferences.get(r, column) : str();
}

// A scheduled room asks for a PIN in every case; another room does as soon as either of its two
// PINs is set.
bool conference_needs_pin(int call) {
  int account = calls.get(call, str("ivr_user")).to_int();
  int r = account != 0 ? users.get(account, str("id")).to_int() : 0;
  if (r == 0) return false;
  if (conferences.get(r, str("type")) == "scheduled") return true;
  return !conferences.get(r, str("upin")).is_empty() || !conferences.get(r, str("pin")).is_empty();
}

// 4 to 9 are taken as they are; 3 or less, which covers an unset length, becomes 6, and 12 becomes
// 9.
int scheduled_pin_length(str const& length_text) {
  int n = length_text.trim(str(" \t")).to_int();
  if (n <= 3) return 6;
  return n > 9 ? 9 : n;
}

// Returns 'c' for the chair, 'p' for a participant, 'w' for wrong and 0 to wait for more keys.
// With chair PIN 1234 and participant PIN 12, the keys "12" wait because 1234 could still follow;
// "#" then makes them 'p', while "34" makes them 'c'.
char decide_open_room_pin(str const& chair_pin, str const& participant_pin, str const& digits,
                          bool finished) {
  if (digits.is_empty()) return finished ? 'w' : 0;
  str const* pins[2] = {&chair_pin, &participant_pin};
  int longest = 0;
  bool longer_candidate = false;
  for (str const* p : pins) {
    if (p->length() > longest) longest = p->length();
    if (p->length() > digits.length() && p->left(digits.length()) == digits)
      longer_candidate = true;
  }
  if (finished || !longer_candidate) {
    // The chair is tested first, so with two equal PINs the caller enters as chair.
    if (!chair_pin.is_empty() && digits == chair_pin) return 'c';
    if (!participant_pin.is_empty() && digits == participant_pin) return 'p';
  }
  // A mismatch is reported only at the length of the longest PIN or at "#": with a four-digit PIN,
  // "99" still waits.
  if (finished || digits.length() >= longest) return 'w';
  return 0;
}

namespace {

str random_digits(int length, bool nonzero_first) {
  str out;
  for (int i = 0; i < length; i++) {
    // For a nonzero first digit, 0 to 8 is drawn and 1 added, giving 1 to 9.
    int digit = random_number() % (i == 0 && nonzero_first ? 9 : 10);
    out += char('0' + digit + (i == 0 && nonzero_first ? 1 : 0));
  }
  return out;
}

// Is `pin` a PIN of a booking of the room (participant or chair)?
bool room_uses_pin(str const& room, str const& pin) {
  return schedules.find_pair(str("id"), room, str("upin"), pin) != 0 ||
         schedules.find_pair(str("id"), room, str("mpin"), pin) != 0;
}

}  // namespace

// Gives both PINs or neither: on failure both texts are empty. Nothing is reserved here; the PINs
// count as taken only once a booking holds them.
bool new_conference_pins(int length, int room_account, str& chair_pin, str& participant_pin) {
  str room = str(room_account, 0);
  chair_pin = participant_pin = str();
  int draws = 0;
  // The chair PIN is the conference's key in the media side and names its recording: unique
  // among all bookings of all rooms, and never a number that reads as 0.
  while (chair_pin.is_empty() && draws++ < 20) {
    str pin = random_digits(length, true);
    if (schedules.find(str("mpin"), pin) == 0 && !room_uses_pin(room, pin)) chair_pin = pin;
  }
  // The draw counter runs on, which leaves at least 20 draws for this PIN. It must differ from the
  // chair PIN because on_pin_key looks for participants first. Other rooms may use the same
  // participant PIN, as that lookup is per room.
  while (!chair_pin.is_empty() && participant_pin.is_empty() && draws++ < 40) {
    str pin = random_digits(length, false);
    if (pin != chair_pin && !room_uses_pin(room, pin)) participant_pin = pin;
  }
  if (participant_pin.is_empty()) {
    chair_pin = str();
    app_log(2, str_format("Conference: No free PIN of %d digits for room %d", length,
                          room_account));
    return false;
  }
  return true;
}

str conference_recording_path(str const& key) {
  return str_format("%s/conference%s.wav", str("recordings"), key);
}

// The result is a space-separated list that play_next_file works through. States without prompts,
// such as "rec", get an empty list.
str conference_call::build_prompts() {
  if (state == "welcome") return str("space10 $a/co_welcome_conference.wav");
  if (state == "enterpin") return str("$a/co_enter_pin.wav");
  if (state == "wrongpin") return str("$a/co_wrong_pin.wav");
  if (state == "ask") return str("$a/co_say_name.wav $m/mb_beep.wav");
  if (state != "rightpin") return str();
  str list("$a/co_right_pin.wav");
  // This call's own key is already in its row, so it counts itself: 1 means nobody else is there,
  // and with 4 the caller hears the number 3.
  int n = count_participants();
  if (n == 1) {
    list += " $a/co_only_one.wav";
  } else if (n == 2) {
    list += " $a/co_there_is.wav";
  } else if (n > 2) {
    str spoken = call_apps.speak_number != nullptr ? call_apps.speak_number(n - 1) : str();
    list += " $a/co_there_are.wav";
    if (!spoken.trim(str(" ")).is_empty()) list += str(" ") + spoken.trim(str(" "));
    list += " $a/co_more_participants.wav";
  }
  int booking = schedule.to_int();
  if (booking != 0 && schedules.get(booking, str("record")) == "true") list += " $a/co_record.wav";
  return list;
}

// Sends the first file and keeps the rest in `files` for the next playback end. False means the
// list is used up, which on_playback_end takes as the sign to change state.
bool conference_call::play_next_file() {
  str list = files.trim(str(" \t\r\n"));
  if (list.is_empty()) {
    files = str();
    return false;
  }
  str file = list.word(0, str(" "));
  files = list.word_rest(1, str(" ")).trim(str(" \t\r\n"));
  ctrl_send_set_dialog_state(call_id, file, false, true, str(), true, 200, str("Ok"), str());
  return true;
}

void conference_call::stop_playback() {
  ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, 200, str("Ok"), str());
}

// Does not wait for the destructor: count_participants selects by this column, and without the key
// there the caller would miss itself.
void conference_call::write_key_now() {
  calls.set(row, str("ivr_var4"), conference_key, false, true);
}

void conference_call::arm_pin_timer() {
  ctrl_send_set_dialog_timeout_seconds(call_id, pin_timer_seconds, str("pin"));
}

void conference_call::cancel_timer(char const* name) {
  ctrl_send_set_dialog_timeout(call_id, str(), str(name), str());
}

void conference_call::set_state(str const& next) {
  if (next == state) return;
  set_call_phase(row, str(next == "conference" ? "dt" : "dw"));
  // The recording is closed before the state moves on, because the file is played as soon as the
  // caller enters the conference.
  if (state == "rec") {
    cancel_timer("name");
    ctrl_send_set_recording(call_id, str("recname"), str(), false);
  }
  if (next == "rec") {
    name_file = str_format("%s/conf%d.wav", str("recordings"), ++conference_name_counter);
    // Filed under the conference's key, so the name outlives this call's entry and is wiped when
    // the last participant hangs up.
    register_wipe_file(str("c:") + conference_key, name_file);
    stop_playback();
    ctrl_send_set_recording(call_id, str("recname"), name_file, false);
    ctrl_send_set_dialog_timeout_seconds(call_id, name_timer_seconds, str("name"));
  }
  state = next;
  // The caller is put into the conference first and announced afterwards. No prompts follow, hence
  // the early return.
  if (next == "conference") {
    bool chair = role == "chair";
    ctrl_send_set_dialog_state(call_id, str(), false, false, conference_key, chair, 200, str("Ok"),
                               str());
    calls.set(row, str("ivr_var5"), ms_timestamp::current().to_text(), false, true);
    str names("$m/dingdong.wav");
    if (!name_file.is_empty()) names += str(" ") + name_file;
    ctrl_send_play_conference_announcement(call_id, conference_key, names);
    int booking = schedule.to_int();
    // Only the chair's entry starts the recording, and only for a booking that asks for it.
    if (chair && booking != 0 && schedules.get(booking, str("record")) == "true")
      ctrl_send_set_recording(call_id, conference_key, conference_recording_path(conference_key),
                              true);
    return;
  }
  // "rec" has no prompts, so the call then rests until "#" or the "name" timer.
  files = build_prompts();
  if (!files.is_empty()) (void)play_next_file();
}

// Reached once the PIN is accepted, or directly from the welcome in a room without one. The key
// must already be written.
void conference_call::join() {
  cancel_timer("pin");
  // The wrong-PIN count is done with; in the conference the column holds the chair's keys.
  chair_keys = str();
  set_state(str(room_setting("intro") == "true" ? "ask" : "rightpin"));
}

// Also counts callers who have a key but are still recording their name or hearing prompts.
// Without a key the answer is 0, as an empty key would match callers who have not entered a PIN
// yet.
int conference_call::count_participants() const {
  if (conference_key.is_empty() || row == 0) return 0;
  return static_cast<int>(calls
                              .select_pair(str("ivr_user"), cell(row, "ivr_user"), str("ivr_var4"),
                                           conference_key, no_limit, 0, false)
                              .size());
}

void conference_call::start() {
  if (row == 0) return;
  set_call_state(row, str("connected"));
  hangup_calls_by_reference(call_id);
  pin_digits = chair_keys = role = schedule = str();
  str language = room_setting("language");
  if (!language.is_empty()) calls.set(row, str("lang"), language, false, true);
  state = first_state();
  files = build_prompts();
  (void)play_next_file();
  // Armed during the welcome already, since PIN keys are accepted from then on.
  if (conference_needs_pin(row)) arm_pin_timer();
}

// Moves on only after the last file of the list. "enterpin", "rec" and "conference" have no step
// here; they wait for keys or timers.
void conference_call::on_playback_end() {
  if (row == 0 || play_next_file()) return;
  if (state == "welcome") {
    if (!conference_needs_pin(row)) {
      // All callers of an open room share this key, for example "-57" for account 57. The minus
      // sign keeps it apart from a booking's key, a chair PIN, which new_conference_pins starts
      // with 1 to 9.
      conference_key = str("-") + cell(row, "ivr_user");
      write_key_now();
      join();
    } else {
      set_state(str("enterpin"));
    }
  } else if (state == "wrongpin") {
    set_state(str("enterpin"));
  } else if (state == "rightpin") {
    chair_keys = str();
    set_state(str("conference"));
  } else if (state == "ask") {
    set_state(str("rec"));
  }
}

void conference_call::end_call(char const* why) {
  app_log(5, str_format("Conference: %S, ending call %s", why, call_id));
  set_call_phase(row, str());
  int r = row;
  // Cleared before the hangup so that the destructor leaves the ended call's row alone.
  row = 0;
  hangup_call(r, 487, str("Request Terminated"));
}

void conference_call::wrong_pin() {
  pin_digits = str();
  // Until join, `chair_keys` holds the number of wrong PINs as text, which carries it from one key
  // event to the next. The third one ends the call.
  int wrong = chair_keys.to_int() + 1;
  chair_keys = str(wrong, 0);
  if (wrong >= max_wrong_pins) {
    end_call("Too many wrong PINs");
    return;
  }
  arm_pin_timer();
  set_state(str("wrongpin"));
}

void conference_call::on_pin_key(char key) {
  if (!conference_needs_pin(row)) return;  // nothing to enter; keys are no PIN
  bool finished = key == '#';
  if (!finished && !is_digit(key)) return;
  // "#" alone is ignored and does not count as a wrong PIN.
  if (finished && pin_digits.is_empty()) return;
  // Only the first digit has a prompt to silence, so this is tested before the digit is added.
  if (pin_digits.is_empty()) stop_playback();
  if (!finished) pin_digits += key;
  arm_pin_timer();
  int account = room_account();
  if (room_setting("type") == "scheduled") {
    int length = scheduled_pin_length(room_setting("length"));
    if (!finished && pin_digits.length() < length) return;
    str room = str(account, 0);
    int booking = 0;
    // With a length of 6, five digits wait; five digits and "#" skip the lookup and count as
    // wrong.
    if (pin_digits.length() == length) {
      booking = schedules.find_pair(str("id"), room, str("upin"), pin_digits);
      role = str("participant");
      if (booking == 0) {
        booking = schedules.find_pair(str("id"), room, str("mpin"), pin_digits);
        role = str("chair");
      }
    }
    if (booking == 0) {
      role = str();
      wrong_pin();
      return;
    }
    schedule = str(booking, 0);
    // Participants and chair get the same key, the chair PIN of the booking, and so meet in one
    // conference.
    conference_key = schedules.get(booking, str("mpin"));
  } else {
    char decision = decide_open_room_pin(room_setting("pin"), room_setting("upin"), pin_digits,
                                         finished);
    if (decision == 0) return;
    if (decision == 'w') {
      wrong_pin();
      return;
    }
    role = str(decision == 'c' ? "chair" : "participant");
    conference_key = str("-") + cell(row, "ivr_user");
  }
  // The key goes in first because join may build the "rightpin" prompts, which count the
  // participants.
  write_key_now();
  join();
}

void conference_call::clear_conference() {
  str const terminate = get_setting(setting::conf_terminate);
  app_log(4, str_format("Conference cleared up by pressing %s", terminate));
  for (int other : calls.select_pair(str("ivr_user"), cell(row, "ivr_user"), str("ivr_var4"),
                                     conference_key, no_limit, 0, false)) {
    // The chair's own call stays up.
    if (other == row) continue;
    set_call_phase(other, str());
    hangup_call(other, 487, str("Request Terminated"));
  }
}

// The buffer is compared as a whole after each digit. With a code of "*55", the second 5 triggers
// it; after a mistyped digit, or once the buffer is full, "*" starts afresh.
void conference_call::on_chair_key(char key) {
  if (role != "chair") return;
  if (key == '*') {
    chair_keys = str("*");
    return;
  }
  if (!is_digit(key)) return;
  if (chair_keys.length() >= max_chair_keys) return;
  chair_keys += key;
  str const terminate = get_setting(setting::conf_terminate);
  str const send_list = get_setting(setting::conf_sendlist);
  // An empty setting switches its code off.
  if (!terminate.is_empty() && terminate == chair_keys) {
    clear_conference();
  } else if (!send_list.is_empty() && send_list == chair_keys) {
    int account = cell(row, "extension").to_int();
    // A chair without an extension account gets no statistics.
    if (account != 0) send_conference_statistics(*this, account);
  }
}

void conference_call::on_dtmf(str const& key) {
  if (row == 0) return;
  if (key.length() != 1) {
    app_log(0, str_format("Conference: Received unknown DTMF %s", key));
    return;
  }
  char k = key[0];
  if (state == "conference") {
    on_chair_key(k);
  } else if (state == "rec") {
    if (k == '#') set_state(str("rightpin"));
  } else if (state == "welcome" || state == "enterpin" || state == "wrongpin") {
    on_pin_key(k);
  }
  // "ask" and "rightpin": the PIN is decided; keys mean nothing until the caller is in.
}

void conference_call::on_timeout(str const& name) {
  if (row == 0) return;
  // Timer name and state must both fit, so a "pin" timer that fires late, when the caller is
  // already at "ask", does nothing.
  if (name == "pin" && (state == "welcome" || state == "enterpin" || state == "wrongpin"))
    end_call("No PIN entered");
  else if (name == "name" && state == "rec")
    set_state(str("rightpin"));
}

void conference_call::on_hangup() {
  if (row == 0) return;
  // This call's row still counts, so 1 means the last participant is leaving. The name files are
  // wiped only then, because until that point a departing caller's name is still played to the
  // others.
  int n = count_participants();
  if (state == "conference" && n > 1) {
    str names("$m/dongding.wav");
    if (!name_file.is_empty()) names += str(" ") + name_file;
    ctrl_send_play_conference_announcement(call_id, conference_key, names);
  }
  if (n == 1) wipe_context_files(str("c:") + conference_key);
  set_call_phase(row, str());
}

namespace {

// The temporary object is destroyed at the end of the statement, and that is when the changed
// members reach the row. The entries below work the same way.
void start_entry(int call) { conference_call(call_row_id(call)).start(); }
void playback_end_entry(int call) { conference_call(call_row_id(call)).on_playback_end(); }
void dtmf_entry(int call, str const& key) { conference_call(call_row_id(call)).on_dtmf(key); }
void hangup_entry(int call) { conference_call(call_row_id(call)).on_hangup(); }
void timeout_entry(int call, str const& name, str const&) {
  conference_call(call_row_id(call)).on_timeout(name);
}

}  // namespace

void register_conference_calls() {
  call_apps.conference_start = start_entry;
  call_apps.conference_on_playback_end = playback_end_entry;
  call_apps.conference_on_dtmf = dtmf_entry;
  call_apps.conference_on_hangup = hangup_entry;
  call_apps.conference_on_timeout = timeout_entry;
}
