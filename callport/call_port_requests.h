// The dialog side of a call port as the dispatch reaches it (requests and responses on a port,
// the trace), and the fixed texts and status classes of the messages a port sends (the
// senders themselves are the call_port members of call_port.h).
//
// Called with srv_run_mutex held.
#pragma once

#include "callport/call_port.h"
#include "core/str.h"
#include "sip/syntax/sip_message.h"

// Status classes of responses: ringing 180..199, success 200..299, failure 300 and above;
// 100..179 belong to none.
[[nodiscard]] inline bool status_is_ringing(int status) { return status >= 180 && status <= 199; }
[[nodiscard]] inline bool status_is_success(int status) { return status >= 200 && status <= 299; }
[[nodiscard]] inline bool status_is_failure(int status) { return status >= 300; }

// Texts every INVITE, re-INVITE, UPDATE and response to an INVITE of a port carries.
extern str const c_port_supported;     // "100rel, replaces, norefersub"
extern str const c_port_allow_events;  // "refer"
extern str const c_port_allow;         // "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE"
extern str const c_port_accept;        // "application/sdp"
// The User-Agent: setting app_user_agent followed by "/4.0.0.3204".
[[nodiscard]] str port_user_agent();

// Appends "<direction>: <peer> (<n> octets)" CR LF and the message to the port's trace.
// The trace holds at most this many bytes; a message that would pass it is left out and the
// trace ends with a line saying it was cut.
constexpr int32_t max_sip_trace = 32768;
void trace_sip(call_port& port, str const& text, char const* direction, str const& peer);
