// Thread start and the control timer thread.
#include "system/worker_threads.h"

#include <sched.h>

#include "apps/attendant/attendant_call.h"
#include "apps/attendant/spoken_values.h"
#include "apps/extcall/extcall_register.h"
#include "apps/extcall/number_formats.h"
#include "apps/features/features_register.h"
#include "apps/voicemail/mailbox_call.h"
#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_mail.h"
#include "apps/voicemail/voicemail_store.h"
#include "apps/groups/acd_agents.h"
#include "apps/groups/acd_call.h"
#include "apps/groups/acd_report.h"
#include "apps/groups/call_pickup.h"
#include "apps/groups/caller_call.h"
#include "apps/groups/group_calls.h"
#include "apps/groups/scheduled_conferences.h"
#include "bus/bus.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "callctl/callctl_register.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_media_hooks.h"
#include "core/lock.h"
#include "media/audio_files.h"
#include "media/media_port.h"
#include "media/media_thread.h"
#include "apps/features/service_flags.h"
#include "apps/features/timed_calls.h"
#include "web/templates/dictionary.h"
#include "presence/click_to_dial.h"
#include "presence/dialog_info.h"
#include "presence/dialog_watch.h"
#include "presence/presence_hooks.h"
#include "presence/received_messages.h"
#include "presence/registration_admission.h"
#include "presence/registration_lookup.h"
#include "presence/tapi_events.h"
#include "web/forms/save_handlers.h"
#include "records/cdr_record_writer.h"
#include "records/account_mail.h"
#include "records/cdr_writer.h"
#include "records/report_mail.h"
#include "presence/click_to_dial.h"
#include "records/mail_template.h"
#include "records/smtp_client.h"
#include "soap/soap_requests.h"
#include "store/settings.h"
#include "web/server/web_services.h"
#include "records/sql_client.h"
#include "store/account_lookup.h"
#include "sip/syntax/sip_uri.h"
#include "system/snmp_values.h"
#include "web/server/web_services.h"
#include "core/log.h"
#include "crypto/aes.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "core/thread_scheduling.h"
#include "net/http_client.h"
#include "crypto/http_client_tls.h"
#include "sip/transport/dns_route.h"
#include "sip/transport/sip_connection.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/sip_threads.h"
#include "system/system_services.h"
#include "core/setting_values.h"
#include "core/time_value.h"
#include "store/table.h"
#include "system/housekeeping.h"
#include "system/listening_ports.h"
#include "system/startup.h"
#include "system/time_zone.h"
#include "system/upward_hooks.h"
#include "system/usage_statistics.h"
#include "web/forms/list_framing.h"
#include "web/forms/option_lists.h"
#include "web/forms/save_handlers.h"
#include "web/server/ajax_answers.h"
#include "web/server/long_poll.h"

