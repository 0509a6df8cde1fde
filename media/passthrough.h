// Pass-through and the RTP destination of a call port.
//
// A port either produces its own stream (the send batch mixes, transcodes and encodes) or
// passes through what its one peer sends: each received payload leaves at once in the port's
// own RTP header, without decoding. `update_passthrough` decides which, again whenever what the
// port plays, records, mixes or monitors changes; `forward_rtp` hands each accepted packet to
// the connected ports, passing it through or queueing it for transcoding.
//
// Everything runs with srv_run_mutex held (bus handlers and the dialog side on the SIP
// threads, the receive path on the media thread).
#pragma once

#include <cstdint>

#include "core/str.h"
#include "net/ip_port.h"

struct passthrough_stream;

// A destination one can send to: a port, and an address that is neither empty nor 0.0.0.0
// (SDP's hold address). An IPv6 address of zeros counts as usable.
[[nodiscard]] bool is_usable(ip_port const& address);

void update_passthrough(int index);
// Chooses where the port sends: the learned RTP source (symmetric RTP) or the SDP address.
// False when neither is usable; the port then keeps its previous destination.
bool set_rtp_destination(int index);
// The SDP's audio address of the remote: remote_media, then the destination again.
bool set_remote_media(int index, ip_port const& address);
void set_on_hold(int index, bool on_hold);
// The destination of an extra media stream: an SDP address (force false) never replaces one
// learned from the stream's own packets (force true).
void set_passthrough_destination(passthrough_stream& stream, ip_port const& destination,
                                 bool force);
// Source learning of an extra stream: a different source is followed only after 100 ms in
// which the stream was quiet, so a second sender cannot take over a running stream.
void change_passthrough_destination(passthrough_stream& stream, ip_port const& source);

// What the receive path hands on of one accepted RTP packet.
struct rtp_arrival {
  str payload;  // decrypted; a view of the datagram
  int32_t codec = -1;
  int32_t payload_type = 0;
  uint32_t timestamp = 0;
  uint32_t ext_seq = 0;  // the packet's extended sequence (rollover counter << 16 | seq)
  int32_t marker = 0;    // 0 or 0x80
  str decoded;           // 16-bit linear audio, empty when nothing was decoded
  bool inband_ran = false;
};

// Forwards the packet to every connected port: pass-through for a peer in that mode (which
// ends the forwarding of this packet), else telephone events as events and audio cut into
// 10 ms units queued for the peer's playout.
void forward_rtp(int index, rtp_arrival& packet);
// One RTP packet on the peer's stream with the payload unchanged (encrypted for the peer).
void send_passthrough(int peer, str const& payload, int marker, int payload_type);
void send_passthrough_bytes(int peer, uint8_t const* payload, int32_t length, int marker,
                            int payload_type);

struct media_port;
// Whether peer Q can take a packet of `codec` from PORT unchanged (then `payload_type` is the
// type Q knows it by): the same packet size, a payload type for the codec at Q, and no codec
// lock on PORT that the codec breaks.
enum class pass_check { ok, packet_size, codec };
pass_check check_pass_through(media_port const& port, media_port const& q, int codec,
                              int& payload_type);
// Sends a payload that passed `check_pass_through` on the peer's stream, numbered after the
// incoming packet's extended sequence and timestamp.
void pass_on(int peer, int payload_type, uint8_t const* payload, int32_t length,
             uint32_t ext_seq, uint32_t timestamp, int marker);
