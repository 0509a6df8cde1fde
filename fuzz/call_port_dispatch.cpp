// libFuzzer target: a received SIP message through the call-port dispatch (requests through
// travel_forward, responses through travel_backward), with every answer kept off the network.
#include <cstddef>
#include <cstdint>

#include "bus/bus.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_table.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = [] {
    route_pending_packet_hook = [](int) {};
    return true;
  }();
  (void)ready;
  str text(data, int(size));
  sip_message message(text);
  message.source = ip_port(str(char(127), char(0), char(0), char(2)), 5060);
  message.transport = transport_type(transport_type::udp);
  message.socket_key = "udp:127.0.0.1:5060";
  message.port_index = find_call_port(message.call_id, message.to.tag());
  if (message.request)
    travel_forward(message, text);
  else
    travel_backward(message);
  // Each run starts from nothing: ports released, nothing pending, no events waiting (so the
  // leak check between runs finds nothing held over).
  while (!call_port_index2.empty()) free_call_port(call_port_index2.begin()->second);
  reset_transport_tables();
  dialog_cseqs.clear();
  ctrl_queue_mutex.lock();
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
  return 0;
}
