// The server half's notices that the control half carries out on its own tables: a blocked
// address (BlackListAdr) on the accesslist table, a trunk's registration status (TrunkStatus)
// on the trunks table. Both may mail the administrator through call_apps.send_admin_email.
//
// Control timer thread, pbx_mutex held (inside the bus drain), like every control handler.
#pragma once

#include "core/str.h"

// BlackListAdr: State false (an address that authenticated again) changes nothing; otherwise
// the administrator is mailed (switch email_blacklist), the address's full-length prefix is
// denied in the live access list and its accesslist row (the one of the same adr and mask, or
// a new one) gets `expires` = now, the reporter's `reason` and `type` "false".
void ctrl_on_black_list_adr(str const& body);
// TrunkStatus: a changed Message is logged ("Trunk status ..."), written to the trunk row's
// `status` and `minor`, and mailed when the row's `send_email` is "true" (switch
// email_trunk_change); an unchanged one updates only `minor`. Unknown trunks are dropped.
void ctrl_on_trunk_status(str const& body);
