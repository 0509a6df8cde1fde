// The table of upward hooks; see upward_hooks.h.
#include "system/upward_hooks.h"

#include "core/log.h"
#include "core/str_format.h"
#include "apps/extcall/co_lines.h"
#include "apps/groups/call_pickup.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "callctl/incoming_call.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_routing.h"
#include "callport/call_port_sdp.h"
#include "net/http_client.h"
#include "presence/click_to_dial.h"
#include "presence/dialog_info.h"
#include "presence/presence_hooks.h"
#include "presence/received_messages.h"
#include "provisioning/ringtones.h"
#include "provisioning/template_variables.h"
#include "provisioning/ua_profile.h"
#include "records/account_mail.h"
#include "records/cdr_history.h"
#include "records/mail_template.h"
#include "records/report_mail.h"
#include "records/smtp_client.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_trace.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_hooks.h"
#include "store/service_hooks.h"
#include "system/housekeeping.h"
#include "presence/tapi_events.h"
#include "apps/features/timed_calls.h"
#include "system/startup.h"
#include "system/time_zone_variables.h"
#include "system/usage_statistics.h"
#include "web/forms/option_lists.h"
#include "web/forms/save_handlers.h"
#include "web/server/connection.h"
#include "web/server/web_services.h"
#include "web/templates/page_commands.h"
#include "web/templates/template_processor.h"

