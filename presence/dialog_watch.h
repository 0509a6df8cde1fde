// Who may watch whose calls: an account's `dialog_subscribe` lists the accounts (patterns of
// their names) that may see and pick up its calls. Control half only, with pbx_mutex held.
#pragma once

// True when `dialog_subscribe` of `watched` is empty (everybody may), when both are the same
// account, or when one of its blank-separated patterns (wildcards as in dial patterns) matches
// the primary name of `watcher`.
bool may_watch_dialogs(int watched, int watcher);
