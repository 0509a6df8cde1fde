// CO lines of trunks.
//
// A CO line is a `colines` row: `trunk` (the trunk row id), `type`, `user` (the account holding
// the line), `ts` (seconds of the hold), `call` (the call row using it). Each line is also an
// account: the `users` row of type "colines" whose `id` is the line's row id.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// How long an account's hold of a CO line lasts, in seconds.
int const co_line_hold_seconds = 60;

// A CO line of the trunk for a new call. True with `line` 0 for a trunk without CO lines; an
// account that holds an unexpired line of the trunk gets that line again; else the first line,
// in row-id order, without a call, without a holder or with an expired hold, and whose `type`
// differs from `excluded_type`. False, with `line` 0, when none is free.
bool allocate_co_line(int trunk, str const& excluded_type, int& line, int account);
