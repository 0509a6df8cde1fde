// Start-up of the system services of this folder: time zones, SNMP values, usage statistics and
// the housekeeping thread. `main` calls the two steps in order; nothing else calls them.
#pragma once

// Single-threaded, after the configuration is loaded and before the worker threads start: loads
// the time zones and registers the SNMP value source.
void prepare_system_services();

// After the worker threads are started, with no lock held: marks the end of start-up
// (`start_time`, the SNMP uptime's origin) and starts the housekeeping thread and the media load
// sampler. False when the housekeeping thread could not be created (logged).
[[nodiscard]] bool start_system_services();

// Fills the attendant's call_apps entries that lead to folders it may not use (external calls,
// service flags, time zones). Start-up, before the worker threads run.
void register_attendant_services();
// Fills what the feature codes use of voicemail and the mails (call_apps).
void register_feature_code_services();
