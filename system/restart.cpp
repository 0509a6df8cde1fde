// Restart and reboot.
#include "system/restart.h"

#include <sys/reboot.h>
#include <unistd.h>

#include "core/log.h"
#include "store/schema.h"
#include "system/main_loop.h"
#include "system/startup.h"

namespace {

constexpr int log_general = 0;

int kernel_reboot() {
  ::sync();
  return ::reboot(RB_AUTOBOOT);
}

}  // namespace

int (*reboot_request)() = kernel_reboot;

void restart_system() {
  calls.clear();
  load_configuration();
  if (!open_daemon_web_ports() && startup_options.check_ports) {
    if (log_enabled(log_general, 0)) log_message(log_general, 0, "Web: No web port after restart");
  }
  if (log_enabled(log_general, 0)) log_message(log_general, 0, "Restart");
}

void reboot_system() {
  if (reboot_request() != 0 && log_enabled(log_general, 0))
    log_message(log_general, 0, "Reboot failed");
}
