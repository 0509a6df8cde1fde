// The call applications as call control sees them: one DialogResponse as a record, and the
// entries of every application that owns calls (auto attendant, voicemail, groups, external
// calls, feature codes ...). The applications live in folders above call control, so each entry
// is a plain function pointer that the application's folder fills at start-up.
//
// Every entry takes the primary call row that the application owns; it builds its per-call
// state from that row, acts, and writes back only what it changed before it returns. A null
// entry is an application that does not exist (yet): call control then does what the comment
// of the entry says and goes on.
//
// The pointers are written once at start-up, before the worker threads exist, and only read
// afterwards (control half, pbx_mutex held).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/setting_names.h"
#include "core/str.h"

// One DialogResponse: a SIP response that an outgoing leg received. A new record has empty
// texts, zero numbers and has_sdp false.
struct dialog_response {
  str call_id;      // the leg's key; equal to its call row's `id`
  int code = 0;     // SIP status code
  str explanation;  // reason phrase
  uint32_t cseq = 0;
  str method;       // CSeq method
  str state;        // media direction of the leg's SDP
  str redirect;     // the Contact when the response carried exactly one
  bool has_sdp = false;
};

struct call_application_entries {
  // ---- Auto attendant (also rings extensions: every plain call to one is an "attendant" call).
  // Takes the call over; with a destination account rings it, without one runs the menu.
  // Null: the call is refused with 404 "Not Found".
  void (*attendant_start)(int call, int destination, bool cell_check) = nullptr;
  // Intercom: rings the extension named `name` in the call's domain directly.
  // Null: as attendant_start of that extension.
  void (*attendant_call_extension)(int call, str const& name) = nullptr;
  void (*attendant_on_ringing)(int call, dialog_response const& r) = nullptr;
  // True: call control connects the answering leg with the caller.
  bool (*attendant_on_answer)(int call, dialog_response const& r) = nullptr;
  void (*attendant_on_call_failure)(int call, int code, dialog_response const& r,
                                    str const& contact) = nullptr;
  // Ends the call's timing itself.
  void (*attendant_on_hangup)(int call) = nullptr;
  // The account of `domain` whose cell-phone number is `number` (global form); 0 when none.
  // Null: no caller is recognised by a cell phone.
  int (*find_user_by_cell_number)(int domain, str const& number) = nullptr;

  // The prompt list that speaks a number, and the prompt asking to press a key. Null: empty.
  str (*speak_phone_number)(str const& number) = nullptr;
  str (*press_key_file)(str const& key) = nullptr;
  // A number spoken, the dial characters of a text spelled one by one, and a moment (seconds
  // since 1970) said as a date and time in the account's time zone, relative to now. Null: empty.
  str (*speak_number)(int64_t n) = nullptr;
  str (*spell_digits)(str const& text) = nullptr;
  // An amount of money ("3.50") said as a decimal number. Null: empty.
  str (*speak_decimal)(str const& text) = nullptr;
  str (*speak_account_date)(int64_t seconds, int account) = nullptr;
  // A time of day "h:mm" said in the language ("de" 24 hours, others 12). Null: empty.
  str (*speak_time)(str const& time, str const& language) = nullptr;
  // The local time text "yyyy mm dd hh:mm:ss weekday" of a moment in the account's time zone
  // (its own, else its domain's, else the system's). Null: zone_local_time of the system zone.
  str (*account_local_time)(int64_t seconds, int account) = nullptr;

  // ---- What the attendant uses of the applications above it.
  // Provisioning: the name of the ring tone of that type ("internal", "external", "intercom")
  // in the ring-tone file. Null: no ring tone is named.
  str (*ring_tone_name)(str const& type) = nullptr;
  // External calls (apps/extcall/outbound_placement.h): a leg over the account's dial plan
  // (0 when started, its row in `leg`), and whether a trunk's failed leg may go on with the next
  // dial-plan rule. Null: cell phones do not ring, no leg fails over.
  int (*place_outbound_call)(int& leg, int call_row, int account, str const& destination,
                             str const& confirmation, int start_preference) = nullptr;
  bool (*trunk_allows_failover)(int trunk, int code) = nullptr;
  // Feature codes (apps/features): a service flag's state, "true" or "false"; and whether the
  // local time text lies outside the hours (holidays, then Sunday .. Saturday ranges). Null: no
  // flag is on, and every hour counts as business hours.
  str (*service_flag_state)(int account) = nullptr;
  bool (*outside_business_hours)(str const& local_time, str const& holidays, str const& sunday,
                                 str const& monday, str const& tuesday, str const& wednesday,
                                 str const& thursday, str const& friday,
                                 str const& saturday) = nullptr;
  // Mail: tells the account about the missed call of the calls row. Null: no mail.
  void (*send_missed_call_email)(int account, int call) = nullptr;
  // Mail: the trace of the account's latest call record (the trace star code); false when it
  // has none. Null: false, no mail.
  bool (*send_trace_of_last_call)(int account) = nullptr;
  // The local time text "yyyy mm dd hh:mm:ss weekday" of a moment in a time zone (the empty
  // zone: the system's). Null: the same fields in UTC.
  str (*zone_local_time)(int64_t seconds, str const& zone) = nullptr;

