// Telephone number forms: global ("+", country code, national number: the form in which numbers
// are compared, looked up and stored), the dialable form of a domain's phones, the form a trunk
// takes, and the display form people read.
//
// The rules use a domain's numbering plan (`domains` columns `country_code`, where "1" selects the
// North American rules, and `area_code`, which may be stored with one leading "0") and a trunk's
// number style (`trunks` column `glob`). Texts of at most five characters are extensions and
// service numbers: they pass the global and display conversions unchanged.
//
// Pure text functions over table reads; control half only, with pbx_mutex held. The store calls
// the global and display rules through its hooks (store/service_hooks.h), which
// `register_number_formats` fills at start-up; its `number_to_global`, `domain_number_to_global`
// and `format_number_for_display` are the entry points for every caller.
#pragma once

#include "core/str.h"

// The global form of `number` by the plan (country code, area code without its leading "0"). A
// number of at most five characters or with any non-digit comes back unchanged; so does one that
// fits no rule of a present country code (logged "Cannot convert number ... into global format").
str global_number_by_plan(str const& country_code, str const& area_code, str const& number);

// The global number `number` in the form a phone of `domain` dials (national or international
// prefix, the area code dropped for local numbers). Other texts come back unchanged.
str number_to_dialable(int domain, str const& number);

// The global number as people of `domain` read it: "(212)555-0100" in North America, "030123"
// for a German domain's own numbers, "+33-1234567" for other countries. Other texts unchanged.
str display_number_by_plan(int domain, str const& number);

// The global number in the style of `trunk` ("nanpa", "nanpa2", "row", "plus", "noplus", or a
// non-empty leading part of one of them; otherwise the style that the trunk domain's country
// implies). Empty texts and texts without a leading "+" come back unchanged.
str format_number_for_trunk(int trunk, str const& number);

// Whether dialled digits form a complete number for the style ("nanpa" or "row", or a non-empty
// leading part of them): '#' dial now, 'T' dial after the inter-digit pause, ' ' wait for more.
char dial_number_completion(str const& digits, str const& style);

// The length (0 to 3) of the country code of a global number, from the first two digits after
// its "+"; 0 for texts of at most two characters, without "+", or with a non-digit there.
int country_code_length(str const& number);

// Fills the store's number hooks with the rules above. Called once at start-up.
void register_number_formats();
