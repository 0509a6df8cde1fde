#include "callport/call_port_dispatch.h"

#include <utility>

#include "bus/events.h"
#include "callport/call_port_events.h"
#include "callport/call_port_in_dialog.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_requests.h"
#include "callport/call_port_responses.h"
#include "callport/call_port_sdp.h"
#include "callport/call_port_table.h"
#include "callport/invite_budget.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "crypto/md5.h"
#include "net/access_list.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "core/setting_values.h"

void (*pnp_subscribe_hook)(sip_message& request, str const& event, ip_port const& source) = nullptr;

namespace {

str const c_allow_value("INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");

// The time of the last CPU mail; guarded by srv_run_mutex.
rtimestamp last_cpu_mail;

void answer(sip_message const& request, int code, str const& reason) {
  sip_message response(code, reason, request);
  send_packet(std::move(response));
}

// RFC 3261 21.5.2 and 20.5: an answer that refuses the method names the methods we take, as a
// 405 must, so the sender need not ask with OPTIONS.
void answer_not_implemented(sip_message const& request, str const& reason) {
  sip_message response(501, reason, request);
  response.add_header(c_allow, c_allow_value);
  send_packet(std::move(response));
}

// Gives the To of `request` the local tag of port `index` and binds the request to it.
void join_port(sip_message& request, int index) {
  request.to.set_tag(call_ports[index].local.tag());
  request.port_index = index;
}

// Step 3 for an INVITE without To tag. False when the request has been answered.
bool tag_invite(sip_message& request, str& trunk_name) {
  int own = find_call_port(request.call_id, request.from.tag());
  if (own < 0) {
    int first = find_call_port_by_callid(request.call_id);
    if (first < 0) {
      tag_request(request);
    } else {
      if (log_enabled(log_sip, 8)) log_message(log_sip, 8, "Tagging request with existing tag");
      join_port(request, first);
    }
    return true;
  }
  // Our own INVITE came back (through a trunk, or addressed to ourselves): its leg is keyed by
  // our From tag.
  if (log_enabled(log_sip, 5)) log_message(log_sip, 5, "Received loopback request without tag");
  if (get_setting_switch(setting::loop_detection)) {
    tag_request(request);
    answer(request, 482, c_loop_detected);
    return false;
  }
  trunk_name = "lo";
  auto range = call_port_index2.equal_range(request.call_id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == own) continue;
    join_port(request, it->second);
    break;
  }
  if (request.to.tag().is_empty()) tag_request(request);
  return true;
}

// Step 3: the To tag of a request that has none. False when the request has been answered.
bool tag_untagged(sip_message& request, str& trunk_name) {
  if (!request.to.tag().is_empty()) return true;
  if (request.method == m_cancel) {
    auto range = call_port_index2.equal_range(request.call_id);
    for (auto it = range.first; it != range.second; ++it) {
      call_port const& port = call_ports[it->second];
      if (port.remote.tag() == request.from.tag() && !port.local.tag().is_empty()) {
        join_port(request, it->second);
        break;
      }
    }
    return true;
  }
  if (request.method == m_invite) return tag_invite(request, trunk_name);
  if (request.method == m_register || request.method == m_subscribe ||
      request.method == m_publish || request.method == m_options)
    tag_request(request);
  return true;
}

// RFC 3261 8.2.2.1 and 8.2.2.3: a Request-URI scheme the exchange does not serve gets 416, a
// Require naming an extension it lacks 420 with those in Unsupported. An ACK is never
// answered, and a CANCEL's Require is not looked at. True when the request was answered.
bool refuse_unknown_extensions(sip_message const& request) {
  if (request.method == m_ack) return false;
  str const scheme = request.request_uri.scheme().to_lower();
  if (scheme != c_sip && scheme != c_sips && scheme != "tel") {
    answer(request, 416, "Unsupported URI Scheme");
    return true;
  }
  if (request.method == m_cancel) return false;
  str unsupported;
  for (str const& item : request.get_headers(c_require, str(), true)) {
    str const tag = item.trim(str::lws);
    if (tag.is_empty()) continue;
    bool known = false;
    for (char const* ours : {"100rel", "replaces", "norefersub", "outbound"})
      known = known || tag.equals_nocase_cstr(ours);
    if (known) continue;
    if (!unsupported.is_empty()) unsupported += ", ";
    unsupported += tag;
  }
  if (unsupported.is_empty()) return false;
  sip_message response(420, "Bad Extension", request);
  response.add_header(str("Unsupported"), unsupported);
  send_packet(std::move(response));
  return true;
}

// Step 4: REGISTER and SUBSCRIBE go to provisioning (ua-profile) or the registrar.
void registrar_entry(sip_message& request) {
  str event = request.get_header(c_event, "o");
  int semi = event.find_char(';');
  str package = (semi < 0 ? event : event.left(semi)).trim(str::lws).to_lower();
  if (package == "ua-profile" && get_setting(setting::sip_mcast_net) != "false") {
    if (pnp_subscribe_hook)
      pnp_subscribe_hook(request, event, request.source);
    else
      answer(request, 404, "Unsupported User-Agent");
    return;
  }
  registrar_request(request);
}

