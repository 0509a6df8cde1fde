// Table references of form fields: "table:column" or "table:column:variable" names the cell
// whose value a select shows or tests.
#pragma once

#include "core/str.h"
#include "store/web_session.h"

// The cell a reference names for the session. With a variable: the row whose id that session
// variable holds, in the named table. Without one: the type row of the account in the session
// variable "id" (the table named in the reference is not used then). Empty for a row id of 0 or
// less, a table outside the schema's generic tables, a missing cell, or a row the session may not read (session_may_read_row: another domain's).
// pbx_mutex held.
str table_cell_by_reference(web_session const& session, str const& reference);
