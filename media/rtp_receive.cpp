#include "media/rtp_receive.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bus/events.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/log.h"
#include "core/str_format.h"
#include "media/inband.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "media/passthrough.h"
#include "media/playout.h"
#include "media/rtcp.h"
#include "media/rtp_packet.h"
#include "media/rtp_send.h"
#include "media/sdp_media.h"

str (*media_inband_detect)(int index, str const& audio) = nullptr;
char (*media_inband_digit)(int index) = nullptr;
bool (*media_tone_detect)(int index, str const& audio) = nullptr;
void (*media_conference_input)(int index, str const& piece, bool end_of_event) = nullptr;
void (*media_busy_tone_hangup)(int index) = nullptr;

namespace {

constexpr int max_rendered_tone_bytes = 5119;

// The extension of a 16-bit sequence number nearest to `reference` (RFC 3550 A.1).
uint32_t extend_sequence(uint32_t reference, uint16_t seq) {
  uint32_t candidate = (reference & 0xFFFF0000u) | seq;
  int32_t d = static_cast<int32_t>(candidate - reference);
  if (d > 0x8000) candidate -= 0x10000;
  if (d < -0x8000) candidate += 0x10000;
  return candidate;
}

bool decodable(int codec) {
  return codec > 0 && (codec == codec_ulaw || codec == codec_alaw || codec == codec_gsm ||
                       codec == codec_linear || codec == codec_g726 || codec == codec_g722 ||
                       codec == codec_g729);
}

void count_srtp_drop(media_port& port) {
  port.srtp_drops++;
  int n = port.srtp_drops;
  if ((n == 10 || n == 100 || n == 1000) && log_enabled(log_media, 4))
    log_message(log_media, 4, str_format("Dropped %d SRTP packets with wrong MAC", n));
}

// RFC 3711 3.3: checks the tag and decrypts `packet` in place with `context`; a new SSRC is
// checked with a fresh context, which replaces the port's only once the packet authenticated.
bool unprotect(media_port& port, str& packet, bool new_ssrc) {
  int tag_length = srtp_tag_length(port.crypto_suite);
  srtp_status status;
  if (new_ssrc) {
    // The port's context (and its replay window) is keyed afresh only for a stream whose
    // first packet authenticated; the packet then goes through it once more.
    str original = packet;
    srtp_context fresh;
    fresh.init(port.remote_key.left(16), port.remote_key.substr(16, 14), 0);
    status = fresh.unprotect(packet, tag_length);
    if (status == srtp_status::ok) {
      port.srtp_in.init(port.remote_key.left(16), port.remote_key.substr(16, 14), 0);
      packet = original;
      status = port.srtp_in.unprotect(packet, tag_length);
    }
  } else {
    status = port.srtp_in.unprotect(packet, tag_length);
  }
  if (status == srtp_status::ok) return true;
  if (status != srtp_status::replayed) count_srtp_drop(port);
  return false;
}

// Symmetric RTP follows the remote's source; a source other than the one followed must keep
// sending for the guard time (without the followed one being heard meanwhile) before the
// destination moves, so a stray or forged packet cannot redirect the call's audio.
void learn_source(media_port& port, int index, ip_port const& source, rtimestamp arrival,
                  bool new_stream) {
  if (source == port.rtp_source) {
    port.candidate_source.clear();
    return;
  }
  bool at_once = new_stream && (port.rtp_source.is_empty() || source == port.remote_media ||
                                !is_usable(port.remote_media));
  if (!at_once) {
    if (source != port.candidate_source) {
      port.candidate_source = source;
      port.candidate_since = arrival;
      return;
    }
    if (rtimestamp::ms_since(arrival, port.candidate_since) < ssrc_guard_ms) return;
  }
  port.candidate_source.clear();
  port.rtp_source = source;
  (void)set_rtp_destination(index);
}

void update_statistics(media_port& port, int32_t n, rtimestamp arrival) {
  port.rx_packets++;
  port.rx_octets += static_cast<uint32_t>(n);
  port.playout_started = true;
  if (port.rx_packets >= 2) {
    int64_t d = (arrival - port.last_media_time).value;
    if (port.rx_packets >= 3) {
      port.jitter_sum += std::llabs(port.last_transit - d);
      port.jitter_count++;
    }
    port.last_transit = d;
  }
  port.last_media_time = arrival;
}

str decode_for_consumers(media_port& port, int codec, int pt, str const& payload) {
  if (decodable(codec)) {
    port.rx_tone_samples = 0;
    return port.rx_transcoder.decode(codec, payload, true);
  }
  str decoded;
  if (pt != port.rx_event_pt || port.rx_event_pt < 0 || payload.length() < 4) return decoded;
  int event = payload[0];
  int duration = payload[2] << 8 | payload[3];
  while (port.rx_tone_samples < duration && decoded.length() <= max_rendered_tone_bytes) {
    if (event <= 11) decoded += dtmf_generate(port.receive_tone_phase, event);
    port.rx_tone_samples += 80;
  }
  return decoded;
}

void feed_consumers(media_port& port, int index, rtp_arrival& packet, bool inband_wanted) {
  if (port.show_gain && !packet.decoded.is_empty()) measure_level(index, packet.decoded);
  if (packet.payload_type == port.rx_event_pt && port.rx_event_pt >= 0 &&
      packet.timestamp != port.last_event_timestamp && !packet.payload.is_empty()) {
    if (port.analyse_dtmf) report_dtmf(index, packet.payload[0]);
    port.last_event_timestamp = packet.timestamp;
    relay_dtmf(index, packet.payload[0]);
  }
  if (inband_wanted && media_inband_detect && !packet.decoded.is_empty()) {
    packet.inband_ran = true;
    str found = media_inband_detect(index, packet.decoded);
    for (int i = 0; i < found.length(); i++) {
      char ch = static_cast<char>(found[i]);
      if (port.fax_detection && ch == 'F') {
        report_dtmf(index, 'F');
      } else if (port.inband_dtmf) {
        int code = dtmf_code_of(ch);
        if (port.analyse_dtmf) report_dtmf(index, code);
        relay_dtmf(index, code);
      }
    }
  }
  if (port.force_decode && media_tone_detect && !packet.decoded.is_empty() &&
      media_tone_detect(index, packet.decoded) && media_busy_tone_hangup)
    media_busy_tone_hangup(index);
  if ((!port.recordings.empty() || !port.listeners.empty()) && !packet.decoded.is_empty())
    for (int32_t at = 0; at < packet.decoded.length(); at += 160)
      queue_received_audio(index, packet.decoded.substr(at, 160));
  if (port.conference != 0 && media_conference_input) {
    if (packet.payload_type == port.rx_event_pt && port.rx_event_pt >= 0) {
      if (packet.payload.length() >= 2 && (packet.payload[1] & 0x80))
        media_conference_input(index, str(), true);
    } else {
      for (int32_t at = 0; at + 160 <= packet.decoded.length(); at += 160)
        media_conference_input(index, packet.decoded.substr(at, 160), false);
    }
  }
}

// What receive_rtp does with the most common packet of a relayed call, on the datagram's own
// bytes, with no string built and no lock taken: RTP (or SRTP, checked and decrypted into a
// buffer of its own) of the SSRC already locked, from the source already followed, on a port
// that wants nothing of the audio itself (no decoding, no telephone event, no payload type to
// learn), for the one connected peer, which passes it through unchanged. False, with nothing
// changed, for any other packet; true also for an SRTP packet that failed its check (dropped
// and counted as receive_rtp does).
bool relay_plain_rtp(int index, uint8_t const* bytes, int32_t length, sockaddr const* sender,
                     socklen_t sender_length, rtimestamp arrival) {
  media_port& port = media_ports[index];
  if (port.remote_ssrc.length() != 4) return false;
  bool secure = !port.remote_key.is_empty();
  rtp_header header;
  if (walk_rtp_header(bytes, length, header) != rtp_kind::rtp) return false;
  if (std::memcmp(port.remote_ssrc.peek(), bytes + 8, 4) != 0) return false;
  if (sender_length == 0 || !port.rtp_source.equals_sockaddr(sender, sender_length)) return false;
  int tag_length = secure ? srtp_tag_length(port.crypto_suite) : 0;
  uint8_t const* payload = bytes + header.header_length;
  int32_t payload_length = length - tag_length - header.header_length;
  if (payload_length < 0) return false;
  // A 4-byte payload may be a telephone event whose type is still to be learnt; under SRTP its
  // bytes are known only after the check, which the full path then makes.
  if (port.rx_event_pt < 0 && payload_length == 4 &&
      (secure || (static_cast<int8_t>(payload[0]) >= 0 && payload[0] <= 11)))
    return false;
  if (port.rx_event_pt >= 0 && header.payload_type == port.rx_event_pt) return false;
  if (port.fax_detection || (port.inband_dtmf && port.rx_event_pt < 0) || port.force_decode ||
      !port.recordings.empty() || !port.listeners.empty() || port.show_gain ||
      port.conference != 0)
    return false;
  if (port.connected.size() != 1) return false;
  int peer = *port.connected.begin();
  if (peer < 0 || peer >= media_port_count || call_ports[peer].is_free() ||
      media_ports[peer].passthrough != 1)
    return false;
  int codec = port.remote_codecs.get_codec(header.payload_type);
  int payload_type = -1;
  if (check_pass_through(port, media_ports[peer], codec, payload_type) != pass_check::ok)
    return false;
  uint8_t plain[1500 + srtp_context::max_tag_length];
  if (secure) {
    if (length > int32_t(sizeof plain)) return false;
    std::memcpy(plain, bytes, size_t(length));
    size_t out_length = 0;
    srtp_status status = port.srtp_in.unprotect(plain, size_t(length), tag_length, out_length);
    if (status != srtp_status::ok) {
      if (status != srtp_status::replayed) count_srtp_drop(port);
      return true;
    }
    payload = plain + header.header_length;
    payload_length = int32_t(out_length) - header.header_length;
    // The context knows the rollover counter of the highest index accepted.
    port.rx_ext_seq = (port.srtp_in.roc << 16) | (port.rx_ext_seq & 0xFFFF);
  }
  uint32_t ext_seq = extend_sequence(port.rx_ext_seq, header.sequence);
  if (static_cast<int32_t>(ext_seq - port.rx_ext_seq) > 0) port.rx_ext_seq = ext_seq;
  port.candidate_source.clear();
  update_statistics(port, length, arrival);
  pass_on(peer, payload_type, payload, payload_length, ext_seq, header.timestamp,
          header.marker ? 0x80 : 0);
  return true;
}

}  // namespace

