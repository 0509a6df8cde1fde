// Services of the applications above presence that the lamps, keys and key messages use. Each
// is a plain function pointer that its owner fills at start-up (the daemon logs each one still
// unset); a null one is a feature that is not available, and the comment says what happens then.
//
// Written once at start-up, before the worker threads run; read on the control half with
// pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

// Agent groups: whether the account is logged in to any agent group, and logging it in to or
// out of all of them. Null: nobody is logged in anywhere; key messages for it are logged and
// change nothing.
extern bool (*agent_in_any_acd)(int account);
extern void (*agent_login_all)(int account);
extern void (*agent_logout_all)(int account);
// Camp-on: starts a callback that waited for the account to become free. Null: none starts.
extern void (*check_auto_callbacks)(int account);
// Voicemail: the first message-summary NOTIFY of the new subscription row `row` of the account.
// Null: the subscriber gets its first summary with the next change of the mailbox.
extern void (*send_mwi_notify)(int account, int row);
// The web pages that wait for changes of the account's calls and of all calls (long polls).
// Null: nobody is woken.
extern void (*account_state_waiters_waker)(int account);

// Usage statistics: one sample of the registrations (seconds since 1970, all rows, rows without
// event package). Null: no sample.
extern void (*admission_usage_recorder)(uint32_t seconds, int all, int plain);

// Logs once per process that a feature a phone asked for is not available here.
void log_unavailable(char const* feature);
