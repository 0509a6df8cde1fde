// The call logs and voicemail lists of an account: its recent calls (all, or the missed ones),
// with a click-to-dial and an address-book link for every party, and its voicemail messages with
// delete and play links and the icons of their flags. The administration pages and the personal
// pages ("pac_") each have their own row layout.
//
// The links carry the session's form token (`form_token`, as the page's forms do): the web
// server starts a click-to-dial call and the form actions run a link only with it. Every value
// from a call's From or To (any outside caller's text) is URL-encoded in a link and escaped in
// the attribute and in the cell.
//
// Web connection thread, pbx_mutex held. The results are table rows only.
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

// The cell text of one party (a name-addr) of a call of `account` shown in `domain`: the party's
// name and number with the two links; for the account itself its URL-encoded user part alone.
str party_dial_links(int account, int domain, str const& party, bool personal,
                     str const& form_token);

// The 25 newest records of calls to the account (with `all`, to or from it), oldest first:
// start, caller and called party, and with `all` the talk time. Without `all` only the calls
// without talk time among the 25 newest calls to it (the missed calls). `page` is not used.
str html_recent_calls(int account, str const& page, bool all, str const& form_token);
str html_recent_calls_plain(int account, str const& page, bool all, str const& form_token);

// Every message of the account, oldest first: start, caller, length, a delete link back to
// `page`, a play link, and the new, urgent or private and recording icons.
str html_mailbox_messages(int account, str const& page, str const& form_token);
str html_mailbox_messages_pac(int account, str const& page, str const& form_token);

// How many records the recent-call lists take from the newest end.
int const recent_call_count = 25;

// The template commands of these lists, for the session's account (session variable "id") and
// with the session's form token: mailbox and pac_mailbox (nothing without an account), missed,
// pac_missed, allcalls and pac_allcalls.
int command_mailbox(template_request& request, str const& command, str const& page);
int command_pac_mailbox(template_request& request, str const& command, str const& page);
int command_missed(template_request& request, str const& command, str const& page);
int command_pac_missed(template_request& request, str const& command, str const& page);
int command_allcalls(template_request& request, str const& command, str const& page);
int command_pac_allcalls(template_request& request, str const& command, str const& page);
