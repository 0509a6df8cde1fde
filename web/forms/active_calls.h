// The live calls document of the call views ("dom_calls.htm" for one domain, "reg_calls.htm"
// for the system): one <Call> per logical call in progress, which the web server's long-poll
// answer "call_list" wraps into its result set.
//
// Every text of the document (parties, trunk names, states) is cleaned of control bytes and
// invalid UTF-8 and escaped, so the document parses whatever a caller or a trunk put in its
// names.
//
// Web connection thread, pbx_mutex held (the calls table does not change while it is read).
#pragma once

#include "core/str.h"

// "<Calls>" + one "<Call>" (Start, From, To, State, Index, Gain) per primary calls row, of
// `domain` only with `domain_view`, in ascending row order + "</Calls>". The parties' numbers are
// shown as in `domain` in both views; times in the domain's zone or the system's. `page` is not
// used.
str xml_active_calls(bool domain_view, str const& page, int domain);

// Fills the web server's active_calls_source (start-up).
void register_active_calls();
