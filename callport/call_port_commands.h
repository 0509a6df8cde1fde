// The server half's handlers of the dialog and media commands of the control half: placing
// outgoing legs (StartDialog), the policy and state of incoming ones (SetDialogPolicy,
// SetDialogState), credentials, codecs, named dialog timeouts, caller identity, re-INVITE,
// advice of charge, the move of an IVR's media, and the media commands (ConnectCalls,
// ChangeRTPDest, SetListener, play lists, music on hold, recording, fax detection, conference
// announcements, file deletion).
//
// Each handler takes the raw body of its message element; srv_dispatch calls them on the SIP
// timer thread with srv_run_mutex held. None answers on the bus: the control half learns what
// became of a leg from the port's own events. A command that names no port is dropped.
#pragma once

#include "core/str.h"

void soap_start_dialog(str const& body);
void soap_set_dialog_state(str const& body);
void soap_set_dialog_policy(str const& body);
void soap_set_dialog_credentials(str const& body);
void soap_set_dialog_timeout(str const& body);
void soap_clear_dialog_timeout(str const& body);
void soap_set_codecs(str const& body);
void soap_send_reinvite(str const& body);
void soap_set_dialog_cid(str const& body);
// ReferResult: the port's REFER subscription ends with a NOTIFY carrying the status line (only a
// final status, 200 to 699, counts; a port without a subscription sends nothing).
void soap_refer_result(str const& body);
void soap_send_aoc(str const& body);
void soap_move_ivr(str const& body);

void soap_connect_calls(str const& body);
void soap_change_rtp_dest(str const& body);
void soap_set_listener(str const& body);
void soap_set_playfile(str const& body);
void soap_set_playback_speed(str const& body);
void soap_set_moh_file(str const& body);
void soap_set_recording(str const& body);
void soap_change_record_filename(str const& body);
void soap_fax_detection(str const& body);
void soap_play_conference_announcement(str const& body);
void soap_delete_file(str const& body);

// Whether the bus may name this file for deletion, recording or renaming: no ".." part; a
// relative path only below "recordings/" (where recordings, messages, greetings and names
// live), an absolute path only inside the folder of the recordings location (setting
// record_location, when it is absolute). Logged when refused.
[[nodiscard]] bool audio_path_allowed(str const& path);

// Enters the handlers above in srv_handlers (start-up, before any worker thread runs).
void register_call_port_commands();
