// TAPI line events: a telephony driver on the user's computer subscribes to the private event
// package "x-tapi" of its extension, gets the state of each call it started as NOTIFYs
// ("application/x-tapi": LINE_CALLSTATE, LINE_CLOSE) and sends actions inside that
// subscription dialog: MakeCall (click-to-dial from the extension), Drop (end a call started
// through a line) and CloseCall (the line is closed). The driver's line number travels with
// every leg placed for a MakeCall (call column `tapi`: account id, blank, line) and comes back
// in every event of that call.
//
// Control half only, with pbx_mutex held: the actions arrive through the bus drain.
#pragma once

#include "core/str.h"

// Carries out the action body of the x-tapi subscription row `row` (header lines "Action",
// "Line", "Address"; names without regard to case). Other actions are ignored.
void handle_tapi_request(int row, str const& body);
// The dialable form of an Address: digits, and "+" only before the first digit.
str tapi_dial_digits(str const& text);
// The LINE_CALLSTATE body for a call row state and a line.
str tapi_call_state_body(str const& state, int line);
// Sends the current state of the call row (gone: DISCONNECTED) to every x-tapi subscription of
// the account that the binding "account line" names.
void send_tapi_call_state(int call_row, str const& binding);

// Filled at start-up: the click-to-dial starter (returns the new call's Call-ID) and the end of
// a whole call by its row. Null: MakeCall or Drop does nothing.
extern str (*tapi_click_to_dial_starter)(int account, str const& user, str const& destination,
                                         str const& line);
extern void (*tapi_call_dropper)(int call_row);

// Fills the bus's TAPI handler and call control's tapi_call_state_sender.
void tapi_register();
