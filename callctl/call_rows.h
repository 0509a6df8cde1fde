// The calls table of the control half: one row per call leg, and the small operations on rows
// that the rest of call control and the call applications share.
//
// A row's `id` is the leg's dialog key: the SIP Call-ID, "#", and the tag of the exchange's own
// side of the dialog. A logical call is its primary row (empty `reference`) with the rows of its
// other legs, whose `reference` holds the primary's `id`. Row ids are ints; 0 means no row.
//
// Control half only: everything here runs with pbx_mutex held.
#pragma once

#include <initializer_list>

#include <cstdint>

#include "core/str.h"

// ---- Services of higher subsystems, registered at start-up (null: nothing happens) ------------

// Presence: sends the account's changed call state to its watchers (lamps, dialog-info, TAPI).
extern void (*account_state_notifier)(int account);
// Presence: a LINE_CALLSTATE event for the call to the x-tapi subscribers of `tapi`.
extern void (*tapi_call_state_sender)(int call_row, str const& tapi);
// Usage statistics: one sample of the call counts (the empty trunk name is the whole system).
extern void (*call_usage_recorder)(str const& trunk, uint32_t value, int all_legs, int calls);

// ---- Rows and keys ----------------------------------------------------------------------------

// The row's `id`; empty when the row does not exist.
str call_row_id(int row);
// The row whose `id` equals `key`; 0 when none.
int find_call_row(str const& key);
// The first row, in ascending row-id order, whose `column` cut at its first "#" equals the bare
// Call-ID `call_id`; 0 when none.
int find_call_by_callid(str const& column, str const& call_id);
// The row itself when it is a primary leg, else the row its `reference` names (0 when gone).
int primary_call_row(int row);
// For a secondary leg its primary; for a primary its first secondary leg; 0 when none.
int other_call_row(int row);
// Copies one column from `source` to `destination` and returns the value.
str copy_call_column(int destination, int source, str const& column);
// Copies several columns from `source` to `destination` in one change of the row.
void copy_call_columns(int destination, int source, std::initializer_list<char const*> columns);
// Both rows' `domain` read as integers are equal (two rows without a domain count as equal).
bool same_call_domain(int a, int b);
// "connected", "holding", "onhold" and "park".
bool is_talking_state(str const& state);
// The row's `lang`, its domain's `lang_audio`, setting language_audio, "en"; row 0 skips the
// first two.
str call_language(int row);
// The number of calls: rows with an empty `reference`.
int count_calls();

// A fresh key for a leg that the exchange starts: 8 lower-case hexadecimal digits, "@pbx", "#",
// a decimal number. The part before "#" is the leg's Call-ID, the number its tag.
str new_dialog_id();

// Adds a leg row in state "idle" and takes one usage sample of the whole system.
int create_call_row(str const& key, str const& from, str const& to, bool secure,
                    str const& reference);
// Changes `state` and notifies; nothing at all when the value is already that.
void set_call_state(int row, str const& state);
void notify_call_state(int row);

// Refuses a leg that has no row (yet): SetDialogState with only StateCode and StateReason.
void refuse_dialog(str const& key, int code, str const& reason);
// Refuses a leg with a row: SetDialogState, then the row is removed and its CO line freed.
void reject_call(int row, int code, str const& reason);
// The last refusal reject_call sent: the leg's key, code and reason (guarded by pbx_mutex). A
// transfer reads it to tell the referrer why routing the transferred party failed.
struct call_refusal {
  str key;
  int code = 0;
  str reason;
};
extern call_refusal last_call_refusal;

// ---- CO lines ---------------------------------------------------------------------------------

// Binds the `colines` row `line` to the call row.
void assign_call_co_line(int line, int row);
// Frees the first CO line bound to the call row; nothing when none is.
void release_call_co_line(int row);
// The account of a CO line (`users` row of type "colines" whose `id` is the line) is notified.
void notify_co_line_account(int line);
