// Extension settings: the one way an extension's setting changes (`set_extension_value`, with
// the side effects some columns carry), the reset of an extension to its defaults, the keys of a
// domain's button lists bound to accounts, and the agent login statistics.
//
// Control half only, with `pbx_mutex` held by the caller.
#pragma once

#include <cstdint>

#include "core/str.h"

// Writes `value` into `column` of the account's `extensions` row when it differs from the
// stored one, after the column's own work: "mac" normalises the addresses and rebuilds `macs`
// (refused, with nothing written, when an address belongs to another domain's account),
// "cell_dis" rebuilds `cells`, "dnd" appends a login statistic, "wakeup" normalises the time and
// re-queues the wake-up call. After a change: "password" reaches the live registrations, "cfr"
// mails the status page, "cfa" and "dnd" refresh the phone keys.
void set_extension_value(int account, str const& column, str const& value);
// The same for the two columns that change with every call, "avail" and "active_calls" (no work
// of their own; the file write batched as set_extension_value batches it), with the column named
// by a literal.
void set_extension_live_value(int account, char const* column, str const& value);
// Deletes the extension's recorded name, greetings, messages and address book and clears its
// row; with keep, the password, web password, PIN, MAC addresses and profile come back.
void reset_extension(int account, bool keep);
// Binds every key of the domain's button lists to the account its parameter names ("0": none).
void refresh_button_users(int domain);
// Appends "<e1><e2>:<seconds>" (and ":<group>" when the group is not 0) to `login_stat`.
void append_login_stat(int account, int agent_group, char event1, char event2);
// "H:MM" for a wake-up time typed as "730", "0730", "7:30" or "07:30"; empty stays empty.
str normalize_wakeup_time(str const& value);
// Whether a typed wake-up time is one of those forms ("H:M" too) with an hour 0..23 and a
// minute 0..59 (empty: no wake-up, also valid). Others ("25:99", "7", "ab") leave the setting
// unchanged.
bool is_wakeup_time(str const& value);
// The clock the exchange's timed actions go by (wake-up and callback calls, the service-flag
// times, the 15-second keep-alive): the system clock plus time_of_day_offset seconds. The
// offset is 0 unless the daemon was started with --clock-offset, which lets a test daemon reach
// a chosen time of day without waiting for it. Set at start-up before any thread; read-only
// afterwards.
extern int64_t time_of_day_offset;
int64_t time_of_day_seconds();
int64_t time_of_day_milliseconds();
// Milliseconds since the epoch of the next time the wall clock of `zone` shows "H:MM" (today
// or tomorrow), with the seconds of the current time kept. Through a change to or from daylight
// time the alarm still rings at H:MM on the wall clock. Without a registered time-zone service
// (zone_time_of_day_source) the server's local time is used. Goes by time_of_day_seconds.
int64_t next_time_of_day(str const& time_of_day, str const& zone);
// The same from the given moment (seconds since the epoch).
int64_t next_time_of_day_from(str const& time_of_day, str const& zone, int64_t now);
