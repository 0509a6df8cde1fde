// The list builders of the administration and personal pages for address books, trunks, active
// calls, phone button lists and domains. Each selects rows of one table, builds the cells of
// each row, files them in an ordered map by a sort key (a later row with the same key replaces
// the earlier) and frames the map with html_table_rows (alternating classes, "$e", "$d" and
// "$c" replaced by the edit, delete and copy images). Links are relative: a page name, "?" and
// the query key of the form action or page variable that acts on the row.
//
// Every text of a row that comes from the tables is escaped. Web connection thread, pbx_mutex
// held; the builders only read.
#pragma once

#include <map>

#include "core/str.h"

// The address book of the domain (`domain_book`: the rows without an owner) or of an account,
// the `maximum` entries (below 1: 10) with the smallest displayed numbers that match `search`
// (any of number, first name, name, cmc, speed dial, lower case). With an owner the numbers link
// to click-to-dial for that account.
str html_address_book(int domain, int owner, str const& search, int maximum, bool domain_book,
                       str const& delete_page, str const& edit_page);
// The same for the personal pages: the owner's book, three columns, the personal icons.
str html_address_book_pac(int owner, str const& search, int maximum, str const& delete_page,
                          str const& edit_page);

// The trunks of the domain by name: name and row id, registration status, edit and delete
// links (with `may_edit`, else two empty cells) and a REGISTER link for registering trunks.
str html_trunk_list(int domain, str const& current_page, str const& edit_page, bool may_edit);
// One row per trunk of the domain: the template with "$1" the row id and "$2" the name.
str html_trunk_links(str const& domain, str const& row_template);

// The active calls (primary call rows) of the domain (`domain_scope`) or of every domain: start,
// caller and callee with the trunks they came in or go out on, state, drop link and levels.
str html_call_list(bool domain_scope, str const& current_page, int domain);

// The phone button lists of the session's "domain", with edit, copy and delete links; the copy
// and delete links go to the session's "filename" page. Both variables must be set.
str html_button_lists(std::map<str, str> const& vars, str const& edit_page);

// One row per domain name (alias): the name, the domain it belongs to (a link that switches
// the session to it), its account count, edit and delete links on the alias.
str html_domain_list(str const& current_page, str const& domain_page, str const& edit_page);
