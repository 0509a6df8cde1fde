// The incoming streams of a call port: small rings of 10 ms units that other ports (the
// connected ports, a conference mixer, a monitored port) hand to it, one ring per source.
//
// A unit is one 10 ms piece of media as it arrived (a view of the received datagram, not a
// copy), with its codec and RTP timestamp; a telephone-event entry is a unit of codec
// telephone-event whose payload is the 4 timestamp bytes of the event's packets and the event
// code. At most 15 units are queued (equal indexes mean empty).
//
// Used only with srv_run_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

struct jitter_unit {
  str payload;
  int32_t codec = 0;
  uint32_t timestamp = 0;
};

// Source of a stream: the index of the peer port whose audio it carries (0..511), 512 for the
// port's conference mixer, 1024 + index for a port that it monitors, -1 for none.
struct jitter_stream {
  static constexpr int slots = 16;
  static constexpr int max_queued = 15;
  static constexpr int fill_levels = 17;

  int32_t source = -1;
  // 0 while a telephone event taken from the stream is being relayed by the send path.
  int32_t audio_mode = 1;
  int32_t read = 0;
  int32_t write = 0;
  jitter_unit units[slots];
  // How often the playout saw 0..16 units queued in the current window of 1024 frames, and the
  // windows summed over the call (the jitter report reads them).
  int32_t fill_window[fill_levels] = {};
  int32_t fill_total[fill_levels] = {};

  void reset();
  void clear_ring() { read = write = 0; }
  [[nodiscard]] int queued() const { return (write - read) & 15; }
  [[nodiscard]] bool is_empty() const { return read == write; }
  [[nodiscard]] jitter_unit const& head() const { return units[read]; }
  void pop() { read = (read + 1) & 15; }

  // Queues a unit in timestamp order (wrap-around arithmetic): a unit whose timestamp equals a
  // queued one goes before it, a late one among the queued ones (never before units already
  // played). False when 15 are queued.
  bool insert(int32_t codec, uint32_t timestamp, str const& payload);
  // Queues a unit at the end, its timestamp 80 after the slot before the write slot (also when
  // the ring is empty: that slot's old timestamp counts). False when 15 are queued.
  bool append(int32_t codec, str const& payload);
  // Drops the oldest units until at most `keep` remain.
  void trim(int keep);
};

// The offset of a listener's stream source above the monitored port's index.
constexpr int listener_source_offset = 1024;
// The stream source of a port's conference mixer.
constexpr int conference_source = 512;
