#include "system/transport_services.h"

#include "callport/call_port_table.h"
#include "media/conference_mixer.h"
#include "media/media_port.h"
#include "media/music_on_hold.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_steps.h"
#include "sip/syntax/sip_message.h"
#include "system/listening_ports.h"
#include "system/snmp_values.h"
#include "system/statistics_dump.h"
#include "web/server/http_request.h"

namespace {

// SNMP counters are 32-bit INTEGERs: a counter past 2^31 wraps to negative, as the agent's
// peers expect of a wrapping counter read as a signed value.
int32_t snmp_sip_received() { return int32_t(sip_receive.load(std::memory_order_relaxed)); }
int32_t snmp_sip_sent() { return int32_t(sip_transmit.load(std::memory_order_relaxed)); }

// The dump runs on the control half with pbx_mutex held; these tables belong to the server half
// (lock order: pbx_mutex before srv_run_mutex).
template <int (*count)()>
int under_server_lock() {
  mutex_guard lock(srv_run_mutex);
  return count();
}

int connection_objects() { return int(sip_connection::objects); }
int call_port_keys() { return int(call_port_index.size()); }
int call_port_keys2() { return int(call_port_index2.size()); }
int registration_bindings() { return int(reg_ins.size()); }
int registration_sources() { return int(ipadr2regs.size()); }
int server_trunks() { return int(srvtrunks.size()); }
int publication_states() { return int(publishers.size()); }
int moh_receivers() { return int(moh_rtps.size()); }
// The web sessions belong to the control half: the dump's caller holds pbx_mutex already.
int web_session_count() { return int(web_sessions.size()); }

}  // namespace

void register_transport_services() {
  register_sip_address_lookup();
  // Links to our web pages in SIP messages ({x-pre-http}) name the address the peer reaches.
  sip_hooks.web_server_address = web_server_address;
  snmp_counter_sources[10] = &snmp_sip_received;
  snmp_counter_sources[11] = &snmp_sip_sent;
  container_size_sources[size_sip_connections] = &under_server_lock<sip_connection_count>;
  container_size_sources[size_sip_connection_objects] = &under_server_lock<connection_objects>;
  container_size_sources[size_pending_packets] = &under_server_lock<pending_packets_size>;
  container_size_sources[size_received_packets] = &under_server_lock<received_packets_size>;
  container_size_sources[size_dirty_hosts] = &under_server_lock<dirty_hosts_size>;
  container_size_sources[size_dialog_cseqs] = &under_server_lock<dialog_cseqs_size>;
  container_size_sources[size_confmixs] = &under_server_lock<confmix_count>;
  container_size_sources[size_media_socket_pool] = &under_server_lock<media_socket_pool_sockets>;
  // Leaked registrations or call ports show as counts that keep growing.
  container_size_sources[size_call_port_index] = &under_server_lock<call_port_keys>;
  container_size_sources[size_call_port_index2] = &under_server_lock<call_port_keys2>;
  container_size_sources[size_reg_ins] = &under_server_lock<registration_bindings>;
  container_size_sources[size_ipadr2regs] = &under_server_lock<registration_sources>;
  container_size_sources[size_srvtrunks] = &under_server_lock<server_trunks>;
  container_size_sources[size_publishers] = &under_server_lock<publication_states>;
  container_size_sources[size_moh_rtps] = &under_server_lock<moh_receivers>;
  container_size_sources[size_sessions] = web_session_count;
}
