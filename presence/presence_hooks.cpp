/*
 * Defines the feature hooks, null until some other code assigns them, and logs a missing feature
 * once.
 */
#include "presence/presence_hooks.h"

#include <set>
#include <string>

#include "core/log.h"
#include "core/str_format.h"

bool (*agent_in_any_acd)(int account) = nullptr;
void (*agent_login_all)(int account) = nullptr;
void (*agent_logout_all)(int account) = nullptr;
void (*check_auto_callbacks)(int account) = nullptr;
void (*send_mwi_notify)(int account, int row) = nullptr;
void (*account_state_waiters_waker)(int account) = nullptr;
void (*admission_usage_recorder)(uint32_t seconds, int all, int plain) = nullptr;

void log_unavailable(char const* feature) {
  // Guarded by pbx_mutex, like every caller.
  static std::set<std::string> told;
  // A name already in the set ends here; it is stored even while level 4 is off, so its line is
  // not made up for later.
  if (!told.insert(feature).second) return;
  if (log_enabled(log_app, 4))
    log_message(log_app, 4, str_format("Keys: %S is not available on this system", feature));
}
