// The side of a call port's dialog that no request of the far side drives: the responses to
// the port's own requests, the state code the control half gives the port (ringing, answer,
// rejection), answering an incoming call, and ending a dialog from the port's side.
//
// State codes are SIP status codes; a code above 1000 is the code minus 1000 marked
// "completed elsewhere" (another leg answered), which the port's CANCEL then says. Once the
// state has reached 200 it never goes back to a provisional code.
//
// Everything here runs with srv_run_mutex held: responses on the SIP thread, a connection
// thread or (locally made failures) the SIP timer thread; state codes and disconnects on the
// SIP timer thread (bus commands, timeouts) or the media thread (media timeouts).
#pragma once

#include "callport/call_port.h"
#include "core/str.h"
#include "sip/syntax/sip_message.h"

// A response to one of the port's requests; every one is reported as DialogResponse, except a
// redirect the port follows itself. The dispatch may release the port afterwards.
void handle_response(call_port& port, sip_message& response);
// Gives the port a state: replays the requests waiting for it, then acts once on a change (a
// failure disconnects, a provisional code rings or sends the INVITE, a success answers).
void set_state_code(call_port& port, int code, str const& reason);
// Answers an incoming call with the state code and the port's SDP; 415 when no codec is
// shared with the offer.
void answer_call(call_port& port);
// Ends the dialog from the port's side: BYE when connected, the failure answer to an incoming
// INVITE, CANCEL of an outgoing one. The media half then ends the port at the latest 8 s later
// when the far side does not complete the ending.
void disconnect(call_port& port);

// The guard of `disconnect` when the media half keeps no RTP timeout: the port of `key`, when
// still in use, is reported ended (DialogHangup without method) and released. SIP timer thread,
// srv_run_mutex held.
void end_abandoned_port(str const& key);

// Seconds the RTP timeout allows the far side to complete an ending.
constexpr int disconnect_grace_s = 8;
