// Registration lookup: the one way the control half learns which contacts and subscriptions of
// an account are live. Nobody else reads `registrations` to decide whom to call or notify.
//
// A `registrations` row is one binding: a registered contact (empty `event`) or a subscription
// to the event package in `event`; `tuser` is the account it is for. Its `date` is the expiry
// instant on the monotonic clock, 16 hex digits (rtimestamp::to_hex); empty means it never
// expires. `regidx` rows say that the subscription `reg` also covers account `user` for
// `event` (list subscriptions).
//
// The lookups carry the lazy expiry of the table: a row counts as expired once its `date` lies
// 1.5 s or more in the past (a `date` that is not 16 hex digits counts as expired) and is deleted,
// with its `regidx` rows, by the first lookup that meets it. Callers must not keep a row id
// across a lookup and expect the row to be there.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <set>

#include "core/str.h"
#include "core/time_value.h"

// The monotonic clock the lookups read; rtimestamp::current unless a test replaces it.
extern rtimestamp (*registration_clock)();

// True when the row has not expired at `now`; an expired row is deleted on the spot.
bool registration_alive(int row, rtimestamp now);
// The live rows for the account and event ("" registered contacts, else a package), reached
// directly or through `regidx`, each once, in ascending id.
std::set<int> find_registrations(int account, str const& event);
// Sends the account's current password to the server half for each live binding (contacts and
// subscriptions alike).
void push_password_to_registrations(int account);
// The account whose registrations ring for this one: an extension's `cfr` names it (hot
// desking) when that is an account of its domain; otherwise the account itself.
int redirection_target(int account);
// The HTML table of the rows the account's phones made, for the status pages: six heading
// words (the sixth, when not empty, adds a check-sync link per row to `page`). Rows with less
// than half a second left are deleted and not shown. Empty when the account made none.
str html_registrations_table(int account, str const& page, str const words[6]);
