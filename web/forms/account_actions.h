// The account form actions: `editaccount`, which writes what an account's edit page posts into
// the account's settings row, and `addacc`, which creates accounts from the creation page (the
// numbered extension rows, a list of names of any account type, or a CSV text).
//
// Both run as steps of handle_form on a web connection thread with pbx_mutex held; the chain
// has already checked the form token, the account right (addacc) and that the session account
// is one of the session domain (editaccount).
#pragma once

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// The numbered rows of the extension creation table. Each new extension of the table gets its
// welcome mail (when it has an e-mail address).
int const account_creation_rows = 10;

// The edit form of the session account ("id"). Fields named after columns of the account's
// settings table are written (extensions through set_extension_value and its rules); the hint
// fields steer passwords, aliases, unchecked check boxes and uploads. A column reference
// "table:column[:variable]" may name only the account's own settings row or, of its `users`
// row, `epid`, `ani` and `dial_plan` (a dial plan of the session's domain or a global one).
// What is refused shows on the page through session variables: create_user's "user_exists" and
// "user_name" for the names, "password_hint_differs" (and webpass_, pin_) for a pair that
// differs.
void edit_account(web_session& session, parameter_map& fields);
// The creation form. `type` must be an account type (or empty for the CSV import); the
// session's "id" is cleared for the call, so the action never renames the account the page
// was working on. Returns the number of accounts created.
int add_accounts(web_session& session, parameter_map const& fields);

// A file-name prefix of wav_hint and image_hint: letters, digits, '_' and '-' only, not empty.
bool is_safe_file_prefix(str const& prefix);

// Fills the editaccount and addacc actions. Start-up only.
void register_account_actions();
