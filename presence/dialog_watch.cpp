/*
 * Refuses by default once patterns exist: the loop ends with true at the first match and with
 * false when the words run out.
 */
#include "presence/dialog_watch.h"

#include "core/str.h"
#include "core/wildcard.h"
#include "store/account_lookup.h"
#include "store/schema.h"

bool may_watch_dialogs(int watched, int watcher) {
  str patterns = users.get(watched, "dialog_subscribe");
  if (patterns.trim(str::lws).is_empty()) return true;
  if (watched == watcher) return true;
  str name = user_name(watcher);
  for (int i = 0;; i++) {
    str pattern = patterns.word(i, str::lws);
    if (pattern.is_empty()) return false;
    if (wildcard_match(name, pattern)) return true;
  }
}
