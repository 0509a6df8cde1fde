// The event writers of the server half, one per event, fields in the catalogue's order.
#include "bus/events.h"

#include "bus/bus.h"
#include "bus/bus_writer.h"

using namespace bus_writer;

// Builds the whole element in a local buffer before posting it, so a message dropped over the
// bound leaves nothing half written. The result of srv_post is handed straight to the caller, who
// is the only one to learn of the drop.
bool srv_send_message(str const& from, str const& to, str const& type, str const& body,
                      str const& subject, str const& id) {
  bus_message out;
  // The start and end tags are two separate literals that nothing checks against each other.
  // Renaming an event means changing both, or the element is no longer well-formed XML.
  raw(out, "<sns:Message>");
  text(out, "From", from);
  text(out, "To", to);
  text(out, "Type", type);
  text(out, "Body", body);
  text(out, "Subject", subject);
  text(out, "Id", id);
  raw(out, "</sns:Message>");
  return srv_post(out, bus_kind::network);
}

void srv_send_publish_presence(str const& index, str const& user, str const& domain,
                               str const& type, str const& body) {
  bus_message out;
  raw(out, "<sns:PublishPresence>");
  text(out, "Index", index);
  text(out, "User", user);
  text(out, "Domain", domain);
  text(out, "Type", type);
  // Written with text rather than optional, so a publication without a body still carries an empty
  // element. AdminEmail leaves the same field out when it is empty.
  text(out, "env:Body", body);
  raw(out, "</sns:PublishPresence>");
  // The result is ignored here because an event posted with the default kind is not subject to the
  // network bound.
  srv_post(out);
}

// The answer, ctrl_send_password, carries the index but no domain, so the index is what ties a
// password to this request.
void srv_send_request_password(str const& index, str const& user, str const& domain) {
  bus_message out;
  raw(out, "<sns:RequestPassword>");
  text(out, "Index", index);
  text(out, "User", user);
  text(out, "Domain", domain);
  raw(out, "</sns:RequestPassword>");
  srv_post(out);
}

void srv_send_tapi(str const& call_id, str const& state) {
  bus_message out;
  raw(out, "<sns:TAPI>");
  text(out, "Call-ID", call_id);
  text(out, "State", state);
  raw(out, "</sns:TAPI>");
  srv_post(out);
}

bool srv_send_black_list_adr(str const& address, bool blocked, str const& reason) {
  // The buffer is local to the call, so threads that report addresses at the same time share
  // nothing until srv_post.
  bus_message out;
  raw(out, "<sns:BlackListAdr>");
  text(out, "Adr", address);
  // Written in both cases: a clear flag gives "false" and not a missing element, so lifting a
  // block is reported as explicitly as setting one.
  flag(out, "State", blocked);
  optional(out, "Reason", reason);
  raw(out, "</sns:BlackListAdr>");
  return srv_post(out, bus_kind::network);
}

void srv_send_file_written(str const& file) {
  bus_message out;
  raw(out, "<sns:FileWritten>");
  text(out, "File", file);
  raw(out, "</sns:FileWritten>");
  srv_post(out);
}

void srv_send_admin_email(str const& type, str const& subject, str const& body) {
  bus_message out;
  raw(out, "<sns:AdminEmail>");
  text(out, "Type", type);
  text(out, "Subject", subject);
  optional(out, "env:Body", body);
  raw(out, "</sns:AdminEmail>");
  srv_post(out);
}

void srv_send_trunk_status(str const& trunk_name, str const& message, str const& minor) {
  bus_message out;
  raw(out, "<sns:TrunkStatus>");
  text(out, "Trunk", trunk_name);
  text(out, "Message", message);
  optional(out, "Minor", minor);
  raw(out, "</sns:TrunkStatus>");
  srv_post(out);
}

void srv_send_jitter_report(str const& call_id, str const& report) {
  bus_message out;
  raw(out, "<sns:JitterReport>");
  text(out, "Call-ID", call_id);
  text(out, "Report", report);
  raw(out, "</sns:JitterReport>");
  srv_post(out);
}

