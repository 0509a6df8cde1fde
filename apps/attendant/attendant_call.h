// The auto attendant, so far as far as ringing an extension goes: a call to an extension (or an
// intercom call) rings every registered device of it, the caller hears ringback, the first
// answer connects, and when the last device refuses the caller gets its answer (486 when busy,
// 480 when nothing is registered). The call row's `ivr_state` says where it is: "noise" once
// the extension is called, "ringing" when it rings, "connected" when answered. The menu,
// screening, forwarding and voicemail on no answer come with the attendant itself.
//
// Control half only, with pbx_mutex held. `call` is always the primary call row.
#pragma once

#include "callctl/call_applications.h"
#include "core/str.h"

// Takes the call over; with a destination extension rings it, without one (the menu) refuses
// with 404 "Not Found" for now.
void attendant_start(int call, int destination, bool cell_check);
// Rings the extension of that name in the call's domain.
void attendant_call_extension(int call, str const& name);
void attendant_on_ringing(int call, dialog_response const& r);
bool attendant_on_answer(int call, dialog_response const& r);
void attendant_on_call_failure(int call, int code, dialog_response const& r, str const& contact);
void attendant_on_hangup(int call);

// The account of the domain whose cell-phone number equals `number` exactly: the first cells
// row of that number, in row order, whose user belongs to the domain; 0 when none.
int find_user_by_cell_number(int domain, str const& number);

// Fills call control's attendant entries (start-up).
void attendant_register();
