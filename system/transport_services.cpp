#include "system/transport_services.h"

#include "media/conference_mixer.h"
#include "media/media_port.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_steps.h"
#include "sip/syntax/sip_message.h"
#include "system/listening_ports.h"
#include "system/snmp_values.h"
#include "system/statistics_dump.h"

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
}