namespace {

// The user's bookings as table rows of the conference page, their links relative to that page.
str scheduled_conferences_html(web_session&, str const& moderator) {
  row_map rows;
  int n = 0;
  for (str const& cells : scheduled_conference_rows(str(), moderator)) rows[str(n++, 6)] = cells;
  return html_table_rows(rows, true);
}

void* smtp_client_entry(void*) { run_smtp_client(); }
void* sql_client_entry(void*) {
  run_sql_client();
  return nullptr;
}

// The local time text of a moment in a domain's zone (service-flag schedules, emergency mails).
// A zone the table does not know is read as GMT, and said so.
str domain_local_time_text(int64_t seconds, int domain) {
  str zone = domain_timezone(domain);
  if (time_zones_loaded && time_zones.count(zone) == 0 && log_enabled(log_general, 3))
    log_message(log_general, 3, str_format("Time zone %s is not known, using GMT", zone));
  return local_time_text(uint32_t(seconds), zone);
}

str zone_local_time_text(int64_t seconds, str const& zone) {
  return local_time_text(uint32_t(seconds), zone);
}

// A voicemail's date as its mailbox's owner hears it: in the owner's zone, relative to today.
str speak_account_date_text(int64_t seconds, int account) {
  return speak_date(seconds, now_seconds(), get_setting(setting::language_audio),
                    user_timezone(account), zone_local_time_text);
}

str speak_number_entry(int64_t n) { return speak_number(n); }
str speak_phone_number_entry(str const& number) { return speak_phone_number(number); }
str speak_time_entry(str const& time, str const& language) { return speak_time(time, language); }
str account_local_time_text(int64_t seconds, int account) {
  return local_time_text(uint32_t(seconds), user_timezone(account));
}
str spell_digits_entry(str const& text) { return spell_digits(text); }

bool https_listening() {
  mutex_guard guard(web_ports_mutex);
  for (tcp_tls_socket const& s : web_listen_ports)
    if (s.tls) return true;
  return false;
}

void* log_writer_entry(void*) {
  log_writer_thread();
  return nullptr;
}

// The daily reports and the account mails read the subsystems above the records.
void register_report_mail_sources() {
  cdr_mail_sender = send_cdr_email;
  acd_report_source = fill_acd_report;
  performance_mail_sender = [](str const& addresses, str const& performance, str const& calls,
                               str const& registrations) {
    (void)send_performance_email(addresses, performance, calls, registrations);
  };
  web_url_source = pbx_web_url;
  mailbox_timeout_source = get_mailbox_timeout;
  cfn_timeout_source = get_cfn_timeout;
  mailbox_counts_source = [](int account, int& fresh, int& saved) {
    mailbox_counts counts;
    (void)list_mailbox_messages(account, counts);
    fresh = counts.new_count;
    saved = counts.saved;
  };
}

}  // namespace

bool start_detached_thread(char const* name, void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0,
                  str_format("Could not start the %S thread (error %d)", name, error));
    return false;
  }
  return true;
}

void* ctrl_timer_thread(void*) {
  static semaphore wake;
  // Woken by the server half at the end of a SIP thread's pass, just before that thread waits.
  if (!serve_after_waker() && log_enabled(log_general, 2))
    log_message(log_general, 2, "The control timer thread runs without waiting for its waker");
  pbx_mutex.lock();
  http_thread_queue.serve_forever(wake, &pbx_mutex);
}

