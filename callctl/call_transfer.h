// Transfer: a REFER on one of a phone's dialogs re-arranges call rows instead of building a new
// call. A Refer-To with Replaces (RFC 3891) is an attended transfer, one whose user part starts
// with the domain's park code parks the call, anything else is a blind transfer: the other
// party is routed anew to the Refer-To URI.
//
// The server half has answered the REFER before call control sees it; the outcome shows in the
// dialogs that are ended, connected, re-announced or routed.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// DialogRefer on the leg `key`. `referred_by` is not used.
void handle_refer(str const& key, str const& refer_to, str const& referred_by);

// Row `target` takes the place of row `source`, which ends; `answer` is passed to connect_calls.
void take_over_call_row(int source, int target, bool answer);

// Row `target` takes over the identity and application state of `source`, which ends.
void move_call_row(int source, int target);
