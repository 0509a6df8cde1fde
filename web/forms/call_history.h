// The call history lists: rows of stored call records for the call history pages of a domain
// and of the whole system, for the history of an agent group, and (through the records hook
// cdr_history_rows_source) for the daily call report mails.
//
// Web connection thread or the mail jobs, with pbx_mutex held; reads the cdr table only.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "web/templates/template_request.h"

// The rows of the newest `limit` records, oldest first, each cell of class dual_row_left:
// start, caller, called party (with the charged name and the cost), then the talk time ("M"
// after it for a call that ended in voicemail) or, with `queue_columns`, the agent and the
// waiting, ringing, talk and hold times.
//   scoped false: every record of the system, times in the system zone;
//   scoped, account 0: the records of `domain`, in its zone;
//   scoped, an extension: its calls in and out (each selection `limit` rows), in its zone;
//   scoped, another account: the records it handled as application (`iu`), such as an agent
//   group's calls.
// With `scoped` a record of another domain is left out however it was selected. `one_day` keeps
// the records that started on the local day that was current 12 hours ago (the previous day
// before noon, the current one from noon on). `count` gets the number of rows, `total` the sum
// of their talk times as "h:mm:ss". A limit above history_row_limit counts as that.
str html_cdr_history_rows(bool scoped, int domain, int account, bool one_day, int limit,
                          str& count, str& total, bool queue_columns);

// The most rows one selection of a history takes, whatever the settings say, so that a page or a
// mail stays bounded on an exchange with a long history.
int const history_row_limit = 5000;

// The clock of the day filter, seconds since 1970 (tests set it; null: the system clock).
extern int64_t (*history_clock)();

// The template commands: call_history [W1] (the system's history, with a word the history of
// the session's domain, with "account" that of the session's account; a user session always
// gets its own account's) and queue_history (the agent group of the session variable "id", with
// the queue columns; nothing for none).
int command_call_history(template_request& request, str const& command, str const& page);
int command_queue_history(template_request& request, str const& command, str const& page);

// Fills cdr_history_rows_source (start-up).
void register_call_history();
