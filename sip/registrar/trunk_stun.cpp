// A trunk's STUN exchange (RFC 3489 Binding Request over its SIP UDP socket) before address
// discovery: the public address and port of that socket go into the REGISTER's Contact.
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/stun.h"
#include "sip/transport/dns_route.h"

namespace {

str const stun_srv_prefix("_stun._udp.");

// The key of the first SIP UDP socket of the destination's family; empty when none.
str udp_socket_key_for(ip_port const& destination) {
  for (auto& [key, socket] : sip_udp_ports)
    if ((socket.bind_address().length() == 16) == destination.is_ipv6()) return key;
  return str();
}

// The cached answer of `name` and `type` in `answer`; false (and a request that runs the
// lookup again) when it is not cached yet.
bool cached_answer(trunk const& t, str const& name, int type, str& answer) {
  str const canonical = dns_services.resolve_cname(name);
  if (dns_services.lookup(canonical, type, answer)) return true;
  dns_services.request(canonical, type, callback(send_stun_callback, t.name));
  return false;
}

void send_to(trunk& t, str const& address, str const& port) {
  int p = port.to_int();
  if (p <= 0 || p > 65535) p = trunk_default_stun_port;
  t.send_stun_request(ip_port(parse_ip_address(address), p));
}

}  // namespace

void trunk::stun_lookup() {
  str const host = host_part(stun_server);
  str const port = port_part(stun_server);
  str answer;
  if (is_host_name(stun_server) && port.is_empty()) {
    if (!cached_answer(*this, stun_srv_prefix + stun_server, dns_type_srv, answer)) return;
    std::vector<str> records = answer.is_empty() ? std::vector<str>() : order_dns_records(answer);
    if (!records.empty()) {
      str const target = records.front().word(2, str::lws);
      str const target_port = records.front().word(3, str::lws);
      if (!is_host_name(target)) {
        send_to(*this, target, target_port);
        return;
      }
      if (!cached_answer(*this, target, dns_type_a, answer)) return;
      str const address = answer.word(0, str::lws);
      if (!address.is_empty() && !is_host_name(address)) {
        send_to(*this, address, target_port);
        return;
      }
    }
  }
  if (!is_host_name(host)) {
    send_to(*this, host, port);
    return;
  }
  if (!cached_answer(*this, host, dns_type_a, answer)) return;
  str const address = answer.word(0, str::lws);
  if (!address.is_empty() && !is_host_name(address)) {
    send_to(*this, address, port);
    return;
  }
  if (log_enabled(log_trunk, 4)) log_message(log_trunk, 4, str("Could not send STUN request"));
  discover_addresses();
}

void trunk::send_stun_request(ip_port const& server) {
  stun_message request(stun_binding_request, str());
  request.attribute_values[stun_change_request_type] = stun_u32_bytes(0);
  stun_request = request.encode();
  if (outbound_socket.is_empty() && !sip_udp_ports.empty())
    outbound_socket = udp_socket_key_for(server);
  stun_address = server;
  send_to_sip_socket(outbound_socket, stun_address, stun_request);
  stun_retries = 0;
  stun_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(1), callback(resend_stun, name));
}

void resend_stun(str const& name) {
  assert_locked(srv_run_mutex, "resend_stun");
  auto it = srvtrunks.find(name);
  if (it == srvtrunks.end()) return;
  trunk& t = it->second;
  if (t.stun_retries >= trunk_stun_resends) {
    if (log_enabled(log_trunk, 4))
      log_message(log_trunk, 4,
                  str_format("No answer from STUN server %s", t.stun_address.to_text()));
    t.discover_addresses();
    return;
  }
  send_to_sip_socket(t.outbound_socket, t.stun_address, t.stun_request);
  t.stun_retries++;
  t.stun_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(1), callback(resend_stun, name));
}

void send_stun_callback(str const& name) {
  assert_locked(srv_run_mutex, "send_stun_callback");
  auto it = srvtrunks.find(name);
  if (it != srvtrunks.end()) it->second.stun_lookup();
}

void trunk::on_stun_answer(str const& datagram) {
  // Attributes that claim more bytes than the datagram holds, or a length field that does not
  // match it, make no answer to act on; the resends go on.
  if (!stun_is_well_formed(datagram)) {
    if (log_enabled(log_trunk, 4))
      log_message(log_trunk, 4,
                  str_format("Trunk %s (%s): malformed STUN answer ignored", name, trunk_name));
    return;
  }
  stun_message answer(datagram);
  if (answer.message_type != stun_binding_response) return;
  str address;
  int port = 0;
  if (stun_mapped_address(answer.attribute_values[stun_mapped_address_type], address, port))
    public_address = ip_port(address, port);
  stun_timer.cancel();
  stun_request.clear();
  discover_addresses();
}

void trunk_stun_datagram(str const& datagram, ip_port const&) {
  assert_locked(srv_run_mutex, "trunk_stun_datagram");
  if (datagram.length() < 20) return;
  str const id = datagram.substr(4, 16);
  // Collect first: the answer starts a discovery, which may end (and change trunks) at once.
  std::vector<str> names;
  for (auto const& [name, t] : srvtrunks)
    if (t.stun_request.length() >= 20 && t.stun_request.substr(4, 16) == id) names.push_back(name);
  for (str const& name : names) {
    auto it = srvtrunks.find(name);
    if (it != srvtrunks.end()) it->second.on_stun_answer(datagram);
  }
}