void prefetch_relay(int index, int stage) {
  if (index < 0 || index >= media_port_count) return;
  media_port const& port = media_ports[index];
  if (stage >= 3) {
    for (void const* p : std::initializer_list<void const*>{
             &port.remote_key, &port.remote_ssrc, &port.rtp_source, &port.candidate_source,
             &port.rx_event_pt, &port.fax_detection, &port.connected, &port.connected_port,
             &port.recordings, &port.remote_codecs, &port.packet_ms, &port.rx_packets,
             &port.conference, &port.show_gain})
      __builtin_prefetch(p);
    return;
  }
  // The one peer as last noted, read without walking the connected set (whose node would be
  // one more miss to wait for); a stale one only prefetches in vain.
  int peer = port.connected_port;
  bool has_peer = peer >= 0 && peer < media_port_count;
  if (stage == 2) {
    // What the port's string handles point to, and the peer's entries.
    __builtin_prefetch(port.remote_ssrc.peek());
    __builtin_prefetch(port.rtp_source.address.peek());
    if (!has_peer) return;
    media_port const& q = media_ports[peer];
    __builtin_prefetch(&call_ports[peer]);
    for (void const* p : std::initializer_list<void const*>{
             &q.send_ipv4, &q.rtp4, &q.rtp6, &q.remote_codecs, &q.packet_ms, &q.local_key,
             &q.ssrc, &q.relay_offsets_set, &q.passthrough, &q.tx_packets})
      __builtin_prefetch(p);
    return;
  }
  if (!has_peer) return;
  // What the peer's handles point to: its SSRC and the socket it sends by.
  media_port const& q = media_ports[peer];
  __builtin_prefetch(q.ssrc.peek());
  (q.send_ipv6 ? q.rtp6 : q.rtp4).prefetch();
}

