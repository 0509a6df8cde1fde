// What the digit-collecting states of the star-code call (starcode_digits.cpp) do besides
// collecting: the night-service redirection of attendants, hunt and agent groups, the wake-up
// time typed by phone, and the message summary shown at a hot-desking phone.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/table.h"

// Wrong PINs (hot desking, protected codes) one call may enter before it is ended.
int const pin_tries_per_call = 3;

// Sets (`destination` not empty) or clears the night redirection of the account `target`, a
// row of `t` (attendants, hunts or acds): a leading "#t" word in the flag column and the
// destination in front of the night column. 1 when the acting account's `predir` permits the
// target (the change, if any, is made), else 0.
int set_night_redirection(int domain, int acting, int target, table& t, str const& flag_column,
                          str const& night_column, str const& destination);
// The same for every account of the domain whose type is `type` ("attendants", "hunts",
// "acds"), in ascending id; returns the sum.
int set_night_redirection_all(int acting, int domain, str const& type, str const& flag_column,
                              str const& night_column, str const& destination);

// Whether the typed digits are a whole time: three or four digits, tens of minutes 0..5, an
// hour 0..23; three digits starting with 0, 1 or 2 wait for a fourth unless "#" ended them.
bool wakeup_entry_complete(str const& text, bool after_hash);
// "730" -> "7:30", "0730" -> "07:30"; stores it as the account's wake-up (empty: none) and
// returns it as formed.
str store_wakeup_time(int account, str const& text);

// The phone at which the extension sits (its `cfr`) shows the extension's message summary, or
// its own one again.
void send_hot_desk_mwi(int account);
void restore_hot_desk_mwi(int account);

// Forgets the wrong-PIN pauses of every account (tests).
void reset_pin_failures();
