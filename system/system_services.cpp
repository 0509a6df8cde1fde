#include "system/system_services.h"

#include "apps/attendant/attendant_call.h"
#include "apps/extcall/outbound_placement.h"
#include "apps/extcall/phone_dial_plans.h"
#include "apps/features/service_flags.h"
#include "apps/voicemail/mailbox_call.h"
#include "apps/voicemail/message_waiting.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "presence/registration_lookup.h"
#include "provisioning/ringtones.h"
#include "records/mail_spool.h"
#include "store/service_hooks.h"
#include "store/table.h"
#include "system/housekeeping.h"
#include "system/restart.h"
#include "system/snmp_agent.h"
#include "system/snmp_values.h"
#include "system/system_state.h"
#include "system/time_zone.h"
#include "system/usage_statistics.h"
#include "system/worker_threads.h"

namespace {

int place_outbound_call_entry(int& leg, int call_row, int account, str const& destination,
                              str const& confirmation, int start_preference) {
  return place_outbound_call(leg, call_row, account, destination, confirmation, start_preference);
}

// The name of the ring tone of a type in the loaded ring-tone file; empty when it has none.
str ring_tone_of_type(str const& type) {
  std::shared_ptr<ringtone_set const> tones = ringtone_snapshot();
  if (type == "internal") return tones->default_internal_ringtone;
  if (type == "external") return tones->default_external_ringtone;
  if (type == "intercom") return tones->call_info_auto_answer;
  return str();
}

str zone_local_time_entry(int64_t seconds, str const& zone) {
  return local_time_text(static_cast<uint32_t>(seconds), zone.is_empty() ? system_timezone() : zone);
}

// The own greeting by star code: the call is the mailbox's already.
void start_greeting_entry(int call) {
  mailbox_call m(call_row_id(call));
  (void)m.start_greeting_recording();
}

void send_mwi_entry(int account) { send_mwi_summary(account, 0); }
str message_summary_entry(int account) { return build_message_summary(account); }

}  // namespace

void register_feature_code_services() {
  call_apps.mailbox_start_greeting = start_greeting_entry;
  call_apps.send_mwi_notify = send_mwi_entry;
  call_apps.message_summary = message_summary_entry;
}

void register_attendant_services() {
  call_apps.place_outbound_call = place_outbound_call_entry;
  call_apps.trunk_allows_failover = trunk_allows_failover;
  call_apps.zone_local_time = zone_local_time_entry;
  call_apps.service_flag_state = service_flag_state;
  call_apps.outside_business_hours = outside_business_hours;
  call_apps.ring_tone_name = ring_tone_of_type;
  call_apps.redirection_target = redirection_target;
  call_apps.zone_time_to_utc = local_time_to_utc;
  call_apps.cell_phone_allowed_now = cell_phone_allowed_now;
  call_apps.mail_to_address = mail_to_address;
  call_apps.reboot_machine = reboot_system;
}

void prepare_system_services() {
  load_time_zones();
  load_dial_plans();
  snmp_value_source = exchange_snmp_value;
  // Wake-up calls ring at the wall-clock time of the account's own zone.
  account_timezone_source = user_timezone;
  domain_timezone_source = domain_timezone;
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
