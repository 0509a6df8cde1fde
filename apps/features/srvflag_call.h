// The service-flag call: calling a service-flag account switches the flag. The exchange answers,
// toggles the flag's stored state when the caller may (`allow_ext`), plays one prompt that tells
// the state the flag now has, and hangs up when the prompt has played.
//
// Call control routes a call to an account of type "srvflags" by making the flag the owner of the
// call row with type "srvflag" and calling the srvflag_start entry; the end of the prompt comes
// back through srvflag_on_playback_end. Keys are ignored.
//
// The prompt pairs by the flag's `sound` ("on" file, "off" file):
//   "night"     $a/bi_night_on.wav  $a/bi_night_off.wav
//   "service"   $a/bi_active.wav    $a/bi_inactive.wav
//   other       $m/bi_gong1.wav     $m/bi_gong2.wav
// The prompt always tells what service_flag_state answers after the call, so a flag that follows
// its schedule (mode "clock") is never switched by a call and the caller hears the scheduled
// state, not a change that consumers would never see.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

class srvflag_call {
public:
  // Loads the call row whose `id` is `call_id`; a missing row is logged and leaves `call` 0.
  explicit srvflag_call(str const& call_id);
  // Writes `ivr_state`, `ivr_files` and `ivr_var1` back when they changed.
  ~srvflag_call();
  srvflag_call(srvflag_call const&) = delete;
  srvflag_call& operator=(srvflag_call const&) = delete;

  // Ends other legs of the call, toggles when allowed, answers and plays the state prompt.
  bool start();
  // Empty `allow_ext`: everybody; otherwise the calling extension's name must match one of its
  // blank-separated patterns.
  bool may_switch() const;
  // The prompt of the object's `state` ("on" or anything else) and the flag's `sound`.
  str state_prompt() const;
  // Answers the call and plays the first file of `files`; false when there is none.
  bool play_state();
  // The prompt has played: the call ends with 487 "Request Terminated".
  void on_playback_end();

  str call_id;
  int call = 0;
  int account = 0;
  int flag = 0;
  str state, first_var, files;
  str state_loaded, files_loaded, first_var_loaded;
};

// Fills the service-flag entries of call_apps (start-up).
void srvflag_register();
