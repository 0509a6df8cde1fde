// Mails to an account about its own calls: the trace of a call record (template
// "email_trace.htm"), sent for every record when the account's extension setting "email_all"
// is "true", or on demand by the domain's trace star code for the account's latest record; and
// the mail about a call it missed (template "email_missed.htm").
//
// The caller and callee texts come from SIP headers (an outside caller's display name): they
// are HTML-escaped before they reach the template, whose variables insert them unchanged.
//
// Control half, pbx_mutex held. The mail goes to the spool (mail_to_account), one per address.
#pragma once

#include "core/str.h"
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