void receive_rtp_datagram(int index, uint8_t const* bytes, int32_t length, sockaddr const* sender,
                          socklen_t sender_length, rtimestamp arrival) {
  if (index < 0 || index >= media_port_count) return;
  if (relay_plain_rtp(index, bytes, length, sender, sender_length, arrival)) return;
  ip_port source;
  if (sender_length > 0) source = ip_port::from_sockaddr(sender, sender_length);
  receive_rtp(index, str(bytes, length), source, arrival);
}

void receive_rtp(int index, str const& data, ip_port const& source, rtimestamp arrival) {
  if (index < 0 || index >= media_port_count) return;
  media_port& port = media_ports[index];
  rtp_header header;
  rtp_kind kind = walk_rtp_header(data, header);
  if (kind == rtp_kind::keep_alive) port.last_media_time = arrival;
  if (kind != rtp_kind::rtp) return;
  str ssrc = data.substr(8, 4);
  bool new_ssrc = port.remote_ssrc.is_empty();
  if (!new_ssrc && ssrc != port.remote_ssrc) {
    if (rtimestamp::ms_since(arrival, port.last_media_time) < ssrc_guard_ms) return;
    new_ssrc = true;
  }
  str packet = data;
  if (!port.remote_key.is_empty() && !unprotect(port, packet, new_ssrc)) return;
  if (new_ssrc) {
    if (!port.remote_ssrc.is_empty() && log_enabled(log_media, 5))
      log_message(log_media, 5, "Tuning to new SSRC");
    port.remote_ssrc = ssrc;
    port.rx_ext_seq = header.sequence;
  }
  // Under SRTP the context knows the rollover counter of the highest index accepted.
  if (!port.remote_key.is_empty())
    port.rx_ext_seq = (port.srtp_in.roc << 16) | (port.rx_ext_seq & 0xFFFF);
  rtp_arrival in;
  in.payload = packet.substr_from(header.header_length);
  in.payload_type = header.payload_type;
  in.codec = port.remote_codecs.get_codec(header.payload_type);
  in.timestamp = header.timestamp;
  in.marker = header.marker ? 0x80 : 0;
  in.ext_seq = extend_sequence(port.rx_ext_seq, header.sequence);
  if (static_cast<int32_t>(in.ext_seq - port.rx_ext_seq) > 0) port.rx_ext_seq = in.ext_seq;
  learn_source(port, index, source, arrival, new_ssrc);
  update_statistics(port, data.length(), arrival);
  if (port.rx_event_pt < 0 && in.payload.length() == 4 &&
      static_cast<int8_t>(in.payload[0]) >= 0 && in.payload[0] <= 11) {
    if (log_enabled(log_media, 7))
      log_message(log_media, 7,
                  str_format("Received RFC4733 DTMF on codec %d", int(header.payload_type)));
    port.rx_event_pt = header.payload_type;
  }
  bool inband_wanted = (port.fax_detection || (port.inband_dtmf && port.rx_event_pt < 0)) &&
                       inband_heard(index);
  bool decode = (inband_wanted && media_inband_detect) || port.force_decode ||
                !port.recordings.empty() || !port.listeners.empty() || port.show_gain ||
                port.conference != 0;
  if (decode) in.decoded = decode_for_consumers(port, in.codec, in.payload_type, in.payload);
  feed_consumers(port, index, in, inband_wanted);
  forward_rtp(index, in);
}

