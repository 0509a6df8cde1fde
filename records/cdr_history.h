// The call history of stored call records as HTML table rows, for the call report mails. The
// rows are the web lists' own (the call history pages show the same), so the builder lives with
// the list builders of the web forms above and start-up fills the hook.
//
// Control half, pbx_mutex held; the rows only read the cdr table.
#pragma once

#include "core/str.h"

// The rows of the newest `limit` records (each selection takes that many): of the whole system
// without `scoped`; with it, of `domain`, and with an `account` of the records of that extension
// (its calls in and out) or of that application (an agent group's calls). `one_day`: only the
// records that started on the local calendar day that was current 12 hours ago. `count` gets
// the number of rows in decimal, `total` their talk time as "h:mm:ss". `queue_columns` puts the
// agent and the waiting, ringing, talk and hold times in place of the talk time column.
// Null: no rows, count "0" and total "0:00:00".
extern str (*cdr_history_rows_source)(bool scoped, int domain, int account, bool one_day,
                                      int limit, str& count, str& total, bool queue_columns);

// Calls the hook, or gives its null answer.
str cdr_history_rows(bool scoped, int domain, int account, bool one_day, int limit, str& count,
                     str& total, bool queue_columns);
