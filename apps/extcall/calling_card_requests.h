// Calling-card requests: a domain whose `soap_extcall` holds the URL of an application server
// ("http://" or "https://") leaves card checks and credit to it. CallingCardLogin asks whether a
// card id is valid, its credit and the PIN to expect; CallingCardCredit whether the card may call
// a destination, for how long and through which numbers; CallingCardCDR reports the talk time of
// a finished leg. Each is a SOAP document of bus/soap_requests.h posted by the HTTP client; the
// answers continue the dialogue of the call that asked (extcall_call.h).
//
// Control half only, with pbx_mutex held; the completion runs on the control timer thread.
#pragma once

#include "core/str.h"

// Sends the charge record of a finished leg placed for a call of a domain with a calling-card
// server (nothing for other domains). Must run while the row still exists.
void send_calling_card_cdr(int row, str const& call_id, str const& unique_id);

// The completion of all three requests: `key` is the Call-ID the request was sent for. An
// answer continues only that call; one that names another call, is not a 2xx, is no envelope
// or carries no known answer is a failure for the call that asked.
void on_calling_card_response(str const& key, str const& host_port, str const& path, int status,
                              str const& body, str const& content_type);

// How long a call waits in "wait_server" for an answer before it counts as failed.
int const calling_card_wait_ms = 30000;
