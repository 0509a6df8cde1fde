#include "callport/server_reset.h"

#include <sys/socket.h>

#include <vector>

#include "callport/call_port_responses.h"
#include "callport/call_port_table.h"
#include "crypto/tls.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_steps.h"

void soap_reset(str const&) {
  assert_locked(srv_run_mutex, "soap_reset");
  clear_registrations();
  // Collect first: disconnecting and freeing change the index being walked. In key order, so
  // that the ports' BYEs and answers leave in the same order whatever the index's layout.
  std::vector<int> ports;
  for (str const& key : call_port_keys_in_order())
    ports.push_back(call_port_index.find(key)->second);
  for (int index : ports) {
    if (call_ports[index].is_free()) continue;
    disconnect(call_ports[index]);
    free_call_port(index);
  }
  call_port_index.clear();
  call_port_index2.clear();
  for (auto& [key, connection] : sip_connections) {
    // The registrations are gone already; the closing must not remove them again.
    connection.registrations.clear();
    if (connection.socket.fd() >= 0) (void)::shutdown(connection.socket.fd(), SHUT_RDWR);
  }
  // After the disconnects: their BYEs, CANCELs and answers are dropped with the rest, and no
  // response to them is matched any more.
  reset_transport_tables();
  reset_trunks();
  dialog_cseqs.clear();
  tls_forget_sessions();
}
