#include "media/passthrough.h"

#include <cstring>

#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "media/media_thread.h"
#include "media/playout.h"
#include "media/rtp_packet.h"
#include "media/rtp_receive.h"
#include "media/rtp_send.h"
#include "media/sdp_media.h"

namespace {

constexpr int64_t source_quiet_ms = 100;

bool valid(int index) { return index >= 0 && index < media_port_count; }

bool in_use(int index) { return valid(index) && !call_ports[index].is_free(); }

void log_media_line(int level, str const& text) {
  if (log_enabled(log_media, level)) log_message(log_media, level, text);
}

// Only a peer port's packets can be passed through; a listener feed or a mixer output is
// audio that the playout must mix and encode.
bool fed_by_peer(media_port const& port) {
  for (jitter_stream const& stream : port.streams)
    if (stream.source >= media_port_count) return false;
  return true;
}

int sources_of(media_port const& port) {
  int n = 0;
  for (jitter_stream const& stream : port.streams)
    if (stream.source >= 0) n++;
  return n;
}

// A 4-byte telephone-event payload (RFC 4733 2.3): event, end bit and volume 10, duration.
str event_payload(int code, bool end, int duration) {
  char bytes[4] = {char(code), char(end ? 0x8A : 0x0A), char(duration >> 8), char(duration)};
  return str(bytes, 4);
}

// In-band DTMF that P detected becomes RFC 4733 events for peers that asked for it (their
// trunk's DTMF setting); the packet is rewritten for every peer.
void convert_inband(media_port& port, rtp_arrival& packet) {
  char digit = media_inband_digit ? media_inband_digit(port_index_of(port)) : '?';
  int c = dtmf_code_of(digit);
  int step = (packet.decoded.length() / 160) * 80;
  if (c <= 15) {
    if (c == port.inband_event) {
      port.inband_event_duration += step;
      packet.payload = event_payload(c, false, port.inband_event_duration);
      packet.timestamp = port.inband_event_timestamp;
    } else if (port.inband_event < 0) {
      port.inband_event = c;
      port.inband_event_duration = step;
      packet.payload = event_payload(c, false, step);
      port.inband_event_timestamp = packet.timestamp;
    } else {
      port.inband_event_duration = step;
      port.inband_event = c;
      packet.payload = event_payload(c, true, step);
      port.inband_event_timestamp = packet.timestamp;
    }
    packet.codec = codec_dtmf;
  } else if (port.inband_event_duration > 0) {
    packet.payload = event_payload(port.inband_event, true, port.inband_event_duration);
    port.inband_event_duration = 0;
    port.inband_event = -1;
    packet.timestamp = port.inband_event_timestamp;
    packet.codec = codec_dtmf;
  }
}

// The unit size and timestamp step of a codec's 10 ms (GSM: a 20 ms frame or a 40 ms WAV49
// pair, followed by empty units that let the playout take the later 10 ms of the decoder's
// output). 0: the codec cannot be framed here.
void queue_units(int peer, int source, rtp_arrival const& packet) {
  int codec = packet.codec;
  int unit = 0;
  int empties = 0;
  if (codec == codec_ulaw || codec == codec_alaw || codec == codec_g722)
    unit = 80;
  else if (codec == codec_g726)
    unit = 40;
  else if (codec == codec_g729)
    unit = 10;
  else if (codec == codec_gsm) {
    bool pairs = packet.payload.length() % 65 == 0;
    unit = pairs ? 65 : 33;
    empties = pairs ? 3 : 1;
  }
  if (unit == 0 || codec <= 0) return;
  uint32_t ts = packet.timestamp;
  for (int32_t at = 0; at + unit <= packet.payload.length(); at += unit) {
    queue_rtp_payload(peer, source, codec, ts, packet.payload.substr(at, unit));
    ts += 80;
    for (int i = 0; i < empties; i++, ts += 80) queue_rtp_payload(peer, source, codec, ts, str());
  }
}

void fall_back(int peer) {
  media_ports[peer].passthrough = 0;
  start_rtp(peer);
}

// Passes the packet through on Q; false when Q cannot take it unchanged (it then falls back
// to transcoding).
bool pass_through(media_port& port, int peer, rtp_arrival const& packet) {
  media_port& q = media_ports[peer];
  int pt = -1;
  switch (check_pass_through(port, q, packet.codec, pt)) {
    case pass_check::ok: break;
    case pass_check::packet_size:
      if (log_enabled(log_media, 7))
        log_media_line(7, str_format("Different packet size (%d and %d), falling back to "
                                     "transcoding", q.packet_ms, port.packet_ms));
      fall_back(peer);
      return false;
    case pass_check::codec:
      if (log_enabled(log_media, 7))
        log_media_line(7, str_format("Cannot pass through on %s, falling back to transcoding",
                                     call_ports[port_index_of(port)].key));
      fall_back(peer);
      return false;
  }
  pass_on(peer, pt, reinterpret_cast<uint8_t const*>(packet.payload.data()),
          packet.payload.length(), packet.ext_seq, packet.timestamp, packet.marker);
  return true;
}

}  // namespace

