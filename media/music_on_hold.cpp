#include "media/music_on_hold.h"

#include <cstring>

#include "callport/call_port_media_hooks.h"
#include "codecs/codec_registry.h"
#include "core/log.h"
#include "core/str_format.h"
#include "media/media_port.h"
#include "media/media_thread.h"
#include "media/passthrough.h"
#include "media/rtp_send.h"
#include "net/network_config.h"

mutex moh_mutex;
std::map<int32_t, moh_rtp> moh_rtps;

namespace {

int64_t monotonic_ms() { return rtimestamp::current().to_ms(); }

}  // namespace

int64_t (*moh_clock_ms)() = monotonic_ms;

namespace {

constexpr int32_t piece_bytes = 2 * moh_piece;
// The reader starts half a ring behind the writer and is kept between a quarter and three
// quarters behind it (40 to 120 ms), checked every 16 reads (160 ms).
constexpr int32_t start_distance = moh_ring_size / 2;
constexpr int32_t low_distance = moh_ring_size / 4;
constexpr int32_t high_distance = 3 * moh_ring_size / 4;
constexpr int32_t drift_check_reads = 16;
// A second sender takes over once the accepted one has been silent for this long.
constexpr int64_t sender_guard_ms = 100;

bool valid(int index) { return index >= 0 && index < media_port_count; }

int32_t ring_index(int64_t position) {
  int64_t p = position % moh_ring_size;
  return static_cast<int32_t>(p < 0 ? p + moh_ring_size : p);
}

int16_t sample_at(char const* bytes, int i) {
  int16_t s;
  std::memcpy(&s, bytes + 2 * i, 2);
  return s;
}

int16_t saturate(int64_t sum) {
  if (sum > 32767) return 32767;
  if (sum < -32767) return -32767;
  return static_cast<int16_t>(sum);
}

void hook_set_moh_volume(int index, int volume) {
  if (valid(index)) media_ports[index].moh_volume = volume;
}

void hook_set_moh_delta(int index, int delta) {
  if (valid(index)) media_ports[index].moh_delta = delta;
}

void hook_set_moh_destination(int index, int destination) {
  if (valid(index)) media_ports[index].moh_destination = destination;
}

}  // namespace

// ---- RTP music sources ----

void moh_rtp::open(int32_t udp_port) {
  port = udp_port;
  media_socket_generation++;
  // RFC 3550 leaves the source to the operator: the sockets take music from any sender, so
  // everything read from them is checked before it is used.
  if (system_ipv6) (void)socket6.open(udp_port, str(char(0), 16), true);
  if (system_ipv4) (void)socket4.open(udp_port, str(char(0), 4), true);
}

void moh_rtp::receive(str const& datagram, rtimestamp arrival) {
  int32_t size = datagram.length();
  if (size <= 11) return;
  auto const* bytes = reinterpret_cast<uint8_t const*>(datagram.data());
  if ((bytes[0] & 0xC0) != 0x80) return;
  // RFC 3550 5.1 and 5.3.1: CSRC list, then an optional extension of (length + 1) words. The
  // datagram must hold all of it before its length word or its payload is read.
  int64_t header = 12 + 4 * (bytes[0] & 0x0F);
  if (bytes[0] & 0x10) {
    if (header + 4 > size) return;
    int32_t words = (bytes[header + 2] << 8) | bytes[header + 3];
    header += 4 * (int64_t(words) + 1);
  }
  if (header > size) return;
  str ssrc = datagram.substr(8, 4);
  if (sender.is_empty()) {
    sender = ssrc;
  } else if (ssrc != sender) {
    if (!last_packet.is_zero() && rtimestamp::ms_since(arrival, last_packet) < sender_guard_ms)
      return;
    sender = ssrc;
  }
  last_packet = arrival;
  int codec = local_codec(bytes[1] & 0x7F);
  // RFC 4733 events carry no sound; decoding them as G.711 would play noise.
  if (codec == codec_dtmf) return;
  str payload = datagram.substr_from(static_cast<int32_t>(header));
  if (payload.is_empty()) return;
  str audio = decoder_.decode(codec, payload, true);
  if (!audio.is_empty()) store(audio);
}

// Whole 10 ms pieces only: a shorter tail is dropped, so the ring never holds a torn piece.
void moh_rtp::store(str const& audio) {
  mutex_guard guard(moh_mutex);
  for (int32_t at = 0; at + piece_bytes <= audio.length(); at += piece_bytes) {
    std::memcpy(ring_ + write_position_, audio.data() + at, piece_bytes);
    write_position_ += moh_piece;
    if (write_position_ >= moh_ring_size) write_position_ = 0;
  }
}

str moh_rtp::read(int32_t position, int32_t count) {
  if (count <= 0) return str();
  str result(char(0), 2 * count);
  char* out = result.writable_data();
  int32_t at = ring_index(position);
  mutex_guard guard(moh_mutex);
  for (int32_t done = 0; count - done >= moh_piece; done += moh_piece) {
    if (at + moh_piece > moh_ring_size) at = 0;
    std::memcpy(out + 2 * done, ring_ + at, piece_bytes);
    at += moh_piece;
  }
  return result;
}

