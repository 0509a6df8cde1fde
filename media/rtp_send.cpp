/*
 * Sends the RTP a port originates itself: encoded audio, telephone events, tones and keep-alives.
 * One timer ticks every 10 ms for the ports in the batch; when a port's packet time has passed,
 * its turn goes to the hold, event or audio step. Audio and event packets draw on the same
 * sequence number, rollover counter and clock of the port: each is written, encrypted and tagged
 * with the current values, which advance only after sending. Membership of the batch follows the
 * port's state, so note_batch_port has to run when that state changes.
 */
#include "media/rtp_send.h"

#include <cstring>
#include <set>
#include <vector>

#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/ip_text.h"
#include "core/setting_values.h"
#include "media/media_port.h"
#include "media/rtcp.h"
#include "media/media_settings.h"
#include "media/passthrough.h"
#include "media/playout.h"
#include "media/rtp_packet.h"
#include "media/sdp_media.h"
#include "net/network_config.h"

// All four guarded by srv_run_mutex.
timeout rtp_batch_timer;
// Planned time of the next tick. Zero means the batch is idle, and next_rtp_batch then starts a
// new 10 ms rhythm from the current time.
rtimestamp rtp_batch_due;
std::vector<udp> multicast_ports4;
std::vector<udp> multicast_ports6;

namespace {

// Counted in hold steps, one per packet time: with 20 ms packets a keep-alive goes out every 2 s.
constexpr int hold_keep_alive_batches = 100;
// With 20 ms packets, after 1 s of skipped silence one packet is encoded and sent even so.
constexpr int max_silent_batches = 50;
constexpr int64_t catch_up_limit_ns = 40 * 1000000LL;

bool valid(int index) { return index >= 0 && index < media_port_count; }

// Ports the batch serves, by index (srv_run_mutex).
std::set<int> batch_ports;

// A port in pass-through has its packets forwarded as they arrive, so the tick has nothing to send
// for it.
bool served_by_batch(int index) {
  media_port const& port = media_ports[index];
  return port.media_started && port.passthrough == 0 && !call_ports[index].is_free();
}

// Goes to the next sequence number; the step from 65535 to 0 raises the rollover counter, which
// SRTP needs to tell the rounds apart. With roc 0 that step gives the extended number 65536.
// next_ext_seq only moves forward, compared as a signed difference.
void advance_sequence(media_port& port) {
  if (port.seq > 65534) {
    port.seq = 0;
    port.roc++;
  } else {
    port.seq++;
  }
  uint32_t ext = (uint32_t(port.roc) << 16) | uint32_t(port.seq);
  if (static_cast<int32_t>(ext - port.next_ext_seq) > 0) port.next_ext_seq = ext;
}

// Writes the 12 fixed bytes: version 2, no padding, extension or CSRC. The sequence number is the
// port's current one, so advance_sequence must not run before the packet is complete. An SSRC that
// is not 4 bytes long is sent as zero.
void write_header(media_port const& port, uint8_t* out, int marker_and_pt, uint32_t timestamp) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>(marker_and_pt);
  out[2] = static_cast<uint8_t>(port.seq >> 8);
  out[3] = static_cast<uint8_t>(port.seq);
  write_be32_at(out + 4, timestamp);
  if (port.ssrc.length() == 4)
    std::memcpy(out + 8, port.ssrc.data(), 4);
  else
    std::memset(out + 8, 0, 4);
}

// Gives user@host, the host alone when there is no user, or "PBX" when there is no host. The zero
// byte appended is part of the text that build_sdes expects.
str cname_of(int index) {
  call_port const& dialog = call_ports[index];
  name_addr const& from = dialog.incoming ? dialog.remote : dialog.local;
  str user = from.uri().user();
  str host = from.uri().host();
  str text = !user.is_empty() && !host.is_empty() ? user + "@" + host
             : !host.is_empty()                  ? host
                                                 : str("PBX");
  text += '\0';
  return text;
}

// A new codec starts from a fresh encoder state; the same codec goes on where it was.
void start_encoder(media_port& port) {
  if (port.encoder_codec == port.send_codec) return;
  port.tx_transcoder.reset_codec(port.send_codec);
  port.encoder_codec = port.send_codec;
}

