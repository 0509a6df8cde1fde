// Legs that the exchange places itself: ringing every registered device of an extension, the
// display names of a leg that crosses into another domain, and the Diversion value of the legs
// that a diverted call places later.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <set>

#include "core/str.h"

// Rings the registered devices `contacts` (`registrations` row ids) of account `target` for the
// call `call_row`: one StartDialog and one call row per device, in ascending row-id order, each
// row holding `reference`, the target as `extension`, its domain, the picture and the call's
// language. An empty set does nothing and returns an empty set.
std::set<int> place_call(std::set<int> const& contacts, int call_row, str const& reference,
                         str const& from, str const& to, int identity, int target, bool secure,
                         str const& alert_info, str const& picture, bool analyse_dtmf);

// Fills a display-name template: $d the call domain's display, $e the target domain's, $n the
// current display name, $x $y $z the `oext` account's param1..3, $$ a "$"; "$" and any other
// character vanish together, a "$" at the end vanishes.
str expand_from_template(str const& pattern, str const& name, str const& call_domain,
                         str const& target_domain, str const& param1, str const& param2,
                         str const& param3);

// Fills a per-account template: $a/$A the account's calling number, $u/$U its primary alias,
// $1..$3 its param1..3, $$ a "$", $f/$F ends the expansion with the user part of `from` as the
// whole result. Empty as a whole when the account is 0 or a value it needs is empty.
str expand_user_template(str const& pattern, int account, str const& from);

// Files the number of a telephone-number caller (From URI with user=phone) of the call in the
// address book of `account` (0: the domain's), once; `days` above 0 sets an expiry date
// (YYYYMMDD, GMT). The row id, existing or new; 0 when nothing was filed.
int add_caller_to_address_book(int call_row, int account, int domain, int days);

// Writes the call's `diversion`: with setting diversion_style "sip" the account's name-addr,
// else "<tel:" primary alias ">", then ";reason=" reason ";screen=no;privacy=off".
void set_call_diversion(int call_row, int account, str const& reason);

// Moves `target` into the domain of `source` when the source has one and it differs.
void copy_call_domain(int target, int source);
