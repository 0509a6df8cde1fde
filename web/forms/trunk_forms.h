// The trunk and music-on-hold edit forms: the pages print one session variable per field and
// post the fields back. Filling copies a `trunks` or `mohs` row into those variables; the
// music-on-hold form is also saved here (a trunk is saved by store/trunk_rows.h).
//
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// Fills the trunk form variables ("trunk" = the id text as passed, then "name", "type", "dir",
// "reg_global" (the `global` cell), "reg_display" ... "dtmf", "co_lines" and
// "dialog_permission"). Only a trunk of the session's domain is shown: the form holds the
// registration password. Any other id fills empty values (logged when the row exists).
void load_trunk_form_values(web_session& session, str const& trunk_id);

// Fills "moh_id", "moh_name", "moh_type", "moh_file", "moh_domain" from the `mohs` row, or
// empties them for 0 or an id without a row.
void load_moh_form_values(web_session& session, int moh_id);

// The "savemoh" action: posted "moh" (empty or 0 for a new source), "name", "type", "file",
// "domain". Nothing happens without a name and a type. The source string is the type alone for
// "wavein" or without a file, else "type:file" with the file trimmed.
void save_moh_form(web_session& session, parameter_map const& fields);
