// Hunt groups: an account (type "hunts", its settings in the `hunts` row its `id` names) rings
// its members in up to three timed stages (`st1_ext` .. `st3_ext`, each `stN_dur` seconds) and
// then routes the caller to a final destination (`st4_ext`). Before any stage a night-service
// list (`flag` paired word by word with `night`) may send the call elsewhere at once.
//
// Members are extension names of the group's domain (each registered phone rings, and the cell
// phones when the extension's `cell_hunt` is "true" and its hours allow), or outside numbers
// (through the group's dial plan). Other accounts are logged and skipped; a name is looked up in
// the group's domain only, so a member of another domain is never rung as its account.
//
// A hunt_call lives for one event on the caller's primary row (type "hunt", owner the group):
//   ivr_state  "stage0" .. "stage3", "connected"
// The legs to members are rows whose `reference` is the call's id, each with `party` (the member
// as written in the stage list) and, for extensions, `extension`.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "apps/groups/caller_display.h"
#include "callctl/call_applications.h"
#include "core/str.h"

class hunt_call {
public:
  explicit hunt_call(str const& call_id);
  ~hunt_call();
  hunt_call(hunt_call const&) = delete;
  hunt_call& operator=(hunt_call const&) = delete;

  str call_id;
  int row = 0;      // 0: missing, or handed on (nothing is written back)
  int account = 0;  // the hunt group
  int domain = 0;
  str state;

  void start();
  void on_ringing();
  // True when the answer is taken (call control then connects that leg).
  bool on_answer();
  void on_call_failure(int code, dialog_response const& r);
  void on_timeout(str const& name);

  void next_stage();
  void ring_members(str const& members, str const& previous, str const& seconds,
                    str const& alert_info);
  void play_ringing(str const& list);
  void end_call();
  bool count_legs() const;

private:
  str loaded_state;
  str group_setting(char const* column) const;
  bool night_service();
  void route_to(str const& destination);
  int ring_extension(int member, str const& name, str const& from, str const& to, bool secure,
                     str const& alert_info);
  int ring_outside(str const& name);
};

// Available unless the extension's `dnd` is "true" or its `cfa` is set.
bool hunt_member_available(int member);
// The column text when it is a whole number, else "10".
str stage_duration_text(str const& text);

// Fills call control's hunt-group entries (start-up).
void register_hunt_calls();
