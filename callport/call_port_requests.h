// The dialog side of a call port as the dispatch reaches it: requests and responses on a
// port, and what the dispatch records in a new incoming port (route set, trunk, trace).
//
// Called with srv_run_mutex held.
#pragma once

#include "callport/call_port.h"
#include "core/str.h"
#include "sip/syntax/sip_message.h"

// Records the route set (the Record-Route list) and remote target (the first Contact) of an
// incoming INVITE under the far tag.
void learn_route_set(call_port& port, sip_message const& request);
// Binds the port to the trunk `name` ("lo" for a call to ourselves, empty for none) and copies
// the trunk values the dialog uses.
void set_trunk(call_port& port, str const& name);
// Appends "<direction>: <peer> (<n> octets)" CR LF and the message to the port's trace.
void trace_sip(call_port& port, str const& text, char const* direction, str const& peer);