  // ---- External calls (dial plans and trunks) and calling cards. Null start: 404 "Not Found".
  // A CO line of the trunk for a new call (apps/extcall/co_lines.h). Null: true with line 0.
  bool (*allocate_co_line)(int trunk, str const& excluded_type, int& line, int account) = nullptr;
  // A "+" number in the form the domain's phones dial. Null: unchanged.
  str (*number_to_dialable)(int domain, str const& number) = nullptr;
  void (*extcall_start)(int call, str const& number) = nullptr;
  void (*extcall_on_ringing)(int call, dialog_response const& r, bool early_media) = nullptr;
  bool (*extcall_on_answered)(int call, dialog_response const& r) = nullptr;
  void (*extcall_on_call_failed)(int call, int code, str const& reason,
                                 dialog_response const& r) = nullptr;
  void (*extcall_end_call_phase)(int call) = nullptr;
  // The outbound menu of a user's own cell phone hands the call (already owned by the external
  // calls) to the dialogue: asks for the number at once when `trusted`, else for the PIN first.
  // Null: the attendant ends the call with 487.
  void (*extcall_ask)(int call, bool trusted) = nullptr;

  // ---- Voicemail. Null start: 404 "Not Found".
  int (*find_mailbox_by_prefix)(int domain, str const& number) = nullptr;
  void (*mailbox_start)(int call) = nullptr;
  // The mailbox's owner reaches it (asked for the PIN when one is set), not a caller leaving a
  // message: the own cell phone's menu. Null: the caller's start above.
  void (*mailbox_start_as_owner)(int call) = nullptr;
  void (*mailbox_on_hangup)(int call) = nullptr;

  // ---- The machine itself: flushes the file systems and reboots (the service code that
  // restores the default configuration ends with it). Returns only when the reboot failed, after
  // logging it. Null: nothing reboots.
  void (*reboot_machine)() = nullptr;

  // ---- Camp-on. The extension became free (its last call ended; presence also calls it when
  // its connected calls fall to zero): a pending callback involving it may start
  // (apps/attendant). A caller call of
  // purpose "camp" for `account` with those From and To texts that calls `number` first
  // (apps/groups). Null: nothing starts.
  void (*check_auto_callbacks)(int account) = nullptr;
  void (*caller_start_camp_on)(int account, str const& from, str const& to, str const& number,
                               bool swap, int seconds) = nullptr;

  // ---- Groups, conferences, paging and the other applications that routing starts by account
  // type. Null start: 404 "Not Found".
  void (*hunt_start)(int call) = nullptr;
  void (*conference_start)(int call) = nullptr;
  void (*hoot_start)(int call) = nullptr;
  void (*acd_start)(int call) = nullptr;
  void (*srvflag_start)(int call) = nullptr;
  void (*ivrnode_start)(int call) = nullptr;
  void (*starcode_start)(int call, str const& text) = nullptr;

  void (*hunt_on_ringing)(int call, dialog_response const& r) = nullptr;
  void (*acd_on_ringing)(int call, dialog_response const& r) = nullptr;
  void (*hoot_on_ringing)(int call, dialog_response const& r) = nullptr;
  bool (*hunt_on_answer)(int call, dialog_response const& r) = nullptr;
  bool (*acd_on_answer)(int call, dialog_response const& r) = nullptr;
  bool (*hoot_on_answer)(int call, dialog_response const& r) = nullptr;
  bool (*caller_on_answer)(int call, dialog_response const& r) = nullptr;
  void (*hunt_on_call_failure)(int call, int code, dialog_response const& r) = nullptr;
  void (*acd_on_call_failure)(int call, int code, dialog_response const& r) = nullptr;
  void (*hoot_on_call_failure)(int call, int code, dialog_response const& r) = nullptr;
  void (*caller_on_call_failure)(int call, int code, dialog_response const& r,
                                 str const& contact) = nullptr;
  void (*conference_on_hangup)(int call) = nullptr;
  // True: a paging member left and the page goes on.
  bool (*hoot_on_hangup)(int call) = nullptr;
  void (*acd_on_hangup)(int call) = nullptr;
  // The agent group serves its next waiting call.
  void (*acd_on_call_update)(int call) = nullptr;
  // Publishes the agent group's queue status when it changed.
  void (*acd_publish_queue_status)(int group) = nullptr;
  // Agent login and logout (apps/groups/acd_agents.h); accounts are `users` row ids. One group
  // (`report` set when a single group was asked for: the agent's `login_stat` is stamped and
  // the change logged), or every group of the agent's domain. True: logged in afterwards /
  // logged out now. Null: every login and logout is refused and nobody counts as logged in.
  bool (*agent_login)(int agent, int group, bool report) = nullptr;
  bool (*agent_logout)(int agent, int group, bool report) = nullptr;
  bool (*agent_login_all)(int agent) = nullptr;
  bool (*agent_logout_all)(int agent) = nullptr;
  bool (*agent_in_acd)(int agent, int group) = nullptr;
  bool (*agent_in_any_acd)(int agent) = nullptr;

