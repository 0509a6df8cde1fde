// What an agent group shows of its day and of the moment: the report variables (per-call rows
// from the call records, counts of the outcome codes, time totals, and a per-agent table with
// login periods from the agents' `login_stat`), the HTML rows of the group's current calls, and
// the same calls as plain records for the queue status publisher.
//
// "group" is the agent group's `users` row id. Everything reads the tables afresh.
// Control half only, with pbx_mutex held.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "bus/soap_requests.h"
#include "core/str.h"

// Wall-clock seconds since 1970 as the agent group reads them. Tests replace it; null: the
// system clock.
extern int64_t (*acd_wall_clock)();
int64_t acd_now();

// "H:MM:SS" with the hours unpadded; empty for 0 seconds (and below).
str format_hours_minutes_seconds(int64_t seconds);

// Fills `date`, the outcome counts (`redirect_waiting`, `redirect_ringing`, `hangup_waiting`,
// `hangup_ringing`, `user_interaction`, `reason_soap`), the totals (`total_ivr`, `total_ring`,
// `total_talk`, `total_hold`, `total_calls`), `agents` and, with `rows`, `calls`. With `daily`
// the day that ended up to half an hour ago in the system's zone (the daily mail), else today in
// the group's domain. Without `daily` the report is for the group's managers (its `manager`
// names, the variable `id` naming the viewer) and for administrators (variable `admin` "true")
// only: anybody else gets "0" counts and empty texts, and the refusal is logged.
void fill_acd_report(int group, std::map<str, str>& variables, bool daily, bool rows);
// Whether the viewer the variables describe may see the group's report of today (as above).
[[nodiscard]] bool acd_report_visible(int group, std::map<str, str> const& variables);

// The login periods of one agent for the group from a `login_stat` text, "08:05-12:30 13:15-";
// `day_start` is the report's local midnight in seconds since 1970.
str acd_login_periods(str const& login_stat, int group, int64_t day_start, bool daily);

// The rows of the group's current calls (type "acd", owned by the group) in ascending row id,
// the parties shown as seen from `domain`; the labels name connected, ringing and other calls.
str acd_queue_calls_html(int domain, int group, str const& connected, str const& ringing,
                         str const& other);
// The same calls as records, appended to `list`.
void acd_queue_calls(int group, std::vector<acd_queued_call>& list);
