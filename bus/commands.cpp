// The command builders of the control half and the play-list expansion.
#include "bus/commands.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <unordered_set>

#include "bus/bus.h"
#include "bus/bus_writer.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "store/table.h"

using namespace bus_writer;

namespace {

str const& column_id() {
  static str const name("id");
  return name;
}

// The keys for which the last command of a kind would change nothing if sent again: music
// switched off (no source, gain 0, step -512) and the dialog timers cleared. A port plays music
// and runs dialog timers only by what this half sends it (a source, a timer, a MoveIVR), and
// each of those takes its key out of the set again; a port set up anew has neither. So the
// repeat is left out, and a key may be forgotten at any time, which only sends a repeat again:
// the sets are emptied when they grow large. Sets by hash: they are only asked whether they
// hold a key, several times a call, and hold up to 2,048 keys. Control half only, with
// pbx_mutex held.
std::unordered_set<str> music_off_keys;
std::unordered_set<str> timers_cleared_keys;
constexpr size_t max_remembered_keys = 2048;

void remember(std::unordered_set<str>& keys, str const& key) {
  if (keys.size() >= max_remembered_keys) keys.clear();
  // A copy of its own: the key is mostly a view of the envelope it came in, whose whole block a
  // remembered view would keep alive until the set forgets it.
  if (!keys.contains(key)) keys.insert(own_text(key));
}

// The calls row of a port key; 0 when there is none.
int call_row_of(str const& key) { return key.is_empty() ? 0 : calls.find(column_id(), key); }

// The audio language of a call: the row's lang, its domain's lang_audio, the setting
// language_audio, then "en".
str call_audio_language(int row) {
  str language;
  if (row != 0) {
    language = calls.get(row, "lang");
    if (language.is_empty()) language = domains.get(calls.get_int(row, "domain"), "lang_audio");
  }
  if (language.is_empty()) language = get_setting(setting::language_audio);
  if (language.is_empty()) language = str("en");
  return language;
}

// The tone language: the call's domain's lang_tones, the setting language_tones, then "en".
str call_tone_language(int row) {
  str language;
  if (row != 0) language = domains.get(calls.get_int(row, "domain"), "lang_tones");
  if (language.is_empty()) language = get_setting(setting::language_tones);
  if (language.is_empty()) language = str("en");
  return language;
}

// Expands the list and logs "Play %s" when it is not empty (media, level 8).
str expand_and_log(str const& key, str const& play_list) {
  str expanded = expand_play_list(key, play_list);
  if (!expanded.is_empty() && log_enabled(log_media, 8))
    log_message(log_media, 8, str_format("Play %s", str_arg(expanded)));
  return expanded;
}

// A list that expands to itself: no '$' anywhere, no blank at either end nor two together.
bool expands_to_itself(char const* p, int32_t n) {
  if (n == 0) return true;
  if (p[0] == ' ' || p[n - 1] == ' ' || memchr(p, '$', size_t(n)) != nullptr) return false;
  for (char const* blank = static_cast<char const*>(memchr(p, ' ', size_t(n))); blank != nullptr;
       blank = static_cast<char const*>(memchr(blank + 1, ' ', size_t(p + n - blank - 1))))
    if (blank[1] == ' ') return false;
  return true;
}

}  // namespace

str expand_play_list(str const& key, str const& list) {
  // Most lists are empty or expanded already (a command is often given an expanded list).
  if (expands_to_itself(list.peek(), list.length())) return list;
  str result;
  str audio_language, tone_language;
  bool row_known = false;
  int row = 0;
  char const* p = list.data();
  int32_t n = list.length();
  int32_t i = 0;
  for (;;) {
    while (i < n && p[i] == ' ') i++;
    if (i >= n) break;
    int32_t start = i;
    while (i < n && p[i] != ' ') i++;
    if (!result.is_empty()) result.append_char(' ');
    // Each word goes into the result as it is read: no text is made for it.
    char const kind = i - start > 1 && p[start] == '$' ? p[start + 1] : 0;
    if (kind != 'a' && kind != 't' && kind != 'm') {
      if (result.is_empty())
        result = list.view(start, i);  // a list of one plain word is a view of it
      else
        result.append_bytes(p + start, i - start);
      continue;
    }
    if (!row_known && kind != 'm') {
      row = call_row_of(key);
      row_known = true;
    }
    result += "audio_";
    if (kind == 'a') {
      if (audio_language.is_empty()) audio_language = call_audio_language(row);
      result += audio_language;
    } else if (kind == 't') {
      if (tone_language.is_empty()) tone_language = call_tone_language(row);
      result += tone_language;
    } else {
      result += "moh";
    }
    result.append_bytes(p + start + 2, i - start - 2);
  }
  return result;
}

