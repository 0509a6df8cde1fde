// Dispatch of every received SIP request and response to the object that owns it: a call
// port, the registrar, a trunk, phone provisioning, or the control half, and the answers to
// requests that belong to no dialog. New incoming INVITEs are tagged, admitted by the call-rate
// and CPU limits and given a call port here.
//
// travel_forward and travel_backward are the transport's travel hooks; everything here runs
// with srv_run_mutex held (SIP thread, SIP connection threads, and the SIP timer thread for the
// transport's locally made failure responses).
#pragma once

#include "core/str.h"
#include "net/ip_port.h"
#include "sip/syntax/sip_message.h"

// A received request that passed the access list and the repetition check; `text` is its raw
// text (for the port's SIP trace). The transport has preset `port_index` from the Call-ID and
// the To tag and stamped the top Via. The request may be moved away (into a port's waiting
// queue or its kept INVITE): the caller reads nothing of it afterwards.
void travel_forward(sip_message& request, str const& text);
// A received response, or the transport's local failure response for a request it gave up on.
void travel_backward(sip_message& response);

// Our 2xx to the far side's INVITE was never acknowledged: the call ends with a BYE and its
// port is freed at once (RFC 3261 13.3.1.4). A re-INVITE's answer or a port gone is ignored.
void end_unacknowledged_answer(sip_message const& answer);

// Gives the request's To the tag of this exchange: the first 10 hex digits of the MD5 of the
// Request-URI text, a blank and the Call-ID, so a retransmission gets the same tag.
void tag_request(sip_message& request);
[[nodiscard]] str request_tag(str const& request_uri, str const& call_id);

// Admission of a new incoming INVITE: true when it is to be refused.
// The call rate (setting max_udp_invite) is the INVITE budget's: invite_budget.h.
// CPU: the media load is above setting performance_limit (1 to 99). The administrator gets at
// most one mail per `cpu_limit_mail_interval_s`.
[[nodiscard]] bool cpu_limit_exceeded();
constexpr int cpu_limit_mail_interval_s = 300;
// Forgets admissions and the last CPU mail (tests).
void reset_admission_state();

// True when a Content-Type names the configuration type "x-pbx-config" (content_type_is of
// sip/syntax/sip_text.h). The control half's handler of Message must decide by the same test,
// so a MESSAGE that passes here unauthenticated is never one it applies.
[[nodiscard]] bool is_config_content_type(str const& content_type);

// Phone provisioning's entry for a SUBSCRIBE of event "ua-profile" (the whole Event value and
// the source); provisioning sits above the call ports and registers it at start-up. Null: the
// SUBSCRIBE is answered 404 "Unsupported User-Agent".
extern void (*pnp_subscribe_hook)(sip_message& request, str const& event, ip_port const& source);

// Registers the dispatch, the challenge answers and the trunk command handlers with the
// transport and the bus, and connects the access list to the settings and to the bus
// (start-up, before the SIP threads run).
void callport_register();
