// CSTA (ECMA-323) call control: the handlers of the CSTA requests that arrive on a plain CSTA
// connection of the web port or inside the SOAP API (MakeCall, ClearCall, DirectedPickup).
//
// Every handler takes the raw body of the request element and sets the status (preset to 200),
// the reason phrase and the answer (preset empty); an empty answer sends nothing back. Devices
// are "scheme:user@domain[:...]" texts naming accounts; calls are named by the `id` of their call
// row (a click-to-dial call also by the id MakeCall answered, after its phone took over). An operation that only a real phone could carry out (answering, holding, transferring ...)
// is answered "serviceNotSupported" once its device and calls have been found.
//
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"

void csta_make_call(str const& body, int& status, str& reason, str& answer);
void csta_clear_call(str const& body, int& status, str& reason, str& answer);
void csta_clear_connection(str const& body, int& status, str& reason, str& answer);
void csta_directed_pickup(str const& body, int& status, str& reason, str& answer);
void csta_answer_call(str const& body, int& status, str& reason, str& answer);
void csta_hold_call(str const& body, int& status, str& reason, str& answer);
void csta_retrieve_call(str const& body, int& status, str& reason, str& answer);
void csta_deflect_call(str const& body, int& status, str& reason, str& answer);
void csta_consultation_call(str const& body, int& status, str& reason, str& answer);
void csta_transfer_call(str const& body, int& status, str& reason, str& answer);
void csta_reconnect_call(str const& body, int& status, str& reason, str& answer);
void csta_alternate_call(str const& body, int& status, str& reason, str& answer);
void csta_single_step_transfer_call(str const& body, int& status, str& reason, str& answer);

// Answer documents: one line each, the XML declaration first, CR LF last. Values are escaped.
str csta_make_call_response(str const& call_id, str const& device_id);
str csta_response_body(char const* response_name);
str csta_error_body(char const* error_code);
str csta_soap_directed_pickup_response();
str csta_soap_clear_call_response();
str csta_soap_fault(char const* error_code);

// Registers the handlers in the web server's CSTA request table.
void register_csta_handlers();