// ---- Dialog commands --------------------------------------------------------------------------

void ctrl_send_start_dialog(str const& key, str const& uri, str const& from, str const& to,
                            str const& outbound_proxy, str const& alert_info, str const& identity,
                            bool clip, str const& privacy_style, str const& diversion,
                            str const& trunk, str const& registration, str const& other_side,
                            bool secure, str const& username, str const& password,
                            str const& picture, bool accept_redirect, str const& codecs,
                            bool codec_lock, bool analyse_dtmf) {
  bus_message out;
  raw(out, "<sns:StartDialog>");
  text(out, "CallID", key);
  text(out, "AlertInfo", alert_info);
  text(out, "URI", uri);
  text(out, "From", from);
  text(out, "To", to);
  optional(out, "Identity", identity);
  if (clip) made(out, "CLIP", str::t);
  optional(out, "PrivacyStyle", privacy_style);
  text(out, "OutboundProxy", outbound_proxy);
  optional(out, "Trunk", trunk);
  optional(out, "Registration", registration);
  optional(out, "OtherSide", other_side);
  if (secure) made(out, "Secure", str::t);
  optional(out, "Username", username);
  optional(out, "Password", password);
  optional(out, "Diversion", diversion);
  optional(out, "Picture", picture);
  if (accept_redirect) made(out, "AcceptRedirect", str::t);
  flag(out, "AnalyseDTMF", analyse_dtmf);
  optional(out, "Codec", codecs);
  flag(out, "CodecLock", codec_lock);
  raw(out, "</sns:StartDialog>");
  ctrl_post(out);
}

void ctrl_send_start_dialog_media(str const& key, str const& media_destination) {
  bus_message out;
  raw(out, "<sns:StartDialog>");
  text(out, "CallID", key);
  text(out, "MediaDestination", media_destination);
  raw(out, "</sns:StartDialog>");
  ctrl_post(out);
}

void ctrl_send_set_dialog_state(str const& key, str const& play_list, bool loop, bool alert,
                                str const& conference, bool analyse_dtmf, int state_code,
                                str const& reason, str const& picture) {
  bus_message out;
  raw(out, "<sns:SetDialogState>");
  text(out, "CallID", key);
  text(out, "PlayFile", expand_and_log(key, play_list));
  flag(out, "PlayLoop", loop);
  flag(out, "PlayAlert", alert);
  text(out, "ConfDest", conference);
  flag(out, "AnalyseDTMF", analyse_dtmf);
  number(out, "StateCode", state_code);
  text(out, "StateReason", reason);
  optional(out, "Picture", picture);
  raw(out, "</sns:SetDialogState>");
  ctrl_post(out);
}

void ctrl_send_set_dialog_policy(bool found, bool trunk, str const& key, str const& trusted,
                                 str const& realm, str const& username, str const& password,
                                 str const& challenge_refresh) {
  bus_message out;
  raw(out, "<sns:SetDialogPolicy>");
  text(out, "CallID", key);
  flag(out, "Found", found);
  if (found) {
    text(out, "Trusted", trusted);
    text(out, "Realm", realm);
    text(out, "Username", username);
    text(out, "Password", password);
    text(out, "ChallengeRefresh", challenge_refresh);
    flag(out, "Trunk", trunk);
  }
  raw(out, "</sns:SetDialogPolicy>");
  ctrl_post(out);
}

