// The values of the SNMP agent's objects that the store and the system services know: call,
// registration and message rows, calls without reference, calls per trunk, trunk registration
// status and the media load. Start-up registers `exchange_snmp_value` as `snmp_value_source`.
//
// Counters of subsystems that are not part of this build (call records, mail, SIP traffic) read
// through `snmp_counter_sources`; while a counter is not registered its object reads 0.
#pragma once

#include <cstdint>

// The counters of other subsystems, by object number 4, 5, 7, 8, 9, 10, 11 (other indexes are
// not used). Registered at start-up before any worker thread exists; each returns the counter's
// current value and may be called on the main thread with pbx_mutex held.
extern int32_t (*snmp_counter_sources[12])();

// An `snmp_value_function`: the value of object n (t: the trunk row id for 14 and 15). False when
// the object does not exist: 14 and 15 for a trunk that does not exist, 15 for a trunk whose type
// is not "register", any number outside 1..16. Main thread, pbx_mutex held.
bool exchange_snmp_value(int n, int t, int32_t* value);
