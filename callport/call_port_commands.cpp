#include "callport/call_port_commands.h"

#include "bus/bus.h"
#include "bus/events.h"
#include "callport/call_port_dialog_io.h"
#include "callport/call_port_in_dialog.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_requests.h"
#include "callport/call_port_responses.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/file.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/name_addr.h"

namespace {

// ---- Reading fields ----

// Boolean fields are "true" in any case.
bool flag(bus_fields const& f, char const* name) { return f.flag_any_case(name); }

// The port a key names; null when none.
call_port* port_of(str const& key) {
  int index = find_call_port_by_key(key);
  return index < 0 ? nullptr : &call_ports[index];
}

call_port* port_of(bus_fields const& f) { return port_of(f.text("CallID")); }

// Call-ID and tag of a key ("#" separates them; neither may hold one).
bool split_key(str const& key, str& call_id, str& tag) {
  int hash = key.find_char('#');
  if (hash <= 0 || hash == key.length() - 1) return false;
  call_id = key.left(hash);
  tag = key.substr_from(hash + 1);
  return tag.find_char('#') < 0;
}

template <class F>
void media(F hook, int index) {
  if (hook) hook(index);
}

// ---- StartDialog ----

// The values the media half starts with on a port that the control half opens.
void prepare_media(call_port& port) {
  int i = port.index;
  if (call_port_media.set_play_files) call_port_media.set_play_files(i, str());
  media(call_port_media.clear_recordings, i);
  if (call_port_media.set_conference) call_port_media.set_conference(i, 0);
  port.analyse_dtmf = false;
  if (call_port_media.set_analyse_dtmf) call_port_media.set_analyse_dtmf(i, false);
  if (call_port_media.set_play_loop) call_port_media.set_play_loop(i, false);
  if (call_port_media.set_play_alert) call_port_media.set_play_alert(i, false);
}

void set_analyse(call_port& port, bool analyse) {
  port.analyse_dtmf = analyse;
  if (call_port_media.set_analyse_dtmf) call_port_media.set_analyse_dtmf(port.index, analyse);
}

void set_secure(call_port& port, bool secure) {
  port.secure = secure;
  if (call_port_media.set_secure) call_port_media.set_secure(port.index, secure);
}

// "ip:" address ":" port ":" payload type; an IPv6 address stands in brackets. False (port
// untouched) for anything that is not such a destination.
bool start_media_only(call_port& port, str const& destination) {
  if (destination.field(0, ':') != "ip") return false;
  str rest = destination.field_rest(1, ':');
  str address;
  if (!parse_ip_text(host_part(rest), address)) return false;
  str port_and_type = port_part(rest);
  int media_port = port_and_type.field(0, ':').to_int();
  if (media_port < 1 || media_port > 65535) return false;
  int i = port.index;
  if (call_port_media.set_media_destination)
    call_port_media.set_media_destination(i, ip_port(address, media_port));
  if (call_port_media.set_fixed_codec)
    call_port_media.set_fixed_codec(i, local_codec(port_and_type.field(1, ':').to_int()));
  media(call_port_media.clear_srtp_keys, i);
  media(call_port_media.set_fixed_destination_mode, i);
  media(call_port_media.start_rtp, i);
  int seconds = get_setting(setting::timeout_conference).to_int();
  if (call_port_media.set_rtp_timeout) call_port_media.set_rtp_timeout(i, seconds < 10 ? 10 : seconds);
  return true;
}

// The SIP form: the INVITE towards `uri`. False when the URI is no address to call.
bool start_sip_dialog(call_port& port, bus_fields const& f, str const& tag) {
  name_addr target{sip_uri(f.text("URI"))};
  str scheme = target.uri().scheme().to_lower();
  if (target.uri().host().is_empty() || (scheme != "sip" && scheme != "sips")) return false;
  name_addr from(f.text("From")), to(f.text("To"));
  port.local = name_addr(from.uri());
  port.local.set_display_name(from.display_name());
  port.remote = name_addr(to.uri());
  port.remote.set_display_name(to.display_name());
  port.identity = f.text("Identity");
  port.hide_identity = flag(f, "CLIP");
  port.privacy_style = f.text("PrivacyStyle");
  port.remote.set_tag(str());
  if (port.local.tag().is_empty()) port.local.set_tag(tag);
  dialog_set_outbound_proxy(port, target.uri().to_text(), f.text("OutboundProxy"),
                            f.text("Registration"));
  set_state_code(port, 100, "Trying");
  if (!port.is_free()) media(call_port_media.start_rtp, port.index);
  return true;
}

void connect_other_side(call_port& port, str const& other_side, str const& trunk_name) {
  if (other_side.is_empty()) return;
  int other = find_call_port_by_key(other_side);
  if (other < 0) return;
  if (call_port_media.set_connected_port) call_port_media.set_connected_port(port.index, other);
  // A trunk-to-trunk call tells the outgoing trunk which call it continues.
  if (!trunk_name.is_empty() && !call_ports[other].trunk.is_empty())
    port.related_call_id = other_side.left(other_side.find_char('#'));
}

// ---- Recorder legs (SetRecording towards a SIP URI) ----

void start_recorder_leg(call_port& recorded, str const& uri) {
  str call_id = random_text(24), tag = random_text(10);
  str key = call_id + "#" + tag;
  int index = alloc_call_port(call_id, tag);
  if (index < 0) {
    if (log_enabled(log_general, 5))
      log_message(log_general, 5, str_format("Cannot allocate Call-ID %s", key));
    return;
  }
  setup_call_port(index);
  call_port& leg = call_ports[index];
  leg.state_received = true;
  prepare_media(leg);
  leg.set_trunk(str());
  set_secure(leg, false);
  // The recorder answers by itself, as an intercom call would be.
  leg.alert_info = "intercom";
  leg.diversion = str();
  // The recorder sees a call from the recorded port's far party to its own side.
  leg.local = name_addr(recorded.remote.uri());
  leg.local.set_display_name(recorded.remote.display_name());
  leg.remote = name_addr(recorded.local.uri());
  leg.remote.set_display_name(recorded.local.display_name());
  leg.local.set_tag(tag);
  dialog_set_outbound_proxy(leg, uri, str(), str());
  set_state_code(leg, 100, "Trying");
  if (!leg.is_free() && call_port_media.add_listener)
    call_port_media.add_listener(recorded.index, key);
}

// ---- Files ----

str record_folder() {
  str location = get_setting(setting::record_location);  // record_location
  int dollar = location.find_char('$');
  str fixed = dollar < 0 ? location : location.left(dollar);
  int slash = -1;
  for (int i = 0; i < fixed.length(); ++i)
    if (fixed.char_at(i) == '/') slash = i;
  return slash <= 0 ? str() : fixed.left(slash + 1);
}

}  // namespace

