// Helpers the attendant's own files share; not for other folders.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

// The calls-row cell (empty for row 0 or a missing column).
str call_cell(int row, char const* column);
// Logs in category app at that level.
void app_log(int level, str const& text);
// May the caller of `call` camp on the busy or unanswered extension `account`? By the domain's
// (else the system's) `camp_enabled`, the account's address book, the cell phones of the
// domain, and otherwise only a caller from an extension.
bool camp_on_allowed(int call, int domain, int account);
// Camp-on (table autocallback), reached from other folders through call_apps and the presence
// hook that start-up fills with it. The account's calls changed: start the first pending
// callback that involves it when both parties are free (at most one per call).
void check_auto_callbacks(int account);
// Starts the callback of one request as a caller call of purpose "camp" (the waiting party is
// called first); a waiting extension in do-not-disturb or without registration keeps it.
void start_auto_callback(int request_row);
// Not in do-not-disturb, with a live registration (of the account that answers for it) and a
// free line.
bool extension_reachable(int account);

// Wall-clock seconds since the epoch (a test may move it).
extern int64_t (*attendant_clock)();
