// Domains: creating one with its defaults and star codes, renaming it, deleting a name or the
// whole domain with everything that belongs to it, recomputing its stored numbers after its
// number format changed, and rebuilding the per-domain alias lists.
//
// Control half only, with `pbx_mutex` held by the caller (web, SOAP, domain import, start-up).
#pragma once

#include "core/str.h"
#include "store/web_session.h"

// Creates a domain (session "domain" empty or "0") or renames the one it names; `aliases` is a
// blank-separated list of further names. Returns the domain id, or 0 when refused: "dom_name"
// for a malformed name, "dom_exists" for a name of another domain (both with "primary_name" and
// "alias_name"). On success "dom_created" and "dom_primary".
[[nodiscard]] int create_domain(web_session& session, str const& name, str const& aliases);
void set_default_star_codes(int domain);
// Deletes one name of a domain; the last name deletes the domain. An id without a row is
// ignored.
void delete_domain_alias(int alias_row);
// Deletes the domain with its accounts, dial plans, trunk rows, registrations and address book.
void delete_domain_data(int domain);
// Recomputes the canonical names, address-book numbers and cell numbers of the domain.
void refresh_domain_numbers(int domain, bool full);
// Rebuilds `domain_accounts` and the button bindings of every domain.
void refresh_all_domains();
