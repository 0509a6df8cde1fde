// Transfer: a REFER on one of a phone's dialogs re-arranges call rows instead of building a new
// call. A Refer-To with Replaces (RFC 3891) is an attended transfer, one whose user part starts
// with the domain's park code parks the call, anything else is a blind transfer: the other
// party is routed anew to the Refer-To URI.
//
// The server half has answered the REFER (202) before call control sees it. Call control tells
// the referring leg the outcome with ReferResult before it ends that leg, so the phone's REFER
// subscription (RFC 3515) ends with the real status: 200 when the transfer was carried out (the
// transferred party routed, parked or joined), the code with which routing refused the
// transferred party at once, or the refusal itself. A refused transfer changes nothing: 400 for
// a malformed Refer-To, 416 for another scheme, 481 when there is no call or the Replaces names
// a call that is not the referrer's (wrong tags, another domain, another user's call), 482 for
// the referring dialog itself or a party sent to its own number, 403 for a trunk leg that may
// not redirect.
//
// A row that changes hands names its own phone: after a transfer, pickup or take-over the
// primary row's `from` and `to` (and so the call record) are the two parties connected now.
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

// Pickup and retrieval: row `a` (the user who picks up) becomes a leg of the call whose primary
// row is `b` (the ringing or parked call found for it), and the two are connected.
void join_calls(int a, int b);

// An INVITE with Replaces: the new row takes the place of the matched one (answered at once).
bool take_over_replaced_call(int row, int old);