void hold_step(media_port& port, int index) {
  port.timestamp += 80;
  if (++port.hold_batches >= hold_keep_alive_batches) {
    port.hold_batches = 0;
    send_keep_alive(index);
  }
  // Nothing of the peer's audio is sent during hold, but a port with a trunk still takes it, in 10
  // ms frames, for its recordings and listeners.
  if ((port.recordings.empty() && port.listeners.empty()) || call_ports[index].trunk.is_empty())
    return;
  for (int ms = 0; ms < port.packet_ms; ms += 10) {
    str frame = pop_peer_audio(index);
    if (frame.is_empty()) continue;
    for (auto& [id, entry] : port.recordings)
      if (!entry.file.is_empty() && entry.recorder.is_open()) entry.recorder.record(frame);
    if (!port.listeners.empty()) feed_listeners(index, frame);
  }
}

// Audio mode 0 marks a stream that is in the middle of a telephone event; the stream stays so
// until send_rtp_event finds the event over.
bool relaying_event(media_port const& port) {
  for (jitter_stream const& stream : port.streams)
    if (stream.source >= 0 && stream.audio_mode == 0) return true;
  return false;
}

// The 4 payload bytes arrive already encrypted from build_event_packet, so only the tag is added
// here, over the encrypted packet as SRTP requires. The clock of the stream moves on by one packet
// time although the packet itself carries the event's start time.
void send_event_packet(media_port& port, int index, bool end) {
  str packet = build_event_packet(index, port.event_code, port.event_duration, end);
  uint8_t buffer[64];
  std::memcpy(buffer, packet.data(), static_cast<size_t>(packet.length()));
  int32_t length = packet.length();
  if (!port.local_key.is_empty()) {
    int tag_length = srtp_tag_length(port.crypto_suite);
    if (tag_length > 0) {
      str tag = send_keys(port).auth_tag(packet, tag_length);
      std::memcpy(buffer + length, tag.data(), static_cast<size_t>(tag.length()));
      length += tag.length();
    }
  }
  // RFC 4733 2.5.1.4: the end of an event is sent three times, with one sequence number.
  int copies = end ? 3 : 1;
  for (int i = 0; i < copies; i++) send_datagram(index, buffer, length);
  // Each copy counts in full, with header and tag, while the sequence number advances once for all
  // of them.
  port.tx_packets += copies;
  port.tx_octets += copies * length;
  port.relay_offsets_set = false;
  advance_sequence(port);
  port.timestamp += port.packet_ms * 8;
}

}  // namespace

// Encrypts what follows the header, then tags the whole packet, and returns the new length;
// without a local key the packet stays as it is. The buffer needs srtp_context::max_tag_length
// spare bytes behind `length`. The port's seq and roc must still be those of this packet, or the
// receiver cannot decrypt it.
int32_t protect_outgoing(media_port& port, uint8_t* packet, int32_t header, int32_t length) {
  if (port.local_key.is_empty()) return length;
  srtp_context& keys = send_keys(port);
  (void)keys.crypt(packet + header, static_cast<size_t>(length - header),
                   static_cast<uint16_t>(port.seq), static_cast<uint32_t>(port.roc));
  int tag_length = srtp_tag_length(port.crypto_suite);
  if (tag_length <= 0) return length;
  return length + keys.auth_tag(packet, static_cast<size_t>(length), tag_length,
                                         packet + length);
}

void send_datagram(int index, uint8_t const* bytes, int32_t length) {
  media_port& port = media_ports[index];
  if (port.send_ipv4) (void)port.rtp4.send(bytes, length);
  if (port.send_ipv6) (void)port.rtp6.send(bytes, length);
  if (port.multicast_mode) send_multicast(index, str(bytes, length));
}

void note_batch_port(int index) {
  if (!valid(index)) return;
  if (served_by_batch(index)) {
    batch_ports.insert(index);
    return;
  }
  batch_ports.erase(index);
  // The batch's last port left: its next tick would only find that out and go idle, waking
  // the media thread for nothing (a call's port leaves a few milliseconds after its media
  // starts, for pass-through or at the hang-up). The next port to start runs the batch at once
  // and so starts it again.
  if (batch_ports.empty()) {
    rtp_batch_timer.cancel();
    rtp_batch_due.clear();
  }
}

