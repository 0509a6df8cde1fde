// Small builders of the edit forms and the accounts page: the address book form values, the
// paging links of the accounts page, the button list selection and rows, the music-on-hold rows
// and the IP access list rows.
//
// All run on a web connection thread with pbx_mutex held while a page is generated; the
// results are new texts owned by the caller.
#pragma once

#include <vector>

#include "core/str.h"
#include "store/web_session.h"

// Accounts per page of the accounts list and per paging link.
int const accounts_per_page = 25;

// Session variables adrbook, first, last, number, speed, type, cmc and comment from the address
// book row the id text names (empty values for a missing row; adrbook keeps the text).
void load_adrbook_form_values(web_session& session, str const& id_text);
// One link per 25 names of the session domain, "<A href=P?skip=N>first...last</A>", joined by
// blanks; the display texts are escaped. Empty for a domain without names.
str html_user_index_links(web_session& session, str const& page);
// A <select> of the domain's button lists, `selected` marked; a list without a name is offered
// only when it is the selected one (with `nameless_label`).
str html_button_list_select(str const& domain, str const& selected, str const& element,
                            str const& empty_label, str const& nameless_label);
// The three cells (number "a", type "b", parameter "c" + row id) of one button row. Each option
// is "value label".
str html_button_cells(int row, str const& number, str const& type, str const& parameter,
                      std::vector<str> const& options);
// The rows of a button list, the empty row for a new button first; refreshes each button's
// `user` and `line` on the way.
str html_button_rows(str const& list, std::vector<str> const& options);
// The music-on-hold sources by name, each linking to "P?editmoh=ID".
str html_moh_list(str const& page);
// The IP access list by prefix length and address, with translated type, reason and delete link.
// The address and reason are escaped.
str html_access_list(str const& page, str const& language);
