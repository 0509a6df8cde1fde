// The event writers of the server half: one function per event that the server half reports to
// the control half. Each builds the message element "<sns:Name>" + fields + "</sns:Name>" and
// posts it to ctrl_queue through srv_send_envelope.
//
// Field rules, the same for every writer:
//   - every value is escaped with xml_escape, whatever its source (names, addresses, UUIDs,
//     protocol tokens and whole headers from received messages alike), so no value can break
//     the envelope or inject an element;
//   - numbers are plain decimal text (Code and Codec signed, CSeq unsigned);
//   - booleans are "true" and "false";
//   - a field marked optional below is left out, tags included, when its value is empty; every
//     other field is always written, an empty value giving a start tag followed by its end tag.
// Events that concern a call, registration or subscription name it by `Call-ID` (with a hyphen):
// for call-port events the port's key (SIP Call-ID, "#", own tag), for registration events the
// plain Call-ID of the REGISTER or SUBSCRIBE.
//
// Writers keep no state and cannot fail; they may be called from any thread of the server half
// (holding srv_run_mutex), and srv_send_file_written from the audio file thread and
// srv_send_black_list_adr from web connection threads as well. Posting takes only
// ctrl_queue_mutex.
//
// GetRegisterPolicy, Message and BlackListAdr are network-triggered and bounded (see bus.h):
// their writers return false when the event was dropped over the bound. Every other event is
// always queued.
#pragma once

#include "core/str.h"

// MESSAGE outside a dialog: From, To, Type, Body, Subject, Id.
bool srv_send_message(str const& from, str const& to, str const& type, str const& body,
                      str const& subject, str const& id);
// PUBLISH accepted or expired: Index, User, Domain, Type, env:Body (always written).
void srv_send_publish_presence(str const& index, str const& user, str const& domain,
                               str const& type, str const& body);
// First PUBLISH of a new publisher: Index, User, Domain. Answered by SendPassword.
void srv_send_request_password(str const& index, str const& user, str const& domain);
// x-tapi request inside a subscription: Call-ID, State.
void srv_send_tapi(str const& call_id, str const& state);
// Access-list accounting: Adr, State (boolean), Reason (optional).
bool srv_send_black_list_adr(str const& address, bool blocked, str const& reason);
// The audio file thread closed a reported file: File.
void srv_send_file_written(str const& file);
// Administrator notice: Type (a setting name), Subject, env:Body (optional).
void srv_send_admin_email(str const& type, str const& subject, str const& body);
// Final response to a trunk's REGISTER: Trunk (the trunk's name, its decimal row id), Message,
// Minor (optional). Takes the name rather than the trunk record, which lives above the bus.
void srv_send_trunk_status(str const& trunk_name, str const& message, str const& minor);
// Jitter statistics of a port: Call-ID, Report.
void srv_send_jitter_report(str const& call_id, str const& report);
// A play list ended: Call-ID, File.
void srv_send_dialog_eof(str const& call_id, str const& file);
// The port was freed; the last event of a leg: Call-ID.
void srv_send_dialog_end(str const& call_id);
// A digit: Call-ID, DTMF (one character).
void srv_send_dialog_dtmf(str const& call_id, char digit);
// First REGISTER or SUBSCRIBE of a new binding: Call-ID, From, To, Transport. Answered by
// SetRegisterPolicy.
bool srv_send_get_register_policy(str const& call_id, str const& transport, str const& from,
                                  str const& to);
// New INVITE after policy and authentication: Call-ID, From, To, URI, Transport, Codec (signed),
// Trunk, Replaces, Identity, Id (each optional), Privacy (written "true" only when set).
// Answered by SetDialogState.
void srv_send_get_dialog_state(str const& call_id, str const& from, str const& to, str const& uri,
                               str const& trunk, str const& replaces, int codec,
                               str const& identity, str const& id, bool privacy,
                               str const& transport);
// New INVITE before authentication: Call-ID, From, To, Transport, Trunk. Answered by
// SetDialogPolicy.
void srv_send_get_dialog_policy(str const& call_id, str const& transport, str const& from,
                                str const& to, str const& trunk);
// A named dialog timeout fired: Call-ID, Arg1, Arg2 (element "DialogTimoutReport", spelled so).
void srv_send_dialog_timeout_report(str const& call_id, str const& timeout_name,
                                    str const& timeout_argument);
// Re-INVITE taken: Call-ID, State (direction attribute).
void srv_send_dialog_hold(str const& call_id, str const& state);
// INFO with X-ClientCode: Call-ID, Cmc.
void srv_send_cmc(str const& call_id, str const& cmc);
// INFO with Record: Call-ID, State.
void srv_send_dialog_rec(str const& call_id, str const& state);
// REFER: Call-ID, ReferTo, ReferredBy.
void srv_send_dialog_refer(str const& call_id, str const& refer_to, str const& referred_by);
// The server half ended a call: Call-ID, Method ("BYE", "CANCEL", "INVITE" or empty).
void srv_send_dialog_hangup(str const& call_id, str const& method);
// A response on a port: Call-ID, CSeq (unsigned), Code (signed), Method, State, Redirect,
// Explanation, HasSdp (boolean).
void srv_send_dialog_response(str const& call_id, int code, str const& explanation, unsigned cseq,
                              str const& method, str const& state, str const& redirect,
                              bool has_sdp);
// REGISTER or SUBSCRIBE for admission: Transport, Event, From, To, Call-ID, CSeq (unsigned),
// Expires, Contact, Instance, WWW, UserAgent, Supported, ProxyRequire (the last five optional).
// Answered by RegisterResponse.
void srv_send_register_request(str const& transport, str const& from, str const& to,
                               str const& call_id, unsigned cseq, str const& expires,
                               str const& contact, str const& event, str const& instance,
                               str const& www, str const& user_agent, str const& supported,
                               str const& proxy_require);
// Unchanged refresh answered by the server half itself: Call-ID, CSeq (signed), Expires.
void srv_send_rru(str const& call_id, int cseq, str const& expires);
// A binding was removed: Call-ID.
void srv_send_register_expires(str const& call_id);
