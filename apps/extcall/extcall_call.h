// The external-call application: the call application of call rows of type "extcall". It dials
// the destination of an ordinary call that names no local account through the owner's dial plan
// and trunks, one leg at a time, and follows what the leg reports (ringing with or without early
// media, answer with an optional talk-time limit, failure with failover to the next dial-plan
// rule and then to the next queued number).
//
// Nothing is kept between events: each event builds an `extcall` from the call's row, runs one
// operation and writes the changed working values back when the object goes away. The working
// values live in the row's columns `ivr_user` (the owning account), `ivr_state`, `ivr_files`,
// `ivr_var1` (the account calls are placed for), `ivr_var2` (expected keys, "##" once a number
// was dialled in local mode), `ivr_var3` (the number, then further numbers), `ivr_var5` (the
// talk-time limit in seconds), `ivr_var6` (keys so far) and `ivr_var4` (wrong PINs and unknown
// card ids so far).
//
// Control half only, with pbx_mutex held; call control dispatches the events (call_apps).
#pragma once

#include "core/str.h"

class extcall {
public:
  explicit extcall(str const& call_key);
  ~extcall();
  extcall(extcall const&) = delete;
  extcall& operator=(extcall const&) = delete;

  // Takes the call over: with a destination dials it, without one starts the calling-card
  // dialogue.
  void start(str const& destination);
  // Dials one number (digits, "+" number or SIP URI) with the talk-time limit for its answer.
  // A calling card marked `intern` "true" hands a number that names a local account straight to
  // call control's routing (the application then no longer owns the call).
  void dial(str const& number, str const& limit);
  // One placement attempt through the dial plan from `start_preference`; true when handled (a
  // leg started, the caller told there is no credit, or the call handed to other routing).
  bool try_dial_plan(str const& number, int start_preference);

  // The leg `leg_key` rings; with early media the caller is joined to it.
  void on_ringing(str const& leg_key, bool early_media);
  // True when keys must be analysed on the joined call.
  bool on_answered();
  void on_call_failed(int code, str const& reason, str const& leg_key);
  void on_playback_end();
  void end_call_phase();

  // The caller-facing dialogue (extcall_dialogue.cpp): answer and ask for the number or the PIN,
  // one key of DialogDTMF, a dialog timeout of kind "hang-up" or "send-input".
  void ask_for_number();
  void ask_for_pin();
  void on_dtmf(str const& key);
  void on_timeout(str const& kind, str const& argument);

  // The calling-card server (calling_card_requests.cpp): post a login or credit request and wait
  // in "wait_server", and the continuations of its answers.
  void login(str const& card_id);
  void request_credit(str const& name, str const& destination);
  void on_login_result(bool found, str const& credit, str const& pin, str const& from);
  void on_credit_result(str const& destinations, int seconds, str const& from);

  void set_state(str const& name);
  // The prompt list of the current state (blank-separated items).
  str state_prompts() const;
  str credit_prompts() const;
  str callback_choice_prompts() const;
  bool play_next_file();
  void stop_prompt();
  // Whether the caller's leg is in a talking state.
  bool caller_answered() const;
  void hang_up();

  // Working values (see the file comment).
  str call_id;
  int call_row = 0;
  int account = 0;
  int domain = 0;
  str state, files, account_name, expected_keys, number, more_numbers, talk_limit, input;
  // Wrong PINs so far (`ivr_var4`): after max_pin_attempts the call ends.
  int pin_failures = 0;

private:
  void answer_state(int& code, str& reason) const;
  void enter_directly(str const& name);
  bool dial_internal_account(str const& number);
  // At the start of a calling-card call: the caller's number as an account's cell phone.
  bool recognise_cell_phone();
  bool server_mode() const;
  int card_row() const;
  void extension_key(char key);
  void pin_key(char key);
  void number_key(char key);
  void dial_collected();
  void end_mark_key(char key);
  void callback_key(char key);
  void schedule_callback(str const& destination);
  void wait_for_server(bool posted);
  str loaded[8];  // ivr_state, ivr_files, ivr_var1, ivr_var2, ivr_var3, ivr_var5, ivr_var6, ivr_var4
};

// Wrong PINs or unknown card ids a caller may try before the call ends, and the most keys one
// entry collects: a caller must not be able to guess PINs or card ids without end.
int const max_pin_attempts = 3;
int const max_entry_keys = 32;

// Fills call control's external-call entries. Called once at start-up.
void extcall_call_register();
