// Retransmission of requests and responses over UDP, fail-over to the next route step, and the
// end of transactions with a local failure response.
//
// RFC 3261 17.1.2.2: timer E doubles from 500 ms; here without the T2 cap, so a silent UDP
// destination sees the message at 0, 0.5, 1.5, 3.5, 7.5 and 15.5 s and counts as silent at
// 31.5 s. The transaction timer (30 s by default) ends a transaction independently.
//
// Every routine runs under srv_run_mutex (timer callbacks on the SIP timer thread).
#pragma once

#include "core/str.h"
#include "sip/transport/pending_packet.h"

// Callback of the retransmission timer.
void resend_packet(int number);
// Callback of the transaction timer: the packet fails with 408 "Request Timeout".
void pending_packet_timeout(int number);
// Ends the packet: marks it finished, cancels both timers and, for a request that got no final
// response, hands the local failure response to the call-port dispatch. A packet that is
// already finished is not ended again.
void pending_packets_erase(pending_entry entry);
void pending_packets_erase2(int number);
// The last route step failed; `text` names what failed or is empty.
void final_transport_error(int number, str const& text);
// PRACK received: stops retransmitting the newest provisional response with this Call-ID,
// CSeq number and method.
void stop_message_repetition(str const& call_id, int cseq, str const& method);

// Constants.
constexpr int retransmission_base_ms = 500;
constexpr int largest_retransmission_multiplier = 63;
constexpr int default_transaction_seconds = 30;
