/*
 * Carries a port's audio settings into its SDP and the remote's SRTP key out of one. Codecs pass
 * through three stages: set_codecs fills the port's own list, shared_codecs filters and orders it
 * into offer_codecs, and write_sdp_media turns that into formats and attribute lines of local_sdp.
 * A change at one stage therefore shows in the SDP only after the later ones have run again. Keys
 * come in through take_remote_crypto, whose tag and suite the next a=crypto line of ours repeats.
 * All of this state lives in the port's media_ports entry, which the dialog side reaches through
 * the hooks set at the end.
 */
#include "media/sdp_media.h"

#include <algorithm>
#include <cstdint>

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_sdp.h"
#include "codecs/codec_registry.h"
#include "core/encoding.h"
#include "core/text_concat.h"
#include "crypto/srtp.h"
#include "media/media_port.h"

char const* const default_crypto_suite = "AES_CM_128_HMAC_SHA1_32";

namespace {

// Null stands for an index out of range, and the callers turn it into doing nothing. shared_codecs
// also relies on it to find that a port has no connected peer.
media_port* port_at(int index) {
  return index >= 0 && index < media_port_count ? &media_ports[index] : nullptr;
}

bool is_audio(m_line const& line) { return line.media == m_line::m_audio; }

// RFC 3264 6.1: the answer's direction mirrors the offer's. The attribute line, a text made
// once (every SDP of a call writes one).
str const& answer_direction_line(sdp_session const& remote) {
  static str const sendrecv("a=sendrecv"), recvonly("a=recvonly"), sendonly("a=sendonly"),
      inactive("a=inactive");
  // Stays in force when no remote line carries one of the three attributes below; a=sendonly and
  // a=recvonly swap, a=inactive answers itself.
  str const* direction = &sendrecv;
  for (m_line const& line : remote.media_lines) {
    if (line.direction == "a=sendonly")
      direction = &recvonly;
    else if (line.direction == "a=recvonly")
      direction = &sendonly;
    else if (line.direction == "a=inactive")
      direction = &inactive;
  }
  return *direction;
}

// The lines of one payload type in an SDP of ours: each call's SDPs write the same few, so each
// thread keeps those it wrote last, by payload type and codec, with the codec's name they were
// made with.
struct format_lines {
  // Payload type -1 marks an unused slot: write_sdp_media skips negative types before asking, so
  // such a slot is not taken for a hit.
  int pt = -1;
  int codec = -1;
  str name, rtpmap, format, fmtp;
};

// The reference holds until the same thread asks for another pair that falls into the same slot,
// so copy the lines before the next call.
format_lines const& lines_of(int pt, int codec) {
  thread_local format_lines kept[16];
  str name = codec_name(codec);
  // Payload type 8 with codec 8 gives 256 and slot 0, as does type 0 with codec 0. Such pairs
  // overwrite each other, which costs a rebuild but gives no wrong line, since type, codec and
  // name are all compared. The unsigned cast keeps the index from going negative.
  format_lines& slot = kept[unsigned(pt * 31 + codec) % 16];
  if (slot.pt == pt && slot.codec == codec && slot.name == name) return slot;
  slot.pt = pt;
  slot.codec = codec;
  slot.name = name;
  slot.rtpmap = concat_text({"a=rtpmap:", pt, " ", name});
  slot.format = str(pt, 0);
  slot.fmtp = codec == codec_dtmf   ? concat_text({"a=fmtp:", pt, " 0-16"})
              : codec == codec_g729 ? concat_text({"a=fmtp:", pt, " annexb=no"})
                                    : str();
  return slot;
}

}  // namespace

str crypto_line(int tag, str const& suite, str const& key) {
  // Every offer and answer of a port with a key writes it: pieces joined, no format to read.
  str const encoded = base64_encode(key, 2147483647);
  return concat_text({"a=crypto:", tag, " ", suite, " inline:", encoded});
}

void set_codecs(int index, str const& text, bool lock) {
  media_port* port = port_at(index);
  if (!port) return;
  port->codec_lock = lock;
  if (text.is_empty()) {
    port->codecs.assign(local_codec_maping.preference.begin(), local_codec_maping.preference.end());
    return;
  }
  port->codecs.clear();
  str rest = text.trim(str::lws);
  while (!rest.is_empty()) {
    str token = rest.field(0, ' ');
    // Trimming on each round keeps a run of blanks between two words from yielding an empty token.
    rest = rest.field_rest(1, ' ').trim(str::lws);
    // A word naming nothing gives 0, a number that is no static payload type -1.
    int codec = codec_from_name(token);
    if (codec > 0) port->codecs.push_back(codec);
    // An empty token would mean no progress, so the loop ends here.
    if (token.is_empty()) break;
  }
  // A second telephone-event, if the text named it too, does no harm: shared_codecs reduces it to
  // a flag.
  port->codecs.push_back(codec_dtmf);
}

