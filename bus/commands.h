// The command builders of the control half: one function per command that the control half
// sends to the server half. Each writes the body "<sns:Name>" + fields + "</sns:Name>" in the
// fixed field order and posts it to srv_queue through ctrl_send_envelope.
//
// Field rules, the same for every builder:
//   - every text value is escaped with xml_escape (values from administrators or the network -
//     UUIDs, directions, ring headers, header names - included), so no value can break the
//     envelope or inject an element;
//   - numbers are plain decimal text; flags "true" and "false";
//   - an optional field is left out, tags included, when its condition fails (empty text, clear
//     flag); every other field is always written.
// `CallID` names a call port by its key (SIP Call-ID, "#", the port's own tag) in the dialog and
// media commands, and a registration or subscription by its plain Call-ID in the registration
// commands.
//
// Builders run on control-half threads with pbx_mutex held (the play-list expansion reads the
// calls and domains tables and the settings); they never take srv_run_mutex, keep no state,
// cannot fail and do not check that the port they name exists. The server half drops a command
// for an unknown port.
//
// SetupTrunk and DeleteTrunk are built by the store's trunk administration
// (store/trunk_rows.h: ctrl_send_setup_trunk, ctrl_send_delete_trunk), which posts them through
// the `bus_body_sender` hook that bus_start connects.
#pragma once

#include <map>
#include <set>

#include "core/str.h"

// ---- Play lists -------------------------------------------------------------------------------

// Expands the prefixes of a play list (audio file names separated by blanks): "$a/..." to
// "audio_<call language>/...", "$t/..." to "audio_<tone language>/...", "$m/..." to
// "audio_moh/...". The languages come from the calls row whose id is `key` and its domain,
// then the settings language_audio / language_tones, then "en". Runs of blanks collapse to one;
// other words stay as they are, so an expanded list expands to itself. Caller holds pbx_mutex.
str expand_play_list(str const& key, str const& list);

// ---- Dialog commands --------------------------------------------------------------------------

// StartDialog, full form: opens an outgoing leg on a new port and sends its INVITE.
void ctrl_send_start_dialog(str const& key, str const& uri, str const& from, str const& to,
                            str const& outbound_proxy, str const& alert_info, str const& identity,
                            bool clip, str const& privacy_style, str const& diversion,
                            str const& trunk, str const& registration, str const& other_side,
                            bool secure, str const& username, str const& password,
                            str const& picture, bool accept_redirect, str const& codecs,
                            bool codec_lock, bool analyse_dtmf);
// StartDialog, media form: a port that only sends media to "ip:<address>".
void ctrl_send_start_dialog_media(str const& key, str const& media_destination);
// SetDialogState: play list (expanded here; "Play %s" logged), how to answer, which conference.
void ctrl_send_set_dialog_state(str const& key, str const& play_list, bool loop, bool alert,
                                str const& conference, bool analyse_dtmf, int state_code,
                                str const& reason, str const& picture);
// SetDialogPolicy: with `found` clear only CallID and Found "false" are written.
void ctrl_send_set_dialog_policy(bool found, bool trunk, str const& key, str const& trusted,
                                 str const& realm, str const& username, str const& password,
                                 str const& challenge_refresh);
void ctrl_send_set_dialog_credentials(str const& key, str const& username, str const& password);
void ctrl_send_set_codecs(str const& key, str const& codecs, bool codec_lock);
void ctrl_send_set_dialog_cid(str const& key, str const& from, str const& to, bool only);
void ctrl_send_reinvite(str const& key, str const& from, str const& to);
// ReferResult: the outcome of the transfer that the leg's last REFER asked for, a final SIP
// status (200 when the transfer was carried out) that ends the leg's REFER subscription with a
// NOTIFY (RFC 3515 2.4.5). Sent before any command that ends the leg.
void ctrl_send_refer_result(str const& key, int code, str const& reason);
// SetDialogTimeout; an empty `delay_ms` writes no Expires, which cancels the timer of that name.
void ctrl_send_set_dialog_timeout(str const& key, str const& delay_ms, str const& name,
                                  str const& argument);
// SetDialogTimeout from whole seconds (Expires = seconds * 1000, Arg2 empty).
void ctrl_send_set_dialog_timeout_seconds(str const& key, int seconds, str const& name);
// ClearDialogTimeout; left out when the last one for the key was sent with no SetDialogTimeout
// or MoveIVR to it since (the port's timers are cleared already).
void ctrl_send_clear_dialog_timeout(str const& key);

// ---- Registration, trunk and system commands --------------------------------------------------

// SetRegisterPolicy: with `found` clear only CallID and Found "false" are written.
void ctrl_send_set_register_policy(bool found, str const& call_id, str const& trusted,
                                   str const& realm, str const& username, str const& password,
                                   str const& challenge_refresh);
void ctrl_send_register_response(str const& call_id, unsigned cseq, int code, str const& reason,
                                 int expires);
void ctrl_send_set_password(str const& registration, str const& password);
// SendPassword: Username and Password left out when empty.
void ctrl_send_password(str const& index, str const& username, str const& password);
// SendMessage: one ID per registration (set order), CallID, From, To, Method, Type, Body, then
// one <OtherHeader name="..."> per extra header (map order).
void ctrl_send_sip_message(std::set<str> const& registrations, str const& method, str const& from,
                           str const& to, str const& call_id, str const& type, str const& body,
                           std::map<str, str> const& headers);
void ctrl_send_notify(str const& call_id, str const& event, str const& type, str const& body);
void ctrl_send_reregister_trunk(str const& trunk_key);
// Reset: "<sns:Reset></sns:Reset>", no fields.
void ctrl_send_reset();

// ---- Media commands ---------------------------------------------------------------------------

void ctrl_send_connect_calls(str const& first_key, str const& second_key);
// SetListener: Add and Sub each left out when empty.
void ctrl_send_set_listener(str const& key, str const& add, str const& sub);
void ctrl_send_change_rtp_dest(str const& key, str const& add);
void ctrl_send_move_ivr(str const& from_key, str const& to_key);
void ctrl_send_aoc(str const& key, str const& aoc);
// SetMohFile: "file:x" maps to "$m/x" (or "x" when it starts with "$"), then expand_play_list.
// Music off (no source, 0, -512) is left out when it was the last SetMohFile for the key and no
// MoveIVR went to it since (no music plays there).
void ctrl_send_set_moh_file(str const& key, str const& source, int destination_volume,
                            int volume_step);
// SetPlayfile: play list expanded ("Play %s" logged); Speed left out when empty.
void ctrl_send_set_playfile(str const& key, str const& play_list, bool loop, str const& speed);
void ctrl_send_set_playback_speed(str const& key, int speed);
// PlayConferenceAnnoucement (spelled so): the key only serves the expansion and is not written.
void ctrl_send_play_conference_announcement(str const& key, str const& conference,
                                            str const& play_list);
// SetRecording: Duration (from max_rec_duration, else max_call_duration) only with a file.
void ctrl_send_set_recording(str const& key, str const& name, str const& file, bool compress);
void ctrl_send_change_record_filename(str const& key, str const& name, str const& file);
void ctrl_send_fax_detection(str const& key, bool detect);
void ctrl_send_delete_file(str const& path);
