// Process-wide facts that start-up establishes and the system services read. (Which address
// families are served, `system_ipv4` and `system_ipv6`, live in net/network_config.h.)
#pragma once

#include "core/time_value.h"

// When start-up completed; the SNMP uptime counts from here. Written once by start-up.
extern ms_timestamp start_time;
