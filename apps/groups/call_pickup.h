// Call pickup and the search for parked calls: which call a user who dials the pickup or the
// retrieve code (or calls an orbit) gets. These only find the call; call control ends the legs
// that still ring for it and joins it to the user's call.
//
// A call is a primary row of the calls table (empty `reference`) with the leg rows that name it.
// While a call to an extension rings, its primary row has type "attendant", an attendant ringing
// state in `ivr_state` ("noise", "ringing", "redirecting") and the ringing legs carry the called
// extension in `extension`. A parked call is a primary row in state "park" owned (`ivr_user`) by
// its orbit account.
//
// Control half only, with pbx_mutex held. Every result is a call row id, 0 for none.
#pragma once

#include "core/str.h"

// Presence: may `watcher` watch (and so pick up) the calls of `watched`? Filled at start-up.
// Null: only calls of the user's own account, or of an account that lets everybody watch.
extern bool (*dialog_watch_permission)(int watched, int watcher);

// The attendant's states in which the caller waits while an extension is tried.
bool is_attendant_ringing_state(str const& state);

// Directed pickup: a ringing call of the account named `name` in `account`'s domain that
// `account` may pick up (an extension's ringing call, a hunt group's or agent group's waiting
// call, an IVR node's call). `call` is the picking user's own row, never a candidate.
int find_pickup_call(int account, int call, str const& name);
// Undirected pickup: the first call of the account's `pickups` list, or, without a list, the
// first waiting call of the domain (hunt groups, then ringing extensions, then agent groups).
int find_group_pickup_call(int account, int call);
// The call parked on the orbit `orbit` (by name in the account's domain), or with an empty name
// on one of the account's `orbits`, or on the account itself, or anywhere in its domain.
int find_parked_call(int account, int call, str const& orbit);

// Fills call control's pickup and park lookups (start-up).
void groups_register();
