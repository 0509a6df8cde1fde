// The owner of a call: the account and application type a call belongs to, and the watchers of
// both accounts told when it changes. Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// Writes the call's `ivr_user` (empty for 0) and `type`; when the owner changed, the old and the
// new owner's watchers are told.
void set_call_owner(int call, int account, str const& type);