bool audio_path_allowed(str const& path) {
  bool allowed = !path.is_empty();
  for (int i = 0; allowed; ++i) {
    str part = path.field(i, '/');
    if (part.is_empty()) break;
    if (part == "..") allowed = false;
  }
  if (allowed && path.char_at(0) == '/') {
    str folder = record_folder();
    allowed = !folder.is_empty() && path.length() > folder.length() &&
              path.left(folder.length()) == folder;
  } else if (allowed) {
    // Recordings, voicemail messages, greetings and recorded names all live below
    // "recordings/": the settings file and the table rows beside it are no audio files.
    allowed = path.starts_with("recordings/") && path.length() > 11;
  }
  if (!allowed && log_enabled(log_general, 3))
    log_message(log_general, 3, str_format("Audio file: refusing the path %s", path));
  return allowed;
}

void soap_start_dialog(str const& body) {
  bus_fields f(body);
  str key = f.text("CallID"), call_id, tag;
  if (!split_key(key, call_id, tag)) {
    if (log_enabled(log_general, 5))
      log_message(log_general, 5, str_format("Cannot allocate Call-ID %s", key));
    return;
  }
  if (find_call_port(call_id, tag) >= 0) {
    if (log_enabled(log_general, 5))
      log_message(log_general, 5, str_format("Call already exists (call-id=%s)", key));
    return;
  }
  int index = alloc_call_port(call_id, tag);
  if (index < 0) {
    if (log_enabled(log_general, 5))
      log_message(log_general, 5, str_format("Cannot allocate Call-ID %s", key));
    // The leg is over before it began. It fails like an INVITE answered 503 (RFC 3261
    // 21.5.4: the exchange lacks the resources), so the application moves on at once (another
    // destination, the mailbox, the caller's failure) instead of waiting out its ring timer
    // while the caller's port stays taken: with every port in use, that wait kept them all in
    // use. Then the end, without which the control half would wait for the leg.
    srv_send_dialog_response(key, 503, "Service Unavailable", 0, m_invite, str(), str(), false);
    srv_send_dialog_end(key);
    return;
  }
  setup_call_port(index);
  call_port& port = call_ports[index];
  port.state_received = true;
  prepare_media(port);
  str trunk_name = f.text("Trunk");
  port.set_trunk(trunk_name);
  set_secure(port, flag(f, "Secure"));
  if (f.has("AlertInfo") && !f.text("AlertInfo").is_empty()) port.alert_info = f.text("AlertInfo");
  port.diversion = f.text("Diversion");
  port.picture = f.text("Picture");
  if (call_port_media.set_codecs)
    call_port_media.set_codecs(index, f.text("Codec"), flag(f, "CodecLock"));
  set_analyse(port, flag(f, "AnalyseDTMF"));
  connect_other_side(port, f.text("OtherSide"), trunk_name);
  port.username = f.text("Username");
  port.password = f.text("Password");
  port.follow_redirect = flag(f, "AcceptRedirect");
  str destination = f.text("MediaDestination");
  bool started = destination.is_empty() ? start_sip_dialog(port, f, tag)
                                        : start_media_only(port, destination);
  if (!started) {
    if (log_enabled(log_general, 5))
      log_message(log_general, 5, str_format("Call %s: no destination to start with", key));
    free_call_port(index);  // reports DialogEND
  }
}

