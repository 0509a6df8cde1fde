// Mails to an account about its own calls: the trace of a call record (template
// "email_trace.htm"), sent for every record when the account's extension setting "email_all"
// is "true", or on demand by the domain's trace star code for the account's latest record; and
// the mail about a call it missed (template "email_missed.htm").
//
// Texts that come from outside (an outside caller's display name in SIP headers, names, numbers
// and passwords that users type, registration contacts) are HTML-escaped before they reach the
// template, whose variables insert them unchanged.
//
// Control half, pbx_mutex held. The mail goes to the spool (mail_to_account), one per address.
#pragma once

#include <set>

#include "core/str.h"
#include "core/time_value.h"
#include "records/mail_template.h"

// Mails the trace of cdr row `row` to every address of the account. Whether the account wants
// it is the caller's decision.
void send_call_trace_email(int row, int account);

// The account's most recent cdr row as caller ("fu") or callee ("tu"), by start time (equal
// times give the callee's row); 0 when it has none.
int latest_cdr_of_account(int account);

// send_call_trace_email of latest_cdr_of_account; false (nothing sent) when there is none.
bool send_trace_of_last_call(int account);

// Mails the account about the missed call of calls row `call` (template "email_missed.htm"):
// false, with nothing sent, when the account has no "email_address" or its "email_missed" is
// "false". Images the template's click-to-dial tags show travel as inline parts
// (multipart/related, by Content-ID).
bool send_missed_call_email(int account, int call);

// The variables of the missed-call mail of calls row `call` for the account (tests read them).
[[nodiscard]] mail_variables missed_call_variables(int account, int call);

// The variables of the trace mail of cdr row `row` for the account (tests read them).
[[nodiscard]] mail_variables call_trace_variables(int row, int account);

// Mails the account its welcome: its number, domain, web password and the web address, with how
// to set up a phone. False, with nothing sent, when the account has no "email_address".
bool send_welcome_email(int account);

// Mails the account its status page: forwarding, do-not-disturb, mailbox and no-answer times,
// redial and return numbers, messages and live registrations. False, with nothing sent, when
// the account has no "email_address" or its "email_status" is "false".
bool send_extension_status_email(int account);

// The variables of those mails (tests read them); `now` is the monotonic time against which
// the registrations' expiry is counted.
[[nodiscard]] mail_variables welcome_variables(int account);
[[nodiscard]] mail_variables extension_status_variables(int account, rtimestamp now);
// The status page's table rows of the account's live plain registrations.
[[nodiscard]] str registration_rows(std::set<int> const& rows, rtimestamp now);

// ---- Sources in the layers above, filled at start-up; read without a lock. Null: the
// variable is left out of the map (an empty text in the page).

// The base URL of the web interface ("-": links are relative).
extern str (*web_url_source)();
// Seconds before an unanswered call goes to the account's mailbox, and its no-answer
// forwarding time-out.
extern int (*mailbox_timeout_source)(int account);
extern int (*cfn_timeout_source)(int account);
// The account's new and saved voicemails.
extern void (*mailbox_counts_source)(int account, int& fresh, int& saved);
