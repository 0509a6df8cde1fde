// Calls the exchange places at a given time: wake-up calls to an extension and callback calls
// that first ring a number for an account (the callback services of the attendant and of the
// calling cards). They wait in one queue ordered by due time (wall clock), equal times in the
// order they were queued; the control half's 15-second keep-alive task starts the due ones as
// caller calls (apps/groups/caller_call.h).
//
// Wake-up times live in the extensions' `wakeup` column and come back at start-up; callbacks
// live only in memory and are lost by a restart.
//
// Control half only: everything here runs with pbx_mutex held (start-up before the threads).
// The queue is guarded by pbx_mutex.
#pragma once

#include <cstdint>

#include "core/str.h"

// At most this many entries wait at a time, and at most this many callbacks per account: a
// flood of callback requests cannot grow the queue without bound.
int const timed_call_limit = 2000;
int const callbacks_per_account = 5;
// Entries started by one run of run_timed_calls: 100 wake-ups due at 07:00 all start within
// ten runs (150 s) instead of 25 minutes.
int const timed_calls_per_run = 10;

// Queues a call for `account` due at `due_ms` (milliseconds since 1970): `purpose` "wakeup"
// (destination and extra empty) or "callback" (destination: the number to ring; extra: the
// callback service's account id). False when refused: the queue is full, the account has too
// many callbacks waiting, or the account does not exist (logged).
[[nodiscard]] bool schedule_timed_call(int64_t due_ms, int account, str const& purpose,
                                       str const& destination, str const& extra);
// Removes the earliest queued entry of that account and purpose; nothing when there is none.
void cancel_timed_call(int account, str const& purpose);
// Starts the entries due at `now_ms`, earliest first, at most timed_calls_per_run of them.
// Returns how many were taken from the queue.
int run_timed_calls(int64_t now_ms);
// Start-up: empties the queue and queues the wake-up of every extension whose `wakeup` is set,
// at the next moment its zone's clock shows that time.
void load_wakeup_calls();

// Number of queued entries, and the due time and purpose of the n-th (tests, status).
int timed_call_count();
bool timed_call_at(int n, int64_t& due_ms, int& account, str& purpose);

// The caller identity a wake-up call shows, in the account's web language ("Wake-up call").
// Filled at start-up from the dictionary. Null: "Wakeup".
extern str (*wakeup_display_source)(str const& language);

// Fills store's timed_call_scheduler and timed_call_canceller.
void timed_calls_register();
