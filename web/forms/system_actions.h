// The administrator's system actions of the form chain: restoring the configuration from an
// uploaded archive or the default one, uploading a file, the string memory dump, the
// system-wide e-mail templates, clearing the log and the IP access list. The chain runs them
// only for administrator sessions (form_actions.h). The actions that need the start-up code
// (reboot, configuration from a provisioning address, the midnight step, the description
// files) are filled in by system/.
//
// Each action leaves its outcome in a session variable for the page that follows:
//   "restore_result"  "ok" or "refused" (savetar, restore)
//   "upload_result"   "ok", "unsafe_path" or "write_failed"
//   "access_result"   "ok", "bad_address", "bad_prefix" (addaccess), "removed" (da)
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "web/forms/form_actions.h"

// Fills savetar, restore, upload, dump, templates, clearlog, addaccess and da. Start-up only.
void register_system_actions();

// Enters or replaces the access list entry of an address text ("1.2.3.4", "[::1]", "::1") and
// a prefix length text, live and as an `accesslist` row. An empty result on success, else the
// fault ("bad_address": not an IPv4 or IPv6 address; "bad_prefix": not a decimal number or a
// length the live list cannot hold), and nothing changed.
str add_access_entry(str const& address_text, str const& prefix_text, bool allow);

// A short form of a web session id for log lines: enough to tell sessions apart, too little to
// take one over.
str session_log_name(str const& session_id);
