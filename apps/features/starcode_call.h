// The star-code call: a user dialled a feature code ("*72", "*85701", "*98*3" ...). Call control
// makes the dialling extension the owner of the call row with type "starcode" and calls the
// starcode_start entry with the dialled text; later the keys (starcode_on_dtmf) and the ends of
// prompts (starcode_on_playback_end) of that call come back here.
//
// Nothing lives in memory between events: each event builds a starcode_call from the Call-ID,
// runs one operation and destroys it, and the destruction writes back the five application
// columns that changed. The row columns of the application:
//   ivr_user   the account that dialled (owner)
//   ivr_state  the state name ("pin", "cfae1", "park", "prerec", "unavail" ...)
//   ivr_files  the prompts of the state still to be played, blank-separated
//   ivr_var1   the digits of the current entry, or what the last step left: the orbit parked on,
//              the number listed, the forwarding destination, the wake-up time, the account to
//              clean up, or the recording descriptor of "prerec" and "record"
//   ivr_var2   the dialled text to run again after the PIN ("pin", "wrongpin"); the
//              application named behind the redirect code ("cfaa", "cfaa1"); the PIN of the
//              extension being hot-desked ("cfr2", "cfr6")
//   ivr_var3   the id of the extension being hot-desked ("cfr2", "cfr6")
//
// The recording descriptor: blank-separated table, row, file, column, and for personal greetings
// the form-encoded values of the column once recorded and once deleted.
//
// The files: starcode_call.cpp the object, its events and the state change;
// starcode_prompts.cpp the play list of each state and the recording; starcode_dispatch.cpp what
// a dialled code does; starcode_digits.cpp the keys of the states that collect digits
// (collect_digits).
//
// Control half only, with pbx_mutex held; the events of one call arrive one after another.
#pragma once

#include "core/str.h"

class starcode_call {
public:
  // Loads the row whose `id` is `call_id`; a missing row is logged ("Starcode: Cannot find call")
  // and leaves row 0, so nothing is sent for it and nothing is written back.
  explicit starcode_call(str const& call_id);
  ~starcode_call();
  starcode_call(starcode_call const&) = delete;
  starcode_call& operator=(starcode_call const&) = delete;

  // ---- Events ----
  // The code was dialled (`pin_checked` false), or a correct PIN runs the saved text again:
  // ends the call's other legs, connects it, dispatches and plays the state's prompts or hands
  // the call to voicemail.
  void start(str const& dialled, bool pin_checked);
  // One prompt ended: the next one plays, else the state moves on or the call ends.
  void on_playback_end();
  // One key ("0".."9", "*", "#"; anything else counts as a digit). The recording states are
  // handled here; every other state goes to collect_digits.
  void on_dtmf(str const& key);

  // ---- The digit-collecting states (starcode_digits.cpp): forwarding destinations, hot desking,
  // intercom, park and retrieve by number, the PIN, the wake-up time, the redirection of
  // applications and the clean-up. Called by on_dtmf for every key of a state other than
  // "prerec" and "record".
  void collect_digits(str const& key);

  // ---- State engine ----
  // Enters `state`: switches the timing phase ("dw" for "prerec" and "deleted", else "dt"),
  // starts or stops the prompt recording, and plays the state's prompts.
  void set_state(str const& state);
  // Sends the next queued prompt (the first one also answers); false when none is left.
  bool play_next();
  // Answers without a prompt; also stops the prompt that plays.
  void answer();
  // Ends the call with 487; nothing is written back afterwards.
  void hang_up();
  // The play list of the current state (starcode_prompts.cpp).
  str state_prompts() const;

  // ---- Recording (starcode_prompts.cpp) ----
  // Entering "record": starts the recording the descriptor names and stores the file in its
  // cell. A broken descriptor records nothing and changes nothing.
  void start_recording();
  // "*" in "prerec" or "record": the cell takes its deleted value, the recording stops and its
  // file is deleted; then "deleted" is entered.
  void delete_recording();

  // ---- Dispatcher (starcode_dispatch.cpp) ----
  // The first state for the dialled text; never empty.
  str dispatch(str const& dialled, bool pin_checked);
  // Puts the caller of the account's latest received call on its "white" or "black" list;
  // false when there is no such call or its caller is no account or number.
  bool list_last_caller(str const& list);

  str call_id;
  int row = 0;      // the calls row; 0 when missing, handed on or ended
  int account = 0;  // the dialling extension (`ivr_user`)
  int domain = 0;   // its domain
  str ivr_state, ivr_files, ivr_var1, ivr_var2, ivr_var3;

private:
  str loaded[5];
};

// Fills the star-code entries of call_apps (start-up).
void starcode_register();
