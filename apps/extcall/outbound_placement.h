// Outbound placement: where a dial-plan decision becomes a SIP leg. One call places one outgoing
// leg for an existing call row by the calling account's dial plan: over a trunk (after its rate,
// credit and CO-line checks, with the trunk's credentials and addressing), to an account of the
// system over the loopback, to an extension's registered phones, or to call control's routing
// for other account types.
//
// Control half only, with pbx_mutex held. The StartDialog goes out before the leg's row exists,
// but its responses are handled under the same lock, so they find the row.
#pragma once

#include <climits>

#include "core/str.h"

// The results of place_outbound_call.
enum placement_result : int {
  placement_started = 0,      // a leg was started; its call row is in the out-value
  placement_no_route = 1,     // no rule decided, a barring rule matched, no such account
  placement_no_rate = 2,      // the trunk has rates, none for this number
  placement_no_credit = 3,    // the credit does not cover the upfront amount and one period
  placement_impossible = 4,   // no free CO line, or the extension has no registration or line
  placement_routed = 5,       // handed to call control's routing: forget the row
};

// Whether a failed leg on the trunk may go on with the next dial-plan rule: `failover` "always",
// or "only_5xx" for codes of 500 and above and 408.
bool trunk_allows_failover(int trunk, int code);

// Places a leg for `call_row` on behalf of `account` towards `destination` (digits, a "+"
// number or a SIP URI text), trying dial-plan rules above `start_preference`. `leg` receives the
// new leg's call row for placement_started. `confirmation` is a key the called party must press
// (empty for none).
placement_result place_outbound_call(int& leg, int call_row, int account, str const& destination,
                                     str const& confirmation, int start_preference = INT_MIN);
