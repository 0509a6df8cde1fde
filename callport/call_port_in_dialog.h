// The requests of the far side on a call port: the admission of a new incoming call in two
// stages (the policy, then after the digest check the dialog state, each asked of the control
// half while the dialog's requests wait), then the handling of every request of the dialog by
// method: INVITE and re-INVITE (hold and resume), CANCEL, BYE, INFO (DTMF relay, advice of
// charge, client matter codes, recording switch), REFER with its subscription (RFC 3515),
// PRACK (RFC 3262), UPDATE, OPTIONS and NOTIFY.
//
// Everything here runs with srv_run_mutex held: on the SIP thread or a SIP connection thread
// (the dispatch) or on the SIP timer thread (requests replayed when the control half answers,
// the REFER subscription's timer). Events go to the control half with the lock held.
#pragma once

#include "callport/call_port.h"
#include "core/str.h"
#include "sip/syntax/sip_message.h"

// Requests that wait for the control half's policy or state beyond this drop one: the oldest
// that is not an INVITE (so the call itself is never lost to a burst of requests in its
// dialog), else the oldest.
constexpr int max_waiting_requests = max_policy_queue;

// A REFER's subscription (RFC 3515 2.4.4) ends with the outcome of the transfer; when none is
// reported within this time it ends with 503 "Service Unavailable".
constexpr int refer_subscription_s = 60;

// An incoming call whose request was challenged and that no authenticated request follows is
// released after this long (when the media half keeps no RTP timeout that would end it).
constexpr int challenge_guard_s = 32;

// A request on the port, from the dispatch or replayed from one of the two waiting queues.
// The request may be moved away (into a waiting queue or the port's kept INVITE): the caller
// reads nothing of it afterwards.
void handle_request(call_port& port, sip_message& request);
// The same for a request replayed from the state queue once the state has come: such a
// request passed the policy and the digest check, and its SDP was checked (and taken) as it
// was queued, which an offer (INVITE, UPDATE) only is when it has no fault; so an offer's SDP
// is taken again without checking it again.
void handle_waiting_request(call_port& port, sip_message& request);

// The outcome of the transfer that the port's last REFER asked for (a SIP status, 200 on
// success): the final NOTIFY of its subscription. Nothing when no subscription is open.
void refer_outcome(call_port& port, int code, str const& reason);

// The REFER subscription's timer: the port of `key`, when it still has the subscription, ends
// it with 503 "Service Unavailable". Runs on the SIP timer thread with srv_run_mutex held.
void refer_subscription_expired(str const& key);

// The event code of an INFO dtmf-relay "Signal" value: digits 0..16, "*" 10, "#" 11, "A".."D"
// 12..15, any other text 16; -1 for a number outside 0..16, which is ignored.
[[nodiscard]] int info_dtmf_code(str const& value);
