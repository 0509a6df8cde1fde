#include "bus/bus.h"
#include "bus/events.h"
#include "callport/call_port_commands.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_requests.h"
#include "callport/call_port_table.h"
#include "callport/invite_budget.h"
#include "callport/server_reset.h"
#include "sip/registrar/digest_auth.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_trace.h"
#include "net/access_list.h"
#include "net/net_settings.h"
#include "sip/transport/transport_hooks.h"
#include "core/setting_values.h"

namespace {

// The transport's challenge answer: the call port named by the request (if any) keeps the
// challenge state so its later requests carry credentials at once.
bool answer_for_transport(sip_message const&, sip_message& request,
                          std::vector<str> const& www_authenticate,
                          std::vector<str> const& proxy_authenticate, str const& user,
                          str const& password, int port_index) {
  digest_client_state* state = nullptr;
  if (port_index >= 0 && port_index < call_port_count && !call_ports[port_index].is_free())
    state = &call_ports[port_index].auth;
  return answer_challenge_for(request, www_authenticate, proxy_authenticate, user, password, state);
}

// A source is known when a binding was registered from it or a trunk's requests come from it;
// requests of every other source count towards automatic blacklisting until a password check
// passes.
bool source_is_unknown(ip_port const& source) { return !invite_source_is_known(source); }

// The access list's blacklisting reports go to the control half as BlackListAdr.
void report_black_list(str const& address, bool state, str const& reason) {
  (void)srv_send_black_list_adr(address, state, reason);
}

// Every traced SIP message of a port's dialog joins the port's trace, which the media
// timeout mails carry.
void trace_port_message(int index, str const& text, str const& direction, str const& peer) {
  if (index < 0 || index >= call_port_count || call_ports[index].is_free()) return;
  str way = direction;
  trace_sip(call_ports[index], text, way.c_str(), peer);
}

// A connection carries a dialog when a busy call port's requests came in over it. Asked only
// when the connection table is full, so a walk of the ports is cheap enough.
bool connection_carries_dialog(str const& key) {
  for (int i = 0; i < call_port_count; i++)
    if (!call_ports[i].is_free() && call_ports[i].local_socket == key) return true;
  return false;
}

}  // namespace

void callport_register() {
  // The access list reads blacklist_attempts and blacklist_period through this reader; without
  // it the configured values would be ignored for built-in ones.
  set_net_setting_reader(get_setting);
  set_black_list_reporter(report_black_list);
  travel_forward_hook = travel_forward;
  travel_backward_hook = travel_backward;
  unacknowledged_answer_hook = end_unacknowledged_answer;
  find_call_port_hook = find_call_port;
  answer_challenge_hook = answer_for_transport;
  unknown_source_hook = source_is_unknown;
  connection_in_dialog_hook = connection_carries_dialog;
  call_port_trace = trace_port_message;
  trunk_register();
  registrar_register();
  register_call_port_commands();
  srv_handlers.soap_reset = soap_reset;
}