void srv_send_dialog_eof(str const& call_id, str const& file) {
  bus_message out;
  raw(out, "<sns:DialogEOF>");
  text(out, "Call-ID", call_id);
  text(out, "File", file);
  raw(out, "</sns:DialogEOF>");
  srv_post(out);
}

void srv_send_dialog_end(str const& call_id) {
  bus_message out;
  raw(out, "<sns:DialogEND>");
  text(out, "Call-ID", call_id);
  raw(out, "</sns:DialogEND>");
  // The one event posted as bus_kind::trailing. It has to stay behind the leg's other events,
  // since nothing may follow it for that key.
  srv_post(out, bus_kind::trailing);
}

void srv_send_dialog_dtmf(str const& call_id, char digit) {
  bus_message out;
  raw(out, "<sns:DialogDTMF>");
  text(out, "Call-ID", call_id);
  // Turns the single character into a one-character string, since text takes a str: '5' goes out
  // as the value "5".
  text(out, "DTMF", str(digit, 1));
  raw(out, "</sns:DialogDTMF>");
  srv_post(out);
}

// A false return means that the question was never queued, so no SetRegisterPolicy will come for
// this Call-ID and the caller must not wait for one.
bool srv_send_get_register_policy(str const& call_id, str const& transport, str const& from,
                                  str const& to) {
  bus_message out;
  raw(out, "<sns:GetRegisterPolicy>");
  text(out, "Call-ID", call_id);
  text(out, "From", from);
  text(out, "To", to);
  text(out, "Transport", transport);
  raw(out, "</sns:GetRegisterPolicy>");
  return srv_post(out, bus_kind::network);
}

// The parameter order is not the field order: transport is the last argument but the fifth field.
// Nearly all arguments are strings, so two swapped ones still compile and only show up as wrong
// field values.
void srv_send_get_dialog_state(str const& call_id, str const& from, str const& to, str const& uri,
                               str const& trunk, str const& replaces, int codec,
                               str const& identity, str const& id, bool privacy,
                               str const& transport) {
  bus_message out;
  raw(out, "<sns:GetDialogState>");
  text(out, "Call-ID", call_id);
  text(out, "From", from);
  text(out, "To", to);
  text(out, "URI", uri);
  text(out, "Transport", transport);
  number(out, "Codec", codec);
  optional(out, "Trunk", trunk);
  optional(out, "Replaces", replaces);
  optional(out, "Identity", identity);
  optional(out, "Id", id);
  // A clear flag writes no element at all, unlike flag, which would write "false". A reader has to
  // take a missing Privacy as not set.
  if (privacy) made(out, "Privacy", str::t);
  raw(out, "</sns:GetDialogState>");
  srv_post(out);
}

void srv_send_get_dialog_policy(str const& call_id, str const& transport, str const& from,
                                str const& to, str const& trunk) {
  bus_message out;
  raw(out, "<sns:GetDialogPolicy>");
  text(out, "Call-ID", call_id);
  text(out, "From", from);
  text(out, "To", to);
  text(out, "Transport", transport);
  // Always written here, so a call without a trunk gives an empty element, while GetDialogState
  // omits Trunk in that case.
  text(out, "Trunk", trunk);
  raw(out, "</sns:GetDialogPolicy>");
  srv_post(out);
}

void srv_send_dialog_timeout_report(str const& call_id, str const& timeout_name,
                                    str const& timeout_argument) {
  bus_message out;
  // The spelling is part of the message format. Correcting it on this side alone would change the
  // name that the control half receives.
  raw(out, "<sns:DialogTimoutReport>");
  text(out, "Call-ID", call_id);
  text(out, "Arg1", timeout_name);
  text(out, "Arg2", timeout_argument);
  raw(out, "</sns:DialogTimoutReport>");
  srv_post(out);
}

void srv_send_dialog_hold(str const& call_id, str const& state) {
  bus_message out;
  raw(out, "<sns:DialogHold>");
  text(out, "Call-ID", call_id);
  text(out, "State", state);
  raw(out, "</sns:DialogHold>");
  srv_post(out);
}

