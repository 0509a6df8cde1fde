// Music on hold: what a call port mixes into its outgoing audio while its caller is held.
//
// A source is either a WAV file that loops for ever, played in step for every port that uses
// the same file (so two callers held some seconds apart hear the same point of the music), or
// an RTP stream received on a UDP port ("rtp:<port>"). Every RTP music port has one `moh_rtp`:
// two sockets on the any address (IPv4 and IPv6) and a 160 ms ring that the received packets
// fill in 10 ms pieces; every port that plays it reads the ring at its own position, a quarter
// to three quarters of the ring behind the writer.
//
// The `moh_rtps` entries live for the life of the process and keep their sockets open. The
// map, the sources and the ports' music fields are used only with srv_run_mutex held (the bus
// commands on the SIP timer thread, the playout and the receive handler on the media thread);
// `moh_mutex`, a leaf, also guards every ring and write position.
#pragma once

#include <cstdint>
#include <map>

#include "codecs/transcoder.h"
#include "core/lock.h"
#include "core/str.h"
#include "core/time_value.h"
#include "media/audio_player.h"
#include "net/udp.h"

// Leaf lock: taken under srv_run_mutex, only while ring samples and write positions are copied
// or compared.
extern mutex moh_mutex;

constexpr int32_t moh_ring_size = 1280;  // samples, 160 ms
constexpr int32_t moh_piece = 80;        // samples, 10 ms

// An RTP music source on one UDP port.
class moh_rtp {
public:
  udp socket4;
  udp socket6;
  int32_t port = 0;
  str sender;  // SSRC (4 bytes) of the sender accepted now; empty before the first packet
  rtimestamp last_packet;  // arrival of the last accepted packet

  // Opens (again) the sockets on the port, each family that is on; a failed bind is logged
  // and the source then receives nothing. Bumps media_socket_generation.
  void open(int32_t udp_port);
  // One datagram from either socket, from any sender. Anything that is not an RTP packet
  // whose header (CSRCs and extension included) lies inside the datagram is dropped without a
  // message; so is a second sender while the accepted one has sent within the last 100 ms.
  void receive(str const& datagram, rtimestamp arrival);
  // count * 2 bytes from the ring in 80-sample pieces from `position` (wrapping to 0 when a
  // piece would cross the end); a remainder of fewer than 80 samples stays zero.
  [[nodiscard]] str read(int32_t position, int32_t count);
  [[nodiscard]] int32_t write_position();

private:
  void store(str const& audio);

  int16_t ring_[moh_ring_size] GUARDED_BY(moh_mutex) = {};
  int32_t write_position_ GUARDED_BY(moh_mutex) = 0;
  transcoder decoder_;
};

// The clock that music files line up with, in milliseconds: the monotonic clock (tests set
// their own). Every port reads the same clock, so callers held at different times hear the
// same point of a file. Read under srv_run_mutex; set only while no media thread runs.
extern int64_t (*moh_clock_ms)();

// Keyed by UDP port. Entries are never removed.
extern std::map<int32_t, moh_rtp> moh_rtps;

[[nodiscard]] constexpr int32_t moh_ring_samples() { return moh_ring_size; }
[[nodiscard]] int32_t moh_rtp_count();

// The music-on-hold state of one call port. A copy shares the file player (both play the same
// file at the same position) and takes the RTP read position as it is.
class moh_source {
public:
  enum kind_type : uint32_t { file = 0, rtp = 2 };

  // Starts the source: "rtp:<port>" reads the ring of that port (creating and opening it, or
  // opening its sockets again), anything else is a music file kept in the read cache.
  void open(str const& text);
  void close();
  [[nodiscard]] bool is_active() const { return !text_.is_empty(); }
  // Exactly n bytes of 16-bit linear audio (the playout asks 160); zeros when there is nothing.
  [[nodiscard]] str read(int32_t n);

  [[nodiscard]] uint32_t kind() const { return kind_; }
  [[nodiscard]] int32_t port() const { return port_; }
  [[nodiscard]] int32_t read_position() const { return read_position_; }

private:
  str read_rtp(int32_t n);
  str read_file(int32_t n);

  uint32_t kind_ = file;
  str text_;
  int32_t read_position_ = 0;
  int32_t read_count_ = 0;
  audio_player player_;
  bool sync_ = false;
  int32_t port_ = 0;
};

// Sets (text not empty) or clears the music of port `index` (0..511); the same text again does
// nothing. Then the port decides pass-through again and starts its media.
void set_moh_source(int index, str const& text);
// Adds `audio` into `frame` with the port's music gain (moh_volume, 65536 = unity), moving the
// gain by moh_delta per sample until it reaches moh_destination; saturating.
void mix_moh(int index, str& frame, str const& audio);
// Fills the music hooks of callport/call_port_media_hooks.h (media_register calls it).
void music_on_hold_register();
// The media thread's handler of a datagram read from a music socket of UDP port `udp_port`.
void receive_moh(int32_t udp_port, str const& datagram, rtimestamp arrival);