void next_rtp_batch() {
  bool served = false;
  // A step may start, stop or release ports: the walk finds its place again after each.
  for (auto it = batch_ports.begin(); it != batch_ports.end();) {
    int const index = *it;
    if (!served_by_batch(index)) {
      it = batch_ports.erase(it);
      continue;
    }
    media_port& port = media_ports[index];
    served = true;
    // Ticks add up to the packet time: a port with 20 ms packets sends on every second tick.
    port.batch_ms += 10;
    if (port.batch_ms >= port.packet_ms) {
      port.batch_ms = 0;
      send_rtp_batch(index);
    }
    it = batch_ports.upper_bound(index);
  }
  if (!served) {
    rtp_batch_due.clear();
    return;
  }
  rtimestamp now = rtimestamp::current();
  if (rtp_batch_due.is_zero()) {
    rtp_batch_due = now + rtimestamp::from_ms(10);
    rtp_batch_timer.start_at(rtp_thread_queue, rtp_batch_due, callback(next_rtp_batch));
    return;
  }
  // Counting from the planned time and not from now keeps small delays from adding up: a tick due
  // at 1000 ms that runs at 1003 plans the next for 1010.
  rtp_batch_due += rtimestamp::from_ms(10);
  int64_t lag = (rtp_batch_due - now).value;
  if (lag >= 0) {
    rtp_batch_timer.start_at(rtp_thread_queue, rtp_batch_due, callback(next_rtp_batch));
  } else if (lag >= -catch_up_limit_ns) {
    // Up to 40 ms behind, the missed ticks run one after the other without a wait until the plan
    // is met again, so the streams lose no packet time.
    rtp_batch_timer.start_at(rtp_thread_queue, now, callback(next_rtp_batch));
  } else {
    // Further behind, the missed ticks are given up and the plan starts again from now; making up
    // for them would send a burst of packets.
    rtp_batch_due = now + rtimestamp::from_ms(10);
    rtp_batch_timer.start_at(rtp_thread_queue, now, callback(next_rtp_batch));
  }
}

// Leaves a running timer and its plan alone. Unlike start_rtp, which runs the first tick at once,
// this lets it come 10 ms later.
void arm_rtp_batch_timer() {
  if (rtp_batch_timer.is_armed()) return;
  rtp_batch_due = rtimestamp::current() + rtimestamp::from_ms(10);
  rtp_batch_timer.start_at(rtp_thread_queue, rtp_batch_due, callback(next_rtp_batch));
}

// The set-up runs once per start of the media; a further call only brings the port's place in the
// batch up to date, for instance after pass-through has changed.
void start_rtp(int index) {
  if (!valid(index) || call_ports[index].is_free()) return;
  media_port& port = media_ports[index];
  if (!port.media_started) {
    port.media_started = true;
    port.rtcp_active = true;
    port.cname = cname_of(index);
    start_rtcp_reports(index);
    port.batch_ms = 0;
    // Keys derived for this key and SSRC are derived again only when something was sent with
    // them since; keys still due are derived by their first use.
    uint32_t ssrc = port.ssrc.length() == 4
                        ? read_be32_at(reinterpret_cast<uint8_t const*>(port.ssrc.data()))
                        : 0;
    // The local key is 16 bytes of master key followed by 14 bytes of salt.
    if (!port.local_key.is_empty() && !port.send_keys_due &&
        !port.srtp_out.as_initialised(ssrc))
      port.srtp_out.init(port.local_key.left(16), port.local_key.substr(16, 14), ssrc);
    // The number of 10 ms frames in one packet, 2 for 20 ms.
    int keep = port.packet_ms / 10;
    for (jitter_stream& stream : port.streams) stream.trim(keep);
  }
  note_batch_port(index);
  if (!rtp_batch_timer.is_armed()) next_rtp_batch();
}

