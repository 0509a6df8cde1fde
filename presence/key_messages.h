// Key messages from phones: a key whose action is "message", "seize" or "release" makes the
// phone send a MESSAGE of type "application/x-buttons" whose To user part is the key's number.
// That text is taken as a feature code of the registration's domain and carried out for the
// registration's account: CO line seize and release, do-not-disturb on and off, agent log-in and
// log-out in all agent groups, call forwarding always on and off. The phone has had its 200
// already; nothing is answered from here.
//
// An empty feature code of the domain matches no message (so a domain without a seize code does
// not take every key message as a seize).
//
// Control half only, inside the bus drain, with pbx_mutex held.
#pragma once

#include "core/str.h"

// The key message handler: the registrations row the MESSAGE came from, From, To and the body
// (not used).
void handle_key_message(int registration, str const& from, str const& to, str const& body);
// Gives the line named `name` in the domain to the registration's `fuser` account.
void seize_line_by_name(int domain, int registration, str const& name);
void unseize_line_by_name(int domain, str const& name);
