// The SIP trace: every SIP message received or put on the wire passes through log_sip_message,
// which decides from the log settings (4 to 9) whether to trace it, logs it as one entry and
// appends it to the trace of the call port it belongs to.
#pragma once

#include "core/str.h"
#include "sip/syntax/sip_message.h"

// Appends one traced message to the trace text of call port `index` (0..511). The call-port
// layer registers it at start-up; the caller holds srv_run_mutex.
using call_port_trace_fn = void (*)(int index, str const& text, str const& direction,
                                    str const& peer);
extern call_port_trace_fn call_port_trace;  // written once at start-up

// Called under srv_run_mutex for each message received ("Rx"), sent ("Tx"), retransmitted
// ("Tr") or answered again from store ("Tm"). `peer` is transport:address:port (an IPv6
// address in brackets); `text` the exact bytes.
void log_sip_message(sip_message const& message, str const& peer, str const& direction,
                     str const& text);
// The same with the peer as an endpoint and the name of its transport: the peer's text is formed
// only when the message goes to the log or to a call port's trace.
void log_sip_message(sip_message const& message, ip_port const& peer, str const& transport,
                     str const& direction, str const& text);

// Whether a message of the call port `port_index` (-1 for none) may go to the log or to a call
// port's trace at all; when not, log_sip_message does nothing with it.
[[nodiscard]] bool sip_trace_may_take(int port_index);

// Whether the message passes the per-method switches and the watch list (steps shared by the
// log and the call-port copy).
[[nodiscard]] bool sip_trace_wanted(sip_message const& message, str const& peer);
