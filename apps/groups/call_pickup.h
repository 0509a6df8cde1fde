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

// ---- Call legs, park and intercept ---------------------------------------------------------------

// The newest call row of the extension `account` (its `extension` column) other than `leave_out`:
// the call the user holds while dialling a code. 0 when none.
int other_call_of_extension(int account, int leave_out);
// The leg of the two-leg call of `row` that belongs to the extension `account` (`own`) and the
// other one; both 0 (logged) when neither leg is the extension's.
void split_call_by_extension(int account, int row, int& own, int& other);
// The other leg of a two-leg call. For a primary row its first leg becomes the primary (the rows
// swap roles) and every further leg ends with 487; 0 when the call has no other leg.
int partner_call_row(int row);
// Parks the far party of `account`'s other call (not `starcode_row`) on the orbit named
// `orbit_name`, or with an empty name on the first free orbit of its `orbits` list, or on the
// account itself: the user's leg ends, the far party waits in state "park" owned by the orbit and
// the domain's `park_reminder` arms the reminder. Returns the orbit account; 0 when nothing was
// parked (logged, nothing changed).
int park_call(int account, int starcode_row, str const& orbit_name);
// The reminder of a parked call fired: rings the parking extension with it when that one is
// reachable, else tries again in 20 s.
void park_reminder_timeout(int row, int parking_account);
// Joins the interceptor's call row to the target's two-leg call: "barge" (everybody hears
// everybody after a ding-dong), "teach" (only the target hears the interceptor), anything else
// "listen" (nobody hears the interceptor). False (logged, nothing changed) unless the target's
// call has exactly one other leg.
bool intercept_call(int target_row, int interceptor_row, str const& mode);

// The word "park_reminder": the name of the parked call's reminder timer, whose argument is the
// parking account's id in decimal.
extern str const park_reminder_timer;

// Fills call control's pickup and park lookups (start-up).
void groups_register();
