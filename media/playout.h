// The playout of a call port: what the port sends every 10 ms, taken from its two incoming
// streams, its play list and recordings, and the queueing operations that fill the streams
// and the received-audio ring.
//
// Frames are 10 ms of 16-bit linear audio at 8 kHz in host byte order (160 bytes). All
// functions take a port index 0..511 (others do nothing, or give an empty result) and run on
// the media thread with srv_run_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

// Queues one unit into the stream of `source` in timestamp order; refused silently when the
// port has no stream for the source or 15 units are queued.
void queue_rtp_payload(int index, int source, int codec, uint32_t timestamp, str const& payload);
// Queues one unit at the end of the stream of `source` (conference mixer, listener feed).
void append_rtp_payload(int index, int source, int codec, str const& payload);
// Replaces whatever the stream of `source` holds by one telephone-event entry: the 4 bytes of
// the event's RTP timestamp and the event code.
void queue_rtp_event(int index, int source, uint32_t timestamp, int code);
// One piece of what the port's remote says (decoded), for its recordings and monitoring ports;
// refused when 15 are queued.
void queue_received_audio(int index, str const& piece);
// The next piece of the received-audio ring; empty when none.
[[nodiscard]] str pop_peer_audio(int index);

// The next 10 ms payload of the port in `codec`: a single stream's unit unchanged when nothing
// else is to be heard and its codec matches; otherwise both streams decoded and mixed with the
// play list, fed to the recordings and monitoring ports, and encoded. Counts an underrun when
// the single stream had nothing.
[[nodiscard]] str next_frame(int index, int codec);
// When the next `frames` frames of the port would each find the single stream empty with
// nothing else to be heard (next_frame's underrun): counts them as next_frame does, without
// encoding their silence, and returns true. Otherwise false, and nothing changes.
[[nodiscard]] bool skip_underrun_frames(int index, int frames);
// Hands a 160-byte linear frame to every port that monitors this one.
void feed_listeners(int index, str const& frame);

// Saturating sample operations on 16-bit linear audio (host byte order) over the shorter of
// the two lengths. mix_audio clips to -32767..32767, so -32768 never results.
void mix_audio(str& target, str const& source);
void copy_audio(str& target, str const& source);
