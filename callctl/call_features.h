// Features attached to a call row while the call runs: the mailbox recording that a user
// switches on and off ("record"), the client matter code, and charging by period with advice of
// charge.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// "on": a new mailbox message of the leg's extension is recorded (ID "record"); "off": that
// recording stops; anything else does nothing. A leg without an extension is not recorded.
void set_call_recording(str const& key, str const& state);

// Stores the code on the call's primary row; a policy recording whose name holds "%cmc%" is
// renamed to carry it (the row keeps the name with the placeholder).
void set_call_cmc(int row, str const& code);

// The code an agent group's rule (its `add_cmc` column) gives a new call, stored with
// set_call_cmc and returned: "R<n>" n random digits not yet used by the domain's address book
// (20 tries, then the last one stands), "A<n>" the domain's `last_cmc` plus one with at least n
// digits (and the new `last_cmc`), any other rule an empty code. An empty rule changes nothing.
str generate_call_cmc(int row, int domain, str const& rule);

// Charges one period of a charged call (non-empty `rd`): `upfront` first, then the period's
// price `rp` from the account `rc`, added to `cost`; arms the "tocrg" timer for the next period
// and sends advice of charge (and beeps, after the first period) when the charged account is the
// call's own extension. When the credit cannot pay the period the call and its legs end. False
// when the row is not charged. `row` is the primary row, `key` its id.
bool update_call_charge(int row, str const& key, str const& upfront, bool at_answer);
