/*
 * Stores function pointers in call control's hooks with plain unlocked assignments, so it must
 * finish before another thread reads them.
 */
#include "apps/extcall/extcall_register.h"

#include "apps/extcall/co_lines.h"
#include "apps/extcall/extcall_call.h"
#include "apps/extcall/number_formats.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"

void extcall_register() {
  call_apps.allocate_co_line = allocate_co_line;
  call_apps.number_to_dialable = number_to_dialable;
  co_line_release_notifier = notify_co_line_account;
  extcall_call_register();
}
