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
// Wall-clock seconds since the epoch (a test may move it).
extern int64_t (*attendant_clock)();