namespace {

// Expands to one braced `upward_hook` initialiser, name first and test second, in the field order
// of the struct. The name is the argument's own spelling, so HOOK(mac_binder) is listed as
// "mac_binder". The lambda captures nothing, which lets it convert to the plain function pointer
// `is_set`; the argument therefore has to be a variable with static storage. The pointer is read
// when `is_set` is called, not when the table is built, so a hook registered later is still seen
// as set.
#define HOOK(pointer)                           \
  {                                             \
#pointer, [] { return pointer != nullptr; } \
  }
// The same for a pointer inside a hook table. The adjacent literals join into one string, so
// MEMBER(web_hooks, open) is listed as "web_hooks.open". `table` must name an object, because the
// test uses `.`; a pointer to a table would not compile. Members get entries of their own because
// a table can be filled in part: `register_transport_services`, for one, assigns
// `sip_hooks.web_server_address` by itself.
#define MEMBER(table, member)                                  \
  {                                                            \
#table "." #member, [] { return table.member != nullptr; } \
  }

// Kept by hand: the compiler rejects an entry whose variable is not declared, but nothing reports
// a hook that was left out, and such a hook would not show as unset. The entries hold names and
// test functions, not copies of the hook values, so the table does not depend on which subsystem
// registers first. The array takes its length from the list, and an entry's position decides only
// where it appears in the results and the log. An entry given twice would be reported twice.
upward_hook const hooks[] = {
    HOOK(co_line_release_notifier),
    HOOK(account_state_notifier),
    HOOK(call_usage_recorder),
    HOOK(tapi_call_state_sender),
    HOOK(replaced_call_handler),
    HOOK(dialog_watch_permission),
    HOOK(pnp_subscribe_hook),
    HOOK(pnp_web_port_text),
    MEMBER(call_apps, conference_start),
    MEMBER(call_apps, hunt_start),
    MEMBER(call_apps, hoot_start),
    MEMBER(call_apps, reboot_machine),
    MEMBER(call_apps, mailbox_start_as_owner),
    HOOK(pnp_tftp_port),
    HOOK(pnp_time_zone_hook),
    HOOK(ringtone_cell_reader),
    HOOK(ringtone_lookup_hook),
    HOOK(trunk_number_to_global),
    HOOK(trunk_register_response_hook),
    HOOK(remove_registration_hook),
    HOOK(add_to_trusted_hook),
    HOOK(answer_challenge_hook),
    HOOK(find_call_port_hook),
    HOOK(finish_trusted_address_hook),
    HOOK(travel_backward_hook),
    HOOK(unacknowledged_answer_hook),
    HOOK(travel_forward_hook),
    HOOK(call_port_trace),
    HOOK(trunk_stun_hook),
    HOOK(unknown_source_hook),
    HOOK(sip_pass_begin_hook),
    HOOK(sip_pass_end_hook),
    HOOK(sip_wait_limit_hook),
    HOOK(account_buttons_refresher),
    HOOK(account_timezone_source),
    HOOK(domain_timezone_source),
    HOOK(bus_body_sender),
    HOOK(codec_preferences_loader),
    HOOK(extension_status_mailer),
    HOOK(number_display_formatter),
    HOOK(number_globaliser),
    HOOK(registration_password_pusher),
    HOOK(scheduled_conference_deleter),
    HOOK(server_certificate_loader),
    HOOK(system_restart_hook),
    HOOK(timed_call_canceller),
    HOOK(timed_call_scheduler),
    HOOK(web_file_reader),
    HOOK(zone_time_of_day_source),
    HOOK(cdr_mail_sender),
    HOOK(registration_finder),
    HOOK(dialog_service_flag_state),
    HOOK(agent_in_any_acd),
    HOOK(agent_login_all),
    HOOK(agent_logout_all),
    HOOK(check_auto_callbacks),
    HOOK(send_mwi_notify),
    HOOK(account_state_waiters_waker),
    HOOK(admission_usage_recorder),
    HOOK(key_message_handler),
    HOOK(web_https_listening),
    HOOK(default_archive_restorer),
    HOOK(time_zone_cell_reader),
    HOOK(time_zone_translator),
    HOOK(time_zone_select_source),
    HOOK(conference_select_source),
    HOOK(scheduled_conferences_source),
    HOOK(media_load_reader),
    HOOK(performance_mail_sender),
    HOOK(click_to_dial_starter),
    HOOK(tapi_click_to_dial_starter),
    HOOK(tapi_call_dropper),
    HOOK(wakeup_display_source),
    HOOK(form_handler),
    HOOK(registration_usage_recorder),
    HOOK(acd_caller_hangup),
    HOOK(page_local_time_source),
    HOOK(generated_file_writer),
    HOOK(mac_binder),
    HOOK(mac_vendor_finder),
    HOOK(message_waiting_updater),
    HOOK(multipart_handler),
    HOOK(pnp_file_finder),
    HOOK(provisioning_agent_test),
    HOOK(soap_request_handler),
    HOOK(template_loop_evaluator),
    HOOK(cdr_history_rows_source),
    HOOK(usage_graph_source),
    HOOK(click_to_dial_link_source),
    HOOK(trunk_usage_peak_source),
    HOOK(registration_usage_peak_source),
    MEMBER(http_client_tls, begin),
    MEMBER(http_client_tls, send),
    MEMBER(http_client_tls, receive),
    MEMBER(http_client_tls, take_output),
    MEMBER(http_client_tls, take_plaintext),
    MEMBER(http_client_tls, status),
    MEMBER(http_client_tls, end),
    MEMBER(call_port_media, setup),
    MEMBER(call_port_media, release),
    MEMBER(call_port_media, media_load),
    MEMBER(call_port_media, start_rtp),
    MEMBER(call_port_media, update_passthrough),
    MEMBER(call_port_media, set_remote_media),
    MEMBER(call_port_media, set_on_hold),
    MEMBER(call_port_media, connect_media),
    MEMBER(call_port_media, add_media_peer),
    MEMBER(call_port_media, remove_media_peer),
    MEMBER(call_port_media, set_rtp_timeout),
    MEMBER(call_port_media, send_rtcp_bye),
    MEMBER(call_port_media, report_jitter),
    MEMBER(call_port_media, relay_dtmf),
    MEMBER(call_port_media, send_aoc_to_peers),
    MEMBER(call_port_media, media_flowing),
    MEMBER(call_port_media, ms_since_rtcp),
    MEMBER(call_port_media, set_play_files),
    MEMBER(call_port_media, set_play_loop),
    MEMBER(call_port_media, set_play_alert),
    MEMBER(call_port_media, set_play_speed),
    MEMBER(call_port_media, set_analyse_dtmf),
    MEMBER(call_port_media, set_fax_detection),
    MEMBER(call_port_media, set_conference),
    MEMBER(call_port_media, set_codecs),
    MEMBER(call_port_media, set_secure),
    MEMBER(call_port_media, set_connected_port),
    MEMBER(call_port_media, update_connected_port),
    MEMBER(call_port_media, add_listener),
    MEMBER(call_port_media, remove_listener),
    MEMBER(call_port_media, set_moh_source),
    MEMBER(call_port_media, set_moh_volume),
    MEMBER(call_port_media, set_moh_delta),
    MEMBER(call_port_media, set_moh_destination),
    MEMBER(call_port_media, set_recording),
    MEMBER(call_port_media, rename_recording),
    MEMBER(call_port_media, clear_recordings),
    MEMBER(call_port_media, delete_audio_file),
    MEMBER(call_port_media, conference_announcement),
    MEMBER(call_port_media, set_dialog_timeout),
    MEMBER(call_port_media, cancel_dialog_timeout),
    MEMBER(call_port_media, clear_dialog_timeouts),
    MEMBER(call_port_media, copy_media_state),
    MEMBER(call_port_media, set_media_destination),
    MEMBER(call_port_media, set_fixed_codec),
    MEMBER(call_port_media, clear_srtp_keys),
    MEMBER(call_port_media, set_fixed_destination_mode),
    MEMBER(call_port_sdp_media, state),
    MEMBER(call_port_sdp_media, shared_codecs),
    MEMBER(call_port_sdp_media, write_sdp_media),
    MEMBER(call_port_sdp_media, passthrough_port),
    MEMBER(sip_hooks, local_sip_address),
    MEMBER(sip_hooks, rtp_binding),
    MEMBER(sip_hooks, web_server_address),
    MEMBER(web_hooks, open),
    MEMBER(web_hooks, dispatch),
    MEMBER(web_hooks, input_limit_exceeded),
    MEMBER(web_hooks, close),
    HOOK(mail_outcome_listener),
    HOOK(acd_report_source),
    HOOK(web_url_source),
    HOOK(mailbox_timeout_source),
    HOOK(cfn_timeout_source),
    HOOK(mailbox_counts_source),
};

#undef HOOK
#undef MEMBER

}  // namespace