// Step 5.12: the proxy that every request of an incoming dialog must go through.
void force_outbound_proxy(call_port& port, sip_message const& request) {
  if (request.transport.value != transport_type::udp) {
    assert_locked(srv_run_mutex, "sip_connections");
    str transport = flow_transport(request.source);
    if (transport.is_empty()) return;
    port.outbound_proxy = "sip:" + request.source.to_text() + ";transport=" + transport;
    port.outbound_proxy_set = true;
    if (log_enabled(log_sip, 9))
      log_message(log_sip, 9,
                  str_format("Using outbound proxy %s because of flow-label", port.outbound_proxy));
  } else if (!request.received_address.is_empty()) {
    port.outbound_proxy = "sip:" + request.source.to_text() + ";transport=udp";
    port.outbound_proxy_set = true;
    if (log_enabled(log_sip, 8))
      log_message(log_sip, 8,
                  str_format("Using outbound proxy %s because UDP packet source did not match "
                             "the via header",
                             port.outbound_proxy));
  }
}

// Step 5: a new incoming INVITE. False when it was refused (and answered where possible).
bool admit_invite(sip_message& request, str const& text, str const& trunk_name) {
  if (request.contact.empty() || request.via.empty()) {
    if (!request.via.empty()) answer(request, 400, "Bad Request");
    return false;
  }
  if (invite_budget_exceeded(request.source)) {
    answer(request, 480, "Temporarily Unavailable");
    return false;
  }
  if (cpu_limit_exceeded()) {
    answer(request, 480, "Temporarily Unavailable");
    return false;
  }
  int index = alloc_call_port(request.call_id, request.to.tag());
  request.port_index = index;
  if (index < 0) {
    answer(request, 480, "Temporarily Unavailable");
    return false;
  }
  setup_call_port(index);
  invite_budget_admitted(call_ports[index], request.source);
  call_port& port = call_ports[index];
  port.remote = request.from;
  port.local = request.to;
  port.learn_route_set(request);
  port.incoming = true;
  port.local_socket = request.socket_key;
  port.set_trunk(trunk_name.is_empty() ? find_trunk(request) : trunk_name);
  trace_sip(port, text, "Rx", request.source.to_text_with_transport(request.transport.text()));
  force_outbound_proxy(port, request);
  return true;
}

// Step 6, MESSAGE outside any dialog.
void message_entry(sip_message& request) {
  assert_locked(srv_run_mutex, "travel_forward");
  auto trunk_it = srvtrunks.find(find_trunk(request));
  if (trunk_it != srvtrunks.end() && !trunk_it->second.password.is_empty()) {
    bool passed = false;
    if (trunk_it->second.authenticate(request, &passed)) return;
    if (passed) report_authentication_result(rtimestamp(), request.source.address, true, str());
  }
  if (!request.transport_authenticated && is_config_content_type(request.content_type)) {
    answer(request, 403, c_authentication_required);
    return;
  }
  str body = request.other_bodies.empty() ? str() : request.other_bodies.front();
  post_message(request.from.to_angle_text(), request.to.to_angle_text(), request.content_type, body,
               request.get_header("Subject", "s"), find_registration_by_source(request));
  answer(request, 200, "Ok");
}

// Step 6: a request that belongs to no call port.
void out_of_dialog(sip_message& request) {
  if (registration_exists(request.call_id)) {
    if (!registration_dialog_request(request.call_id, request))
      answer_not_implemented(request, "Not Implemented");
  } else if (request.method == m_notify) {
    answer(request, 404, "Not Available");
  } else if (request.method == m_message) {
    message_entry(request);
  } else if (request.method == m_publish) {
    publish_request(request);
  } else if (request.method == m_options) {
    sip_message response(200, "Ok", request);
    response.add_header(c_allow, c_allow_value);
    send_packet(std::move(response));
  } else if (request.method == m_ack) {
    // RFC 3261 17.2.3: an ACK is never answered.
  } else if (request.method == m_bye || request.method == m_cancel) {
    answer(request, 481, "Call/Transaction Does Not Exist");
  } else if (!request.to.tag().is_empty()) {
    // RFC 3261 12.2.2: a request inside a dialog that does not exist (a REFER, INFO or UPDATE
    // arriving after the call ended) is 481, not a method we lack.
    answer(request, 481, "Call/Transaction Does Not Exist");
  } else {
    answer_not_implemented(request, "Not Supported");
  }
}

}  // namespace

str request_tag(str const& request_uri, str const& call_id) {
  return md5_hex(request_uri + " " + call_id).left(10);
}

void tag_request(sip_message& request) {
  request.to.set_tag(request_tag(request.request_uri.to_text(), request.call_id));
}