void send_rtp_batch(int index) {
  media_port& port = media_ports[index];
  if (!is_usable(port.rtp_destination)) return;
  if (port.on_hold) {
    hold_step(port, index);
    return;
  }
  if (relaying_event(port))
    send_rtp_event(index);
  else
    send_encoded_audio(index);
}

void send_encoded_audio(int index) {
  media_port& port = media_ports[index];
  if (port.send_codec < 0) return;
  // Far-end silence: nothing is sent, but the clock of the stream runs on, and the next
  // packet starts a new talkspurt (RFC 3550 5.1: timestamps follow the sampling instant, the
  // marker bit flags the first packet after silence). The encoder does not see the silence it
  // would not send: the far end's decoder does not either.
  if (port.silent_batches < max_silent_batches &&
      skip_underrun_frames(index, (port.packet_ms + 9) / 10)) {
    port.silent_batches++;
    port.timestamp += port.packet_ms * 8;
    port.audio_marker_sent = false;
    return;
  }
  start_encoder(port);
  str payload;
  for (int ms = 0; ms < port.packet_ms; ms += 10) {
    for (jitter_stream& stream : port.streams) {
      // Looked at before every 10 ms frame, so an event can begin in the middle of a packet; the
      // audio gathered for that packet is then dropped. The mode has to be set first, because
      // send_rtp_event passes over streams that are not in mode 0.
      if (stream.is_empty() || stream.head().codec != codec_dtmf) continue;
      stream.audio_mode = 0;
      send_rtp_event(index);
      return;
    }
    payload += next_frame(index, port.send_codec);
  }
  int pt = port.remote_codecs.get_payload_type(port.send_codec);
  if (pt < 0) return;
  send_rtp_packet(index, payload, pt);
  port.silent_batches = 0;
}

// Sends one packet time of the running event, as telephone-event packets if the remote offers a
// payload type for them, otherwise as an audible tone. The first loop looks for an event that is
// over, the second continues or begins one.
void send_rtp_event(int index) {
  media_port& port = media_ports[index];
  bool telephone_event = port.remote_codecs.get_payload_type(codec_dtmf) >= 0;
  for (jitter_stream& stream : port.streams) {
    if (stream.source < 0 || stream.audio_mode != 0) continue;
    // The event lasts as long as an event unit is at the head of the stream; an empty stream or an
    // audio frame ends it.
    if (!stream.is_empty() && stream.head().codec == codec_dtmf) continue;
    // The event has ended.
    if (!telephone_event) {
      send_dtmf_tone(index, port.event_code);
      port.send_tone_phase.reset();
    } else {
      port.event_duration += port.packet_ms * 8;
      send_event_packet(port, index, true);
      port.event_queue.clear();
    }
    // All streams return to audio with an empty ring, so nothing queued up during the event is
    // played late.
    for (jitter_stream& s : port.streams) {
      s.audio_mode = 1;
      s.clear_ring();
    }
    return;
  }
  for (jitter_stream& stream : port.streams) {
    if (stream.source < 0 || stream.audio_mode != 0) continue;
    // Reading the head needs no check here: the loop above has returned if a stream in an event
    // was empty.
    str const& unit = stream.head().payload;
    str identity = unit.left(4);
    // The first 4 bytes of a unit tell events apart, the fifth is the digit. A new event fixes its
    // timestamp for all its packets and counts its duration from 0: with 20 ms packets they state
    // 160, 320, 480 and so on.
    if (identity != port.event_queue) {
      port.event_queue = identity;
      port.event_timestamp = port.timestamp;
      port.event_code = unit.length() > 4 ? unit[4] : -1;
      port.event_duration = 0;
    }
    if (!telephone_event) {
      send_dtmf_tone(index, port.event_code);
    } else {
      port.event_duration += port.packet_ms * 8;
      send_event_packet(port, index, false);
    }
    return;
  }
}

// The phase is kept in the port between calls, so the tone runs on without a break from packet to
// packet.
void send_dtmf_tone(int index, int code) {
  media_port& port = media_ports[index];
  if (port.send_codec < 0) return;
  str audio;
  for (int ms = 0; ms < port.packet_ms; ms += 10) audio += dtmf_generate(port.send_tone_phase, code);
  start_encoder(port);
  str payload = port.tx_transcoder.encode(port.send_codec, audio);
  int pt = port.remote_codecs.get_payload_type(port.send_codec);
  if (pt >= 0) send_rtp_packet(index, payload, pt);
}

