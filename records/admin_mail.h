// Administrator notices and plain-text mails: a short mail about an event to the addresses of
// setting email_list_performance, switched off per kind of event by its own setting holding
// exactly "false". The server half never mails by itself: it posts AdminEmail over the bus and
// the control half's handler here mails it.
//
// Control half, with pbx_mutex held (and at start-up before the worker threads run).
#pragma once

#include "core/setting_names.h"
#include "core/str.h"

// Mails subject and body to the administrator list unless setting `event` is "false".
void send_admin_email(setting event, str const& subject, str const& body);
// Spools one plain-text mail per ';'-separated address of `list`, the body wrapped at 72
// columns, the subject prefixed by sys_name and ": " when that is set; sender and SMTP
// credentials are the global ones. False when no sender (email_from) is configured.
bool send_text_email(str const& list, str const& subject, str const& body);
// The bus handler of AdminEmail (Type names the switch setting, letter case ignored; an unknown
// name or an empty Subject sends nothing).
void ctrl_on_admin_email(str const& body);