int start_threads() {
  if (log_enabled(log_general, 5)) log_message(log_general, 5, "Starting threads");
  single_threaded = 0;
  int failed = 0;
  // The SQL thread joins this list as its subsystem arrives; the housekeeping thread is
  // started with the system services.
  sip_connection_register();
  callport_register();
  // DID numbers of trunks are compared in global form by the dial-plan rules (pure text).
  trunk_number_to_global = global_number_by_plan;
  media_register();
  call_port_media.media_load = get_media_load;
  media_load_reader = rtp_thread_load;
  call_usage_recorder = record_call_usage;
  callctl_register();
  attendant_register();
  // Presence tells when an extension became free; the attendant starts waiting callbacks.
  check_auto_callbacks = call_apps.check_auto_callbacks;
  register_attendant_services();
  extcall_register();
  groups_register();
  acd_register();
  // Agent groups: the phones' login keys and key messages, and the web's agent and queue views.
  agent_in_any_acd = call_apps.agent_in_any_acd;
  agent_login_all = [](int account) { (void)call_apps.agent_login_all(account); };
  agent_logout_all = [](int account) { (void)call_apps.agent_logout_all(account); };
  acd_agent_status_source = acd_agent_status;
  acd_report_filler = fill_acd_report;
  acd_report_viewer_allowed = acd_report_visible;
  acd_queue_calls_source = acd_queue_calls_html;
  acd_caller_hangup = acd_drop_caller;
  call_apps.send_instant_message = send_instant_message;
  register_caller_calls();
  register_group_calls();
  // The booking pages: the rooms to choose from, and the user's bookings as table rows (links
  // relative to the page that lists them).
  conference_select_source = conference_rooms_select_html;
  scheduled_conferences_source = scheduled_conferences_html;
  features_register();
  // Before the call records: FileWritten is the voicemail store's, which also sends the notice
  // of a policy recording.
  voicemail_register();
  message_waiting_updater = update_message_waiting;
  send_mwi_notify = send_mwi_summary;
  register_feature_code_services();
  // Account names made SIP URIs (forwarding targets, cell phones, escapes) get their domain's
  // host; without it every such URI had an empty host.
  domain_name_lookup = domain_name;
  mail_outcome_listener = voicemail_mail_outcome;
  call_apps.domain_local_time = domain_local_time_text;
  call_apps.speak_number = speak_number_entry;
  call_apps.speak_phone_number = speak_phone_number_entry;
  call_apps.speak_time = speak_time_entry;
  call_apps.account_local_time = account_local_time_text;
  wakeup_display_source = [](str const& language) {
    return dictionary_translate(str(), str("wakeup"), language);
  };
  call_apps.spell_digits = spell_digits_entry;
  call_apps.speak_account_date = speak_account_date_text;
  dialog_watch_permission = may_watch_dialogs;
  records_register();
  register_report_mail_sources();
  snmp_counter_sources[4] = [] { return unanswered_call_count; };
  snmp_counter_sources[5] = [] { return answered_call_count; };
  snmp_counter_sources[7] = [] { return int32_t(email_sent_count); };
  snmp_counter_sources[8] = [] { return int32_t(email_failed_count); };
  snmp_counter_sources[9] = [] { return int32_t(email_last_failed); };
  trunk_usage_peak_source = trunk_usage_peak;
  registration_usage_peak_source = registration_usage_peak;
  // Mails link to the phone's click-to-dial page, never to the personal page.
  click_to_dial_link_source = [](int account, str const& number) {
    return click_to_dial_link(account, number, false);
  };
  presence_register();
  tapi_register();
  tapi_click_to_dial_starter = start_tapi_click_to_dial;
  tapi_call_dropper = drop_call;
  account_state_waiters_waker = wake_account_and_call_waiters;
  admission_usage_recorder = record_registration_usage;
  registration_finder = find_registrations;
  dialog_service_flag_state = service_flag_state;
  web_https_listening = https_listening;
  // A configuration message names a document to fetch; it is applied when it arrives.
  configuration_loader = [](str const& address) {
    http_get_url(str("config"), address, apply_config_response);
  };
  click_to_dial_starter = [](int account, str const& caller, str const& destination,
                             bool prompted) {
    if (prompted)
      (void)start_click_to_dial_prompted(account, caller, destination, str());
    else
      (void)start_click_to_dial(account, caller, destination, str());
  };
  register_soap_interface();
  http_client_tls_register();
  // Every subsystem has registered its upward hooks by now.
  log_unset_upward_hooks();
  if (ctrl_drain_on_socket_thread && log_enabled(log_general, 4))
    log_message(log_general, 4,
                str("Start-up: one processor: the SIP thread runs the control half's drains"));
  // The SIP threads stay joinable: the main thread stops them before it ends the process.
  failed += start_sip_threads();
  if (!start_media_thread()) failed++;
  if (!start_detached_thread("HTTP client", http_client_thread, nullptr)) failed++;
  if (!start_detached_thread("control timer", ctrl_timer_thread, nullptr)) failed++;
  if (!start_detached_thread("log writer", log_writer_entry, nullptr)) failed++;
  if (!start_detached_thread("SMTP client", smtp_client_entry, nullptr)) failed++;
  if (!start_detached_thread("SQL client", sql_client_entry, nullptr)) failed++;
  if (!start_detached_thread("call record writer", cdr_writer_entry, nullptr)) failed++;
  // The audio file thread comes last: every other thread may queue file work to it.
  if (!start_audio_thread()) failed++;
  return failed;
}