void ctrl_send_set_dialog_credentials(str const& key, str const& username, str const& password) {
  bus_message out;
  raw(out, "<sns:SetDialogCredentials>");
  text(out, "CallID", key);
  text(out, "Username", username);
  text(out, "Password", password);
  raw(out, "</sns:SetDialogCredentials>");
  ctrl_post(out);
}

void ctrl_send_set_codecs(str const& key, str const& codecs, bool codec_lock) {
  bus_message out;
  raw(out, "<sns:SetCodecs>");
  text(out, "CallID", key);
  optional(out, "Codec", codecs);
  flag(out, "CodecLock", codec_lock);
  raw(out, "</sns:SetCodecs>");
  ctrl_post(out);
}

void ctrl_send_set_dialog_cid(str const& key, str const& from, str const& to, bool only) {
  bus_message out;
  raw(out, "<sns:SetDialogCID>");
  text(out, "CallID", key);
  text(out, "From", from);
  text(out, "To", to);
  flag(out, "Only", only);
  raw(out, "</sns:SetDialogCID>");
  ctrl_post(out);
}

void ctrl_send_reinvite(str const& key, str const& from, str const& to) {
  bus_message out;
  raw(out, "<sns:SendReinvite>");
  text(out, "CallID", key);
  text(out, "From", from);
  text(out, "To", to);
  raw(out, "</sns:SendReinvite>");
  ctrl_post(out);
}

void ctrl_send_refer_result(str const& key, int code, str const& reason) {
  bus_message out;
  raw(out, "<sns:ReferResult>");
  text(out, "CallID", key);
  number(out, "StateCode", code);
  text(out, "StateReason", reason);
  raw(out, "</sns:ReferResult>");
  ctrl_post(out);
}

void ctrl_send_set_dialog_timeout(str const& key, str const& delay_ms, str const& name,
                                  str const& argument) {
  timers_cleared_keys.erase(key);
  bus_message out;
  raw(out, "<sns:SetDialogTimeout>");
  text(out, "CallID", key);
  text(out, "Arg1", name);
  text(out, "Arg2", argument);
  optional(out, "Expires", delay_ms);
  raw(out, "</sns:SetDialogTimeout>");
  ctrl_post(out);
}

void ctrl_send_set_dialog_timeout_seconds(str const& key, int seconds, str const& name) {
  // In 64 bits: a delay of weeks in seconds must not wrap into a negative millisecond count.
  char text_ms[24];
  int length = snprintf(text_ms, sizeof text_ms, "%lld", (long long)seconds * 1000);
  ctrl_send_set_dialog_timeout(key, str(text_ms, length), name, str());
}

void ctrl_send_clear_dialog_timeout(str const& key) {
  if (timers_cleared_keys.count(key) != 0) return;
  bus_message out;
  raw(out, "<sns:ClearDialogTimeout>");
  text(out, "CallID", key);
  raw(out, "</sns:ClearDialogTimeout>");
  ctrl_post(out);
  remember(timers_cleared_keys, key);
}

// ---- Registration, trunk and system commands --------------------------------------------------

void ctrl_send_set_register_policy(bool found, str const& call_id, str const& trusted,
                                   str const& realm, str const& username, str const& password,
                                   str const& challenge_refresh) {
  bus_message out;
  raw(out, "<sns:SetRegisterPolicy>");
  text(out, "CallID", call_id);
  flag(out, "Found", found);
  if (found) {
    text(out, "Trusted", trusted);
    text(out, "Realm", realm);
    text(out, "Username", username);
    text(out, "Password", password);
    optional(out, "ChallengeRefresh", challenge_refresh);
  }
  raw(out, "</sns:SetRegisterPolicy>");
  ctrl_post(out);
}