void send_rtp_packet(int index, str const& payload, int payload_type) {
  media_port& port = media_ports[index];
  if (payload.is_empty()) return;
  port.relay_offsets_set = false;
  // The marker bit goes on the first audio packet after a silence or an event. Clearing the
  // event's flag in turn gives the next event its own marker.
  int marker = port.audio_marker_sent ? 0 : 0x80;
  port.audio_marker_sent = true;
  port.event_marker_sent = false;
  int32_t length = 12 + payload.length();
  std::vector<uint8_t> packet(static_cast<size_t>(length + srtp_context::max_tag_length));
  write_header(port, packet.data(), marker | (payload_type & 0x7F), port.timestamp);
  std::memcpy(packet.data() + 12, payload.data(), static_cast<size_t>(payload.length()));
  length = protect_outgoing(port, packet.data(), 12, length);
  send_datagram(index, packet.data(), length);
  port.tx_packets++;
  port.tx_octets += length;
  advance_sequence(port);
  // The clock runs at 8 ticks per millisecond, 160 for a 20 ms packet.
  port.timestamp += port.packet_ms * 8;
}

// Returns 16 bytes, header and event payload, encrypted when the port has a key but without the
// tag. It leaves the sequence number alone, so the caller advances it after sending.
str build_event_packet(int index, int code, int duration, bool end) {
  media_port& port = media_ports[index];
  int pt = port.remote_codecs.get_payload_type(codec_dtmf);
  uint8_t packet[16];
  write_header(port, packet, (port.event_marker_sent ? 0 : 0x80) | (pt & 0x7F),
               port.event_timestamp);
  port.event_marker_sent = true;
  port.audio_marker_sent = false;
  packet[12] = static_cast<uint8_t>(code);
  // The top bit marks the end of the event; the low six bits state a volume of 10 (RFC 4733 2.3).
  packet[13] = end ? 0x8A : 0x0A;
  packet[14] = static_cast<uint8_t>(duration >> 8);
  packet[15] = static_cast<uint8_t>(duration);
  if (!port.local_key.is_empty())
    (void)send_keys(port).crypt(packet + 12, 4, static_cast<uint16_t>(port.seq),
                              static_cast<uint32_t>(port.roc));
  return str(packet, 16);
}

// Four zero bytes are no RTP packet: they use up no sequence number and are neither encrypted nor
// tagged, but count as sent.
void send_keep_alive(int index) {
  media_port& port = media_ports[index];
  uint8_t zeros[4] = {0, 0, 0, 0};
  send_datagram(index, zeros, 4);
  port.tx_packets++;
  port.tx_octets += 4;
}

void send_multicast(int index, str const& datagram) {
  media_port& port = media_ports[index];
  std::vector<udp>& sockets = port.rtp_destination.is_ipv6() ? multicast_ports6 : multicast_ports4;
  // The sockets are shared by all ports, so the destination is set again before each datagram.
  for (udp& socket : sockets) {
    (void)socket.set_destination(port.rtp_destination);
    (void)socket.send_str(datagram);
  }
}

void open_multicast_ports() {
  str text = get_setting(setting::mcast_addresses);
  if (text.trim(" \t").is_empty()) {
    if (system_ipv4) {
      multicast_ports4.emplace_back();
      (void)multicast_ports4.back().open(0, ipv4_any_address(), true);
    }
    if (system_ipv6) {
      multicast_ports6.emplace_back();
      (void)multicast_ports6.back().open(0, ipv6_any_address(), true);
    }
    return;
  }
  // One socket per address listed, up to the first empty word; a 16-byte address is IPv6, any
  // other length goes to the IPv4 list.
  for (int i = 0;; i++) {
    str word = text.word(i, " \t");
    if (word.is_empty()) break;
    str address = parse_ip_address(word);
    std::vector<udp>& list = address.length() == 16 ? multicast_ports6 : multicast_ports4;
    list.emplace_back();
    (void)list.back().open(0, address, true);
  }
}
