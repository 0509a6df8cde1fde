// The voicemail call: a calls row whose `type` is "mailbox" and whose `ivr_user` names the
// mailbox's extension. The application keeps nothing in memory between events: for each event
// of the call a mailbox_call is built from the Call-ID, loads its state from the row, runs one
// handler and, when destroyed, writes back only the columns that changed.
//
// Row columns used (everything else of the row belongs to call control):
//   ivr_state  the state name (the mailbox_state_* constants below)
//   ivr_files  the prompt list still to be played
//   ivr_var1   the listed messages, "row:number" items separated by blanks
//   ivr_var2   the digits keyed in the current step (PIN, callback number, star code)
//   ivr_var3   the counts "new saved new-urgent saved-urgent"
//   ivr_var4   the messages row of the current message
//   ivr_var5   the playback speed of message files ("" or "1" normal, "0" paused, negative
//              reverse, above 1 fast forward)
//   ivr_var6   the number of wrong PINs entered on this call; the third one ends the call, so a
//              short PIN cannot be found by trying every number on one call
//
// A caller who reaches the mailbox hears the greeting, records after the beep and hangs up; the
// owner (own extension, an extension named in `mailbox_access`, or anybody who keys the PIN
// after '*') hears the counts and walks through the messages. The prompts are in
// mailbox_prompts.cpp, the keys and the transitions in mailbox_menu.cpp, the message rows in
// voicemail_store.h.
//
// Control half only, with pbx_mutex held; the events of one call arrive one after another.
#pragma once

#include <cstdint>

#include "core/str.h"

// Timer names of a voicemail call (SetDialogTimeout).
extern char const* const mailbox_timer_inactive;  // "inactive": the call is hung up
extern char const* const mailbox_timer_stop;      // "stop": the recording reached its limit
extern char const* const mailbox_timer_comment;   // "comment": the comment reached its limit

// Diversion reasons that the applications handing a call to a mailbox pass to call control.
extern char const* const diversion_reasons[11];

class mailbox_call {
public:
  // Loads the row whose `id` is `call_id`; a missing row is logged ("Mailbox: Cannot find call")
  // and leaves call_row 0, so every handler works on an empty object and nothing is written.
  explicit mailbox_call(str const& call_id);
  ~mailbox_call();
  mailbox_call(mailbox_call const&) = delete;
  mailbox_call& operator=(mailbox_call const&) = delete;

  // ---- Lifecycle ----
  // Takes over a call just handed to the mailbox (owner and type set by the caller). `owner`:
  // the caller has identified the owner already. A domain with an external voicemail
  // destination redirects the call there instead.
  void start(bool owner);
  // "ask_pin", "name_greet", "read_messages" or "menu" for the owner; "announcement" or "full"
  // for a caller (after making room in a full mailbox by deleting saved voicemails).
  str first_state(bool owner);
  str menu_state();
  int new_count();
  int saved_count();
  // Sends the next part of `files` to play; false when `files` is empty.
  bool play_next();
  void stop_playback();
  // "inactive" in `seconds` + 300 s.
  void arm_inactivity_timer(int seconds);
  // Routes the call to the mailbox's escape destination; true when the call left the mailbox.
  bool escape();
  void redirect_to_external_voicemail(str const& destination);
  // Stops the voicemail recording and closes its row ("vmail" with its duration); with
  // `discard_short` a message of 1 s or less (rounded) is deleted instead.
  void finish_voicemail(bool discard_short);
  bool start_greeting_recording();

  // ---- Events ----
  void on_hangup();
  void on_timeout(str const& name);
  void on_playback_end();
  // One key: '0'..'9', '*', '#' or 'S' (telephone event 31); other texts are logged and dropped.
  void on_dtmf(str const& key);

  // ---- State engine ----
  void enter_state(str const& next);
  // Drops the current message (with `drop`) and starts the next one, or enters "menu".
  void return_to_menu(bool drop);
  // The prompt list of `state`.
  str build_prompts();

  // ---- Messages ----
  void load_messages();
  // A new messages row of `type` for this call's recording; sets message_id; the file name.
  str create_message_row(str const& type);
  // The row id of the first item of message_list; 0 when the list is empty.
  int current_message() const;
  // Copies message `source` of mailbox `owner` to the recipients of account `target`: the
  // extension itself, an agent group's agents or the extensions of a hunt group's first three
  // stages (`keyed` is the name the owner keyed for an extension). Every recipient extension of
  // the owner's domain gets one new message with its own file, its mail, its message waiting
  // and, for an extension target, its reminder calls. True when the target has any recipient.
  bool forward_message(int target, int owner, int source, str const& keyed);
  // The steps after a new message was stored: the owner's mail (which may delete or mark the
  // message), the message-waiting update and, when the message is still there, the reminder
  // calls. Nothing for a missing row.
  void notify_new_message(int message);

  str call_id;
  int call_row = 0;
  int account = 0;
  int domain = 0;
  bool messages_loaded = false;
  str state, message_list, digits, counts, speed, files;
  int message_id = 0;
  int pin_failures = 0;

private:
  // The row's values as loaded, to find what changed.
  str loaded[8];

  void on_caller_key(char k);
  void on_pin_key(char k);
  void on_owner_key(char k);
  void on_listening_key(char k);
  void on_after_recording_key(char k);
  void on_settings_key(char k);
  void on_name_choice(char k);
  void on_greeting_choice(char k);
  void on_greeting_list_key(char k);
  void on_pin_change_key(char k);
  void on_forwarding_key(char k);
  void on_move_key(char k);
  void on_move_menu_key(char k);
  void on_comment_key(char k);
  void on_move_to_key(char k);
  void on_copy_to_key(char k);
  void leave_forwarding();
  void move_message(int target, bool play_confirmation);
  str after_comment_state();
  str confirmation_piece(int target);
  int keyed_account();
  void hang_up();
  void route_to(str const& destination, int caller);
  str escape_piece();
  str owner_name_piece();
  str greeting_name_piece();
  str message_prompts();
  str count_prompts();
  str greeting_list_prompts();
  str optional(char const* prompt);
};

// The extension's `mailbox_escape`, else the domain's.
str mailbox_escape_destination(int domain, int account);
// Prompt pieces: the press file of a digit, and the speech entries of call_apps (a null entry
// gives the empty piece).
str mailbox_press_file(int digit);
str mailbox_number(int64_t n);
str mailbox_spelled(str const& text);
// Not empty, and every character one that a phone can dial.
bool mailbox_is_dial_string(str const& text);

// Fills the voicemail entries of call_apps and the FileWritten bus handler (start-up, before
// the call-record subsystem registers its own FileWritten fallback).
void voicemail_register();
