// Account state fan-out: every change of an account's calls (a call row created, changed in
// state or owner, parked, picked up or ended, a CO line seized or freed, a service flag switched)
// ends in one notify_account_state for that account, which brings every watcher up to date in a
// fixed order: its dialog-info subscribers (one full-state document per subscription, only when
// what they would see changed), the keys that show the account, the extension's connected-call
// count with waiting camp-on callbacks, an agent group's published status, and the web pages
// that wait in long polls.
//
// `lamps` (memory only) remembers per account the entry list last notified, one row per entry in
// list order (`user`, `state` the lamp, `from`, `to`, `number`), so that an event that changes
// nothing visible sends no NOTIFY. `dv` of a subscription row is its dialog-info version: every
// document sent carries the stored value plus one and stores it back.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <vector>

#include "presence/dialog_info.h"

// With subscription 0: all live dialog subscribers of the account (direct and through list
// index rows). With a row: that subscription alone gets a document, changed or not, and the
// keys are sent forced.
void notify_account_state(int account, int subscription);
// notify_account_state(account, 0), the form call control's hook takes.
void notify_account_changed(int account);
// Frees the CO line's seize and tells the line account's watchers.
void release_co_line(int line);

bool lamps_unchanged(std::vector<dialog_entry> const& list, int account);
void store_lamps(std::vector<dialog_entry> const& list, int account);
void clear_lamps(int account);
