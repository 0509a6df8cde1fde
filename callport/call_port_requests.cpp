#include "callport/call_port_requests.h"

#include "core/str_format.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"

namespace {

void answer(sip_message const& request, int code, str const& reason) {
  sip_message response(code, reason, request);
  send_packet(response);
}

}  // namespace

void handle_request(call_port& port, sip_message& request) {
  port.remote_source = request.source;
  port.remote_transport = request.transport;
  bool passed = false;
  if (port.authenticate(request, &passed)) return;
  // Only a checked password clears the failures the receive path counted for the source.
  if (passed) report_authentication_result(rtimestamp(), request.source.address, true, str());
  if (request.method == m_invite) {
    port.last_invite.set(request);
    if (!port.trying_sent) {
      answer(request, 100, c_trying);
      port.trying_sent = true;
    }
  } else if (request.method == m_cancel) {
    answer(request, 200, "Ok");
    if (!port.last_invite.is_empty() && port.connect_time.is_zero()) {
      // RFC 3261 9.2: the cancelled INVITE ends with 487; its ACK releases the port.
      answer(port.last_invite.get(), 487, "Request Terminated");
      port.terminated = true;
    }
  } else if (request.method == m_bye) {
    answer(request, 200, "Ok");
  }
}

void handle_response(call_port&, sip_message&) {}

void learn_route_set(call_port& port, sip_message const& request) {
  call_port_target& target = port.targets[request.from.tag()];
  target.route_set = request.record_route;
  if (!request.contact.empty()) target.remote_target = request.contact.front().uri();
}

void set_trunk(call_port& port, str const& name) {
  port.trunk = name;
  auto it = srvtrunks.find(name);
  if (name.is_empty() || it == srvtrunks.end()) return;
  trunk const& t = it->second;
  port.icid_value = t.icid_value;
  port.orig_ioi = t.domain;
  port.request_timeout = t.request_timeout;
  port.analog_trunk = t.analog_trunk;
  port.trunk_dtmf = t.dtmf;
  port.public_address = t.public_address;
}

void trace_sip(call_port& port, str const& text, char const* direction, str const& peer) {
  port.trace += str_format("%S: %s (%d octets)\r\n", direction, peer, text.length());
  port.trace += text;
}
