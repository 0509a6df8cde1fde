#include "sip/registrar/registrations.h"

#include "sip/registrar/digest_auth.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"

namespace {

void answer_not_implemented(sip_message const& request) {
  sip_message answer(501, "Not Implemented", request);
  answer.add_header(c_user_agent, exchange_user_agent());
  send_packet(answer);
}

}  // namespace

void registrar_request(sip_message& request) { answer_not_implemented(request); }
void publish_request(sip_message& request) { answer_not_implemented(request); }
bool registration_exists(str const&) { return false; }
bool registration_dialog_request(str const&, sip_message&) { return false; }
str find_registration_by_source(sip_message const&) { return str(); }
bool transport_layer_authenticates(sip_message const&) { return false; }
str flow_transport(ip_port const&) { return str(); }
bool registered_source(ip_port const&) { return false; }