void receive_rtcp(int index, str const& data, ip_port const& source, rtimestamp arrival) {
  if (index < 0 || index >= media_port_count || data.is_empty()) return;
  media_port& port = media_ports[index];
  bool accepted = !is_usable(port.rtcp_source) || port.rtp_source.address == source.address;
  if (!accepted) return;
  // A keyed call takes only SRTCP that authenticates: nothing of a forged or plain packet may
  // move the RTCP destination or the report.
  str plain = data;
  if (port.remote_key.is_empty() && !port.local_key.is_empty()) {
    // Our keyed offer is not answered yet (the answer clears our key when it carries none): the
    // packet can be neither authenticated nor told from plain RTCP, and taking it would set the
    // RTCP destination before the tag length the peer uses is known, so that our reports went
    // out with a tag the peer rejects.
    return;
  }
  if (!port.remote_key.is_empty()) {
    srtp_status status = port.srtp_in.unprotect_rtcp(plain, srtcp_tag_length);
    // A receiver report alone is too short for an 80-bit tag, not for a 32-bit one.
    bool retry = status == srtp_status::bad_tag || status == srtp_status::too_short;
    if (retry && srtp_tag_length(port.crypto_suite) == 4) {
      // A peer that shortens the SRTCP tag under an _32 suite gets the same from us.
      status = port.srtp_in.unprotect_rtcp(plain, short_srtcp_tag_length);
      if (status == srtp_status::ok) port.srtcp_tag = short_srtcp_tag_length;
    }
    if (status != srtp_status::ok) {
      if (status != srtp_status::replayed) count_srtp_drop(port);
      return;
    }
  }
  port.last_media_time = arrival;
  port.last_rtcp_time = arrival;
  port.rtcp_source = source;
  str report = rtcp_last_sender_report(plain);
  if (report.is_empty()) return;
  port.last_sr = report;
  port.last_sr_time = arrival;
}

void measure_level(int index, str const& audio) {
  if (index < 0 || index >= media_port_count) return;
  int count = audio.length() / 2;
  if (count == 0) return;
  char const* p = audio.data();
  int64_t sum = 0;
  for (int i = 0; i < count; i++) {
    int16_t sample;
    std::memcpy(&sample, p + 2 * i, 2);
    sum += (int32_t(sample) * sample) >> 16;
  }
  int32_t mean = static_cast<int32_t>(sum / count);
  if (mean > media_ports[index].peak_level) media_ports[index].peak_level = mean;
}

void report_dtmf(int index, int code) {
  char digit = dtmf_report_char(code);
  if (digit == 0 || index < 0 || index >= media_port_count) return;
  srv_send_dialog_dtmf(call_ports[index].key, digit);
}