void srv_send_cmc(str const& call_id, str const& cmc) {
  bus_message out;
  raw(out, "<sns:CMC>");
  text(out, "Call-ID", call_id);
  text(out, "Cmc", cmc);
  raw(out, "</sns:CMC>");
  srv_post(out);
}

void srv_send_dialog_rec(str const& call_id, str const& state) {
  bus_message out;
  raw(out, "<sns:DialogRec>");
  text(out, "Call-ID", call_id);
  text(out, "State", state);
  raw(out, "</sns:DialogRec>");
  srv_post(out);
}

// The answering ctrl_send_refer_result takes the key, a status and a reason but nothing that
// identifies the REFER, so an outcome applies to the leg's last one.
void srv_send_dialog_refer(str const& call_id, str const& refer_to, str const& referred_by) {
  bus_message out;
  raw(out, "<sns:DialogRefer>");
  text(out, "Call-ID", call_id);
  text(out, "ReferTo", refer_to);
  text(out, "ReferredBy", referred_by);
  raw(out, "</sns:DialogRefer>");
  srv_post(out);
}

void srv_send_dialog_hangup(str const& call_id, str const& method) {
  bus_message out;
  raw(out, "<sns:DialogHangup>");
  text(out, "Call-ID", call_id);
  text(out, "Method", method);
  raw(out, "</sns:DialogHangup>");
  srv_post(out);
}

void srv_send_dialog_response(str const& call_id, int code, str const& explanation, unsigned cseq,
                              str const& method, str const& state, str const& redirect,
                              bool has_sdp) {
  bus_message out;
  raw(out, "<sns:DialogResponse>");
  text(out, "Call-ID", call_id);
  // Unsigned output matters for large values: 3000000000 written through a 32-bit signed int would
  // appear as -1294967296.
  unsigned_number(out, "CSeq", cseq);
  number(out, "Code", code);
  text(out, "Method", method);
  text(out, "State", state);
  text(out, "Redirect", redirect);
  text(out, "Explanation", explanation);
  flag(out, "HasSdp", has_sdp);
  raw(out, "</sns:DialogResponse>");
  srv_post(out);
}

// Event is the eighth argument but the second field; check call sites against this signature and
// not against the element.
void srv_send_register_request(str const& transport, str const& from, str const& to,
                               str const& call_id, unsigned cseq, str const& expires,
                               str const& contact, str const& event, str const& instance,
                               str const& www, str const& user_agent, str const& supported,
                               str const& proxy_require) {
  bus_message out;
  raw(out, "<sns:RegisterRequest>");
  text(out, "Transport", transport);
  text(out, "Event", event);
  text(out, "From", from);
  text(out, "To", to);
  text(out, "Call-ID", call_id);
  unsigned_number(out, "CSeq", cseq);
  // Expires is passed as text, so an empty value stays distinct from "0".
  text(out, "Expires", expires);
  text(out, "Contact", contact);
  // From here on an empty value and an absent one look the same to the reader, as both leave the
  // element out.
  optional(out, "Instance", instance);
  optional(out, "WWW", www);
  optional(out, "UserAgent", user_agent);
  optional(out, "Supported", supported);
  optional(out, "ProxyRequire", proxy_require);
  raw(out, "</sns:RegisterRequest>");
  srv_post(out);
}

void srv_send_rru(str const& call_id, int cseq, str const& expires) {
  bus_message out;
  raw(out, "<sns:RRU>");
  text(out, "Call-ID", call_id);
  number(out, "CSeq", cseq);
  text(out, "Expires", expires);
  raw(out, "</sns:RRU>");
  srv_post(out);
}

// Posted with the default kind, so the removal is queued even when the bound on network events is
// reached. A dropped one could leave the control half with a binding that is gone here.
void srv_send_register_expires(str const& call_id) {
  bus_message out;
  raw(out, "<sns:RegisterExpires>");
  text(out, "Call-ID", call_id);
  raw(out, "</sns:RegisterExpires>");
  srv_post(out);
}