  // ---- Group features that routing consults: a parked, a pickable or a group-pickup call for
  // the account (0: none), and joining two calls. Null: nothing is found; join refuses.
  int (*find_parked_call)(int account, int call, str const& orbit) = nullptr;
  int (*find_pickup_call)(int account, int call, str const& target) = nullptr;
  int (*find_group_pickup_call)(int account, int call) = nullptr;
  void (*join_calls)(int call, int other) = nullptr;

  // ---- What the feature codes use of the applications and services beside them. Voicemail:
  // connects the call (already owned by the mailbox) and records the owner's greeting, and sends
  // the account's message summary to its subscribers. The attendant: whether the extension can
  // take a call now (not in do-not-disturb, registered, a free line). Null: no greeting is
  // recorded, no summary is sent, every extension counts as reachable.
  void (*mailbox_start_greeting)(int call) = nullptr;
  void (*send_mwi_notify)(int account) = nullptr;
  // Voicemail: the account's RFC 3842 message summary body. Null: no summary (a hot-desking
  // phone keeps showing its own messages).
  str (*message_summary)(int account) = nullptr;
  bool (*extension_reachable)(int account) = nullptr;

  // ---- Feature codes: does the account's `column` (number patterns, "*") admit `other`?
  // Null: only the account itself.
  bool (*account_permits)(int account, int other, str const& column) = nullptr;

  // ---- Presence: writes the call's owner and type and notifies the old and new owner.
  // Null: the two columns are written and nobody is notified.
  void (*set_call_owner)(int call, int account, str const& type) = nullptr;
  // The live `registrations` rows of an account for an event package ("" registered contacts);
  // expired rows met on the way are deleted. Null: the rows of the account, unchecked.
  std::set<int> (*find_registrations)(int account, str const& event) = nullptr;
  // The account that stands in for an extension (its redirection setting names an account of
  // the same domain), else the account itself. Null: the account itself.
  int (*redirection_target)(int account) = nullptr;
  // Delivers an event body (message-summary, check-sync ...) to the registrations row `row`, or
  // with row 0 to the account's subscribers of the event. Null: nothing is sent.
  void (*send_notify_to_subscribers)(int account, int row, str const& event, str const& type,
                                     str const& body) = nullptr;

  // ---- Presence: an instant message from `sender` to every live registered phone of
  // `receiver`; the number of live contacts. Null: nothing is sent.
  int (*send_instant_message)(int sender, int receiver, str const& body, str const& content_type,
                              str const& subject) = nullptr;

  // ---- Presence, for the applications below it: the record of a `buttons` row to the phones of
  // its owners (forced: also keys that never change), and the account's "dnd", "login" and
  // "redirect" keys with its web waiters. Null: no key is sent.
  void (*send_button_state)(int key, bool forced) = nullptr;
  void (*refresh_account_buttons)(int account) = nullptr;

  // ---- Call records and mail. A finished call record (see call_timing.h), an emergency record
  // of 23 texts for the record destinations, and an administrator mail under a setting that
  // switches it. Null: nothing is written or sent.
  void (*write_cdr)(std::vector<str> const& values) = nullptr;
  // The same, for a record the call journal keeps in `journal_slot` (-1: none) until the
  // record writer has written it (records/cdr_record_writer.h).
  void (*write_cdr_kept)(std::vector<str> const& values, int journal_slot) = nullptr;
  void (*send_cdr)(std::vector<str> const& values) = nullptr;
  void (*send_admin_email)(setting n, str const& subject, str const& body) = nullptr;

  // The local date and time of a moment in a domain's time zone: year, month, day, time of day
  // and weekday, blank-separated. Null: the same fields in UTC.
  str (*domain_local_time)(int64_t seconds, int domain) = nullptr;

  // ---- Calling cards: the charge record of a call row while it still exists. Null: none.
  void (*send_calling_card_cdr)(int call, str const& id, str const& cdr_callid) = nullptr;

