// Ending calls. hangup_call is the one place where a call row dies: it tells the server half to
// end the leg's dialog, deletes the row and brings the watchers (lamps, TAPI, CO lines, agent
// groups) up to date. The others choose which rows end, and in which order.
//
// Control half only, with pbx_mutex held. Ending a row that is already gone does nothing.
#pragma once

#include "core/str.h"

// Ends one leg with the SIP code and reason (a code above 1000: the code less 1000, the CANCEL
// marked "completed elsewhere"), then sweeps expired calls.
void hangup_call(int row, int code, str const& reason);
// Ends with 487 every leg whose `reference` is `reference`; for a bare Call-ID (nothing after a
// "#") every leg whose reference has that Call-ID before its "#".
void hangup_calls_by_reference(str const& reference);
// Ends the legs of the call, then the call.
void hangup_call_and_legs(int row);
// A DialogHangup: the far end of the leg `key` sent BYE or CANCEL. The call's application has its
// turn (or the timing ends), then the reporting leg, the other legs and the primary end.
void handle_dialog_hangup(str const& key);