void soap_set_dialog_state(str const& body) {
  bus_fields f(body);
  str key = f.text("CallID");
  int code = f.number("StateCode");
  call_port* port = port_of(key);
  if (!port) {
    if (code <= 299 && log_enabled(log_general, 5))
      log_message(log_general, 5,
                  str_format("Not setting dialog state of non-existing call port (call-id=%s)", key));
    return;
  }
  int i = port->index;
  if (!dialog_has_targets(*port)) {
    free_call_port(i);
    return;
  }
  port->state_received = true;
  if (call_port_media.set_play_files) call_port_media.set_play_files(i, f.text("PlayFile"));
  if (call_port_media.set_conference) call_port_media.set_conference(i, f.number("ConfDest"));
  set_analyse(*port, flag(f, "AnalyseDTMF"));
  if (call_port_media.set_play_loop) call_port_media.set_play_loop(i, flag(f, "PlayLoop"));
  if (call_port_media.set_play_alert) call_port_media.set_play_alert(i, flag(f, "PlayAlert"));
  str picture = f.text("Picture");
  if (!picture.is_empty()) port->picture = picture;
  set_state_code(*port, code, f.text("StateReason"));
  if (!port->is_free()) media(call_port_media.start_rtp, i);
}

void soap_set_dialog_policy(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  port->trusted = f.text("Trusted");
  port->realm = f.text("Realm");
  port->username = f.text("Username");
  port->password = f.text("Password");
  port->challenge_cancel = flag(f, "ChallengeCancel");
  port->challenge_bye = flag(f, "ChallengeBye");
  port->challenge_other = flag(f, "ChallengeOther");
  // A repeated policy replays nothing: the queue has been handed on.
  bool first = !port->policy_received;
  port->policy_received = true;
  if (!flag(f, "Trunk")) port->set_trunk(str());
  if (!first) return;
  std::list<sip_message> waiting;
  waiting.swap(port->policy_queue);
  for (sip_message& request : waiting) {
    if (port->is_free()) return;
    handle_request(*port, request);
  }
}

