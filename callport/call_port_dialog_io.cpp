// Plain forms of the messages the dialog handling sends, until the full request and response
// builders (identity, routing with loose and strict routes, SDP) take their place: responses
// built from the kept request with our Contact, requests to the remote target of the far tag.
#include "callport/call_port_dialog_io.h"

#include "callport/call_port_media_hooks.h"
#include "core/setting_values.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"

namespace {

constexpr int setting_app_user_agent = 172;

str user_agent() { return get_setting(setting_app_user_agent) + "/4.0.0.3204"; }

void add_contact(call_port& port, sip_message& message) {
  if (port.contact.is_empty() && !port.local_socket.is_empty())
    port.contact = contact_uri_for_socket(port.local_socket);
  message.contact.clear();
  if (!port.contact.is_empty()) message.contact.push_back(name_addr(port.contact));
}

str call_id_of(call_port const& port) { return port.key.left(port.call_id_length); }

}  // namespace

void dialog_send_response(call_port& port, int code, str const& reason) {
  if (port.last_invite.is_empty()) return;
  sip_message response(code, reason, port.last_invite.get());
  add_contact(port, response);
  response.add_header("User-Agent", user_agent());
  send_packet(response);
}

void dialog_answer_request(call_port& port, int code, str const& reason, uint32_t cseq,
                           str const& method, str const& header, str const& value) {
  if (port.last_request.is_empty()) return;
  sip_message const& request = port.last_request.get();
  if (request.cseq != cseq || request.method != method) return;
  sip_message response(code, reason, request);
  add_contact(port, response);
  response.add_header("User-Agent", user_agent());
  if (!header.is_empty()) response.add_header(header, value);
  send_packet(response);
  if (code > 199) port.last_request.clear();
}

void dialog_answer_bye(call_port& port, sip_message const& bye) {
  dialog_answer_request(port, 200, "Ok", bye.cseq, bye.method);
}

void dialog_answer_update(call_port& port, sip_message const& update) {
  dialog_answer_request(port, 200, "Ok", update.cseq, update.method);
}

void dialog_answer_options(call_port& port, sip_message const& request) {
  dialog_answer_request(port, 200, "Ok", request.cseq, request.method);
}

void dialog_answer_notify(call_port& port, sip_message const& request) {
  dialog_answer_request(port, 200, "Ok", request.cseq, request.method);
}

sip_message dialog_new_request(call_port& port, str const& method) {
  sip_message request(method, port.local, port.remote, call_id_of(port), method);
  request.max_forwards = 70;
  return request;
}

void dialog_send_request(call_port& port, sip_message& request) {
  auto target = port.targets.find(request.to.tag());
  if (target == port.targets.end()) target = port.targets.find(str());
  if (target == port.targets.end()) return;
  request.request_uri = target->second.remote_target;
  request.route = target->second.route_set;
  if (request.method != m_cancel) add_contact(port, request);
  if (request.to.tag().is_empty() || port.outbound_proxy_set)
    request.outbound_proxy = port.outbound_proxy;
  request.transaction_timeout = port.request_timeout;
  request.socket_key = port.local_socket;
  request.auth_user = port.username;
  request.auth_password = port.password;
  request.port_index = port.index;
  if (request.method == m_invite)
    port.last_invite_sent.set(request);
  else if (request.method != m_ack)
    port.last_request_sent.set(request);
  send_packet(request);
}

void dialog_send_invite(call_port& port) {
  port.dialog_established = true;
  sip_message invite = dialog_new_request(port, m_invite);
  port.invite_pending = true;
  dialog_send_request(port, invite);
}

void dialog_send_update(call_port&) {}

void dialog_send_ack(call_port& port, str const& far_tag) {
  port.remote.set_tag(far_tag);
  sip_message ack = dialog_new_request(port, m_ack);
  dialog_send_request(port, ack);
}

void dialog_send_ack_failure(call_port& port, str const& far_tag) {
  sip_message ack = dialog_new_request(port, m_ack);
  ack.invite_transaction = true;
  if (!far_tag.is_empty() && ack.to.tag().is_empty()) ack.to.set_tag(far_tag);
  dialog_send_request(port, ack);
}

