// The park orbits on the pages: the calls parked on an orbit now, and the domain's orbits with
// their state. An orbit is an extension whose `mb_enable` is "orbit"; a call parked on it is a
// call row in state "park" whose `ivr_user` is the orbit.
//
// Web connection thread, pbx_mutex held.
#pragma once

#include <set>

#include "core/str.h"
#include "web/templates/template_request.h"

// orbit_calls NONE: table rows (began, caller, called) of the calls parked on the page's
// account (session "id", an account of the session domain); one row with the translation of
// NONE when there is none.
int command_orbit_calls(template_request& r, str const& command, str const& page);
// orbit_list NONE FREE BUSY: table rows (name linked to its orbit page, display name, state) of
// the session domain's orbits; FREE and BUSY translated as the state, NONE as the one row when
// the domain has no orbit.
int command_orbit_list(template_request& r, str const& command, str const& page);

// The calls parked on the account now (call rows, ascending); tests and the pages.
[[nodiscard]] std::set<int> parked_call_rows(int account);
