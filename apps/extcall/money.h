// Money amounts, credit and advice of charge.
//
// Prices, costs and credits are decimal texts ("12", "0.25", "-1.20"), never floating point. An
// amount is an optional sign, digits, and optionally "." and up to nine fraction digits (".5"
// and "5." read as 0.5 and 5); the fraction digits count as its places, and a result has as
// many places as the operand with more, so trailing zeros stay ("1.50" + "1.50" is "3.00").
// Values are 64-bit fixed point; an amount whose value passes about 9.2e18 units of its last
// place is malformed. The empty text stands for no amount.
//
// Negative amounts are written as ordinary signed decimals ("-1.2"). Credits stored in the older
// form, where the integer part was the next integer below and the fraction the positive rest
// ("-2.8" for -1.2), are read in that form once, by `upgrade_legacy_credits`, and rewritten.
//
// Pure text functions except `has_credit`, `deduct_credit` and `upgrade_legacy_credits`,
// which read and write the `users` and `domains` tables: control half, with pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

// A parsed amount: `units` of 10^-places.
struct money_amount {
  int64_t units = 0;
  int places = 0;
};

// The most fraction digits an amount may have.
int const money_max_places = 9;

// Reads an amount; false (and `out` untouched) when the text is empty or malformed.
[[nodiscard]] bool parse_money_amount(str const& text, money_amount& out);
// The decimal text of an amount with its places.
str money_text(money_amount const& amount);

// a + b. An empty operand gives the other one. A malformed operand or an overflow gives the
// empty text and a log line.
str add_money_amounts(str const& a, str const& b);
// a - b. An empty b gives a; an empty a counts as 0. Failures as for the sum.
str subtract_money_amounts(str const& a, str const& b);
// Whether a - b is negative (false when it cannot be computed).
bool money_less_than(str const& a, str const& b);

// Whether the account's credit (its `credit`, or its domain's when that is empty) covers `price`.
// A credit or price that cannot be read does not cover anything; no credit and no price does.
bool has_credit(int account, str const& price);
// Subtracts `amount` from the account's credit source and writes the row at once. No lower
// bound: callers check `has_credit` first. False (nothing written) when the credit or
// the amount cannot be read.
bool deduct_credit(int account, str const& amount);

// The value of the advice-of-charge header for a cost so far:
// "charging;type=active;charging-info=currency;amount=125;multiplier=0.01" for "1.25". Amounts
// with more than six places are rounded towards zero to six; a malformed one gives amount 0.
str aoc_charging_text(str const& amount);

// The value of a credit written in the older negative form, as an ordinary decimal text; other
// texts come back unchanged.
str legacy_credit_text(str const& text);
// Rewrites every negative `credit` of `users` and `domains` from the older form. The database
// check calls it once, for a configuration stamped by a release before 4.0.
void upgrade_legacy_credits();
