// Feeds one datagram to the SIP receive path as the socket thread would, with a dispatcher that
// answers every request, so parsing, Via stamping, repetition, matching and the response routing
// all see the input.
#include <cstddef>
#include <cstdint>

#include "core/ip_text.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/sip_threads.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

namespace {

void answer_request(sip_message& request, str const&) {
  if (request.method == m_ack) return;
  send_packet(sip_message(200, "OK", request));
}

void ignore_response(sip_message&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static int runs = 0;
  travel_forward_hook = answer_request;
  travel_backward_hook = ignore_response;
  str datagram(data, int32_t(size));
  ip_port source(str(char(127), char(0), char(0), char(1)), 5062);
  handle_sip_datagram("udp:1", datagram, source);
  // Keep memory bounded: the tables would otherwise hold every input for 32 s.
  if (++runs % 256 == 0) reset_transport_tables();
  return 0;
}
