// libFuzzer target: any bytes as the body of the control half's dialog and media commands,
// handled by the server half's handlers against two live ports (an incoming call waiting for
// its policy, keyed "in@x#tag", and an answered outgoing leg, "out@x#tag"), with every message
// kept off the network. Local recordings are left out: they create folders.
#include <cstddef>
#include <cstdint>

#include "bus/bus.h"
#include "callport/call_port_commands.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_table.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

namespace {

void make_ports() {
  int in = alloc_call_port("in@x", "tag");
  setup_call_port(in);
  call_port& incoming = call_ports[in];
  incoming.incoming = true;
  incoming.local.assign("<sip:100@127.0.0.1>;tag=tag");
  incoming.remote.assign("<sip:200@127.0.0.2>;tag=far");
  incoming.targets[str("far")].route.push_back(name_addr(str("<sip:200@127.0.0.2:5070>")));
  sip_message invite(str("INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5070;"
                         "branch=z9hG4bK-1\r\nFrom: <sip:200@127.0.0.2>;tag=far\r\nTo: "
                         "<sip:100@127.0.0.1>;tag=tag\r\nCall-ID: in@x\r\nCSeq: 1 INVITE\r\n"
                         "Contact: <sip:200@127.0.0.2:5070>\r\nContent-Length: 0\r\n\r\n"));
  incoming.policy_requested = true;
  incoming.policy_queue.push_back(invite);
  int out = alloc_call_port("out@x", "tag");
  setup_call_port(out);
  call_port& outgoing = call_ports[out];
  outgoing.state_received = true;
  outgoing.local.assign("<sip:100@127.0.0.1>;tag=tag");
  outgoing.remote.assign("<sip:300@127.0.0.3>;tag=uas");
  outgoing.targets[str("uas")].route.push_back(name_addr(str("<sip:300@127.0.0.3:5070>")));
  outgoing.state_code = 200;
  outgoing.connect_time = rtimestamp::current();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = [] {
    route_pending_packet_hook = [](int) {};
    register_call_port_commands();
    srv_handlers.soap_set_recording = nullptr;
    return true;
  }();
  (void)ready;
  make_ports();
  (void)srv_dispatch(soap_envelope(str(data, int(size))));
  // Each run starts from nothing: ports released, nothing pending, no events waiting.
  while (!call_port_index2.empty()) free_call_port(call_port_index2.begin()->second);
  reset_transport_tables();
  dialog_cseqs.clear();
  ctrl_queue_mutex.lock();
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
  return 0;
}