bool cpu_limit_exceeded() {
  str setting = get_setting(setting::performance_limit);
  if (setting.is_empty()) return false;
  int limit = setting.to_int();
  int load = call_port_media.media_load ? call_port_media.media_load() : 0;
  if (limit < 1 || limit > 99 || load <= limit) return false;
  if (log_enabled(log_general, 2))
    log_message(log_general, 2, "CPU limit exceeded, rejecting incoming call");
  // A refused call per INVITE under overload would otherwise mean a mail per INVITE.
  rtimestamp now = rtimestamp::current();
  if (last_cpu_mail.is_zero() ||
      rtimestamp::ms_since(now, last_cpu_mail) >= int64_t(cpu_limit_mail_interval_s) * 1000) {
    last_cpu_mail = now;
    post_admin_email("email_cpu_limit", "CPU Limit",
                     str_format("CPU meter shows %d, which is over the threshold of %d. "
                                "Therefore, a new call has been rejected",
                                load, limit));
  }
  return true;
}

void reset_admission_state() {
  reset_invite_budget();
  last_cpu_mail = rtimestamp();
}

bool is_config_content_type(str const& content_type) {
  return content_type_is(content_type, "x-pbx-config");
}

void travel_forward(sip_message& request, str const& text) {
  assert_locked(srv_run_mutex, "travel_forward");
  if (request.via.empty()) return;
  if (request.transport.value == transport_type::tls && !request.transport_authenticated &&
      transport_layer_authenticates(request)) {
    if (log_enabled(log_sip, 8)) log_message(log_sip, 8, "Packet authenticated by transport layer");
    request.transport_authenticated = true;
  }
  str trunk_name;
  if (!tag_untagged(request, trunk_name)) return;
  if (refuse_unknown_extensions(request)) return;
  if (request.method == m_register || request.method == m_subscribe) {
    registrar_entry(request);
    return;
  }
  if (request.method == m_invite && request.port_index < 0) {
    // An offer that cannot be answered is refused before it costs a port, a socket or a row.
    sdp_fault fault = message_sdp_fault(request);
    if (fault != sdp_fault::none) {
      refuse_offer(request, fault);
      return;
    }
    if (!admit_invite(request, text, trunk_name)) return;
  }
  if (request.port_index < 0 || request.port_index >= call_port_count) {
    out_of_dialog(request);
    return;
  }
  call_port& port = call_ports[request.port_index];
  if (port.is_free()) {
    out_of_dialog(request);
    return;
  }
  port.trying_sent = false;
  if (request.to.tag().is_empty()) request.to.set_tag(port.local.tag());
  // The access list hears of a success only from the digest check itself (call_port
  // authenticate): reporting every request on a port would wipe the failures counted for a
  // source that keeps guessing passwords.
  bool const bye = request.method == m_bye, ack = request.method == m_ack;
  handle_request(port, request);
  if (bye || (ack && port.terminated)) {
    free_call_port(port.index);
    log_call_ports();
  }
}

void travel_backward(sip_message& response) {
  assert_locked(srv_run_mutex, "travel_backward");
  if (response.via.empty() || response.status == 100) return;
  if (response.cseq_method == m_register) {
    assert_locked(srv_run_mutex, "travel_backward");
    auto it = trunk::find_from_index(trunk::index_callid, response.call_id);
    if (it != srvtrunks.end()) {
      if (trunk_register_response_hook) trunk_register_response_hook(it->second, response);
      return;
    }
  }
  int index = find_call_port(response.call_id, response.from.tag());
  if (index < 0) return;
  call_port& port = call_ports[index];
  handle_response(port, response);
  if (port.is_free()) return;  // the handler may have released it
  if (response.cseq_method == m_invite && response.status >= 300 && port.connect_time.is_zero()) {
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5,
                  str_format("INVITE Response %d %s: Terminate %s", response.status,
                             response.reason, response.call_id));
    free_call_port(index);
    log_call_ports();
  } else if (response.cseq_method == m_bye && response.status >= 200) {
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("BYE Response: Terminate %s", response.call_id));
    free_call_port(index);
    log_call_ports();
  }
}

void end_unacknowledged_answer(sip_message const& answer) {
  assert_locked(srv_run_mutex, "end_unacknowledged_answer");
  int index = find_call_port(answer.call_id, answer.to.tag());
  if (index < 0) return;
  call_port& port = call_ports[index];
  // The ACK clears the INVITE it answers; a later INVITE on the port is a re-INVITE.
  if (port.is_free() || !port.incoming || port.connect_time.is_zero() ||
      port.last_invite.is_empty() || port.last_invite.get().cseq != answer.cseq)
    return;
  if (log_enabled(log_sip, 5))
    log_message(log_sip, 5, str_format("No ACK for the answer: Terminate %s", answer.call_id));
  str key = port.key;
  disconnect(port);
  srv_send_dialog_hangup(key, str());
  free_call_port(index);
  log_call_ports();
}
