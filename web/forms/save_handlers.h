// The save handlers that several form actions share or that stand alone: the system settings
// form, the domain creation form, the special columns of the account edit form, the speed dial
// clean-up of the address book, the manual registration and the dropping of a call.
//
// Each works on the posted fields and the web session and reports only through log lines (web
// category) and session variables; the page shown afterwards is the form dispatcher's business.
// Web connection thread, pbx_mutex held for the whole call.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// The system settings form: every posted field that names a setting (in any letter case) sets
// it, with its side effects; the pairs "pw_pass1"/"pw_pass2" (stored as the MD5 hex digest, an
// empty pair clears the password) and "email_pass"/"email_pass2" only when both agree;
// "pw_user" only when it names no domain. The settings file is written once at the end. A value
// holding a NUL byte or another control character than tab, CR and LF is refused (logged): the
// settings file could not keep it; so is a one-line setting (mail, SMTP, ports, log, addresses,
// names that go into headers) with a line break or over 4,096 bytes, and any other over 65,536.
// "http_cert_file" (a pasted certificate and key) is stored only when the pair loads and then
// is in use; an empty paste changes nothing. False when that pair was refused.
bool save_settings_form(parameter_map const& fields);

// The domain creation form: creates a domain named by "primary_name" with the blank-separated
// names of "alias_name" and imports the domain file of "file" into it. The outcome is left in
// the session variables that create_domain sets. Always a new domain, whatever domain the
// session works on (renaming is the domain edit form's business). The new id, or 0.
int add_domain_form(web_session& session, parameter_map const& fields);

// A posted column of the account edit form that needs more than a plain cell write: every
// column of "extensions" (written through set_extension_value, "max_regs" within the limit of
// the access level), "users" "epid" ("*" makes a new one; a value of another account is
// refused) and "users" "ani" (refused below access 0 when setting 135 is "false"). True when the
// change is dealt with here, written or refused; false when the caller writes the cell.
bool set_special_account_field(int access, str const& table_name, int account, int row,
                               str const& column, str const& value);

// After an address book row's `speed` was written: every other row of the domain with the same
// speed dial loses it (logged "Setting speed dial number: %s is ambiguous, erasing old entry").
void clear_duplicate_speed_dials(str const& domain, int adrbook_row, str const& speed);

// Adds a registration row for the session account (session "id") in the session domain
// ("domain"), refused (logged) for a missing domain or an account of another domain.
void add_registration(web_session& session, str const& contact, str const& event);

// Ends an active call: an agent-group call first tells its queue that the caller hung up, then
// the timing ends and the call hangs up with every leg.
void drop_call(int call_row);

// Filled at start-up: the registration usage statistics (the time in seconds, all registration
// rows, those without an event) and the agent-group step of drop_call (the call's row and
// Call-ID). Null: nothing is recorded / the call is dropped without telling its queue.
extern void (*registration_usage_recorder)(uint32_t seconds, int all, int plain);
extern void (*acd_caller_hangup)(int call_row, str const& call_id);
