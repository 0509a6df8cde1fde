// The addresses of a call leg that leaves over a trunk: which From, To and identity the provider
// sees, the Request-URI, and the outbound proxy. Local accounts appear under the numbers the
// provider knows (`remote_party` entries of the trunk, the account's calling number, the trunk's
// `prefix`), in the number style the trunk takes (format_number_for_trunk).
//
// Control half only, with pbx_mutex held; reads only.
#pragma once

#include "core/str.h"
#include "sip/syntax/name_addr.h"

struct trunk_leg_addresses {
  str from;            // the From name-addr in angle form
  str to;              // the To name-addr in angle form
  str identity;        // the trunk's own address when it registers, else the caller's
  str request_uri;     // the To's URI
  str outbound_proxy;  // a SIP URI, or empty for none
};

// The raw addresses of a trunk leg of `account`; header_for_trunk rewrites From, To and identity.
trunk_leg_addresses trunk_leg_headers(int trunk, int account, name_addr const& from,
                                      name_addr const& to);

// The header to send on the trunk for a From, To or identity of domain `domain`: a telephone
// number (user=phone) in the trunk's style, a local account under the number the trunk presents
// for it, or the header unchanged when nothing applies or the trunk's `tel` is "false".
str header_for_trunk(int domain, int trunk, str const& header);