void ctrl_send_register_response(str const& call_id, unsigned cseq, int code, str const& reason,
                                 int expires) {
  bus_message out;
  raw(out, "<sns:RegisterResponse>");
  text(out, "CallID", call_id);
  unsigned_number(out, "CSeq", cseq);
  number(out, "Code", code);
  text(out, "Explanation", reason);
  number(out, "Expires", expires);
  raw(out, "</sns:RegisterResponse>");
  ctrl_post(out);
}

void ctrl_send_set_password(str const& registration, str const& password) {
  bus_message out;
  raw(out, "<sns:SetPassword>");
  text(out, "ID", registration);
  text(out, "Password", password);
  raw(out, "</sns:SetPassword>");
  ctrl_post(out);
}

void ctrl_send_password(str const& index, str const& username, str const& password) {
  bus_message out;
  raw(out, "<sns:SendPassword>");
  text(out, "Index", index);
  optional(out, "Username", username);
  optional(out, "Password", password);
  raw(out, "</sns:SendPassword>");
  ctrl_post(out);
}

void ctrl_send_sip_message(std::set<str> const& registrations, str const& method, str const& from,
                           str const& to, str const& call_id, str const& type, str const& body,
                           std::map<str, str> const& headers) {
  bus_message out;
  raw(out, "<sns:SendMessage>");
  for (str const& id : registrations) text(out, "ID", id);
  text(out, "CallID", call_id);
  text(out, "From", from);
  text(out, "To", to);
  text(out, "Method", method);
  text(out, "Type", type);
  text(out, "Body", body);
  for (auto const& [name, value] : headers) {
    // The header name is escaped whatever it holds: a name from the network or an
    // administrator must not be able to close the attribute or the tag.
    raw(out, "<OtherHeader name=");
    out += xml_quote(name);
    out.append_char('>');
    out += xml_escape(value);
    raw(out, "</OtherHeader>");
  }
  raw(out, "</sns:SendMessage>");
  ctrl_post(out);
}

void ctrl_send_notify(str const& call_id, str const& event, str const& type, str const& body) {
  bus_message out;
  raw(out, "<sns:SendNotify>");
  text(out, "CallID", call_id);
  text(out, "Event", event);
  text(out, "Type", type);
  text(out, "Body", body);
  raw(out, "</sns:SendNotify>");
  ctrl_post(out);
}

void ctrl_send_reregister_trunk(str const& trunk_key) {
  bus_message out;
  raw(out, "<sns:ReregisterTrunk>");
  text(out, "Name", trunk_key);
  raw(out, "</sns:ReregisterTrunk>");
  ctrl_post(out);
}

void ctrl_send_reset() { ctrl_send_envelope(str("<sns:Reset></sns:Reset>")); }

// ---- Media commands ---------------------------------------------------------------------------

void ctrl_send_connect_calls(str const& first_key, str const& second_key) {
  bus_message out;
  raw(out, "<sns:ConnectCalls>");
  text(out, "CallID", first_key);
  text(out, "CallID", second_key);
  raw(out, "</sns:ConnectCalls>");
  ctrl_post(out);
}

void ctrl_send_set_listener(str const& key, str const& add, str const& sub) {
  bus_message out;
  raw(out, "<sns:SetListener>");
  text(out, "CallID", key);
  optional(out, "Add", add);
  optional(out, "Sub", sub);
  raw(out, "</sns:SetListener>");
  ctrl_post(out);
}

void ctrl_send_change_rtp_dest(str const& key, str const& add) {
  bus_message out;
  raw(out, "<sns:ChangeRTPDest>");
  text(out, "CallID", key);
  text(out, "Add", add);
  raw(out, "</sns:ChangeRTPDest>");
  ctrl_post(out);
}

void ctrl_send_move_ivr(str const& from_key, str const& to_key) {
  // The target takes over the source's music and dialog timers.
  music_off_keys.erase(to_key);
  timers_cleared_keys.erase(to_key);
  bus_message out;
  raw(out, "<sns:MoveIVR>");
  text(out, "From", from_key);
  text(out, "To", to_key);
  raw(out, "</sns:MoveIVR>");
  ctrl_post(out);
}