void set_secure(int index, bool flag) {
  media_port* port = port_at(index);
  if (!port) return;
  port->secure = flag;
  if (flag) port->profile = m_line::m_rtp_savp;
}

// With own codecs A, B and telephone-event, and a peer whose remote knows only B, the result is B,
// A, telephone-event.
void shared_codecs(int index) {
  media_port* port = port_at(index);
  if (!port) return;
  port->offer_codecs.clear();
  // The codecs taken so far: bits for the ids every exchange has (a few dozen), the list
  // itself beyond them (telephone-event, never listed there, is only ever taken again).
  uint64_t taken_bits[4] = {0, 0, 0, 0};
  auto taken = [&](int codec) {
    if (codec >= 0 && codec < 256) return (taken_bits[codec / 64] >> (codec % 64) & 1) != 0;
    return std::find(port->offer_codecs.begin(), port->offer_codecs.end(), codec) !=
           port->offer_codecs.end();
  };
  auto mark = [&](int codec) {
    // Id 70 is bit 6 of word 1. The 1 must be 64 bits wide, or shifts of 32 and more would be
    // undefined.
    if (codec >= 0 && codec < 256) taken_bits[codec / 64] |= uint64_t(1) << (codec % 64);
  };
  bool dtmf_seen = false;
  auto usable = [&](int codec) {
    // State 1 is answering an offer; in other states the port's whole list may be offered.
    return port->offer_state != 1 || port->remote_codecs.get_payload_type(codec) >= 0;
  };
  auto take = [&](int codec) {
    if (codec == codec_dtmf)
      dtmf_seen = true;
    else
      port->offer_codecs.push_back(codec);
  };
  if (media_port* peer = port_at(port->connected_port)) {
    // The port's own order decides, and one match is enough. If telephone-event is the only match,
    // just its flag is set and the audio order stays as it was.
    for (int codec : port->codecs) {
      if (!usable(codec) || peer->remote_codecs.get_payload_type(codec) < 0) continue;
      take(codec);
      mark(codec);
      break;
    }
  }
  for (int codec : port->codecs) {
    if (!usable(codec) || taken(codec)) continue;
    take(codec);
    mark(codec);
  }
  if (dtmf_seen && !port->offer_codecs.empty()) port->offer_codecs.push_back(codec_dtmf);
}

void write_sdp_media(int index) {
  media_port* port = port_at(index);
  if (!port) return;
  str const& direction = answer_direction_line(port->remote_sdp);
  for (m_line& line : port->local_sdp.media_lines) {
    if (!is_audio(line)) continue;
    // Both lists are rebuilt from nothing, so an attribute added to an audio line elsewhere does
    // not survive this call.
    line.formats.clear();
    line.attributes.clear();
    // A line each for the key, every codec's rtpmap and fmtp and the packet time: one block.
    line.formats.reserve(port->offer_codecs.size());
    line.attributes.reserve(2 * port->offer_codecs.size() + 2);
    if (!port->local_key.is_empty()) {
      line.attributes.push_back(crypto_line(port->crypto_tag, port->crypto_suite, port->local_key));
      line.profile = port->profile;
    }
    for (int codec : port->offer_codecs) {
      // The remote's number for a codec wins over ours; a codec with neither is left out of the
      // description.
      int pt = port->remote_codecs.get_payload_type(codec);
      if (pt < 0) pt = local_payload_type(codec);
      if (pt < 0) continue;
      format_lines const& lines = lines_of(pt, codec);
      line.attributes.push_back(lines.rtpmap);
      line.formats.push_back(lines.format);
      if (!lines.fmtp.is_empty()) line.attributes.push_back(lines.fmtp);
    }
    if (!port->ptime.is_empty()) line.attributes.push_back("a=ptime:" + port->ptime);
    line.direction = direction;
  }
}

// A description without an a=crypto line gets none added here; write_sdp_media does that.
void update_sdp_crypto(int index) {
  media_port* port = port_at(index);
  if (!port) return;
  str fresh = crypto_line(port->crypto_tag, port->crypto_suite, port->local_key);
  for (m_line& line : port->local_sdp.media_lines) {
    if (!is_audio(line)) continue;
    for (str& attribute : line.attributes) {
      if (!attribute.starts_with("a=crypto:")) continue;
      attribute = fresh;
      break;
    }
  }
}

