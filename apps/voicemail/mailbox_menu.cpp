// The voicemail state engine: entering a state, the end of a state's prompt list, and the keys
// of the caller who leaves a message, of the PIN check, of the owner's menu and of listening.
#include <initializer_list>
#include <set>

#include "apps/voicemail/mailbox_call.h"
#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_store.h"
#include "bus/commands.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

constexpr int pin_attempts = 3;

bool is_one_of(str const& s, std::initializer_list<char const*> names) {
  for (char const* n : names)
    if (s == n) return true;
  return false;
}

// enter_state stops the recorder when it leaves one of these for a state with prompts. A new
// recording state has to be added here, or its recorder keeps running under the next prompt.
bool is_recording_state(str const& s) {
  return is_one_of(s, {"record", "name_rec", "greet_rec", "rec2", "move_rec2"});
}

// States that count as waiting time of the call rather than talk time.
bool is_caller_state(str const& s) {
  return is_one_of(s, {"announcement", "announcement2", "announcement3", "anorec", "full", "thanks",
                       "thanks2", "after_recording"});
}

bool is_listening_state(str const& s) { return is_one_of(s, {"read_short", "read_env"}); }

// States whose keys belong to the owner's settings, and those of message forwarding.
bool is_settings_state(str const& s) {
  return is_one_of(s, {"name_greet", "name_prerec", "name_rec", "name_postrec", "name_play",
                       "greet_prerec", "greet_rec", "greet_postrec", "greet_play", "greet_list",
                       "pin_greet", "pin_enter", "pin_verify"});
}

bool is_forwarding_state(str const& s) {
  return is_one_of(s, {"move_mailbox", "move_mb2", "move_confirm", "move_rec1", "move_rec2",
                       "rec1", "rec2", "mm1", "mm2", "mm3", "cc1", "cc2"});
}

int duration_limit(int domain) {
  str v = domains.get(domain, str("max_mb_duration")).trim(str::lws);
  // 0 means no limit, which is also the result for an empty or non-numeric setting. enter_state
  // then starts no "stop" or "comment" timer.
  return v.is_number() && !v.is_empty() ? v.to_int() : 0;
}

bool is_digit(char k) { return k >= '0' && k <= '9'; }

