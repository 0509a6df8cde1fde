// Service flags: accounts whose only content is an on/off state that other features consult
// (night service of attendants, hunt groups and agent groups, busy-lamp keys, dialog-info, the
// web account list). A flag is switched by hand (a call to it, the web list) or, in mode
// "clock", follows a weekly schedule of time ranges and a holiday list in its domain's zone.
//
// The flag's row in table `srvflags`: `state` ("true"/"false"), `last` (the last clock
// evaluation of the timer), `allow_ext`, `mode`, the weekday lists `mon` .. `sun`, `holiday`,
// `sound`.
//
// Schedules are read from a local time text "YYYY MM DD hh:mm:ss W" (W: 1 = Sunday .. 7 =
// Saturday), the form of the system's local_time_text.
//
//   time-range list   blank-separated items "start-end"; a bound is hours, ':' and minutes,
//                     optionally followed by "PM"/"P" or "AM"/"A" in the usual 12-hour sense
//                     (12:30PM is 12:30, 12:30AM is 0:30, 1PM is 13:00). A time lies in an item
//                     when start <= time < end (minutes; seconds ignored); an item whose end is
//                     not after its start never matches, so a range across midnight is written
//                     as two items (22:00-24:00 0:00-6:00). Malformed items are skipped.
//   holiday list      blank-separated items "month/day" (leading zeros do not matter); an item
//                     without '/' never matches.
//
// The local time comes from call control's domain_local_time entry and the watchers are told
// through account_state_notifier, both filled at start-up.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "core/time_value.h"

// True when the month and day of the local time text are in the holiday list.
bool is_holiday(str const& local_time, str const& holidays);
// True when the time of day lies in none of the list's items; an empty list gives true.
bool outside_time_ranges(str const& local_time, str const& ranges);
// 1 "sun", 2 "mon" ... 7 "sat"; the empty text for any other number.
str weekday_column(int weekday);
// True when the schedule of the `srvflags` row makes the flag active at that time: on a
// holiday, and outside the ranges of the day's list (the ranges are the hours the flag is off).
bool srvflag_off_hours(str const& local_time, int flag_row);
// The same test over lists the caller gives: the holiday list, then seven range lists for
// Sunday .. Saturday (the auto attendant's business hours).
bool outside_business_hours(str const& local_time, str const& holidays, str const& sunday,
                            str const& monday, str const& tuesday, str const& wednesday,
                            str const& thursday, str const& friday, str const& saturday);

// "true" or "false", the empty text (logged) for an account that is not a service flag. A
// clock-mode flag is computed from the clock at every query and ignores its stored `state`.
// Every consumer compares the result with "true".
str service_flag_state(int account);

// The periodic job of the control half, run first by every keep-alive run: brings `last` and
// `state` of the clock-mode flags up to date (edge-triggered: `state` is rewritten, and the
// flag's watchers told, only when the computed value changed against `last`), purges the
// automatic blacklist rows of table `accesslist` older than setting blacklist_expires, and
// returns the seconds (1..15) to the next wall-clock multiple of 15 s. `now` is the wall clock.
int service_flag_timer(ms_timestamp now);
int service_flag_timer();

// The access-list part of the timer on its own: rows with a non-empty `expires` (the time the
// entry was made) whose age in whole seconds exceeds `max_age_seconds` lose their access-list
// entry and are deleted with their file. Returns the number of rows removed.
int purge_expired_access_entries(ms_timestamp now, int64_t max_age_seconds);
