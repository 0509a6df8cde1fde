/*
 * Settles at start-up what the previous process left open: call records first, under pbx_mutex,
 * then the dialogs, under srv_run_mutex. The two locks are never held together here.
 */
#include "system/call_recovery.h"

#include <unistd.h>

#include "callctl/call_journal.h"
#include "callport/dialog_journal.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "store/schema.h"

namespace {
bool journals_opened = false;  // written before the threads start
}  // namespace

// The flag is set before the opening, so a journal that fails to open is not tried again.
void open_call_journals() {
  if (journals_opened) return;
  journals_opened = true;
  (void)open_call_journal();
  (void)open_dialog_journal();
}

void recover_cut_calls() {
  pbx_mutex.lock();
  int const records = write_records_of_cut_calls();
  pbx_mutex.unlock();
  // The BYEs leave by the SIP sockets, which the socket thread opens as it starts.
  for (int i = 0; i < 50; i++) {
    // Held only for the look and released while sleeping, so that the socket thread can get in.
    // After 50 rounds of 100 ms the work goes on regardless.
    srv_run_mutex.lock();
    bool const open = !sip_udp_ports.empty();
    srv_run_mutex.unlock();
    if (open) break;
    ::usleep(100000);
  }
  srv_run_mutex.lock();
  int const dialogs = end_journalled_dialogs();
  srv_run_mutex.unlock();
  if ((records > 0 || dialogs > 0) && log_enabled(log_general, 0))
    log_message(log_general, 0,
                str_format("Start-up: %d call records written and %d dialogs ended with BYE for "
                           "the calls the last run left",
                           records, dialogs));
}

void reset_live_call_counts() {
  for (int id : extensions.select_all(no_limit, 0, false)) {
    str const count = extensions.get(id, "active_calls");
    // Skipping these avoids needless writes.
    if (count.is_empty() || count == "0") continue;
    extensions.set(id, "active_calls", str("0"), true, true);
  }
}