void dialog_send_cancel(call_port& port) {
  if (!port.invite_pending) return;
  sip_message cancel = dialog_new_request(port, m_cancel);
  cancel.to.set_tag(str());
  cancel.invite_transaction = true;
  if (port.completed_elsewhere)
    cancel.add_header("Reason", "SIP;cause=200;text=\"Call completed elsewhere\"");
  dialog_send_request(port, cancel);
}

void dialog_send_prack(call_port& port, str const& far_tag, str const& rack) {
  port.remote.set_tag(far_tag);
  sip_message prack = dialog_new_request(port, m_prack);
  prack.add_header("RAck", rack);
  dialog_send_request(port, prack);
}

void dialog_send_bye(call_port& port, str const& far_tag) {
  sip_message bye = dialog_new_request(port, m_bye);
  port.remote.set_tag(far_tag);
  bye.to.set_tag(far_tag);
  if (!port.reason_header.is_empty()) bye.add_header("Reason", port.reason_header);
  dialog_send_request(port, bye);
}

void dialog_send_aoc(call_port& port, str const& aoc) {
  sip_message info = dialog_new_request(port, m_info);
  info.add_header("AOC", aoc);
  dialog_send_request(port, info);
}

void dialog_send_identity_update(call_port&, str const&, str const&, bool) {}
void dialog_set_from_to(call_port&, str const&, str const&) {}

void dialog_request_finished(call_port& port) { port.last_request_sent.clear(); }

bool dialog_is_own_request(call_port const& port, sip_message const& request) {
  for (kept_message const* kept : {&port.last_invite_sent, &port.last_request_sent}) {
    if (kept->is_empty()) continue;
    sip_message const& own = kept->get();
    if (own.cseq == request.cseq && own.method == request.method &&
        own.from.tag() == request.from.tag())
      return true;
  }
  return false;
}

void dialog_learn_capabilities(call_port& port, sip_message const& message) {
  for (str const& item : message.get_headers("Supported", "k", true))
    if (item.trim(str::lws).equals_nocase_cstr("100rel")) port.peer_supports_100rel = true;
  str agent = message.get_header("User-Agent");
  if (!agent.is_empty()) port.user_agent = agent;
}

void dialog_learn_response_route(call_port& port, sip_message const& response) {
  if (response.status >= 300 || response.contact.empty()) return;
  call_port_target& target = port.targets[response.to.tag()];
  target.route_set.assign(response.record_route.rbegin(), response.record_route.rend());
  target.remote_target = response.contact.front().uri();
}

void dialog_log_route_set(call_port&, str const&) {}

void dialog_set_outbound_proxy(call_port& port, str const& request_uri, str const& proxy,
                               str const&) {
  port.targets[str()].remote_target = sip_uri(request_uri);
  port.outbound_proxy = proxy;
}

bool dialog_has_targets(call_port const& port) { return !port.targets.empty(); }

void dialog_redirect_target(call_port& port, name_addr const& contact) {
  call_port_target& target = port.targets[str()];
  target.route_set.clear();
  target.remote_target = contact.uri();
}

void dialog_take_message_sdp(call_port&, sip_message const&) {}

void dialog_renegotiate(call_port& port) {
  if (port.state_code >= 101 && port.state_code < 200)
    dialog_send_response(port, port.state_code, port.state_reason);
  else if (port.state_code >= 200)
    dialog_send_response(port, port.state_code, port.state_reason);
}

bool dialog_shared_codecs(call_port&) { return true; }
bool dialog_has_codecs(call_port const&) { return true; }
void dialog_write_sdp_media(call_port&) {}
str dialog_remote_direction(call_port const&) { return "sendrecv"; }
void dialog_reset_local_direction(call_port&) {}
bool dialog_srtp_key_missing(call_port const&) { return false; }
bool dialog_in_passthrough(call_port const&) { return false; }
