// The registrar's entry points as the call-port dispatch uses them.
//
// Registrations and subscriptions (bindings), their flows, PUBLISH state and the TAPI requests
// inside a binding's dialog belong to the registrar. Until the bindings exist these entries
// hold no state: every source is unregistered, REGISTER, SUBSCRIBE and PUBLISH are answered
// 501 "Not Implemented", and no binding vouches for a request or names a flow.
//
// Everything here runs with srv_run_mutex held.
#pragma once

#include "core/str.h"
#include "net/ip_port.h"
#include "sip/syntax/sip_message.h"

// A REGISTER or SUBSCRIBE (not for ua-profile provisioning): checks, binds and answers it.
void registrar_request(sip_message& request);
// A PUBLISH: event check, publisher state, answers.
void publish_request(sip_message& request);
// True when a binding's dialog has this Call-ID.
[[nodiscard]] bool registration_exists(str const& call_id);
// A request inside a binding's dialog (TAPI line events, key messages); false when it
// answered nothing.
[[nodiscard]] bool registration_dialog_request(str const& call_id, sip_message& request);
// The key of the binding whose source is the request's source; empty when none.
[[nodiscard]] str find_registration_by_source(sip_message const& request);
// True when an answered binding registered over the same TLS connection names the request's
// identity (P-Preferred-Identity URI, else From URI): the transport layer vouches for it.
[[nodiscard]] bool transport_layer_authenticates(sip_message const& request);
// The transport text ("tcp", "tls") of a binding whose flow is the stream connection from
// `source`; empty when no binding uses that connection.
[[nodiscard]] str flow_transport(ip_port const& source);
// True when a binding was registered from this source (any transport).
[[nodiscard]] bool registered_source(ip_port const& source);
