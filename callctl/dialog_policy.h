// How the server half is to authenticate the caller of a new incoming INVITE: the answer to
// GetDialogPolicy. The server half holds the INVITE until SetDialogPolicy comes back; it then
// refuses a sender outside Trusted with 403, challenges for Password with a digest 401 in Realm,
// and unbinds the leg from its trunk unless Trunk is "true".
//
// Control half only, on the control timer thread inside the bus drain, with pbx_mutex held.
#pragma once

#include "core/str.h"

// The fields of one GetDialogPolicy. `from` is the P-Preferred-Identity when the INVITE had one.
struct dialog_policy_request {
  str call_id, from, to, transport, trunk;
};

// Answers with exactly one SetDialogPolicy for the request's Call-ID:
//   no account, no trunk             -> not found (no challenge, no trunk)
//   no account, any trunk ("lo" too) -> trusted (no challenge, trunk kept)
//   account, trunk "lo"              -> trusted
//   account, trunk with redirect     -> trusted
//   extension otherwise              -> its auth_adr, realm and user of From, its password
//   other account type otherwise     -> not found
void handle_dialog_policy(dialog_policy_request const& request);
// The extension answer for `account`.
void send_dialog_policy_for_account(int account, dialog_policy_request const& request);

// Whether the trunk text of a request names the loopback trunk or a trunk whose `redirect` is
// "true": callers on such trunks are trusted without a password.
bool is_trusted_trunk(str const& trunk);
