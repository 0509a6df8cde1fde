// SDP offer and answer of a call port (RFC 3264): reading the far side's SDP, the offer/answer
// state, the send codec and packet length, SDES keys (RFC 4568), hold by a zero connection
// address, the answer to an UPDATE, and relaying SDP unchanged between two ports when it holds
// more than audio.
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_sdp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "callport/call_port.h"
#include "callport/call_port_table.h"
#include "core/encoding.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"

call_port_sdp_media_hooks call_port_sdp_media;
bool accept_unauthenticated_srtp = false;

namespace {

// Longest encoding name taken from an rtpmap line; real ones are a dozen characters.
constexpr int max_encoding_name = 64;

bool media_state(int index, call_port_sdp_state& out) {
  return call_port_sdp_media.state && index >= 0 && index < call_port_count &&
         call_port_sdp_media.state(index, out);
}

bool is_rtp_profile(str const& profile) {
  return profile == m_line::m_rtp_avp || profile == m_line::m_rtp_savp;
}

// Whether an "a=name:value" or "a=name" line's name is `name` (`length` bytes, lower case),
// ASCII case ignored; read on the line's bytes. The value then starts at 3 + length.
bool attribute_is(str const& line, char const* name, int length) {
  int const n = line.length();
  if (n < 2 + length) return false;
  char const* p = line.peek();
  if (p[0] != 'a' || p[1] != '=') return false;
  for (int i = 0; i < length; i++) {
    char c = p[2 + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return n == 2 + length || p[2 + length] == ':';
}

// A payload number 0..127 (RFC 3550 5.1); -1 for anything else.
int payload_number(str const& text) {
  if (text.is_empty() || text.length() > 3) return -1;
  for (int i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return -1;
  int value = text.to_int();
  return value <= 127 ? value : -1;
}

// The registry key of an encoding name, as register_codec_name forms it.
str codec_key(str const& name) {
  str key = name.to_lower();
  if (!key.field(2, '/').is_empty()) key = key.field(0, '/') + "/" + key.field(1, '/');
  if (key == "g729a/8000") key = "g729/8000";
  return key;
}

// The codec id of an encoding name, registered while the registry has room.
int codec_of_name(str const& name) {
  auto const& names = registered_codec_names();
  if (int(names.size()) < max_registered_codec_names) return register_codec_name(name);
  str key = codec_key(name);
  for (auto const& [id, known] : names)
    if (known == key) return id;
  return 0;
}

// The codec id of an encoding name from a far SDP. Names are registered process-wide and never
// forgotten, so a peer sending new names must not grow the registry without bound: once it is
// full, only names it already holds are recognised. 0 for an unusable name.
int codec_of_encoding(str const& name) {
  if (name.is_empty() || name.length() > max_encoding_name) return 0;
  // A name once known keeps its id for the process' life, so the few names every call brings
  // ("PCMU/8000", "telephone-event/8000") are remembered as they were written, in blocks of
  // their own (a view would keep a received message alive), and compared byte for byte.
  // Guarded by srv_run_mutex, as the registry.
  struct known_name {
    str text;
    int codec = 0;
  };
  static known_name recent[8];
  static int next_slot = 0;
  for (known_name const& known : recent)
    if (known.codec > 0 && known.text.length() == name.length() &&
        memcmp(known.text.peek(), name.peek(), size_t(name.length())) == 0)
      return known.codec;
  int codec = codec_of_name(name);
  if (codec > 0) {
    recent[next_slot] = known_name{str(name.peek(), name.length()), codec};
    next_slot = (next_slot + 1) % 8;
  }
  return codec;
}

// The address of an SDP connection text, checked: a missing line, a host name or garbage gives
// no address, where the forgiving parse would make 0.0.0.0 of it, which reads as a hold.
str sdp_address(str const& text) {
  str address;
  if (!parse_ip_text(text.trim(str::lws), address)) return str();
  return address;
}

bool counts_as_audio(sdp_session const& sdp) {
  bool search = get_setting(setting::search_audio).equals_nocase_cstr("true");
  bool any = false, all = !sdp.media_lines.empty();
  for (m_line const& line : sdp.media_lines) {
    bool audio = line.media == m_line::m_audio;
    any = any || audio;
    all = all && audio;
    if (search ? any : !all) break;
  }
  return search ? any : all;
}

void answer_trying(sip_message const& request) { send_answer(request, 100, c_trying); }

}  // namespace

bool read_remote_crypto(str const& value, int& tag, str& suite, str& key) {
  str text = value;
  if (text.starts_with("a=")) text = text.substr_from(2);
  if (text.starts_with("crypto:")) text = text.substr_from(7);
  text = text.trim(str::lws);
  str tag_text = text.field(0, ' ');
  str suite_text = text.field(1, ' ');
  str params = text.field(2, ' ');
  // RFC 4568 9.1: the tag is 1 to 9 digits.
  if (tag_text.is_empty() || tag_text.length() > 9) return false;
  for (int i = 0; i < tag_text.length(); i++)
    if (tag_text[i] < '0' || tag_text[i] > '9') return false;
  bool authenticated = suite_text == "AES_CM_128_HMAC_SHA1_32" ||
                       suite_text == "AES_CM_128_HMAC_SHA1_80";
  bool unauthenticated = suite_text == "AES_CM_128_HMAC_SHA1_0";
  if (!authenticated && !(unauthenticated && accept_unauthenticated_srtp)) return false;
  int colon = params.find_char(':');
  if (colon < 0) return false;
  str encoded = params.substr_from(colon + 1);
  int bar = encoded.find_char('|');
  if (bar >= 0) encoded = encoded.left(bar);
  // RFC 4568 6.1: AES_CM_128 takes a 16-byte master key and a 14-byte salt, 40 base64
  // characters; a key of any other length would key the cipher with garbage.
  if (encoded.length() != 40) return false;
  str decoded = base64_decode(encoded);
  if (decoded.length() != 30) return false;
  tag = tag_text.to_int();
  suite = suite_text;
  key = decoded;
  return true;
}

void sdp_set_connection_address(sdp_session& sdp, str const& address) {
  sdp.connection_address = address;
  sdp.origin_address = address;
  for (m_line& line : sdp.media_lines)
    for (str& attribute : line.attributes)
      if (attribute.starts_with("c=")) attribute = "c=IN {x-pre-ipv} " + address;
}

void media_connection_address(ip_port& target, std::vector<str> const& lines) {
  for (str const& line : lines) {
    if (!line.starts_with("c=")) continue;
    str address = sdp_address(line.substr_from(2).field(2, ' '));
    if (!address.is_empty()) target.address = address;
    return;
  }
}

str increment_decimal(str const& text) { return increment_number_text(text); }

sdp_fault message_sdp_fault(sip_message const& message) {
  return message.sdp_bodies.empty() ? sdp_fault::none : check_sdp(message.sdp_bodies.front());
}

bool offer_unanswered(int index) {
  call_port_sdp_state media;
  return media_state(index, media) && media.offer_state && *media.offer_state == 3;
}

void settle_unusable_answer(int index) {
  call_port_sdp_state media;
  if (media_state(index, media) && media.offer_state && *media.offer_state == 3)
    *media.offer_state = 2;
}

void refuse_offer(sip_message const& request, sdp_fault fault) {
  bool unreadable = fault == sdp_fault::not_sdp;
  str reason = unreadable ? str("Bad Request") : str("Not Acceptable Here");
  if (log_enabled(log_sip, 5))
    log_message(log_sip, 5, str_format("Refusing the SDP of %s %s: %s", request.method,
                                       request.call_id.left(80), sdp_fault_text(fault)));
  sip_message response(unreadable ? 400 : 488, reason, request);
  str agent = request.request_uri.host();
  if (agent.is_empty()) agent = "localhost";
  response.add_header(c_warning, str_format("399 %s \"%s\"", agent, sdp_fault_text(fault)));
  send_packet(std::move(response));
}

bool call_port::take_message_sdp(sip_message const& message) {
  if (!message.sdp_bodies.empty()) {
    // RFC 4568 8.3: SDES keys travel in the clear unless the signalling is protected, so keys
    // are taken only from a message that came over TLS.
    bool result = take_remote_sdp(message.sdp_bodies.front(),
                                  message.transport.value == transport_type::tls);
    if (message.request && passthrough_sdp_mode != 0) answer_trying(message);
    return result;
  }
  if (!message.request && message.status > 299 && passthrough_sdp_mode == 2)
    end_relayed_offer(*this, message.status, message.reason);
  return true;
}

void end_relayed_offer(call_port& port, int status, str const& reason) {
  if (port.passthrough_sdp_mode != 2) return;
  if (log_enabled(log_sip, 5)) log_message(log_sip, 5, "Re-INVITE was rejected");
  port.passthrough_sdp_mode = 0;
  call_port_sdp_state media;
  if (!media_state(port.index, media) || !media.connected_ports) return;
  std::set<int> const partners = *media.connected_ports;
  for (int other : partners) {
    if (other < 0 || other >= call_port_count || call_ports[other].is_free()) continue;
    call_port& partner = call_ports[other];
    partner.passthrough_sdp_mode = 0;
    if (!partner.last_invite.is_empty()) partner.send_response(status, reason);
  }
}

bool call_port::take_remote_sdp(sdp_session const& sdp, bool accept_keys) {
  call_port_sdp_state media;
  if (!media_state(index, media) || !media.offer_state) return true;
  *media.offer_state = *media.offer_state == 3 ? 2 : 1;
  bool has_partner = media.connected_ports && !media.connected_ports->empty();
  if (has_partner && call_port_sdp_media.passthrough_port &&
      (!counts_as_audio(sdp) || passthrough_sdp_mode == 2)) {
    relay_sdp(sdp, *media.connected_ports);
    return true;
  }
  if (media.remote_sdp) *media.remote_sdp = sdp;
  if (media.remote_codec_map) media.remote_codec_map->clear();
  remote_media = ip_port(sdp_address(sdp.connection_address), 0);
  m_line const* audio = nullptr;
  int looked = 0;
  int lines = int(sdp.media_lines.size());
  if (lines > max_sdp_media_lines && log_enabled(log_media, 4))
    log_message(log_media, 4, str_format("SDP has %d media lines, reading the first %d", lines,
                                         max_sdp_media_lines));
  for (m_line const& line : sdp.media_lines) {
    if (++looked > max_sdp_media_lines) break;
    // The audio line is the first RTP audio line: a video line of the same profile before it
    // (with search_audio) must not be read as audio.
    if (line.media == m_line::m_audio && is_rtp_profile(line.profile)) {
      audio = &line;
      break;
    }
  }
  if (audio) take_audio_line(*audio, accept_keys, media);
  if (remote_media.address.is_empty() && log_enabled(log_media, 4))
    log_message(log_media, 4, "SDP names no usable connection address");
  // Hold (RFC 3264 8.4 as older phones do it, RFC 2543): a zero connection address.
  if (remote_media.address == ipv4_any_address() && media.remote_sdp)
    media.remote_sdp->set_audio_direction(c_sendonly);
  if (call_port_media.set_remote_media)
    (void)call_port_media.set_remote_media(index, remote_media);
  return true;
}

void call_port::take_audio_line(m_line const& audio, bool accept_keys, call_port_sdp_state& media) {
  int attributes = int(audio.attributes.size());
  if (attributes > max_sdp_line_attributes) {
    if (log_enabled(log_media, 4))
      log_message(log_media, 4,
                  str_format("SDP audio line has %d attribute lines, reading the first %d",
                             attributes, max_sdp_line_attributes));
    attributes = max_sdp_line_attributes;
  }
  if (accept_keys && media.remote_srtp_key) take_remote_key(audio, attributes, media);
  if (media.remote_srtp_key && media.remote_srtp_key->is_empty() && media.local_srtp_key)
    *media.local_srtp_key = str();
  int port_number = audio.port.to_int();
  remote_media.port = audio.port.is_number() && port_number > 0 && port_number < 65536
                          ? port_number : 0;
  codec_map* map = media.remote_codec_map;
  if (!map) return;
  for (str const& format : audio.formats) {
    int pt = payload_number(format);
    if (pt < 0 || pt > 95) continue;
    int codec = local_codec(pt);
    if (codec > 0) map->add(pt, codec);
  }
  bool bad_payload_logged = false;
  for (int i = 0; i < attributes; i++) {
    str const& line = audio.attributes[size_t(i)];
    if (line.starts_with("a=")) {
      if (attribute_is(line, "rtpmap", 6)) {
        str value = line.substr_from(9).trim(str::lws);
        int pt = payload_number(value.field(0, ' '));
        if (pt < 0 && !bad_payload_logged && log_enabled(log_media, 4)) {
          // RFC 3550 5.1: seven bits; once per SDP, however many such lines it has.
          log_message(log_media, 4, str_format("Ignoring rtpmap %s", line.left(80)));
          bad_payload_logged = true;
        }
        int codec = pt < 0 ? 0 : codec_of_encoding(value.field(1, ' '));
        if (codec > 0) map->add(pt, codec);
      } else if (attribute_is(line, "ptime", 5)) {
        take_ptime(line.substr_from(8).trim(str::lws), media);
      }
    } else if (line.starts_with("c=")) {
      str address = sdp_address(line.substr_from(2).field(2, ' '));
      if (!address.is_empty()) remote_media.address = address;
    }
  }
  // Each codec once, in the order of the formats. Every codec comes from one of at most 128
  // payload types, so the list stays short where an id is too large for the bits.
  uint64_t listed[4] = {0, 0, 0, 0};
  for (str const& format : audio.formats) {
    int codec = map->get_codec(payload_number(format));
    if (codec <= 0) continue;
    if (codec < 256) {
      uint64_t const bit = uint64_t(1) << (codec % 64);
      if (listed[codec / 64] & bit) continue;
      listed[codec / 64] |= bit;
    } else if (std::find(map->preference.begin(), map->preference.end(), codec) !=
               map->preference.end()) {
      continue;
    }
    map->preference.push_back(codec);
  }
  if (map->get_payload_type(codec_dtmf) >= 0 && media.inband_dtmf) *media.inband_dtmf = false;
  if (media.offer_state && *media.offer_state == 2 && media.codec && !map->preference.empty()) {
    *media.codec = map->preference.front();
    if (log_enabled(log_media, 8))
      log_message(log_media, 8,
                  str_format("Send codec=%s after answer", codec_name(*media.codec)));
  }
}

void call_port::take_remote_key(m_line const& audio, int attributes, call_port_sdp_state& media) {
  for (int i = 0; i < attributes; i++) {
    str const& line = audio.attributes[size_t(i)];
    if (!attribute_is(line, "crypto", 6)) continue;
    int tag = 0;
    str suite, key;
    if (!read_remote_crypto(line.substr_from(9), tag, suite, key)) {
      if (log_enabled(log_media, 5))
        log_message(log_media, 5, str_format("Ignoring crypto line %s", line.left(120)));
      continue;
    }
    if (media.srtp_suite) *media.srtp_suite = suite;
    if (media.media_profile) *media.media_profile = audio.profile;
    if (media.srtp_tag) *media.srtp_tag = tag;
    if (key != *media.remote_srtp_key) {
      *media.remote_srtp_key = key;
      if (media.srtp_receive) media.srtp_receive->init(key.left(16), key.substr(16, 14), 0);
    }
    return;
  }
}

void call_port::take_ptime(str const& value, call_port_sdp_state& media) {
  int ms = value.is_number() ? value.to_int() : 0;
  if (ms < 1 || ms % 10 != 0 || ms > max_ptime_ms) {
    if (log_enabled(log_media, 4))
      log_message(log_media, 4, str_format("Cannot process ptime %s", value.left(40)));
    if (media.packet_length) *media.packet_length = get_setting_int(setting::packet_size);
    if (media.ptime) *media.ptime = str();
    return;
  }
  if (media.ptime) *media.ptime = value;
  if (media.packet_length) *media.packet_length = ms;
  if (log_enabled(log_media, 7)) log_message(log_media, 7, str_format("Set packet length to %d", ms));
}

void call_port::relay_sdp(sdp_session const& sdp, std::set<int> const& connected) {
  std::set<int> const partners = connected;  // send_update below must not see it change
  relayed_sdp = sdp;
  sdp_relayed = true;
  passthrough_sdp_mode = passthrough_sdp_mode == 2 ? 3 : 2;
  str session_address = sdp_address(relayed_sdp.connection_address);
  int number = 0;
  for (m_line& line : relayed_sdp.media_lines) {
    int line_number = number++;
    int far_port = line.port.to_int();
    if (far_port <= 0) continue;
    if (line_number >= max_sdp_media_lines) {
      // RFC 3264 6: a stream we do not relay is refused with port 0, not given a socket; its
      // lines go, so the relayed SDP is never larger than the one received.
      line.port = "0";
      line.attributes.clear();
      continue;
    }
    ip_port destination(session_address, far_port);
    media_connection_address(destination, line.attributes);
    if (!destination.is_empty())
      (void)call_port_sdp_media.passthrough_port(index, line_number, destination);
    for (int other : partners) {
      if (other < 0 || other >= call_port_count || call_ports[other].is_free()) continue;
      int local = call_port_sdp_media.passthrough_port(other, line_number, ip_port());
      if (local > 0) line.port = str(local, 0);
    }
  }
  sdp_set_connection_address(relayed_sdp, "{x-pre-adrs}");
  for (int other : partners) {
    if (other < 0 || other >= call_port_count || call_ports[other].is_free()) continue;
    call_ports[other].passthrough_sdp_mode = passthrough_sdp_mode;
    call_ports[other].send_update();
  }
}

sdp_session call_port::passthrough_sdp() {
  call_port_sdp_state media;
  if (!media_state(index, media) || !media.connected_ports || media.connected_ports->empty() ||
      !media.local_sdp)
    return sdp_session();
  int first = *media.connected_ports->begin();
  if (first < 0 || first >= call_port_count) return sdp_session();
  media.local_sdp->sess_version = increment_decimal(media.local_sdp->sess_version);
  sdp_session result = call_ports[first].relayed_sdp;
  result.sess_id = media.local_sdp->sess_id;
  result.sess_version = media.local_sdp->sess_version;
  result.origin_user = "-";
  result.session_name = "-";
  return result;
}

void call_port::choose_send_codec() {
  call_port_sdp_state media;
  if (!media_state(index, media) || !media.local_sdp || !media.remote_codec_map) return;
  codec_map& map = *media.remote_codec_map;
  for (m_line const& line : media.local_sdp->media_lines) {
    if (line.media != m_line::m_audio) continue;
    if (!line.formats.empty() && media.codec) {
      *media.codec = map.get_codec(payload_number(line.formats.front()));
      if (log_enabled(log_media, 6))
        log_message(log_media, 6, str_format("Send codec %s", codec_name(*media.codec)));
    }
    // From now on the payload numbers of our answer are the ones both sides use.
    map.clear();
    for (str const& format : line.formats) {
      int pt = payload_number(format);
      if (pt < 0 || pt > 95) continue;
      int codec = local_codec(pt);
      if (codec > 0) map.add(pt, codec);
    }
    for (str const& attribute : line.attributes) {
      if (!attribute_is(attribute, "rtpmap", 6)) continue;
      str value = attribute.substr_from(9).trim(str::lws);
      int pt = payload_number(value.field(0, ' '));
      int codec = pt < 0 ? 0 : codec_of_encoding(value.field(1, ' '));
      if (codec > 0) map.add(pt, codec);
    }
  }
}

void call_port::renegotiate() {
  call_port_sdp_state media;
  if (!media_state(index, media) || !media.codecs || !media.local_sdp) return;
  if (media.codecs->empty() && call_port_sdp_media.shared_codecs)
    call_port_sdp_media.shared_codecs(index);
  if (media.codecs->empty()) return;
  if (media.local_sdp->lacks_media() && call_port_sdp_media.write_sdp_media)
    call_port_sdp_media.write_sdp_media(index);
  send_update();
}

void call_port::answer_update(sip_message const& update) {
  call_port_sdp_state media;
  bool has_media = media_state(index, media) && media.local_sdp;
  bool offered = !update.sdp_bodies.empty();
  if (offered && has_media) {
    if (call_port_sdp_media.shared_codecs) call_port_sdp_media.shared_codecs(index);
    media.local_sdp->sess_version = increment_decimal(media.local_sdp->sess_version);
    if (call_port_sdp_media.write_sdp_media) call_port_sdp_media.write_sdp_media(index);
    if (media.offer_state) *media.offer_state = 5;
    choose_send_codec();
  }
  sip_message const& request = last_request.is_empty() ? update : last_request.get();
  sip_message response(200, "Ok", request);
  set_response_contact(response);
  if (offered && has_media) {
    response.content_type = "application/sdp";
    response.sdp_bodies.push_back(*media.local_sdp);
  }
  send_packet(std::move(response));
  last_request.clear();
}

namespace {

// The port has sent an answer to the far side's offer.
bool has_answered(int index) {
  call_port_sdp_state media;
  return media_state(index, media) && media.offer_state &&
         (*media.offer_state == 4 || *media.offer_state == 5);
}

}  // namespace

call_port* call_port::reinvite_target(call_port& other) {
  bool own_trunk = !trunk.is_empty();
  bool other_trunk = !other.trunk.is_empty();
  // The leg without a trunk hears of the change: a provider gets no re-INVITE it may refuse.
  if (own_trunk && !other_trunk) return &other;
  if (!own_trunk && other_trunk) return this;
  if (own_trunk && other_trunk) {
    if (log_enabled(log_sip, 5)) log_message(log_sip, 5, "Re-INVITE on trunk");
    return get_setting(setting::trunk_reinvite) == "true" ? this : nullptr;
  }
  if (has_answered(index)) return &other;
  if (has_answered(other.index)) return this;
  // Both legs were offered by the exchange (two calls it placed, joined by an attended
  // transfer): the leg the control half named is re-offered, as the exchange always did; with
  // no target at all that leg would keep the codec chosen for its old partner.
  return this;
}

void call_port::send_reinvite() {
  call_port_sdp_state media;
  int other_index = -1;
  if (media_state(index, media) && media.connected_ports && media.connected_ports->size() == 1)
    other_index = *media.connected_ports->begin();
  if (other_index < 0 || other_index >= call_port_count || call_ports[other_index].is_free()) {
    if (log_enabled(log_sip, 8))
      log_message(log_sip, 8, "Re-INVITE is not possible because there is no other side");
    return;
  }
  call_port* target = reinvite_target(call_ports[other_index]);
  if (target == nullptr) {
    if (log_enabled(log_sip, 5)) log_message(log_sip, 5, "Cannot perform Re-INVITE");
    return;
  }
  call_port_sdp_state offer;
  if (!media_state(target->index, offer) || !offer.local_sdp) return;
  if (offer.offer_state && *offer.offer_state == 3 && !target->peer_supports_update) {
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5,
                  "Cannot send Re-INVITE (offer has already been sent and UA does not support "
                  "UPDATE)");
    return;
  }
  if (log_enabled(log_sip, 7)) log_message(log_sip, 7, "Performing Re-INVITE");
  // The target's own link may be the one the transfer changed: its first codec follows the
  // leg it is connected to now.
  if (call_port_media.update_connected_port) call_port_media.update_connected_port(target->index);
  if (call_port_sdp_media.shared_codecs) call_port_sdp_media.shared_codecs(target->index);
  // RFC 3264 8: a changed offer carries a higher origin version.
  offer.local_sdp->sess_version = increment_decimal(offer.local_sdp->sess_version);
  if (call_port_sdp_media.write_sdp_media) call_port_sdp_media.write_sdp_media(target->index);
  target->send_update();
}
