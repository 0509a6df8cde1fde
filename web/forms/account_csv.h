// Accounts as CSV: the import that creates accounts from a text with a header line of column
// names, and the export of a domain's accounts as lines for a download.
//
// Both run on a web connection thread with pbx_mutex held, on behalf of the session's user.
#pragma once

#include <map>

#include "core/str.h"
#include "store/web_session.h"

// Creates one account per data line, in the session's domain, with the session's rights. The
// separator is detected (core/csv.h); the header names the columns: "type" (an account type:
// the table of its settings row, such as "extensions"), "alias" (the account's names, blank
// separated, the first the primary one), "display" (the type's display column, as the export
// writes it) and columns of the type's table (an extension's through set_extension_value). A
// line without a type or a name is skipped; so is a line whose type is no account type
// (logged). Columns of the users table (domain, id, dial plan...) are never taken from the
// text, so an import can neither move an account nor give it another's settings (logged once
// per column); an extension's "epid" is taken only when it is ten digits that no account holds,
// else it gets a new one. A text of more than 10,000 data lines is refused whole (logged).
// Refusals of create_user stay in the session variables; the session's "id" is kept.
void import_accounts_csv(str const& text, web_session& session);

// The export lines of every account of the domain, in the order of their names aligned right
// to 10 characters: "name;display;type text;\"mac\";\"epid\"\r\n", name and display quoted as
// CSV fields where needed. `type_texts` maps an account type to what the type column shows.
str get_users_csv(int domain, std::map<str, str> const& type_texts);

// True for the account types: the tables that hold an account's settings row.
bool is_account_type(str const& type);
