// The receive path of a call port's RTP and RTCP sockets: every incoming packet of the audio
// stream enters here.
//
// `receive_rtp` checks the datagram, locks onto the remote SSRC, verifies and decrypts SRTP,
// follows the remote's source address, keeps the reception statistics, learns the
// telephone-event payload type, decodes the audio for the port's own consumers, reports RFC
// 4733 digits once per event and finally forwards the payload to the connected ports.
//
// Everything runs on the media thread with srv_run_mutex held (tests call it the same way).
#pragma once

#include <cstdint>

#include "core/str.h"
#include "core/time_value.h"
#include "net/ip_port.h"

// A packet of another SSRC, or a packet from another address, is taken only after the locked
// stream has been quiet (respectively the new source has kept sending) for this long.
constexpr int64_t ssrc_guard_ms = 100;

void receive_rtp(int index, str const& data, ip_port const& source, rtimestamp arrival);
// The same for a datagram as the socket read it (bytes and the sender's system address, of
// length 0 when unknown); a packet that a call relays unchanged goes through without a
// string or an address value being built.
void receive_rtp_datagram(int index, uint8_t const* bytes, int32_t length, sockaddr const* sender,
                          socklen_t sender_length, rtimestamp arrival);
// Asks the processor for what the receive path reads of port `index` and of the peer it
// relays to, ahead of its packets (hundreds of ports do not stay in the caches), in stages
// that a loop issues for later and later packets: 3 the port's entries, 2 what those point to
// and the peer's entries, 1 what the peer's point to. Each stage reads only what the one
// before asked for.
void prefetch_relay(int index, int stage);
void receive_rtcp(int index, str const& data, ip_port const& source, rtimestamp arrival);
// Peak level of 16-bit linear audio: the mean of sample^2 >> 16 when above the stored peak.
void measure_level(int index, str const& audio);
// DialogDTMF for a code (or character) that is reported (see dtmf_report_char).
void report_dtmf(int index, int code);

// Detectors and the conference mixer of the media engine, registered at start-up by the code
// that holds them; null while it does not exist. Called with srv_run_mutex held.
// - media_inband_detect: feeds decoded audio to the port's DTMF detector and returns the
//   characters newly detected ("F" for a fax tone).
// - media_inband_digit: the digit the detector hears now, any other character for none.
// - media_tone_detect: feeds the hangup-tone detector; true when it heard a busy tone.
// - media_conference_input: one 10 ms piece of a member's audio for its mixer; an empty piece
//   with `end_of_event` drops the member's queued input.
extern str (*media_inband_detect)(int index, str const& audio);
extern char (*media_inband_digit)(int index);
extern bool (*media_tone_detect)(int index, str const& audio);
extern void (*media_conference_input)(int index, str const& piece, bool end_of_event);
// The hangup on a busy tone (SIP timer thread), registered by the media timeouts.
extern void (*media_busy_tone_hangup)(int index);
