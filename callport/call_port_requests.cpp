#include "callport/call_port_requests.h"

#include "core/str_format.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"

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