pass_check check_pass_through(media_port const& port, media_port const& q, int codec,
                              int& payload_type) {
  if (q.packet_ms != port.packet_ms) return pass_check::packet_size;
  payload_type = q.remote_codecs.get_payload_type(codec);
  bool locked_out = port.codec_lock && codec != port.send_codec && codec != codec_dtmf;
  return payload_type < 0 || locked_out ? pass_check::codec : pass_check::ok;
}

// The outgoing numbering is the incoming one plus offsets taken at the first packet, on the
// extended sequence, so the rollover counter of Q's SRTP index follows the incoming stream
// across the wrap even when packets there are lost or late.
void pass_on(int peer, int payload_type, uint8_t const* payload, int32_t length,
             uint32_t ext_seq, uint32_t timestamp, int marker) {
  media_port& q = media_ports[peer];
  if (!q.relay_offsets_set) {
    q.relay_offsets_set = true;
    uint32_t next = (uint32_t(q.roc) << 16) | uint32_t(q.seq & 0xFFFF);
    q.relay_seq_offset = next - ext_seq;
    q.relay_ts_offset = q.timestamp - timestamp;
  }
  uint32_t out = ext_seq + q.relay_seq_offset;
  q.seq = static_cast<int32_t>(out & 0xFFFF);
  q.roc = static_cast<int32_t>(out >> 16);
  q.timestamp = timestamp + q.relay_ts_offset;
  send_passthrough_bytes(peer, payload, length, marker, payload_type);
}

bool is_usable(ip_port const& address) {
  if (address.port == 0 || address.address.is_empty()) return false;
  return !(address.address.length() == 4 && address.address == str(char(0), 4));
}

void update_passthrough(int index) {
  if (!in_use(index)) return;
  if (!get_setting_switch(setting::allow_pass_through)) return;
  media_port& port = media_ports[index];
  int wanted = 0;
  if (port.play_list.is_empty() && !port.player.is_open() && !port.moh.is_active() &&
      port.recordings.empty() && port.listeners.empty() && !port.on_hold &&
      port.conference == 0 && port.connected.size() <= 1)
    wanted = sources_of(port) == 1 && fed_by_peer(port) ? 1 : 0;
  if (wanted == port.passthrough) return;
  port.passthrough = wanted;
  note_batch_port(index);
  // The lines are made only when they are logged: every call changes mode a few times.
  bool const logged = log_enabled(log_media, 7);
  str const& key = call_ports[index].key;
  if (wanted == 0) {
    if (logged) log_media_line(7, str_format("%s: Media-aware pass-through mode", key));
    arm_rtp_batch_timer();
  } else if (logged) {
    log_media_line(7, str_format("%s: RTP pass-through mode", key));
  }
}

bool set_rtp_destination(int index) {
  if (!valid(index)) return false;
  media_port& port = media_ports[index];
  ip_port destination;
  if (port.symmetric_rtp && is_usable(port.rtp_source))
    destination = port.rtp_source;
  else if (is_usable(port.remote_media))
    destination = port.remote_media;
  if (!is_usable(destination)) return false;
  if (destination == port.rtp_destination) return true;
  if (port.multicast_mode) {
    port.send_ipv4 = port.send_ipv6 = false;
  } else if (destination.is_ipv6()) {
    // The pair of the other family stays open but idle: a later destination of that family
    // (another peer after a transfer) can use it again.
    port.send_ipv4 = false;
    port.send_ipv6 = true;
    (void)open_ipv6_pair(port);
    (void)port.rtp6.set_destination(destination);
  } else {
    port.send_ipv4 = true;
    port.send_ipv6 = false;
    (void)port.rtp4.set_destination(destination);
  }
  port.rtp_destination = destination;
  media_port_sockets_changed(index);
  if (log_enabled(log_media, 6))
    log_media_line(6, str_format("Sending RTP for %s to %s", call_ports[index].key,
                                 destination.to_text()));
  return true;
}