// Adds `tag` to a blank-separated set kept sorted and without duplicates.
str add_to_set(str const& set, str const& tag) {
  // "3 1" with the tag "2" gives "1 2 3"; a tag already in the set changes nothing but the order.
  std::set<str> tags{tag};
  for (int n = 0;; n++) {
    str t = set.word(n, str::lws);
    if (t.is_empty()) break;
    tags.insert(t);
  }
  str out;
  for (str const& t : tags) {
    if (!out.is_empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace

// Every change of state made by a key, a timer or the end of a prompt goes through here. A state
// with prompts starts playing them, and on_playback_end later decides what follows. A state
// without prompts does its work at once, which for the recording states means starting the
// recorder.
void mailbox_call::enter_state(str const& next) {
  if (call_row == 0) return;
  str old = state;
  int limit = duration_limit(domain);
  // Recording and listening may go on long without a key, so the timer is made longer. The 300 s
  // are added on top: no limit gives 3300 + 300 = 3600 s, a limit of 120 gives 420 s.
  if (is_listening_state(old) || next == "record") arm_inactivity_timer(limit > 0 ? limit : 3300);
  if (next == "menu") delete_msg_messages(account);
  set_call_phase(call_row, str(is_caller_state(next) ? "dw" : "dt"));
  // Closed by key or by its time limit, a voicemail stays however short it is.
  if (old == "record" && next != "record") finish_voicemail(false);
  state = next;
  if (is_listening_state(next)) {
    // Set before the prompts are sent, as play_next passes the speed along with each message file.
    speed = str("1");
    // Coming from another message file, the media side may still be paused or winding, so it is
    // set back to normal as well.
    if (is_listening_state(old)) ctrl_send_set_playback_speed(call_id, 1);
  }
  files = build_prompts();
  if (!files.is_empty()) {
    // The recorder stops before the prompt starts, so that the prompt does not end up in the
    // recording.
    if (is_recording_state(old)) ctrl_send_set_recording(call_id, str("mailbox"), str(), false);
    (void)play_next();
    return;
  }
  if (next == "record") {
    // The row comes first because it supplies the file name. It keeps the recording type until
    // finish_voicemail turns it into a voicemail.
    str file = create_message_row(str(message_type_recording));
    note_recording_started(file);
    stop_playback();
    ctrl_send_set_recording(call_id, str("mailbox"), file, true);
    if (limit > 0) ctrl_send_set_dialog_timeout_seconds(call_id, limit, str(mailbox_timer_stop));
  } else if (next == "rec2") {
    stop_playback();
    // The send type marks the message as temporary: unless it is moved, it is deleted when the
    // owner enters the menu.
    str file = create_message_row(str(message_type_send));
    ctrl_send_set_recording(call_id, str("mailbox"), file, false);
  } else if (next == "name_rec") {
    stop_playback();
    ctrl_send_set_recording(call_id, str("mailbox"), recorded_name_path(account), false);
  } else if (next == "greet_rec") {
    stop_playback();
    // A greeting recorded by phone is number 1. The tag is added to the set, so the owner's other
    // greetings stay listed.
    set_extension_value(account, str("personal_greetings"),
                        add_to_set(extension_value(account, str("personal_greetings")), str("1")));
    ctrl_send_set_recording(call_id, str("mailbox"), personal_greeting_path(account, str("1")),
                            false);
  } else if (next == "move_rec2") {
    int row = current_message();
    // The comment belongs to the first listed message; with an empty list there is nothing to
    // attach it to.
    if (row == 0) return;
    str comment = comment_file_path(row);
    // Stored before recording starts, so that on_comment_key can find the file and drop it.
    messages.set(row, str("comment"), comment, true);
    stop_playback();
    ctrl_send_set_recording(call_id, str("mailbox"), comment, true);
    if (limit > 0) ctrl_send_set_dialog_timeout_seconds(call_id, limit, str(mailbox_timer_comment));
  }
}

void mailbox_call::return_to_menu(bool drop) {
  // With "57:1 60:2" a drop leaves 60 as the current message; without it 57 is played again.
  if (drop) message_list = message_list.word_rest(1, str::lws).trim(str::lws);
  if (message_list.is_empty()) {
    enter_state(str("menu"));
    return;
  }
  // Kept beside the list because the move menu marks the message through message_id.
  message_id = current_message();
  enter_state(str("read_short"));
}

void mailbox_call::on_playback_end() {
  // Prompts still waiting in `files` are sent first, and the state moves on when none are left.
  if (call_row == 0 || play_next()) return;
  // Taken while the row is there, since the last command is sent after hangup_call has dealt with
  // the row.
  str id = call_row_id(call_row);
  if (is_one_of(state, {"menu", "name_greet", "name_postrec", "greet_postrec", "after_recording",
                        "move_mb2"})) {
    // Entering the same state again repeats its prompts. This does not arm the inactivity timer,
    // so an owner who presses nothing is still hung up in the end.
    enter_state(state);
  } else if (is_one_of(state, {"full", "thanks", "thanks2", "anorec"})) {
    set_call_phase(call_row, str());
    hangup_call(call_row, 487, str("Request Terminated"));
    ctrl_send_set_dialog_state(id, str(), false, false, str(), false, 487,
                               str("Temporarily Unavailable"), str());
    call_row = 0;
  } else if (is_one_of(state, {"announcement", "announcement2", "announcement3"})) {
    enter_state(str("record"));
  } else if (state == "record") {
    enter_state(str("thanks"));
  } else if (is_one_of(state, {"read_messages", "message_deleted", "move_confirm"})) {
    return_to_menu(false);
  } else if (is_listening_state(state)) {
    enter_state(str("next_message"));
  } else if (state == "next_message") {
    // The row must be read before return_to_menu takes it off the list. The message that has just
    // been passed is then marked as heard, not the one now starting.
    int row = current_message();
    return_to_menu(true);
    if (messages.has_row(row)) messages.set(row, str("new"), str("false"), true);
  } else if (state == "rec1") {
    enter_state(str("rec2"));
  } else if (state == "name_prerec") {
    enter_state(str("name_rec"));
  } else if (state == "greet_prerec") {
    enter_state(str("greet_rec"));
  } else if (is_one_of(state, {"name_rec", "name_play"})) {
    enter_state(str("name_postrec"));
  } else if (is_one_of(state, {"greet_rec", "greet_play"})) {
    enter_state(str("greet_postrec"));
  } else if (state == "wrong_pin") {
    enter_state(str("ask_pin"));
  } else if (state == "move_rec1") {
    enter_state(str("move_rec2"));
  } else if (state == "move_rec2") {
    enter_state(str(optional("$a/mb_to_move2.wav").is_empty() ? "move_confirm" : "move_mb2"));
  } else if (state == "mm1") {
    enter_state(str("mm3"));
  } else if (is_one_of(state, {"mm2", "cc2"})) {
    // Back to the choices while a message is still listed; with an empty list there is nothing to
    // move or copy.
    enter_state(str(message_list.is_empty() ? "menu" : "move_mb2"));
  } else if (state == "mm3") {
    if (messages.get(message_id, str("type")) == message_type_send)
      enter_state(str("menu"));
    else
      return_to_menu(false);
  }
}

void mailbox_call::on_dtmf(str const& key) {
  if (key.length() != 1) {
    if (log_enabled(log_app, 0))
      log_message(log_app, 0, str_format("Received unknown DTMF %s", key));
    return;
  }
  if (call_row == 0) return;
  // Armed before the handlers run, because on_caller_key may set a shorter time that must stay in
  // force.
  arm_inactivity_timer(0);
  char k = char(key[0]);
  // States not named in this chain, such as "thanks" or "message_deleted", ignore keys, though the
  // timer has been renewed.
  if (is_one_of(state, {"announcement", "anorec", "full", "record"})) {
    on_caller_key(k);
  } else if (state == "after_recording") {
    on_after_recording_key(k);
  } else if (is_one_of(state, {"ask_pin", "wait_pin", "wrong_pin"})) {
    on_pin_key(k);
  } else if (is_one_of(state, {"read_short", "read_env", "next_message"})) {
    on_listening_key(k);
  } else if (is_one_of(state, {"menu", "starcode", "read_messages", "call_back"})) {
    on_owner_key(k);
  } else if (is_settings_state(state)) {
    on_settings_key(k);
  } else if (is_forwarding_state(state)) {
    on_forwarding_key(k);
  }
}

void mailbox_call::on_caller_key(char k) {
  if (state == "record") {
    if (k == '*' || k == '#') {
      // Gives 30 s for the choice after the recording, as when the time limit ends it.
      ctrl_send_set_dialog_timeout_seconds(call_id, 30, str(mailbox_timer_inactive));
      enter_state(str("after_recording"));
    } else if (k == 'S') {
      // Goes through on_hangup, so a message of a second or less is discarded here, while one
      // closed with '*' or '#' is kept.
      hang_up();
    }
    return;
  }
  if (k == '*') {
    digits.clear();
    enter_state(str("ask_pin"));
    return;
  }
  if (state == "full") return;
  // With no escape destination '0' falls through and counts as the first digit of a PIN.
  if (k == '0' && escape()) return;
  if (k == '#' && state == "announcement") {
    // Replaces the rest of the greeting with the beep. The state stays "announcement", so the end
    // of the beep starts the recording as usual.
    ctrl_send_set_dialog_state(call_id, str("$m/mb_beep.wav"), false, true, str(), true, 200,
                               str("Ok"), str());
    return;
  }
  // With no PIN, or one of a single character, a key during the greeting does not start a PIN
  // entry and the greeting plays on.
  if (extension_value(account, str("mb_pin")).length() <= 1) return;
  stop_playback();
  // The key that interrupts the greeting is already the first PIN digit; a key that is not a digit
  // starts with none.
  digits = is_digit(k) ? str(&k, 1) : str();
  enter_state(str("wait_pin"));
}

void mailbox_call::on_after_recording_key(char k) {
  if (k == '0') {
    str destination = mailbox_escape_destination(domain, account);
    if (destination.is_empty()) return;
    update_message_waiting(account);
    route_to(destination, 0);
  } else if (k == '1' || k == '2') {
    // Both keys throw the message away: '1' then says goodbye, and '2' plays a prompt and records
    // anew.
    delete_message(message_id);
    enter_state(str(k == '1' ? "thanks2" : "announcement3"));
  } else if (k == '3' || k == '4') {
    bool urgent = k == '3';
    if (messages.has_row(message_id))
      messages.set(message_id, str("urgent"),
                   str(urgent ? message_flag_urgent : message_flag_private), true);
    files = str(urgent ? "$a/mb_message_urgent.wav space10" : "$a/mb_message_private.wav space10");
    (void)play_next();
  } else if (k == '9') {
    // Notified here because on_hangup does nothing for a message in "thanks"; waiting for the
    // hang-up would leave it unannounced.
    notify_new_message(message_id);
    enter_state(str("thanks"));
  }
}

void mailbox_call::on_pin_key(char k) {
  if (state == "wrong_pin") {
    // The key that interrupts the wrong-PIN prompt is the first of the next attempt.
    digits.clear();
    enter_state(str("wait_pin"));
    if (!is_digit(k)) return;
  }
  if (digits.is_empty()) stop_playback();
  if (is_digit(k)) digits += k;
  if (k == '*') digits.clear();
  str pin = extension_value(account, str("mb_pin"));
  // The PIN is checked when its length is reached or at '#'. For a PIN of 4711 the fourth digit
  // decides, while 4, 7, '#' is checked early and counts as a wrong attempt.
  if (k != '#' && digits.length() != pin.length()) return;
  // The first test keeps an empty entry from matching an empty PIN, so '#' alone does not open a
  // mailbox without one.
  if (!digits.is_empty() && digits == pin) {
    pin_failures = 0;
    // new_count lists the messages in this event, which also fills message_list for the walk that
    // follows.
    enter_state(str(new_count() >= 1 ? "read_messages" : "menu"));
    return;
  }
  digits.clear();
  // Counted before comparing, so with two failures stored in the row the next one makes 3 and ends
  // the call.
  if (++pin_failures >= pin_attempts) {
    if (log_enabled(log_app, 2))
      log_message(log_app, 2,
                  str_format("Mailbox: %d wrong PINs for mailbox %s from %s, hanging up",
                             pin_failures, user_address(account), calls.get(call_row, str("from"))));
    hang_up();
    return;
  }
  enter_state(str("wrong_pin"));
}

void mailbox_call::on_owner_key(char k) {
  if (state == "menu") {
    // The index is the digit pressed, and a null entry means that the key has no function in the
    // menu.
    static char const* const by_key[10] = {nullptr,      "read_messages", "pin_greet", "name_prerec",
                                           "greet_prerec", "rec1",        nullptr,     nullptr,
                                           nullptr,      "greet_list"};
    if (is_digit(k) && by_key[k - '0'] != nullptr) {
      enter_state(str(by_key[k - '0']));
    } else if (k == '*') {
      // The star is part of the code that is dialled, so it is kept in front of the digits: '*',
      // '7', '2', '#' routes to "*72".
      digits = str("*");
      enter_state(str("starcode"));
    }
  } else if (state == "starcode") {
    if (is_digit(k)) {
      digits += k;
    } else if (k == '#' && !digits.is_empty()) {
      // Routed with the mailbox's account as the caller, as is the call back below, whereas escape
      // passes 0.
      route_to(digits, account);
    } else if (k == '*') {
      enter_state(str("menu"));
    }
  } else if (state == "read_messages") {
    // Skips the rest of the counts and goes to the first listed message.
    if (k == '#') return_to_menu(false);
    if (k == '*') enter_state(str("menu"));
  } else if (state == "call_back") {
    if (k == '1') route_to(digits, account);
    if (k == '*') enter_state(str("next_message"));
  }
}

void mailbox_call::on_listening_key(char k) {
  bool playing = is_listening_state(state);
  int row = current_message();
  int n = speed.to_int();
  switch (k) {
    case '0': {
      str move = optional("$a/mb_to_move2.wav");
      // The help takes the place of any message files still waiting in `files`. The state is
      // unchanged, so after the last piece a listening state goes on to "next_message".
      files = str_format(
          "$a/mb_reverse.wav %s $a/mb_stop_playback.wav %s $a/mb_fastforward.wav %s "
          "$a/mb_to_repeat.wav %s $a/mb_to_envelope.wav %s %s %s $a/mb_to_delete.wav %s "
          "$a/mb_to_callback.wav %s $a/mb_to_save.wav %s space20",
          mailbox_press_file(1), mailbox_press_file(2), mailbox_press_file(3),
          mailbox_press_file(4), mailbox_press_file(5),
          move.is_empty() ? str("$a/mb_to_move.wav") : move, mailbox_press_file(6),
          mailbox_press_file(7), mailbox_press_file(8), mailbox_press_file(9));
      (void)play_next();
      break;
    }
    case '1':
    case '2':
    case '3':
      // In "next_message" no message is being played, so the speed keys do nothing there.
      if (!playing) break;
      // Each press winds back faster: 1 gives -1, then -2. From forward winding at 3 it starts at
      // -1 again.
      if (k == '1') n = n < 0 ? n - 1 : -1;
      // Pauses at normal speed and otherwise returns to it: 1 gives 0, while 0, -2 and 3 all give
      // 1.
      if (k == '2') n = speed.is_empty() || speed == "1" ? 0 : 1;
      // Winds forward faster with each press, 1 to 2 to 3; from reverse or pause it starts at 2.
      if (k == '3') n = n > 1 ? n + 1 : 2;
      speed = str(n, 0);
      ctrl_send_set_playback_speed(call_id, n);
      break;
    case '4': enter_state(str("read_short")); break;
    case '5': enter_state(str("read_env")); break;
    case '6':
      digits.clear();
      enter_state(str(optional("$a/mb_to_move2.wav").is_empty() ? "move_mailbox" : "move_mb2"));
      break;
    case '7':
      // Taken off the list now, so that the end of the "message_deleted" prompt starts the
      // following message.
      message_list = message_list.word_rest(1, str::lws).trim(str::lws);
      if (row != 0) delete_message(row);
      update_message_waiting(account);
      enter_state(str("message_deleted"));
      break;
    case '8': {
      if (row == 0) break;
      str number = local_party_number(messages.get(row, str("from")), domain);
      // A caller whose number cannot be dialled cannot be called back, so the key is ignored and
      // the message stays new.
      if (!mailbox_is_dial_string(number)) break;
      messages.set(row, str("new"), str("false"), true);
      update_message_waiting(account);
      // Carries the number to the "call_back" state, where '1' in on_owner_key routes to it in a
      // later event.
      digits = number;
      enter_state(str("call_back"));
      break;
    }
    case '9':
      if (row != 0 && messages.has_row(row)) messages.set(row, str("new"), str("false"), true);
      update_message_waiting(account);
      return_to_menu(true);
      break;
    // Goes on without touching the `new` flag, so an unheard message stays new, unlike with '9'.
    case '#': return_to_menu(true); break;
    case '*': enter_state(str("menu")); break;
    default: break;
  }
}
