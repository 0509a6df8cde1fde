// What the in-dialog handling, the response handling and the command handlers need of the
// messages a call port sends and of its SDP: one narrow list, so those three files read the
// same whatever builds the messages underneath.
//
// Each function takes the port and runs with srv_run_mutex held. The message building itself
// (headers, Contact, identity, routing, SDP) lives with the outgoing requests and the SDP
// offer and answer; these are thin calls into it.
#pragma once

#include <cstdint>
#include <vector>

#include "callport/call_port.h"
#include "core/str.h"
#include "sip/syntax/sip_message.h"

// ---- Answers to the far side ----
// Answers the kept INVITE (`last_invite`) without body; nothing when none is kept.
void dialog_send_response(call_port& port, int code, str const& reason);
// Answers `last_request` when its CSeq number and method match; a final answer clears it.
// `header` (with `value`) is one extra header, empty for none.
void dialog_answer_request(call_port& port, int code, str const& reason, uint32_t cseq,
                           str const& method, str const& header = str(),
                           str const& value = str());
// The 200 "Ok" to `bye`: Contact, User-Agent and the RTP statistics headers. Clears
// `last_request`.
void dialog_answer_bye(call_port& port, sip_message const& bye);
void dialog_answer_update(call_port& port, sip_message const& update);
void dialog_answer_options(call_port& port, sip_message const& request);
void dialog_answer_notify(call_port& port, sip_message const& request);

// ---- Requests of the port ----
// A new in-dialog request (From `local`, To `remote`, the Call-ID of `key`); completed, routed
// and sent by dialog_send_request.
[[nodiscard]] sip_message dialog_new_request(call_port& port, str const& method);
void dialog_send_request(call_port& port, sip_message& request);
void dialog_send_invite(call_port& port);
void dialog_send_update(call_port& port);
void dialog_send_ack(call_port& port, str const& far_tag);
void dialog_send_ack_failure(call_port& port, str const& far_tag);
void dialog_send_cancel(call_port& port);
void dialog_send_prack(call_port& port, str const& far_tag, str const& rack);
void dialog_send_bye(call_port& port, str const& far_tag);
void dialog_send_aoc(call_port& port, str const& aoc);
void dialog_send_identity_update(call_port& port, str const& from, str const& to, bool only);
void dialog_set_from_to(call_port& port, str const& from, str const& to);
// A final response closed the port's open non-INVITE request.
void dialog_request_finished(call_port& port);
// The request is one the port sent itself, come back (same CSeq, method and From tag).
[[nodiscard]] bool dialog_is_own_request(call_port const& port, sip_message const& request);

// ---- Routing and capabilities ----
void dialog_learn_capabilities(call_port& port, sip_message const& message);
// The route set and remote target of a response below 300 to our INVITE.
void dialog_learn_response_route(call_port& port, sip_message const& response);
void dialog_log_route_set(call_port& port, str const& far_tag);
void dialog_set_outbound_proxy(call_port& port, str const& request_uri, str const& proxy,
                               str const& registration);
[[nodiscard]] bool dialog_has_targets(call_port const& port);
// A redirect the port follows: the initial target becomes `contact`, with no route set.
void dialog_redirect_target(call_port& port, name_addr const& contact);

// ---- SDP ----
void dialog_take_message_sdp(call_port& port, sip_message const& message);
// Offers or answers the current shared codecs again (provisional answers included).
void dialog_renegotiate(call_port& port);
// Computes the codecs shared with the far side; true when there is at least one.
[[nodiscard]] bool dialog_shared_codecs(call_port& port);
[[nodiscard]] bool dialog_has_codecs(call_port const& port);
void dialog_write_sdp_media(call_port& port);
// Direction attribute of the first audio description of the far side's SDP ("sendrecv" when
// there is none).
[[nodiscard]] str dialog_remote_direction(call_port const& port);
// Every audio description of our SDP back to "sendrecv".
void dialog_reset_local_direction(call_port& port);
// The port requires SRTP and the far side gave no key.
[[nodiscard]] bool dialog_srtp_key_missing(call_port const& port);
// The codec the port chose from the offer; -1 when none.
[[nodiscard]] int dialog_chosen_codec(call_port const& port);
// The ports whose media this port exchanges, in index order.
[[nodiscard]] std::vector<int> dialog_connected_ports(call_port const& port);
// Our SDP is relayed unchanged from the connected port (SDP pass-through).
[[nodiscard]] bool dialog_in_passthrough(call_port const& port);
