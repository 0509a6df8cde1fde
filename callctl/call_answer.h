// The responses of outgoing legs: ringing, answer (with an optional confirmation key), and
// failure, dispatched by the type of the call the leg belongs to; the common road of an answer
// (the call connected, competing legs cancelled, the media of the two legs joined).
//
// Control half only, with pbx_mutex held.
#pragma once

#include "callctl/call_applications.h"
#include "core/str.h"

// One DialogResponse for the leg `r.call_id`. Responses for unknown legs, and for rows that
// belong to no call, are dropped.
void handle_dialog_response(dialog_response const& r);

// The call `primary` (whose id is `reference`) is answered by the leg `answering`: it becomes
// "connected", the other legs end with 1487 ("completed elsewhere"), and the two are joined.
void answer_call(int primary, str const& reference, str const& answering, bool analyse);

// Joins the media of calls a and b (music off on both; with answer_both both get 200 first).
void connect_calls(str const& a, str const& b, bool answer_both, bool analyse_a);

// The caller of the call `key` hears the local ringback and the call is "alerting".
void play_ringback(int primary, str const& key);
