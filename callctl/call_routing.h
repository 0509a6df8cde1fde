// Routing by destination: where a call goes. Loop guard, the routing feature codes a caller may
// dial (call return, redial, intercom, cell phone, speed dial, emergency numbers, park retrieve,
// pickup, connect), and otherwise the application that serves the destination's account type.
// Routing never waits: the application it starts posts its own commands.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"
#include "sip/syntax/sip_uri.h"

// Routes the call `row` on behalf of `caller` (the calling extension, the application's own
// account when an application hands the call on, 0 for a trunk caller) to `destination`.
// `dialled` is what the user dialled (empty when an application routes).
void route_call(int caller, int row, sip_uri const& destination, str const& dialled);

// Does `text` ask for a routing feature of the domain? Sets `emergency` to the position of the
// matching e911 entry when it is an emergency number.
bool match_route_star_code(int domain, str const& text, int& emergency);
bool is_emergency_number(int domain, str const& number);
// Retrieve, pickup and connect codes, then the star-code application.
void handle_call_star_code(int row, int caller, int domain, str const& text);
// True when the call has been routed more than setting max_loop times (counts this routing).
bool count_redirection_loop(int row);
