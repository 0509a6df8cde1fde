// Trunk rates: a trunk's list of number prefixes, each with a price per charging period, the
// period's length and an amount charged once at the start (rows of table `rates`: `trunk`,
// `name`, `prefix`, `price`, `period`, `upfront`). When a trunk has rates, a call over it must
// find one for its destination and be covered by the caller's credit (money.h).
//
// Administrators edit a trunk's list as CSV text, one rate per line: name, prefix, price and
// optionally period and upfront amount (core/csv.h).
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// Whether at least one rate belongs to the trunk.
bool trunk_has_rates(int trunk);

// The rate of the longest prefix that `number` begins with (exact bytes: "+49" matches only
// numbers that begin with "+49"), else the trunk's "*" rate; 0 when none. Among rates of the
// same prefix the lowest row id wins. One indexed lookup per character of the number.
int find_rate(int trunk, str const& number);

// Adds one row per valid line of the CSV text; existing rows stay. A line is skipped without a
// message when its prefix is not digits (optionally after "+") or "*", or when its price is not
// a non-negative decimal amount; header and blank lines fail those checks too.
void import_trunk_rates(int trunk, str const& text);

// Deletes every rate of the trunk.
void delete_trunk_rates(int trunk);

// The trunk's rates as CSV text in row-id order, lines ending in CR LF; empty without rates. A
// row with an empty period and an upfront amount keeps the period's place, so the text reads
// back into the same rows.
str trunk_rates_text(int trunk);