bool set_remote_media(int index, ip_port const& address) {
  if (!valid(index)) return false;
  media_ports[index].remote_media = address;
  return set_rtp_destination(index);
}

void set_on_hold(int index, bool on_hold) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (port.on_hold && !on_hold) port.audio_marker_sent = false;
  port.on_hold = on_hold;
  update_passthrough(index);
}

void set_passthrough_destination(passthrough_stream& stream, ip_port const& destination,
                                 bool force) {
  if (!force && is_usable(stream.destination)) return;
  if (log_enabled(log_media, 8))
    log_message(log_media, 8,
                str_format("Passthrough: Setting destination to %s", destination.to_text()));
  stream.destination = destination;
  (void)stream.socket.set_destination(destination);
}

void change_passthrough_destination(passthrough_stream& stream, ip_port const& source) {
  rtimestamp now = rtimestamp::current();
  if (source != stream.destination &&
      (stream.last_packet.is_zero() ||
       rtimestamp::ms_since(now, stream.last_packet) > source_quiet_ms)) {
    log_media_line(5, "Passthrough: Changing destination");
    set_passthrough_destination(stream, source, true);
  }
  stream.last_packet = now;
}

void forward_rtp(int index, rtp_arrival& packet) {
  media_port& port = media_ports[index];
  if (packet.inband_ran)
    for (int peer : port.connected)
      if (in_use(peer) && media_ports[peer].dtmf_to_events) convert_inband(port, packet);
  for (int peer : port.connected) {
    if (!in_use(peer)) continue;
    media_port& q = media_ports[peer];
    if (q.passthrough == 1 && pass_through(port, peer, packet)) return;
    if (packet.codec == codec_dtmf && packet.codec > 0) {
      if (packet.payload.length() >= 2 && (packet.payload[1] & 0x80)) {
        port.event_code = -1;
        int s = find_stream(q, index);
        if (s >= 0) q.streams[s].clear_ring();
      } else if (packet.payload.length() >= 1) {
        int code = static_cast<int8_t>(packet.payload[0]);
        if (code >= 0 && code <= 15) queue_rtp_event(peer, index, packet.timestamp, code);
      }
      continue;
    }
    // RFC 4733 2.5.1.3 lets a sender go on sending audio during an event, and baresip does, with
    // the event's own timestamp: queued in timestamp order such a unit would go before the
    // event and end it, and the next event packet would start the same key a second time. The
    // event replaces the stream until its end bit.
    int s = find_stream(q, index);
    if (s >= 0 && !q.streams[s].is_empty() && q.streams[s].head().codec == codec_dtmf) continue;
    queue_units(peer, index, packet);
  }
}

void send_passthrough(int peer, str const& payload, int marker, int payload_type) {
  send_passthrough_bytes(peer, reinterpret_cast<uint8_t const*>(payload.data()),
                         payload.length(), marker, payload_type);
}

void send_passthrough_bytes(int peer, uint8_t const* payload, int32_t payload_length, int marker,
                            int payload_type) {
  if (payload_length <= 0) return;
  media_port& q = media_ports[peer];
  uint8_t packet[1500 + srtp_context::max_tag_length];
  int32_t length = 12 + payload_length;
  if (length > 1500) return;
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(marker | (payload_type & 0x7F));
  packet[2] = static_cast<uint8_t>(q.seq >> 8);
  packet[3] = static_cast<uint8_t>(q.seq);
  write_be32_at(packet + 4, q.timestamp);
  if (q.ssrc.length() == 4)
    std::memcpy(packet + 8, q.ssrc.peek(), 4);
  else
    std::memset(packet + 8, 0, 4);
  std::memcpy(packet + 12, payload, static_cast<size_t>(payload_length));
  length = protect_outgoing(q, packet, 12, length);
  send_datagram(peer, packet, length);
  q.tx_packets++;
  q.tx_octets += length;
  uint32_t sent = (uint32_t(q.roc) << 16) | uint32_t(q.seq);
  // The numbering runs on after the highest index sent, never after a late one.
  if (static_cast<int32_t>(sent + 1 - q.next_ext_seq) > 0) q.next_ext_seq = sent + 1;
  q.seq = static_cast<int32_t>(q.next_ext_seq & 0xFFFF);
  q.roc = static_cast<int32_t>(q.next_ext_seq >> 16);
  q.timestamp += q.packet_ms * 8;
}
