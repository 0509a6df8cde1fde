// The small lookups that turn account and domain row ids into names, addresses, display names,
// languages and calling numbers, and the number conversion they share.
//
// An account is a `users` row id, a domain a `domains` row id; 0 stands for none. Nothing here
// fails: what cannot be found gives the empty text or 0. Two lookups write back what they find
// missing: `user_domain` repairs `users` `domain`, `caller_identity_for_trunk` stores a new EPID.
//
// Control half only, with `pbx_mutex` held by the caller.
#pragma once

#include "core/str.h"

str domain_name(int domain);
// The account's primary name (`user_alias` `name` of `users` `alias`).
str user_name(int account);
// The `display` of every name of the account, the primary one first, joined by blanks.
str user_alias_displays(int account);
// The account's domain; when `users` `domain` is empty, the primary name's domain, written back.
int user_domain(int account);
// The first plain number of the account's calling-number list (or its domain's), canonical.
str user_ani(int account);
str account_display_name(int account);
str adrbook_entry_name(int adrbook_row);
// Primary name, '@' and the name of that alias's domain; no escaping.
str user_address(int account);
// "sip:" URI of the alias (0: the primary one) with its domain's name as host.
str user_uri(int account, int alias_row);
// Ten random decimal digits that no account holds as its EPID.
str new_epid();
// The calling number the account presents on a trunk (0: none); `wanted` is the number the
// caller asked for. With the trunk's `use_epid` the account's EPID, made and stored when missing.
str caller_identity_for_trunk(int account, int trunk, str const& wanted);
// The first account of the domain whose extension redirects (`cfr`) to exactly `address`.
int find_redirected_user(int domain, str const& address);
// The account's `extensions` cell of `column` (row `users` `id`, whatever the account's type).
str extension_value(int account, str const& column);
// The same with the column named by C text (a literal is found by its address).
str extension_value(int account, char const* column);
// The account's row of `extensions` (0: none), for reading several of its cells with one look-up.
int extension_row(int account);

str domain_tones_language(int domain);
str domain_audio_language(int domain);
str user_audio_language(int account, int domain);
str default_web_language();
str domain_web_language(int domain);
str user_web_language(int account);

// Numbers. A text of digits longer than 5 characters becomes "+", country code and national
// number; anything else comes back unchanged.
str number_to_global(str const& country_code, str const& area_code, str const& number);
// The same with the domain's `country_code` and `area_code` (one leading '0' of it dropped).
str domain_number_to_global(int domain, str const& number);
// A text of digits with the usual separators ("-", "(", ")", " ", "/", ".", a leading "+")
// loses them and goes through the domain's conversion; any other text comes back unchanged.
str normalize_phone_number(int domain, str const& text);
// A global number formatted for the domain's country; anything else unchanged.
str format_number_for_display(int domain, str const& number);
