// The bus handlers of call control and their registration at start-up. Each reads its fields in
// any order (unknown elements skipped, a repeated one keeps its last value) and hands them on;
// finding the call and logging when there is none is the business of the entry it calls.
#pragma once

#include "core/str.h"

// GetDialogPolicy -> handle_dialog_policy; GetDialogState -> handle_incoming_call.
void ctrl_on_get_dialog_policy(str const& body);
void ctrl_on_get_dialog_state(str const& body);
// DialogResponse -> handle_dialog_response (Code signed, CSeq unsigned, HasSdp only "true").
void ctrl_on_dialog_response(str const& body);
// DialogHangup -> handle_dialog_hangup with the Call-ID (Method is read and not used).
void ctrl_on_dialog_hangup(str const& body);
// DialogEND: the leg's port is gone; its row is removed and its CO line freed.
void ctrl_on_dialog_end(str const& body);
// JitterReport: the report goes to `stat0` of a primary row, or to `stat1` of the primary of a
// leg.
void ctrl_on_jitter_report(str const& body);
// DialogEOF (File not used), DialogDTMF, DialogTimoutReport (Arg1 the timer's name, Arg2 its
// argument) and DialogHold go to the leg-event handlers of call_events.h.
void ctrl_on_dialog_eof(str const& body);
void ctrl_on_dialog_dtmf(str const& body);
void ctrl_on_dialog_timeout_report(str const& body);
void ctrl_on_dialog_hold(str const& body);
// DialogRec -> set_call_recording (State "on" or "off").
void ctrl_on_dialog_rec(str const& body);
// CMC: the code goes to the primary row of the leg; an unknown leg is dropped.
void ctrl_on_cmc(str const& body);
// DialogRefer -> handle_refer (Call-ID, ReferTo, ReferredBy).
void ctrl_on_dialog_refer(str const& body);

// Fills the handler slots above (start-up, before the worker threads run).
void callctl_register();
