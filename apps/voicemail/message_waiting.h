// Message-waiting indication: the account's summary in the extension column `vm_indicator`
// ("new/saved (new urgent/saved urgent)"), its RFC 3842 message-summary body, the NOTIFYs to the
// account's subscribers (or, without any, its registered contacts) and to the accounts that may
// use the mailbox, the phones' message-waiting keys, and the reminder calls to cell phones.
//
// Control half only, with pbx_mutex held. Bodies and key records leave as bus messages, in the
// order they were built.
#pragma once

#include "core/str.h"

// The message-summary body of the account's `vm_indicator`, each line ending in CR LF:
// "Messages-Waiting: yes|no", "Message-Account: sip:<mb_prefix><name>@<domain>" and, when the
// indicator is not empty, "Voice-Message: <indicator>".
[[nodiscard]] str build_message_summary(int account);

// Sends the account's summary. `row` not 0: to that one new message-summary subscription only.
// 0: to the account's subscribers (its contacts when there are none), then to every account of
// its `mailbox_access` list (as often as it is listed) and to the extension that forwards to it
// (`cfr`) when that one is not in the list. The body always describes the owner's mailbox.
void send_mwi_summary(int account, int row);

// Recounts the account's messages; when the summary changed (and `mwi` is not "false") stores
// and sends it. The phones' state keys of the account and its "mwi" keys are refreshed always.
void update_message_waiting(int account);

// With `cell_mwi` "true": one reminder call per cell-phone number of the account, in ascending
// row id, each ringing for `cellphone_timeout` seconds. Null reminder entry: none.
void start_mwi_cell_calls(int account);
