// The form actions of the administration pages for trunks, rates, dial plans, domains and
// music-on-hold sources: adddialplan, addtrunk, setrates, deletetrunk, trunkdel, trunkreg,
// dialplanedit, dialplandel, savedial, editdomainname, editdomain, domaindel, domainedit,
// send_cdr, savemoh, deletemoh, newmoh and editmoh. The dispatcher (form_actions.h) chooses them
// and checks the rights of its chain; each action here also checks that the rows it changes are
// of the session's domain, since the ids come from the browser.
//
// A refused action logs why (web category) and leaves a key of the page's dictionary section in
// a session variable ("trunk_error", "rates_error", "dp_error", "domain_error"), with the
// offending line in "rates_line" or "dp_line" where there is one.
//
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// Fills the actions above. Start-up only.
void register_admin_actions();

// Why a rate table text cannot be used, with the 1-based line it concerns; empty when every
// line is a rate: name, prefix (digits, "+" and digits, or "*"), a non-negative price, and
// optionally a whole number of seconds per period and a non-negative amount charged up front.
// With `cleaned`, also the text again with the blanks around the numbers dropped, as the rates
// are stored.
str rate_table_fault(str const& text, int& line, str* cleaned = nullptr);

// The limits and credit of a domain form: each limit ("max_accounts", "max_extensions",
// "max_calls", "max_regs") empty or a whole number, "credit" empty or an amount. False (logged,
// "domain_error" set) when one is not.
bool domain_limits_ok(web_session& session, parameter_map const& fields);
// Sets every limit and the credit that the form posted (an empty one clears it); one row write.
void set_domain_limits(int domain, parameter_map const& fields);
