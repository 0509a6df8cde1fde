// CO lines of trunks, as on a key telephone system: while a trunk has lines, every call over it
// needs a free one. The lines themselves are administered with the trunk (set_trunk_co_lines in
// store/trunk_rows.h); this file holds reading them back, allocating one to a call and the
// expiry of seizures.
//
// A CO line is a `colines` row: `trunk` (the trunk row id), `type` ("i": not for outgoing calls,
// "o": not for incoming calls, else both), `call` (the call row using it; empty or "0" when
// none), `user` (the account that seized it), `ts` (when: rtimestamp::to_hex of the monotonic
// clock). Each line is also an account: the `users` row of type "colines" whose `id` is the
// line's row id, named after the line. A seizure times out after setting `seize_timeout` seconds.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"
#include "core/time_value.h"

// The trunk's lines as a blank-separated list of "name" or "name:type" entries in row order, and
// the watch permission of the first line that has one.
void get_trunk_co_lines(int trunk, str& list, str& permission);

// A CO line of the trunk for a new call. True with `line` 0 for a trunk without CO lines. An
// account that holds an unexpired seizure of one of this trunk's lines gets that line; else the
// first line in row-id order without a call, not seized (or with an expired seizure, which is
// freed on the way) and whose `type` differs from `excluded_type`. False, with `line` 0, when
// none is free (logged, and mailed to the administrators when the trunk's `send_email` is
// "true").
bool allocate_co_line(int trunk, str const& excluded_type, int& line, int account);

// Frees the line's seizure when it is older than `seize_timeout` seconds; true when it did.
bool release_expired_co_line(int line);
// Runs release_expired_co_line on every seized line (the control half's keep-alive task).
void release_expired_co_lines();

// The clock of seizures (tests move it). Default: the monotonic clock.
extern rtimestamp (*co_line_clock)();
// Told the line whose seizure was freed here, so that the line's watchers learn it (presence
// fills it). Null: nobody is told.
extern void (*co_line_release_notifier)(int line);