void soap_set_dialog_credentials(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  port->username = f.text("Username");
  port->password = f.text("Password");
}

void soap_set_dialog_timeout(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  str name = f.text("Arg1"), expires = f.text("Expires");
  if (!expires.is_empty()) {
    if (call_port_media.set_dialog_timeout)
      call_port_media.set_dialog_timeout(port->index, expires.to_int(), name, f.text("Arg2"));
  } else if (call_port_media.cancel_dialog_timeout) {
    call_port_media.cancel_dialog_timeout(port->index, name);
  }
}

void soap_clear_dialog_timeout(str const& body) {
  call_port* port = port_of(bus_fields(body));
  if (port) media(call_port_media.clear_dialog_timeouts, port->index);
}

void soap_set_codecs(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (port && call_port_media.set_codecs)
    call_port_media.set_codecs(port->index, f.text("Codec"), flag(f, "CodecLock"));
}

void soap_send_reinvite(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  media(call_port_media.update_connected_port, port->index);
  dialog_set_from_to(*port, f.text("From"), f.text("To"));
  port->send_reinvite();
}

void soap_refer_result(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  // RFC 3515 2.4.5: the final NOTIFY carries a final response; anything else is no outcome.
  int code = f.number("StateCode");
  if (code < 200 || code > 699) {
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Refer: outcome %d is no final status", code));
    return;
  }
  str reason = f.text("StateReason");
  refer_outcome(*port, code, reason.is_empty() ? str("Unknown") : reason);
}

void soap_set_dialog_cid(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  // Only this flag must be exactly "true".
  if (port) dialog_send_identity_update(*port, f.text("From"), f.text("To"), f.flag("Only"));
}

void soap_send_aoc(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (port) dialog_send_aoc(*port, f.text("AOC"));
}

void soap_move_ivr(str const& body) {
  bus_fields f(body);
  call_port* from = port_of(f.text("From"));
  call_port* to = port_of(f.text("To"));
  if (from && to && from != to && call_port_media.copy_media_state)
    call_port_media.copy_media_state(to->index, from->index);
}

void soap_connect_calls(str const& body) {
  std::vector<str> keys = bus_fields(body).all("CallID");
  for (size_t n = 0; n < keys.size(); ++n) {
    call_port* port = port_of(keys[n]);
    if (!port) continue;
    std::vector<str> others;
    for (size_t m = 0; m < keys.size(); ++m)
      if (m != n) others.push_back(keys[m]);
    if (call_port_media.connect_media) call_port_media.connect_media(port->index, others);
    media(call_port_media.start_rtp, port->index);
  }
  for (str const& key : keys) {
    call_port* port = port_of(key);
    if (port) media(call_port_media.update_passthrough, port->index);
  }
}

void soap_change_rtp_dest(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  for (str const& key : f.all("Add"))
    if (call_port_media.add_media_peer) call_port_media.add_media_peer(port->index, key);
  for (str const& key : f.all("Sub"))
    if (call_port_media.remove_media_peer) call_port_media.remove_media_peer(port->index, key);
  media(call_port_media.update_passthrough, port->index);
  media(call_port_media.start_rtp, port->index);
}

void soap_set_listener(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  for (str const& key : f.all("Add"))
    if (call_port_media.add_listener) call_port_media.add_listener(port->index, key);
  for (str const& key : f.all("Sub"))
    if (call_port_media.remove_listener) call_port_media.remove_listener(port->index, key);
}

void soap_set_playfile(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  int i = port->index;
  if (call_port_media.set_play_loop) call_port_media.set_play_loop(i, flag(f, "PlayLoop"));
  if (call_port_media.set_play_files) call_port_media.set_play_files(i, f.text("PlayFile"));
  str speed = f.text("Speed");
  if (!speed.is_empty() && call_port_media.set_play_speed)
    call_port_media.set_play_speed(i, speed.to_int());
}

void soap_set_playback_speed(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port || !call_port_media.set_play_speed) return;
  call_port_media.set_play_speed(port->index, f.has("Speed") ? f.number("Speed") : 1);
}

