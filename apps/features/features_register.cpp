/*
 * Runs the three register functions of the feature modules and itself hooks account_permits into
 * call_apps for call control.
 */
#include "apps/features/features_register.h"

#include "apps/features/account_permissions.h"
#include "apps/features/srvflag_call.h"
#include "apps/features/starcode_call.h"
#include "apps/features/timed_calls.h"
#include "callctl/call_applications.h"

void features_register() {
  srvflag_register();
  starcode_register();
  call_apps.account_permits = account_permits;
  timed_calls_register();
}