void ctrl_send_aoc(str const& key, str const& aoc) {
  bus_message out;
  raw(out, "<sns:SendAOC>");
  text(out, "CallID", key);
  text(out, "AOC", aoc);
  raw(out, "</sns:SendAOC>");
  ctrl_post(out);
}

void ctrl_send_set_moh_file(str const& key, str const& source, int destination_volume,
                            int volume_step) {
  bool const off = source.is_empty() && destination_volume == 0 && volume_step == -512;
  if (off && music_off_keys.count(key) != 0) return;
  if (off)
    remember(music_off_keys, key);
  else
    music_off_keys.erase(key);
  str mapped = source;
  if (source.field(0, ':') == "file") {
    // Everything after the first part and its colon: "file:moh.wav" -> "moh.wav".
    int32_t start = 0;
    while (source.char_at(start) == ':') start++;
    int32_t colon = source.find_char(':', start);
    mapped = colon < 0 ? str() : source.substr_from(colon + 1);
    if (mapped.char_at(0) != '$') mapped = str("$m/") + mapped;
  }
  bus_message out;
  raw(out, "<sns:SetMohFile>");
  text(out, "CallID", key);
  text(out, "MOHFile", expand_play_list(key, mapped));
  number(out, "MOHDestination", destination_volume);
  number(out, "MOHDelta", volume_step);
  raw(out, "</sns:SetMohFile>");
  ctrl_post(out);
}

void ctrl_send_set_playfile(str const& key, str const& play_list, bool loop, str const& speed) {
  bus_message out;
  raw(out, "<sns:SetPlayfile>");
  text(out, "CallID", key);
  flag(out, "PlayLoop", loop);
  text(out, "PlayFile", expand_and_log(key, play_list));
  optional(out, "Speed", speed);
  raw(out, "</sns:SetPlayfile>");
  ctrl_post(out);
}

void ctrl_send_set_playback_speed(str const& key, int speed) {
  bus_message out;
  raw(out, "<sns:SetPlaybackSpeed>");
  text(out, "CallID", key);
  number(out, "Speed", speed);
  raw(out, "</sns:SetPlaybackSpeed>");
  ctrl_post(out);
}

void ctrl_send_play_conference_announcement(str const& key, str const& conference,
                                            str const& play_list) {
  bus_message out;
  raw(out, "<sns:PlayConferenceAnnoucement>");
  text(out, "Conference", conference);
  text(out, "Name", expand_play_list(key, play_list));
  raw(out, "</sns:PlayConferenceAnnoucement>");
  ctrl_post(out);
}

void ctrl_send_set_recording(str const& key, str const& name, str const& file, bool compress) {
  bus_message out;
  raw(out, "<sns:SetRecording>");
  text(out, "CallID", key);
  text(out, "ID", name);
  flag(out, "RecordCompress", compress);
  text(out, "RecordFile", file);
  if (!file.is_empty()) {
    str limit = get_setting(setting::max_rec_duration);
    if (limit.is_empty()) limit = get_setting(setting::max_call_duration);
    number(out, "Duration", limit.to_int());
  }
  raw(out, "</sns:SetRecording>");
  ctrl_post(out);
}

void ctrl_send_change_record_filename(str const& key, str const& name, str const& file) {
  bus_message out;
  raw(out, "<sns:ChangeRecordFilename>");
  text(out, "CallID", key);
  text(out, "ID", name);
  text(out, "RecordFile", file);
  raw(out, "</sns:ChangeRecordFilename>");
  ctrl_post(out);
}

void ctrl_send_fax_detection(str const& key, bool detect) {
  bus_message out;
  raw(out, "<sns:FaxDetection>");
  text(out, "CallID", key);
  flag(out, "Fax", detect);
  raw(out, "</sns:FaxDetection>");
  ctrl_post(out);
}

void ctrl_send_delete_file(str const& path) {
  bus_message out;
  raw(out, "<sns:DeleteFile>");
  text(out, "Name", path);
  raw(out, "</sns:DeleteFile>");
  ctrl_post(out);
}
