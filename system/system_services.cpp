#include "system/system_services.h"

#include "apps/extcall/phone_dial_plans.h"
#include "store/service_hooks.h"
#include "store/table.h"
#include "system/housekeeping.h"
#include "system/snmp_agent.h"
#include "system/snmp_values.h"
#include "system/system_state.h"
#include "system/time_zone.h"
#include "system/usage_statistics.h"
#include "system/worker_threads.h"

void prepare_system_services() {
  load_time_zones();
  load_phone_dial_plans();
  snmp_value_source = exchange_snmp_value;
  // Wake-up calls ring at the wall-clock time of the account's own zone.
  account_timezone_source = user_timezone;
  zone_time_of_day_source = next_zone_time_of_day;
}

bool start_system_services() {
  // Start-up is complete here; the SNMP uptime counts from this moment.
  start_time.now();
  pbx_mutex.lock();
  start_media_load_sampling();
  pbx_mutex.unlock();
  return start_detached_thread("housekeeping", housekeeping_thread, nullptr);
}
