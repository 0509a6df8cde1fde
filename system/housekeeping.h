// The housekeeping thread: wakes every quarter hour of UTC, ends the process for an automatic
// reboot when one was requested (setting `reboot` = "next") and no call is up, and runs the
// daily jobs of every domain whose local time is around midnight: the call record mails, the
// nightly resets of do-not-disturb, call redirection and caller-ID blocking, and the start of
// each account's day log.
//
// The thread holds pbx_mutex while it works and releases it for a one-second pause after each
// mail or change, so that the web and call control get their turn. The sleeps hold no lock.
#pragma once

#include <cstdint>
#include <set>

#include "core/str.h"

// True when the local time of `value` in the zone is from 23:56:00 to 00:10:59.
bool near_midnight(uint32_t value, str const& zone);

// Runs the seven daily jobs for every row that is near midnight at the current time. Takes
// pbx_mutex itself; the caller holds no lock.
void run_daily_jobs();

// The automatic reboot: when setting `reboot` is "next" and the calls table is empty, clears the
// setting (saved), logs "Automatic reboot", waits 10 s with pbx_mutex held so that no control
// work starts any more, and ends the process with exit code 0 through `housekeeping_exit`. False
// when nothing was requested or a call is up. Takes pbx_mutex itself.
bool automatic_reboot_check();

// The nightly step of a requested reboot: setting `reboot` "wait" becomes "next" (saved), so
// the reboot check restarts once no call is up. The administrator's "midnight_event" runs it at
// once. pbx_mutex held.
void midnight_reboot_step();

// Seconds from `now` to the next quarter hour of UTC, counted from the current minute only
// (the seconds are ignored, so the wake-up keeps the second it went to sleep at): 60 to 900.
int seconds_to_next_quarter_hour(uint32_t now);

// One wake-up: the reboot check, then the daily jobs.
void housekeeping_wake();

// The thread body for start_detached_thread: sleeps 60 s, then wakes every quarter hour.
// Never returns.
void* housekeeping_thread(void*);

// ---- Seams. Set at start-up (or by tests) before the thread starts; read without a lock.

// The wall clock in seconds since 1970; time() unless replaced.
extern uint32_t (*housekeeping_clock)();
// Sleeps whole seconds; sleep() unless replaced.
extern void (*housekeeping_sleep)(int seconds);
// Ends the process; _exit unless replaced. The automatic reboot passes 0 and relies on the
// supervisor that started the process to start it again.
extern void (*housekeeping_exit)(int code);
// Mails the daily call record report of a domain (account 0) or of an account to an address
// list. Null: no mail.
extern void (*cdr_mail_sender)(int domain, int account, str const& addresses);
// The live registrations of an account for an event package ("" for plain REGISTER contacts).
// Null: the registrations table is read directly (rows whose `tuser` is the account).
extern std::set<int> (*registration_finder)(int account, str const& event);
