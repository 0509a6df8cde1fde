// Accounts and call parties as SIP addresses: the name-addr of an account, the canonical form of
// a caller's address as a callee sees it, the account behind a SIP URI or a name-addr, and the
// texts under which call parties are shown in lists and mails.
//
// These join the store's account lookups (store/account_lookup.h, store/account_admin.h) with
// the SIP URI and name-addr values of sip/syntax, which sits below the store. An account is a
// `users` row id, a domain a `domains` row id; 0 stands for none. Nothing here fails: what cannot
// be found gives the empty text, 0 or false.
//
// Control half only, with pbx_mutex held by the caller.
#pragma once

#include "core/str.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"

// The account's name-addr: for an extension its first and display names as display name, and
// "sip:" primary name "@" domain name as URI. With a non-empty `incoming` address, that text
// comes back unchanged when the account's domain has `canon` "false".
str user_name_addr(int account, str const& incoming);

// The caller's address as the account (in `domain`) sees it: without tag, with the host of the
// caller's domain, the user part in global number form and, when the account's or the domain's
// address book knows the number, the entry's name as display name; its client matter code goes
// to `cmc`. A domain with `canon` "false" only loses the tag and gets its host replaced.
str canonicalise_caller(str const& text, int domain, int account, str& cmc);

// The domain of the URI's host (with the "localhost" fallback) and the account of its user part
// in that domain; account 0 when there is none. The domain is set even then. True when an
// account was found.
bool find_user_by_uri(sip_uri const& uri, int& account, int& domain);
// The same for a name-addr text.
bool find_user_by_name_addr(str const& text, int& account, int& domain);

// True when a destination names no account and is no number: an empty user part, one with a
// character other than digits and a leading '+', or a number shorter than 3 characters.
bool is_unknown_destination(name_addr const& destination);

// The user part when the party is a telephone number ("user=phone") or lives in `domain`;
// otherwise the empty text.
str local_party_number(str const& text, int domain);

// "Name (number)", "Name" when the name is the number, or the number alone; the number is
// formatted for the domain and followed by "@" and the host when the party is from elsewhere.
str party_display_text(str const& text, int domain);