  // ---- Reports about a running leg: a key (DialogDTMF), a named dialog timer that ran out
  // (DialogTimoutReport) and the end of a play list (DialogEOF). Unlike the entries above these
  // take the row of the reporting leg, which may be a secondary leg of the call. Null: the
  // report is dropped.
  void (*mailbox_on_dtmf)(int call, str const& key) = nullptr;
  void (*attendant_on_dtmf)(int call, str const& key) = nullptr;
  void (*hunt_on_dtmf)(int call, str const& key) = nullptr;
  void (*acd_on_dtmf)(int call, str const& key) = nullptr;
  void (*starcode_on_dtmf)(int call, str const& key) = nullptr;
  void (*conference_on_dtmf)(int call, str const& key) = nullptr;
  void (*srvflag_on_dtmf)(int call, str const& key) = nullptr;
  void (*ivrnode_on_dtmf)(int call, str const& key) = nullptr;
  void (*extcall_on_dtmf)(int call, str const& key) = nullptr;
  void (*caller_on_dtmf)(int call, str const& key) = nullptr;
  // A key of a called party that an attendant screens: `call` is the attendant's primary row,
  // `leg_key` the reporting leg.
  void (*attendant_on_called_party_dtmf)(int call, str const& leg_key, str const& key) = nullptr;

  void (*attendant_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*hunt_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*extcall_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*acd_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*mailbox_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*caller_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*ivrnode_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  void (*conference_on_timeout)(int call, str const& name, str const& argument) = nullptr;
  // The reminder timer of a parked call (the row is still in state "park").
  void (*park_reminder_timeout)(int call, int argument) = nullptr;

  void (*mailbox_on_playback_end)(int call) = nullptr;
  void (*attendant_on_playback_end)(int call) = nullptr;
  void (*hunt_on_playback_end)(int call) = nullptr;
  void (*acd_on_playback_end)(int call) = nullptr;
  void (*conference_on_playback_end)(int call) = nullptr;
  void (*starcode_on_playback_end)(int call) = nullptr;
  void (*extcall_on_playback_end)(int call) = nullptr;
  void (*srvflag_on_playback_end)(int call) = nullptr;
  void (*ivrnode_on_playback_end)(int call) = nullptr;
  void (*caller_on_playback_end)(int call) = nullptr;
  // The end of a prompt played to an attendant's outgoing leg `leg_key`; `call` is the
  // attendant's primary row.
  void (*attendant_on_leg_playback_end)(int call, str const& leg_key) = nullptr;

  // ---- Voicemail: a new message of type `type` in the account's mailbox for a recording of
  // the call row; returns its file name ("recordings/msg<n>.wav"). Null: nothing is recorded.
  str (*store_call_recording_message)(int call, int account, str const& type) = nullptr;

  // ---- Mail templates and the mail queue (records/), for the mails of the applications: a
  // template text for a domain, its expansion over variables (translations in the language of
  // variable "lang"), and one mail to each address of an account, giving the number of mails
  // queued. Null: empty template, no mail.
  str (*load_mail_template)(int domain, str const& name) = nullptr;
  str (*expand_mail_template)(str const& text, std::map<str, str>& variables,
                              str const& section) = nullptr;
  int (*mail_to_account)(int account, str const& subject, str const& content_type,
                         str const& transfer_encoding, str const& body) = nullptr;

  // ---- Groups: a call the exchange places itself from the account to `to` (name-addr),
  // ringing `seconds`, that reminds of a new voicemail; key 1 opens the mailbox with owner
  // access. Null: no reminder call.
  void (*start_mwi_call)(int account, str const& from, str const& to, int seconds) = nullptr;

  // ---- Group calls (apps/groups): what conference bookings and hunt groups use of the layers
  // above. The attendant: may the account's cell phones ring now (its hours, its service flag)?
  // Null: always. Time zones: the time value (seconds since 1970) of local wall-clock fields in
  // a zone, 0 for fields out of range. Null: the fields read as UTC. Mail: one mail to one
  // address from the domain's sender; false when refused. Null: no mail.
  bool (*cell_phone_allowed_now)(int account) = nullptr;
  uint32_t (*zone_time_to_utc)(str const& zone, int year, int month, int day, int hour,
                               int minute, int second) = nullptr;
  bool (*mail_to_address)(int domain, str const& to, str const& subject, str const& content_type,
                          str const& transfer_encoding, str const& body) = nullptr;

  // ---- Charging (money texts, see apps/extcall/money.h). Null: calls are not charged.
  bool (*has_credit)(int account, str const& price) = nullptr;
  bool (*deduct_credit)(int account, str const& amount) = nullptr;
  str (*add_money_amounts)(str const& a, str const& b) = nullptr;
  str (*aoc_charging_text)(str const& amount) = nullptr;
};

// The one table of entries. Written at start-up only.
extern call_application_entries call_apps;

// The owner through the presence entry, or the two columns when there is none.
void change_call_owner(int call, int account, str const& type);
// The live registrations of an account through the presence entry (rows in ascending id).
std::set<int> live_registrations(int account, str const& event);
