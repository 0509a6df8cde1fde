// Rows that belong to a domain or an account without being accounts: dial plans, registration
// rows with their index rows, trunk rows with the rows that route to them, and the `wipers`
// table of files to delete when a context ends or at the next start. Also the one guarded way
// in which administration deletes a file that a row names.
//
// Control half only, with `pbx_mutex` held by the caller.
#pragma once

#include "core/str.h"
#include "store/web_session.h"

// Creates a dial plan named `name` (trimmed) in the session's "domain". Outcome in the session:
// "dom_name" for an empty name or one with characters other than plain-name ones, "dom_exists"
// when the domain has that name already; both with "name" set to the name.
void create_dial_plan(web_session& session, str const& name);
void delete_dial_plan(int dial_plan_id);

void delete_registration(int registration_id);
void delete_registrations_where(str const& column, str const& value);
void clear_account_registrations(int account);

// Releases the trunk's CO lines, removes the dial-plan entries routing to it and its row.
bool delete_trunk(int trunk_id);

void register_wipe_file(str const& context, str const& file_name);
void wipe_context_files(str const& context);
// Start-up: deletes every registered file but those of the context "record", then empties the
// table.
void wipe_all_files();

// True for a relative path that stays inside the working directory ("recordings/name5.wav"):
// not empty, not absolute, no ".." component, and not inside a table directory or the settings
// file. Cells are edited by administrators and imported from archives, so a value like
// "../../etc/passwd" or "users/3.xml" must never reach unlink.
bool is_deletable_data_file(str const& path);
// Deletes the file when `is_deletable_data_file` allows it, silently; a refused path is logged.
void delete_data_file(str const& path);
