// Domains by name: the domain-name syntax, the characters of plain names, host name to domain
// resolution with the "localhost" fallback, a domain's list of names, and `domain_accounts`, the
// per-domain list of account names in name order that the web account lists page through.
//
// Everything here runs on the control half with `pbx_mutex` held by the caller.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

// Domain id -> ids of the domain's `user_alias` rows sorted by `name` (byte order).
// Guarded by pbx_mutex.
extern std::map<int, std::vector<int>> domain_accounts;

// Lower-case letters and digits anywhere; '.' not after another '.'; '-' neither last nor next
// to a '.'; nothing else, and no '.' or '-' first. Upper case fails: callers lower-case first.
bool is_valid_domain_name(str const& name);
// Letters, digits, blank, '+', '-', '.' and '_': the characters of trunk and dial-plan names.
bool is_plain_name_char(char c);

// The domain owning the host name (compared in lower case); an unknown name gives the domain
// that owns "localhost", and 0 when there is none either.
int find_domain(str const& name);
// The same without the fallback: 0 for an unknown name.
int domain_of_alias(str const& name);
// The domain's names joined by single blanks, in ascending `domain_alias` row order.
str domain_alias_names(int domain_id);

// Fills `out` with the domain's `user_alias` row ids in name order; of equal names only the
// highest row id is kept.
void build_domain_accounts(std::vector<int>& out, int domain_id);
void refresh_domain_accounts(int domain_id);

// Decimal text of an id; used for the id cells of the store.
str id_text(int id);
