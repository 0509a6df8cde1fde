// Key state: what one programmable key of a phone shows and does. Each key is a `buttons` row of
// the button list its phone's account uses (presence/button_lists.h); its state is computed
// afresh from the configuration, the live call rows and the CO lines every time it is sent, and
// nothing is remembered between two computations.
//
// Control half only, with pbx_mutex held. The computation only reads, with one exception: a
// "shared" key on a CO line whose seize has timed out frees the line, which runs the line
// account's fan-out (and so may send other keys) in the middle of the computation.
#pragma once

#include "core/str.h"

// The eleven fields of a key; each letter is also the field's line tag in a key record. An empty
// field produces no line.
struct key_state {
  str lamp;       // c: "on", "off", "hold", "pickup", "park"
  str kind;       // x: "flag", "line", "queue", "group", "ext", "mwi"
  str party;      // i: user part of the other side of the shown call
  str direction;  // b: "in", "out"
  str number;     // n: what a press dials or sends
  str action;     // a: "invite", "message", "seize", "release"
  str label;      // l
  str messages;   // m: new and old message counts
  str status;     // s: "dnd" and "offline", blank-separated
  str forward;    // f: "always " or "busy " and the target
  str display;    // d: display name
};

// The state of key `key` (a `buttons` row) as the phone of `owner` sees it; the owner matters to
// "dnd", "login", "redirect" and "intercom" keys only (0: computed for every owner at once).
void compute_key_state(int key, int owner, key_state& state);

// "none" and "speed": a state that never changes.
bool key_without_state(str const& type);
// "dnd", "login", "redirect": a state that depends on the phone's own account.
bool key_shows_account_state(str const& type);

// The parts, by the account type of what a key watches.
void monitored_account_state(int account, key_state& state, bool long_form);
void line_key_state(int key, key_state& state);
void flag_key_state(int account, key_state& state);
void park_key_state(int orbit, key_state& state);
void mwi_key_state(int account, key_state& state);
void dnd_key_state(int owner, key_state& state);
void login_key_state(int owner, key_state& state);
void redirect_key_state(int owner, str const& parameter, key_state& state);
void call_lamp_state(int call, int primary, int domain, str const& primary_state,
                     key_state& state);
void key_connect_action(int domain, int call, key_state& state);
void call_direction_and_party(int domain, int call, int account, key_state& state);
