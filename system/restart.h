// Restart of the control logic after a configuration restore, and the machine reboot.
#pragma once

// Ends every call, empties the SIP transport's message tables and the TLS session cache, loads
// the configuration again and reopens the web and SIP ports; the process keeps its threads and
// its main loop. Called with pbx_mutex held (or single-threaded at start-up).
void system_restart();

// Flushes the file systems and asks the kernel to reboot. Returns only when the request failed,
// after logging "Reboot failed". Takes no lock.
void reboot_system();

// The kernel call behind reboot_system; tests replace it so that the machine never reboots.
// Returns 0 on success, -1 with errno set on failure.
extern int (*reboot_request)();
