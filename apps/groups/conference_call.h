// Conference rooms: a call routed to a room account (users `type` "conferences", its settings in
// the `conferences` row its `id` names) is greeted, asked for a PIN when the room has one, may
// record the caller's name, hears how many others are present and is then put into the
// conference by naming the conference key in SetDialogState's ConfDest. The media side mixes.
//
// Two kinds of room, by `conferences` `type`:
//   "scheduled"  the PINs are those of the room's bookings (`schedules`, see
//                scheduled_conferences.h); the key is the booking's chair PIN (`mpin`);
//   any other    an open room with one chair PIN (`pin`) and one participant PIN (`upin`); the
//                key is "-" and the room's account id.
// The chair may end the conference for the others (setting conf_terminate, "*9") and have the
// list of participants mailed (setting conf_sendlist, "*1"); a recorded booking is recorded on
// the chair's call.
//
// A conference_call lives for one event: call control builds it on the caller's Call-ID, calls
// one handler and destroys it. Between events everything is in the calls row:
//   ivr_state  "welcome", "enterpin", "wrongpin", "ask", "rec", "rightpin", "conference"
//   ivr_files  the prompts still to play, the first one next
//   ivr_var1   the PIN digits typed so far
//   ivr_var2   before the caller is admitted: the number of wrong PINs; in the conference: the
//              chair's keys
//   ivr_var3   role ("chair", "participant", empty) and, after a blank, the booking's row id
//   ivr_var4   the conference key (written at once: the participants are counted from the rows)
//   ivr_var5   the wall-clock time the caller entered the conference (written at once)
//   ivr_var6   the caller's recorded name file
//
// PIN entry is bounded: three wrong PINs, or 30 s without a key, end the call. In an open room
// whose two PINs differ in length a PIN is decided when the digits equal one PIN that no longer
// PIN begins with, when the longest length is reached, or on "#".
//
// Control half only, with pbx_mutex held.
#pragma once

#include "callctl/call_applications.h"
#include "core/str.h"

class conference_call {
public:
  // Loads the call whose `id` is `call_id`; logs "Conference: Cannot find call %s" when there is
  // none (the handlers then work on row 0: reads give empty texts, nothing is written back).
  explicit conference_call(str const& call_id);
  ~conference_call();
  conference_call(conference_call const&) = delete;
  conference_call& operator=(conference_call const&) = delete;

  str call_id;
  int row = 0;
  str state;
  str files;
  str pin_digits;
  str chair_keys;
  str role;
  str schedule;
  str conference_key;
  str name_file;

  void start();
  void on_playback_end();
  void on_dtmf(str const& key);
  void on_timeout(str const& name);
  void on_hangup();

  static str first_state() { return str("welcome"); }
  str build_prompts();
  bool play_next_file();
  void set_state(str const& next);
  void join();
  int count_participants() const;

private:
  str loaded[7];
  int room_account() const;
  int room_row() const;
  str room_setting(char const* column) const;
  void stop_playback();
  void write_key_now();
  void arm_pin_timer();
  void cancel_timer(char const* name);
  void on_pin_key(char key);
  void wrong_pin();
  void on_chair_key(char key);
  void clear_conference();
  void end_call(char const* why);
};

// True when callers of the call's room must enter a PIN: a scheduled room, or an open room with
// a participant or a chair PIN.
bool conference_needs_pin(int call);

// What the digits typed so far mean in an open room with these two PINs (empty: none):
// 'c' chair, 'p' participant, 'w' wrong, 0 wait for more. `finished`: the caller pressed "#".
// The chair PIN is tried first.
char decide_open_room_pin(str const& chair_pin, str const& participant_pin, str const& digits,
                          bool finished);

// The PIN length of a scheduled room from its `length` column: 3 or less (or not a number) 6,
// at most 9 (the key must stay a positive int for the media side).
int scheduled_pin_length(str const& length_text);

// Two fresh, distinct PINs of `length` digits for a booking of room `room_account`, from the
// kernel's random generator: the chair PIN begins with a non-zero digit and no booking of any
// room has it as chair PIN (it names the mixer and the recording), and neither PIN is a PIN of
// another booking of the room. False (logged) when 20 draws found none. Both PINs come from one
// call, not from a single-PIN new_conference_pin per PIN: the chair PIN has rules of its own
// (unique over all rooms, no leading zero) and the second draw must avoid the first.
bool new_conference_pins(int length, int room_account, str& chair_pin, str& participant_pin);

// The recording file of a booking: "recordings/conference<mpin>.wav".
str conference_recording_path(str const& key);

// The number of name recordings made since the process started (recordings/conf<N>.wav).
extern int conference_name_counter;  // guarded by pbx_mutex

// Fills call control's conference entries (start-up).
void register_conference_calls();