// Copies the constant table, so a caller may sort or filter its vector without touching the
// original. The copy is shallow: each `name` still points to a string literal and stays valid for
// the life of the program. Calling `is_set` on a copied entry reads the hook as it is at that
// moment.
std::vector<upward_hook> all_upward_hooks() {
  return std::vector<upward_hook>(std::begin(hooks), std::end(hooks));
}

// Runs each entry's test once, so the result is a snapshot: a hook registered after the call stays
// in the returned list until the function is called again. Names come out in table order, and an
// empty vector means that no listed hook is null. The pointers refer to string literals, so the
// caller must not free them.
std::vector<char const*> unset_upward_hooks() {
  std::vector<char const*> names;
  for (upward_hook const& hook : hooks)
    if (!hook.is_set()) names.push_back(hook.name);
  return names;
}

// Only reports: an unset hook does not stop the start-up, and no hook is changed here. Three unset
// hooks give three lines.
void log_unset_upward_hooks() {
  // Leaves before the table is walked, so nothing is collected or formatted when this level is not
  // logged.
  if (!log_enabled(log_general, 4)) return;
  std::vector<char const*> const unset = unset_upward_hooks();
  // A line either way, so the log shows that the check ran.
  if (unset.empty()) log_message(log_general, 4, str("Start-up: every upward hook is set"));
  // An empty list gives this loop no pass, so the "every hook is set" line and the lines here
  // exclude each other.
  for (char const* name : unset)
    log_message(log_general, 4, str_format("Start-up: upward hook %S is not set", name));
}
