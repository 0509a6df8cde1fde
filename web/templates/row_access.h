// Which rows a web session may read into a page. Page links carry row ids (the web server
// copies "?id=" into the session), so a page that shows a row by such an id checks first that
// the row belongs to the session's domain.
//
// pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/web_session.h"

// Administrators may read every row. Others: their domain's own `domains` row; a row of a table with a `domain` column when that
// is the session's domain ("domain" variable); an account's settings row (a table named by
// `users` `type`) when its account is of the session's domain; rows of other tables as before.
bool session_may_read_row(web_session const& session, str const& table_name, int row);
