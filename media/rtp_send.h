// The RTP send path: one global 10 ms batch on the media thread's timer queue serves every
// port that produces its own stream (media started, not in pass-through), and each port sends
// one packet per packet interval: encoded audio from its playout, a relayed telephone event
// (RFC 4733, or in-band tone towards a peer without telephone-event), or a keep-alive on hold.
//
// Everything runs with srv_run_mutex held: the batch on the media thread, start_rtp on the
// thread of its caller (a bus handler on the SIP timer thread, or the media thread).
#pragma once

#include <cstdint>
#include <vector>

#include "core/str.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "net/udp.h"

struct media_port;

// The batch timer on rtp_thread_queue and the due time of the next batch (0 while idle).
// Guarded by srv_run_mutex.
extern timeout rtp_batch_timer;
extern rtimestamp rtp_batch_due;

// The batch: advances every sending port by 10 ms and runs the batch step of each whose
// interval is complete; re-arms itself 10 ms on (missed steps up to 40 ms behind are caught up
// back to back; beyond, they are dropped instead of sent as a burst) or goes idle when no port
// was served.
void next_rtp_batch();
// Starts the batch timer when it is idle.
void arm_rtp_batch_timer();
// Puts the port on the batch's list or takes it off, after a change of the two values that
// decide whether the batch serves it (media started, not passed through). The batch walks only
// that list, so a port that passes its packets through or has not started costs it nothing.
// Taking the last port off stops the batch (idle, as after a tick that served nobody).
void note_batch_port(int index);
// Starts the port's media: SRTP send context, trimming of the streams to one packet, and the
// batch when idle (it runs once at once, on the caller's thread).
void start_rtp(int index);

// The batch step of one port: on hold a keep-alive now and then; otherwise a relayed event or
// a packet of encoded audio.
void send_rtp_batch(int index);
void send_encoded_audio(int index);
void send_rtp_event(int index);
void send_dtmf_tone(int index, int code);
// Frames, protects, sends and counts one audio packet; advances seq (with the rollover counter)
// and the timestamp by one packet interval.
void send_rtp_packet(int index, str const& payload, int payload_type);
// One telephone-event packet (header and encrypted payload, no SRTP tag yet).
[[nodiscard]] str build_event_packet(int index, int code, int duration, bool end);
void send_keep_alive(int index);
void send_multicast(int index, str const& datagram);
// Encrypts packet[header, length) in place and appends the tag (RFC 3711 3.1) when the port
// has a key, with the port's seq and rollover counter; the packet needs room for
// srtp_context::max_tag_length more bytes. Returns the length to send.
int32_t protect_outgoing(media_port& port, uint8_t* packet, int32_t header, int32_t length);
// Sends a finished datagram on every active way of the port (IPv4, IPv6, multicast).
void send_datagram(int index, uint8_t const* bytes, int32_t length);

// The multicast send sockets of each family; the media thread drops what arrives on them.
extern std::vector<udp> multicast_ports4;
extern std::vector<udp> multicast_ports6;
// The multicast send sockets, from setting `mcast_addresses` (empty: one per family on the any
// address). Built once at start-up; read-only afterwards.
void open_multicast_ports();
