// Restart and reboot.
#include "system/restart.h"

#include <sys/reboot.h>
#include <unistd.h>

#include <mutex>

#include "bus/commands.h"
#include "callctl/call_journal.h"
#include "core/log.h"
#include "crypto/tls.h"
#include "records/admin_mail.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_steps.h"
#include "store/schema.h"
#include "system/listening_ports.h"
#include "system/startup.h"

namespace {

// What exists of the server half forgets the old configuration's state: its pending and
// received messages, and the TLS sessions resumed under the old certificate.
void reset_server_half() {
  srv_run_mutex.lock();
  reset_transport_tables();
  srv_run_mutex.unlock();
  tls_forget_sessions();
}

// Lock order: pbx_mutex (held by the caller) before srv_run_mutex.
void reopen_sip_ports() {
  srv_run_mutex.lock();
  open_sip_ports();
  srv_run_mutex.unlock();
}

int kernel_reboot() {
  ::sync();
  return ::reboot(RB_AUTOBOOT);
}

}  // namespace

int (*reboot_request)() = kernel_reboot;

void system_restart() {
  calls.clear();
  journal_forget_gone_calls();
  // The server half's own handler of Reset ends its calls, registrations and trunks; it runs
  // before the SetupTrunk commands that loading the configuration posts, since each direction of
  // the bus keeps its order.
  ctrl_send_reset();
  reset_server_half();
  load_configuration();
  (void)open_web_ports();
  reopen_sip_ports();
  if (log_enabled(log_general, 0)) log_message(log_general, 0, "Restart");
  send_admin_email(setting::email_restart_system, "Restart", "System restart");
}

void reboot_system() {
  if (reboot_request() != 0 && log_enabled(log_general, 0))
    log_message(log_general, 0, "Reboot failed");
}
