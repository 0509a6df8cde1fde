// What a call port puts into its messages besides the method and the body: the caller identity
// by privacy style, P-Charging-Vector, route set and remote target per far tag, outbound proxy,
// Contact, trunk binding, the far side's capabilities (the call_port members of the routing
// section of call_port.h), and the ring-tone header of an outgoing INVITE.
//
// Everything runs with srv_run_mutex held.
#pragma once

#include <vector>

#include "core/str.h"
#include "sip/syntax/sip_message.h"

// One variant of a ring tone: the header value for far user agents matched by `ua` (a regular
// expression, found anywhere in the User-Agent ignoring case; empty matches every agent). The
// value may hold "{from-uri}" and "{to-uri}", replaced by the INVITE's From and To URIs.
struct ringtone_variant {
  str ua;
  bool call_info = false;  // the tone's type is "call-info": sent as Call-Info, else Alert-Info
  str text;
};
// The variants of a ring tone by name, in the order they are tried; null for an unknown name.
// Phone provisioning, which loads the ring-tone file, sits above the call ports and registers
// it at start-up. Null hook: every tone is unknown. The result must stay valid while
// srv_run_mutex is held.
extern std::vector<ringtone_variant> const* (*ringtone_lookup_hook)(str const& name);

// Adds the ring-tone header of `tone` for the far user agent to an INVITE; logs "Could not find
// ringtone %s" when the tone is unknown or has no variant for that agent.
void add_ringtone_header(sip_message& invite, str const& tone, str const& far_user_agent);

// Forgets the cached log_sip_routing switch, so the setting is read again (tests).
void reset_routing_log_switch();
