// The media half of the call ports: sockets, links, codecs, SDP and SRTP state of each leg.
//
// `media_ports[i]` belongs to `call_ports[i]` (callport/call_port_table.h) and lives as long:
// the 512 entries are built once and reused, so a call allocates no port memory. The dialog
// half reaches this half through the hooks of callport/call_port_media_hooks.h, which
// `media_register` fills at start-up; the media side reads the dialog fields it needs (key,
// index, trunk, remote's UPDATE support) from `call_ports[i]` directly.
//
// Every field and function here is used only with srv_run_mutex held (SIP thread, SIP timer
// thread, media thread).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "codecs/codec_registry.h"
#include "core/str.h"
#include "crypto/srtp.h"
#include "net/ip_port.h"
#include "net/udp.h"
#include "sip/syntax/sdp.h"

// One of the two incoming audio streams of a port. Its source is the index of the peer port
// whose audio it carries (0..511), 512 for the port's conference mixer, 1024 + index for a port
// that it monitors, -1 for none.
struct jitter_stream {
  int32_t source = -1;
  int32_t audio_mode = 1;
  int32_t read = 0;
  int32_t write = 0;

  void reset() {
    source = -1;
    audio_mode = 1;
    read = write = 0;
  }
  void clear_ring() { read = write = 0; }
  [[nodiscard]] int queued() const { return (write - read) & 15; }
};

// The offset of a listener's stream source above the monitored port's index.
constexpr int listener_source_offset = 1024;

struct media_port {
  // ---- Sockets: the IPv4 and IPv6 pairs always use the same numbers, RTCP = RTP + 1 ----
  bool send_ipv4 = true;
  bool send_ipv6 = true;
  bool multicast_mode = false;
  udp rtp4, rtcp4, rtp6, rtcp6;
  int32_t rtp_port = 0;  // the even port of the open pair; 0 when none could be opened

  // ---- Links: `connected` hears this port, `listeners` monitor it ----
  jitter_stream streams[2];
  std::set<int> connected;
  std::set<int> listeners;
  int32_t connected_port = -1;  // the one member of `connected`, -1 when none or several

  // ---- Codecs and SDP ----
  std::vector<int> codecs;  // preference list, ends with telephone-event
  bool codec_lock = false;
  std::vector<int> offer_codecs;  // what the port's SDP offers or answers, in order
  int32_t offer_state = 0;        // 0 none, 1 offer received, 2 answer received, 3 offer sent,
                                  // 4 answer sent provisionally, 5 answer sent finally
  codec_map remote_codecs;
  sdp_session local_sdp;
  sdp_session remote_sdp;
  str ptime;
  int32_t send_codec = -1;
  int32_t packet_ms = 20;
  str tos;
  bool show_gain = false;
  bool symmetric_rtp = true;
  bool inband_dtmf = false;

  // ---- SRTP (RFC 3711, keys by SDES, RFC 4568) ----
  bool secure = false;
  str profile;       // "RTP/AVP" or "RTP/SAVP"
  str crypto_suite;  // one suite for both directions
  int32_t crypto_tag = 1;
  str local_key;   // 16-byte master key then 14-byte salt
  str remote_key;  // the same from the remote's a=crypto line
  srtp_context srtp_in;
  srtp_context srtp_out;

  // ---- Outgoing RTP numbering ----
  str ssrc;  // 4 bytes
  int32_t seq = 0;
  int32_t roc = 0;
  uint32_t timestamp = 0;
  bool media_started = false;

  // ---- Counters ----
  uint32_t rx_packets = 0, tx_packets = 0, rx_octets = 0, tx_octets = 0;
  int32_t rtp_timeout = 0;   // seconds
  int32_t max_duration = 0;  // seconds, 0 for none
};

constexpr int media_port_count = 512;
extern media_port media_ports[media_port_count];

// Fills the hooks of callport/call_port_media_hooks.h. Start-up calls it once, before the SIP
// threads run.
void media_register();

// Prepares the media half of an allocated port for a new dialog: RTP numbering, codecs, keys,
// the SDP offer skeleton and the sockets.
void media_port_setup(int index);
// Gives back everything the media half of a port holds and cuts its links in both directions,
// so that no other port keeps a stream of it or a set entry naming it.
void media_port_release(int index);

// ---- RTP port numbers ----
// An even port p with p and p + 1 both inside [port_begin, port_end) (the settings, read once
// and cached; an empty or inverted range, or one without a whole pair, falls back to
// [49152, 57344)). Chosen with getrandom, so a port cannot be predicted from earlier ones.
[[nodiscard]] int random_rtp_port();
// Forgets the cached range and bind addresses so the settings are read again (tests and a
// restart of the media side).
void reset_rtp_port_cache();
// Opens the RTP and RTCP sockets of the port: up to 10 random pairs, each on every family in
// use; after 10 failures logs "Could not allocate new ports!" (media, level 1), leaves all four
// sockets closed and returns false.
[[nodiscard]] bool allocate_rtp_ports(media_port& port);

// ---- Links ----
// The first stream without a source gets `source` (and an empty ring); nothing when both have
// one (the link stays recorded, the port just hears nothing).
void attach_stream(media_port& port, int source);
// The first stream whose source is `source` is reset.
void detach_stream(media_port& port, int source);
// 0 or 1, the first stream fed by `source`; -1 when none.
[[nodiscard]] int find_stream(media_port const& port, int source);
// Makes the connected set of port `index` equal to the ports of the keys (Call-ID "#" tag);
// keys without a port are skipped. Streams are attached and detached to match.
void connect_media(int index, std::vector<str> const& keys);
// Also send, respectively stop sending, this port's audio to the port of the key. One
// direction only.
void add_media_peer(int index, str const& key);
void remove_media_peer(int index, str const& key);
// Sets connected_port when `peer` is 0..511; other values are ignored.
void set_connected_port(int index, int peer);
// connected_port := the only member of the connected set, -1 unless it has exactly one.
void update_connected_port(int index);
