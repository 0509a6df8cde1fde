// libFuzzer target: what a provider sends a registering trunk. The first byte chooses a
// response to the trunk's REGISTER (any Contact, Expires, Min-Expires, Supported and
// Authentication-Info) or a STUN datagram answering its Binding Request; the trunk must log,
// keep its timers sane and never read past the input.
#include <cstddef>
#include <cstdint>

#include "bus/bus.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = [] {
    route_pending_packet_hook = [](int) {};
    trunk_register();
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  soap_setup_trunk(str("<Name>1</Name><Account>a</Account><Registrar>127.0.0.1</Registrar>"
                       "<Password>p</Password><Keepalive>30</Keepalive>"));
  trunk& t = srvtrunks.at("1");
  str input(data + 1, int(size - 1));
  if (data[0] & 1) {
    // Aim the datagram at the trunk's request: its bytes 4..19 are the transaction id.
    t.stun_request = str("\x00\x01\x00\x00", 4) + str("0123456789abcdef");
    str datagram = input;
    if (datagram.length() >= 20) datagram = datagram.left(4) + t.stun_request.substr(4, 16) +
                                            datagram.substr_from(20);
    trunk_stun_datagram(datagram, ip_port());
  } else {
    sip_message response(input);
    response.call_id = t.call_id;
    response.cseq_method = m_register;
    response.cseq = t.register_cseq;
    response.source = ip_port(str(char(127), char(0), char(0), char(1)), 5060);
    response.transport = transport_type(transport_type::udp);
    response.socket_key = "udp:none";
    t.on_register_response(response);
    send_keep_alive(str("1"));
  }
  soap_delete_trunk(str("<Name>1</Name>"));
  reset_transport_tables();
  dialog_cseqs.clear();
  ctrl_queue_mutex.lock();
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
  return 0;
}
