// ua-profile subscriptions: a phone that starts without configuration subscribes to the event
// package "ua-profile" with its vendor, model and version as Event parameters; the exchange
// accepts (200, Expires 0) and at once sends one NOTIFY that ends the subscription and tells
// the phone where to fetch its provisioning file. Nothing is kept.
#pragma once

#include "core/str.h"
#include "net/ip_port.h"
#include "provisioning/pnp_config.h"
#include "sip/syntax/sip_message.h"

// The SUBSCRIBE (or REGISTER) handler the call-port dispatch calls. SIP thread, with
// srv_run_mutex held; released while the local address towards the phone is looked up.
void handle_pnp(sip_message& request, str const& event, ip_port const& source);

// The first entry (by file name) whose ua-profile vendor, model and version expressions are
// found in the Event parameters (ignoring case; an empty parameter matches); an entry without
// a vendor expression never matches. Null when none.
pnp_entry const* find_ua_profile_entry(pnp_description const& description, str const& vendor,
                                       str const& model, str const& version);

// What the handler needs of the daemon's listening ports, filled at start-up: the web port
// text for a source address (plain or TLS) and the local port of the first TFTP socket (0
// when none). Each must be safe to call with srv_run_mutex held. Null: empty.
extern str (*pnp_web_port_text)(bool secure, str const& address);
extern int (*pnp_tftp_port)();
