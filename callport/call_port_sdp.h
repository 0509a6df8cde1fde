// SDP offer and answer of a call port (RFC 3264), and what the dialog side needs of the media
// half for it.
//
// The negotiated media state of a leg (our SDP, the far side's SDP and payload map, the send
// codec, packet length, SRTP keys and contexts) is kept by the media engine beside its sockets,
// so the dialog side reaches it through `call_port_sdp_media`, which the media engine fills at
// start-up. The offer/answer steps themselves are the call_port members of the SDP section of
// call_port.h; this header adds the hooks, the limits on what a far SDP may make us do and the
// small SDP helpers.
//
// Where RTP goes once a far SDP was read is the media half's call_port_media.set_remote_media
// (call_port_media_hooks.h).
//
// Everything runs with srv_run_mutex held (SIP thread, SIP timer thread, connection threads).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "codecs/codec_registry.h"
#include "core/str.h"
#include "crypto/srtp.h"
#include "net/ip_port.h"
#include "sip/syntax/sdp.h"
#include "sip/syntax/sip_message.h"

class call_port;  // callport/call_port.h

// Pointers into the media half's record of one port. Owned by the media engine and valid while
// srv_run_mutex is held; a null member means the media half has no such field (the dialog side
// then skips what needs it).
struct call_port_sdp_state {
  int32_t* offer_state = nullptr;        // 0..5, see call_port.h
  sdp_session* local_sdp = nullptr;      // our offer or answer
  sdp_session* remote_sdp = nullptr;     // the far side's last SDP (audio path)
  codec_map* remote_codec_map = nullptr; // far payload types -> codec ids, and their order
  std::vector<int>* codecs = nullptr;    // codecs shared with the far side, in offer order
  int32_t* codec = nullptr;              // codec we send, -1 until chosen
  int32_t* packet_length = nullptr;      // ms of audio per packet
  str* ptime = nullptr;                  // ptime taken from the far SDP, empty when none
  bool* inband_dtmf = nullptr;
  str* srtp_suite = nullptr;
  int32_t* srtp_tag = nullptr;
  str* local_srtp_key = nullptr;   // 30 bytes, empty for plain RTP
  str* remote_srtp_key = nullptr;  // 30 bytes, empty when none
  srtp_context* srtp_receive = nullptr;
  str* media_profile = nullptr;  // "RTP/AVP" or "RTP/SAVP"
  bool* symmetric_rtp = nullptr;
  // From the trunk (its AnalogTrunk and DTMF settings): decode all received audio for the
  // hangup-tone detector; peers turn the in-band keys they hear into RFC 4733 events to us.
  bool* force_decode = nullptr;
  bool* dtmf_to_events = nullptr;
  std::set<int> const* connected_ports = nullptr;  // ports whose media this port exchanges
  // RTP counters for the statistics headers of a BYE.
  uint32_t const* rx_packets = nullptr;
  uint32_t const* rx_octets = nullptr;
  uint32_t const* tx_packets = nullptr;
  uint32_t const* tx_octets = nullptr;
  int32_t const* rx_underruns = nullptr;
};

struct call_port_sdp_media_hooks {
  // Fills `out` for port `index` (0..511). Null, or false: the port has no media state and the
  // SDP steps do nothing.
  bool (*state)(int index, call_port_sdp_state& out) = nullptr;
  // `codecs` := our codec list, limited to what the far offer mapped while answering it, the
  // codec the connected port's far side uses first, telephone-event last. Null: nothing.
  void (*shared_codecs)(int index) = nullptr;
  // Rewrites the audio media lines of `local_sdp` from `codecs`, the keys, ptime and the far
  // direction. Null: nothing.
  void (*write_sdp_media)(int index) = nullptr;
  // Local port of the pass-through socket of media line `line` of port `index`, opened on first
  // use; when `destination` is not empty it becomes where that socket relays to. 0 when no
  // socket could be opened. Null: SDP pass-through is not used (the audio path reads the SDP).
  int (*passthrough_port)(int index, int line, ip_port const& destination) = nullptr;
};
extern call_port_sdp_media_hooks call_port_sdp_media;  // written once at start-up

// Limits on what one far SDP may make a port do. SDP is per message, but a hostile one must
// not cost unbounded work, memory or sockets.
constexpr int max_sdp_media_lines = 16;       // media lines looked at (audio and pass-through)
constexpr int max_sdp_line_attributes = 256;  // attribute lines of the audio line looked at
constexpr int max_ptime_ms = 200;             // RFC 3551 packets above this are refused
// Encoding names first learnt from a far SDP are registered process-wide; once the registry
// holds this many names, further unknown names are ignored rather than registered.
constexpr int max_registered_codec_names = 64;

// An unauthenticated SRTP suite ("AES_CM_128_HMAC_SHA1_0", RFC 4568 6.2 without the tag)
// leaves the media open to tampering: a far SDP offering only it gets plain RTP unless this
// is set. Written at start-up; false by default.
extern bool accept_unauthenticated_srtp;

// One a=crypto value of a far audio line ("<tag> <suite> inline:<key>[|...]", with or without
// the "a=crypto:" prefix). True, with tag, suite and the 30 bytes of master key and salt, only
// for an AES_CM_128 suite we use and a key that decodes to exactly 30 bytes.
[[nodiscard]] bool read_remote_crypto(str const& value, int& tag, str& suite, str& key);

// The fault of the first SDP body of a received message (sip/syntax/sdp.h); `none` when it has
// no SDP body.
[[nodiscard]] sdp_fault message_sdp_fault(sip_message const& message);
// Answers a request whose offer cannot be followed (RFC 3261 13.3.1.3, RFC 3311 5.2): 400
// "Bad Request" when the body is no session description at all, else 488 "Not Acceptable
// Here", either with a Warning (RFC 3261 20.43, code 399) that names the fault. Logs it.
void refuse_offer(sip_message const& request, sdp_fault fault);

// Our offer was answered finally with an SDP that cannot be followed and was not read: the
// offer counts as answered (offer_state 3 becomes 2) so that a later offer may be sent, and the
// far side's last usable SDP stays in force.
void settle_unusable_answer(int index);
// The port sent an offer and has had no answer yet (offer_state 3).
[[nodiscard]] bool offer_unanswered(int index);
// The offer this port relayed to its far side (SDP pass-through) was refused, or answered with
// an SDP that cannot be followed: pass-through ends on both sides and every partner's open
// INVITE gets `status` and `reason`. Nothing unless the port relayed the first SDP (mode 2).
void end_relayed_offer(call_port& port, int status, str const& reason);

// Session connection address, origin address and every media-level "c=" line := address.
void sdp_set_connection_address(sdp_session& sdp, str const& address);
// The media line's own "c=" address replaces the address of `target`; the port stays.
void media_connection_address(ip_port& target, std::vector<str> const& lines);
// Decimal increment of an SDP origin version text, with carry ("9" -> "10"); "0" when empty.
[[nodiscard]] str increment_decimal(str const& text);