int32_t moh_rtp::write_position() {
  mutex_guard guard(moh_mutex);
  return write_position_;
}

int32_t moh_rtp_count() { return static_cast<int32_t>(moh_rtps.size()); }

// ---- Sources of a port ----

void moh_source::open(str const& text) {
  player_.close();
  text_ = text;
  read_count_ = 0;
  if (text.field(0, ':') == "rtp") {
    kind_ = rtp;
    port_ = text.field(1, ':').to_int();
    // Only a real port gets a receiver; any other number plays silence.
    if (port_ < 1 || port_ > 65535) {
      if (log_enabled(log_media, 2))
        log_message(log_media, 2, str_format("Music on hold: %s names no UDP port", text));
      return;
    }
    moh_rtp& source = moh_rtps[port_];
    source.open(port_);
    read_position_ = ring_index(int64_t(source.write_position()) + start_distance);
    return;
  }
  kind_ = file;
  player_.open(text, true);
  sync_ = true;
}

void moh_source::close() {
  text_.clear();
  player_.close();
}

str moh_source::read(int32_t n) {
  if (n <= 0) return str();
  str audio = kind_ == rtp ? read_rtp(n) : read_file(n);
  return audio.length() == n ? audio : str(char(0), n);
}

str moh_source::read_rtp(int32_t n) {
  auto found = moh_rtps.find(port_);
  if (found == moh_rtps.end()) return str();
  moh_rtp& source = found->second;
  int32_t m = n / 2;
  str samples = source.read(read_position_, m);
  read_position_ = ring_index(int64_t(read_position_) + m);
  if (read_count_ % drift_check_reads == 0) {
    int32_t distance = source.write_position() - read_position_;
    if (distance < 0) distance += moh_ring_size;
    if (distance > high_distance)
      read_position_ = ring_index(int64_t(read_position_) + m);  // fallen behind: skip ahead
    else if (distance < low_distance)
      read_position_ = ring_index(int64_t(read_position_) - m);  // too close: fall back
  }
  read_count_++;
  return samples;
}

str moh_source::read_file(int32_t n) {
  if (sync_) {
    if (!player_.is_loaded()) return player_.read(n);
    int32_t units = player_.length_ms() / 10;
    if (units == 0) return str();
    // Every port that plays this file lines up with the same clock, so callers held at
    // different times hear the same point of the music.
    int64_t now_units = moh_clock_ms() / 10;
    player_.skip(static_cast<int32_t>(now_units % units) * 10);
    sync_ = false;
  }
  str audio = player_.read(n);
  if (audio.length() == n) return audio;
  player_.rewind();
  return player_.read(n);
}

// ---- Call ports ----

void set_moh_source(int index, str const& text) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (text == port.moh_file) return;
  port.moh_file = text;
  if (text.is_empty())
    port.moh.close();
  else
    port.moh.open(text);
  update_passthrough(index);
  start_rtp(index);
}

void mix_moh(int index, str& frame, str const& audio) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  int32_t count = (frame.length() < audio.length() ? frame.length() : audio.length()) / 2;
  if (count == 0) return;
  int64_t gain = port.moh_volume, delta = port.moh_delta, target = port.moh_destination;
  if (delta == 0 && gain <= 0) return;
  char* out = frame.writable_data();
  char const* in = audio.data();
  if (delta == 0 && gain >= 65536) {  // the steady state of a held call: music at unity
    for (int32_t i = 0; i < count; i++) {
      int16_t mixed = saturate(int32_t(sample_at(out, i)) + sample_at(in, i));
      std::memcpy(out + 2 * i, &mixed, 2);
    }
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    int64_t music = sample_at(in, i);
    int64_t scaled = delta == 0 && gain >= 65536 ? music : music * gain / 65536;
    if (delta != 0) {
      gain += delta;
      if ((delta > 0 && gain > target) || (delta < 0 && gain < target)) {
        gain = target;
        delta = 0;
      }
    }
    int16_t mixed = saturate(int64_t(sample_at(out, i)) + scaled);
    std::memcpy(out + 2 * i, &mixed, 2);
  }
  port.moh_volume = static_cast<int32_t>(gain);
  port.moh_delta = static_cast<int32_t>(delta);
}

void receive_moh(int32_t udp_port, str const& datagram, rtimestamp arrival) {
  auto found = moh_rtps.find(udp_port);
  if (found != moh_rtps.end()) found->second.receive(datagram, arrival);
}

void music_on_hold_register() {
  call_port_media.set_moh_source = set_moh_source;
  call_port_media.set_moh_volume = hook_set_moh_volume;
  call_port_media.set_moh_delta = hook_set_moh_delta;
  call_port_media.set_moh_destination = hook_set_moh_destination;
}