int srtp_tag_length(int index) {
  media_port* port = port_at(index);
  return port ? srtp_tag_length(port->crypto_suite) : 0;
}

bool parse_crypto_attribute(str const& line, int& tag, str& suite, str& key) {
  str text = line.starts_with("a=") ? line.substr_from(2) : line;
  if (!text.starts_with("crypto:")) return false;
  text = text.substr_from(7).trim(str::lws);
  str tag_text = text.field(0, ' ');
  str suite_text = text.field(1, ' ');
  str params = text.field(2, ' ');
  // Nine digits at most keep the tag within an int.
  if (!tag_text.is_number() || tag_text.to_int() < 0 || tag_text.length() > 9) return false;
  if (suite_text != "AES_CM_128_HMAC_SHA1_32" && suite_text != "AES_CM_128_HMAC_SHA1_80" &&
      suite_text != "AES_CM_128_HMAC_SHA1_0")
    return false;
  if (!params.starts_with("inline:")) return false;
  str encoded = params.substr_from(7);
  int bar = encoded.find_char('|');
  // For "KEY|2^20|1:4" only KEY is kept; lifetime and MKI are ignored.
  if (bar >= 0) encoded = encoded.left(bar);
  // 30 bytes are exactly 40 base64 characters; anything else is no AES_CM_128 key and salt.
  if (encoded.length() != 40) return false;
  // Padding is refused as well: 40 characters ending in "=" would decode to fewer than 30 bytes.
  for (int i = 0; i < encoded.length(); i++) {
    int c = encoded[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!alphabet) return false;
  }
  str decoded = base64_decode(encoded);
  if (decoded.length() != 30) return false;
  // The outputs are written only after the last check, so a refused line leaves the caller's
  // values alone.
  tag = tag_text.to_int();
  suite = suite_text;
  key = decoded;
  return true;
}

bool take_remote_crypto(int index, str const& line) {
  media_port* port = port_at(index);
  if (!port) return false;
  int tag = 0;
  str suite, key;
  if (!parse_crypto_attribute(line, tag, suite, key)) return false;
  port->crypto_tag = tag;
  port->crypto_suite = suite;
  // A repeated SDP with the same key must not restart srtp_in in the middle of a stream.
  if (key != port->remote_key) {
    port->remote_key = key;
    // The 30 bytes are a 16-byte master key followed by a 14-byte salt.
    port->srtp_in.init(key.left(16), key.substr(16, 14), 0);
  }
  return true;
}

namespace {

// The dialog side's view of a port's negotiated media state (callport/call_port_sdp.h).
bool sdp_state_of(int index, call_port_sdp_state& out) {
  media_port* port = port_at(index);
  if (!port) return false;
  // These point into the port itself, so what the dialog side writes through them takes effect at
  // once, and the mutex must be held while they are used.
  out.offer_state = &port->offer_state;
  out.local_sdp = &port->local_sdp;
  out.remote_sdp = &port->remote_sdp;
  out.remote_codec_map = &port->remote_codecs;
  // This is the negotiated list, not the port's own codecs.
  out.codecs = &port->offer_codecs;
  out.codec = &port->send_codec;
  out.packet_length = &port->packet_ms;
  out.ptime = &port->ptime;
  out.inband_dtmf = &port->inband_dtmf;
  out.srtp_suite = &port->crypto_suite;
  out.srtp_tag = &port->crypto_tag;
  out.local_srtp_key = &port->local_key;
  out.remote_srtp_key = &port->remote_key;
  out.srtp_receive = &port->srtp_in;
  out.media_profile = &port->profile;
  out.symmetric_rtp = &port->symmetric_rtp;
  out.force_decode = &port->force_decode;
  out.dtmf_to_events = &port->dtmf_to_events;
  out.connected_ports = &port->connected;
  out.rx_packets = &port->rx_packets;
  out.rx_octets = &port->rx_octets;
  out.tx_packets = &port->tx_packets;
  out.tx_octets = &port->tx_octets;
  return true;
}

}  // namespace

void sdp_media_register() {
  call_port_sdp_media.state = sdp_state_of;
  call_port_sdp_media.shared_codecs = shared_codecs;
  call_port_sdp_media.write_sdp_media = write_sdp_media;
}
