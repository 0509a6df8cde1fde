// The DNS route steps applied to the transport's pending packets.
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/dns_route.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

namespace {

// Hands a direct step of the packet to the transport.
bool direct_step(route_context& context, str const& step) {
  auto entry = pending_packets.find(context.number);
  if (entry == pending_packets.end()) return true;
  pending_packet& packet = entry->second;
  str const kind = route_step_word(step, 0);
  if (kind == "udp") return route_step_udp(context.number, entry, packet, step);
  if (kind == "tcp") return route_step_tcp(context.number, entry, packet, step);
  return route_step_tls(context.number, entry, packet, step);
}

}  // namespace

void route_pending_packet(int number) {
  assert_locked(srv_run_mutex, "route_pending_packet");
  auto entry = pending_packets.find(number);
  if (entry == pending_packets.end()) {
    if (find_answered_packet(number) != nullptr) {
      // No route step is left to an answered packet: routing ends it.
      if (log_enabled(log_sip, 6))
        log_message(log_sip, 6,
                    str_format("Could not determine destination address on %d", -number));
      pending_packets_erase2(number);
      return;
    }
    if (log_enabled(log_sip, 4))
      log_message(log_sip, 4, str_format("Could not find packet with number %d", -number));
    return;
  }
  pending_packet& packet = entry->second;
  route_context context;
  context.number = number;
  context.steps = &packet.route_steps;
  context.route_passes = &packet.route_passes;
  context.failure_code = &packet.failure_code;
  context.failure_reason = &packet.failure_reason;
  context.request_uri = &packet.message.request_uri;
  context.method = packet.message.method;
  context.resume = &route_pending_packet;
  route_result const result = run_route_steps(context, &direct_step);
  if (result == route_result::handed_on) return;
  // The steps may have changed the table: look the packet up again.
  pending_packets_erase2(number);
}
