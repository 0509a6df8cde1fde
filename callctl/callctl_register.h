// The bus handlers of call control and their registration at start-up.
#pragma once

#include "core/str.h"

// GetDialogPolicy -> handle_dialog_policy; GetDialogState -> handle_incoming_call; DialogEND
// removes the leg's row and frees its CO line. Each reads its fields in any order.
void ctrl_on_get_dialog_policy(str const& body);
void ctrl_on_get_dialog_state(str const& body);
void ctrl_on_dialog_end(str const& body);

// Fills the handler slots above (start-up, before the worker threads run).
void callctl_register();