void soap_set_moh_file(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  int i = port->index;
  bool has_file = f.has("MOHFile");
  str file = f.text("MOHFile");
  if (has_file && call_port_media.set_moh_source) call_port_media.set_moh_source(i, file);
  if (call_port_media.set_moh_volume) {
    if (f.has("MOHVolume"))
      call_port_media.set_moh_volume(i, f.number("MOHVolume"));
    else if (has_file && file.is_empty())
      call_port_media.set_moh_volume(i, 0);
  }
  if (f.has("MOHDelta") && call_port_media.set_moh_delta)
    call_port_media.set_moh_delta(i, f.number("MOHDelta"));
  if (f.has("MOHDestination") && call_port_media.set_moh_destination)
    call_port_media.set_moh_destination(i, f.number("MOHDestination"));
}

void soap_set_recording(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  str file = f.text("RecordFile");
  str scheme = file.field(0, ':');
  if (file.find_char(':') > 0 && (scheme == "sip" || scheme == "sips")) {
    start_recorder_leg(*port, file);
    return;
  }
  if (!file.is_empty()) {
    if (!audio_path_allowed(file)) return;
    make_directories(file);
  }
  int seconds = f.has("Duration") ? f.number("Duration") : 600;
  if (call_port_media.set_recording)
    call_port_media.set_recording(port->index, f.text("ID"), file, flag(f, "RecordCompress"),
                                  seconds);
}

void soap_change_record_filename(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  if (!port) return;
  str file = f.text("RecordFile");
  if (!audio_path_allowed(file)) return;
  if (call_port_media.rename_recording)
    call_port_media.rename_recording(port->index, f.text("ID"), file);
}

void soap_fax_detection(str const& body) {
  bus_fields f(body);
  call_port* port = port_of(f);
  // Only exactly "true" switches it on.
  if (port && call_port_media.set_fax_detection)
    call_port_media.set_fax_detection(port->index, f.flag("Fax"));
}

void soap_play_conference_announcement(str const& body) {
  bus_fields f(body);
  if (call_port_media.conference_announcement)
    (void)call_port_media.conference_announcement(f.number("Conference"), f.text("Name"));
}

void soap_delete_file(str const& body) {
  str name = bus_fields(body).text("Name");
  if (audio_path_allowed(name) && call_port_media.delete_audio_file)
    call_port_media.delete_audio_file(name);
}

void register_call_port_commands() {
  srv_handlers.soap_start_dialog = soap_start_dialog;
  srv_handlers.soap_set_dialog_state = soap_set_dialog_state;
  srv_handlers.soap_set_dialog_policy = soap_set_dialog_policy;
  srv_handlers.soap_set_dialog_credentials = soap_set_dialog_credentials;
  srv_handlers.soap_set_dialog_timeout = soap_set_dialog_timeout;
  srv_handlers.soap_clear_dialog_timeout = soap_clear_dialog_timeout;
  srv_handlers.soap_set_codecs = soap_set_codecs;
  srv_handlers.soap_send_reinvite = soap_send_reinvite;
  srv_handlers.soap_set_dialog_cid = soap_set_dialog_cid;
  srv_handlers.soap_refer_result = soap_refer_result;
  srv_handlers.soap_send_aoc = soap_send_aoc;
  srv_handlers.soap_move_ivr = soap_move_ivr;
  srv_handlers.soap_connect_calls = soap_connect_calls;
  srv_handlers.soap_change_rtp_dest = soap_change_rtp_dest;
  srv_handlers.soap_set_listener = soap_set_listener;
  srv_handlers.soap_set_playfile = soap_set_playfile;
  srv_handlers.soap_set_playback_speed = soap_set_playback_speed;
  srv_handlers.soap_set_moh_file = soap_set_moh_file;
  srv_handlers.soap_set_recording = soap_set_recording;
  srv_handlers.soap_change_record_filename = soap_change_record_filename;
  srv_handlers.soap_fax_detection = soap_fax_detection;
  srv_handlers.soap_play_conference_announcement = soap_play_conference_announcement;
  srv_handlers.soap_delete_file = soap_delete_file;
}
