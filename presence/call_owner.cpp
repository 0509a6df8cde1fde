/*
 * Writes both columns before telling anyone, so a notified watcher that reads the call back finds
 * its new owner and type.
 */
#include "presence/call_owner.h"

#include "callctl/call_rows.h"
#include "store/domain_names.h"
#include "store/schema.h"

void set_call_owner(int call, int account, str const& type) {
  if (!calls.has_row(call)) return;
  int old = calls.get_int(call, "ivr_user");
  calls.set(call, "ivr_user", account != 0 ? id_text(account) : str(), true, true);
  calls.set(call, "type", type, true, true);
  // A new type under the same owner is stored silently.
  if (old == account || account_state_notifier == nullptr) return;
  if (old != 0) account_state_notifier(old);
  if (account != 0) account_state_notifier(account);
}
