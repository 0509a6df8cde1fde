// The reports of the call ports and the dispatch to the control half, posted on the bus.
// Called with srv_run_mutex held; posting takes only the bus queue's mutex.
#pragma once

#include "core/str.h"

// DialogEND: the port with this key has been released.
void post_dialog_end(str const& key);
// Message: a MESSAGE outside any dialog (From and To in angle form, Content-Type, the first
// body, Subject, and the key of the registration it came from).
void post_message(str const& from, str const& to, str const& type, str const& body,
                  str const& subject, str const& registration);
// AdminEmail: a mail to the administrator, switched by the setting named `type`.
void post_admin_email(str const& type, str const& subject, str const& body);
