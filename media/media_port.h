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
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "codecs/codec_registry.h"
#include "codecs/transcoder.h"
#include "core/str.h"
#include "core/time_value.h"
#include "media/audio_player.h"
#include "media/dtmf_tone.h"
#include "media/jitter_stream.h"
#include "media/tone_detect.h"
#include "media/music_on_hold.h"
#include "crypto/srtp.h"
#include "net/ip_port.h"
#include "net/udp.h"
#include "sip/syntax/sdp.h"

// A further (non-audio) media line of the port's SDP, relayed unchanged to the stream of the
// same number on each connected port.
struct passthrough_stream {
  udp socket;
  rtimestamp last_packet;  // 0 until the first packet
  ip_port destination;     // towards this port's remote; empty until known
};

// One running recording of a port (media/recording.h). The playout feeds it only while `file`
// is not empty.
struct recording_entry {
  str file;
  audio_recorder recorder;  // default-built with trimming on
  bool compress = false;    // GSM WAV49 when set, else 16-bit PCM
  uint32_t duration = 0;    // seconds at most
};

struct media_port {
  // ---- Sockets: the IPv4 and IPv6 pairs always use the same numbers, RTCP = RTP + 1 ----
  bool send_ipv4 = true;
  bool send_ipv6 = true;
  bool multicast_mode = false;
  udp rtp4, rtcp4, rtp6, rtcp6;
  int32_t rtp_port = 0;  // the even port of the open pair; 0 when none could be opened
  int32_t sockets_tos = -1;  // the type-of-service byte set on the open sockets; -1: none yet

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
  // Both descriptions are as a release's sdp_session::reset left them, so a set-up need not
  // reset them again: each reset already drew a fresh session id. False at the start: the
  // table is made before the texts a reset writes ("-") exist.
  bool descriptions_fresh = false;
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
  srtp_context srtp_out;  // use through send_keys(), which derives its keys when still due
  // Set by the set-up: srtp_out's keys are derived from local_key and ssrc only when something
  // is first protected with them, since most calls end up plain (the key is dropped when the
  // far side offers or answers without one) and the derivation is most of a set-up's crypto.
  bool send_keys_due = false;

  // ---- Outgoing RTP numbering ----
  str ssrc;  // 4 bytes
  int32_t seq = 0;
  int32_t roc = 0;
  uint32_t timestamp = 0;
  bool media_started = false;

  bool relay_offsets_set = false;
  // Pass-through maps the incoming extended sequence (rollover counter and sequence) and
  // timestamp onto this stream by these offsets (modulo 2^32).
  uint32_t relay_seq_offset = 0;
  uint32_t relay_ts_offset = 0;
  // The extended sequence (roc << 16 | seq) after the highest one sent so far: a late packet
  // passed through never moves the numbering back, so an SRTP index is never used twice.
  uint32_t next_ext_seq = 0;
  bool audio_marker_sent = false;
  bool event_marker_sent = false;
  // The codec whose encoder state in tx_transcoder the far end's decoder follows; -1: none yet.
  // The state is reset only when the codec changes: a pause (silence, an event, hold) leaves
  // both sides where the last packet left them, and a reset on one side only would leave the
  // far end decoding against a stale prediction (G.729, GSM) for a second and more.
  int32_t encoder_codec = -1;

  // ---- Sending ----
  int32_t passthrough = 0;  // 1: the one peer's packets leave unchanged in this port's header
  int32_t batch_ms = 0;
  bool on_hold = false;
  int32_t hold_batches = 0;
  int32_t silent_batches = 0;
  ip_port rtp_destination;  // empty: nothing is sent
  ip_port remote_media;     // the remote SDP's audio address and port
  transcoder tx_transcoder;
  int32_t event_code = -1;
  uint32_t event_timestamp = 0;
  int32_t event_duration = 0;
  str event_queue;  // the 4 timestamp bytes of the relayed event; empty for none
  dtmf_phase send_tone_phase;
  bool dtmf_to_events = false;
  int32_t inband_event = -1;
  int32_t inband_event_duration = 0;
  uint32_t inband_event_timestamp = 0;
  bool rtcp_active = false;
  str cname;
  std::map<int, passthrough_stream> passthrough_streams;

  // ---- Receiving ----
  str remote_ssrc;  // 4 bytes; empty until the first packet
  ip_port rtp_source;
  ip_port rtcp_source;
  // A new source of the locked stream, followed only once it has kept sending for the guard
  // time without the current source being heard meanwhile.
  ip_port candidate_source;
  rtimestamp candidate_since;
  rtimestamp last_media_time;
  str last_sr;  // the middle 32 bits of the last sender report's NTP time
  rtimestamp last_sr_time;
  rtimestamp last_rtcp_time;  // arrival of the last accepted RTCP datagram
  uint32_t rx_ext_seq = 0;
  int64_t jitter_sum = 0;  // nanoseconds
  int32_t jitter_count = 0;
  int64_t last_transit = 0;
  bool playout_started = false;
  int32_t srtp_drops = 0;
  // SRTCP tag length this port sends: 80 bits (RFC 4568), or 32 under an _32 suite once the
  // peer's own SRTCP came with a 32-bit tag (baresip's libre does so).
  int32_t srtcp_tag = 10;
  int32_t rx_event_pt = -1;
  uint32_t last_event_timestamp = 0;
  transcoder rx_transcoder;
  dtmf_phase receive_tone_phase;
  int32_t rx_tone_samples = 0;
  bool fax_detection = false;
  bool analyse_dtmf = false;
  bool force_decode = false;
  int32_t peak_level = 0;
  int32_t conference = 0;
  // In-band keys and fax tone, and the hangup tone, in what the remote sends (media/inband.h).
  dtmf_detector dtmf_state;
  tone_detector tone_state;
  // Decoded 10 ms pieces of what the remote says, for recordings and monitoring ports.
  str peer_audio[16];
  int32_t peer_audio_read = 0;
  int32_t peer_audio_write = 0;

  // ---- Playout ----
  int32_t playout_frames = 0;
  int32_t underruns = 0;
  str play_list;
  std::deque<str> play_queue;
  audio_player player;
  bool play_loop = false;
  bool play_alert = false;
  bool play_failed = false;
  // A file of the list gave audio since the list (re)started; a looping list without any
  // stops instead of reopening its files every 10 ms.
  bool play_heard = false;
  std::map<str, recording_entry> recordings;
  // Music on hold (media/music_on_hold.h): the source, the text that set it, and the gain
  // (65536 = unity), its step per sample and the gain at which a ramp stops.
  moh_source moh;
  str moh_file;
  int32_t moh_volume = 0;
  int32_t moh_delta = 0;
  int32_t moh_destination = 0;

  // ---- Counters ----
  uint32_t rx_packets = 0, tx_packets = 0, rx_octets = 0, tx_octets = 0;
  int32_t rtp_timeout = 0;   // seconds
  int32_t max_duration = 0;  // seconds, 0 for none
};

constexpr int media_port_count = 512;
extern media_port media_ports[media_port_count];  // guarded by srv_run_mutex

// Fills the hooks of callport/call_port_media_hooks.h. Start-up calls it once, before the SIP
// threads run.
void media_register();

// Prepares the media half of an allocated port for a new dialog: RTP numbering, codecs, keys,
// the SDP offer skeleton and the sockets.
void media_port_setup(int index);
// The port's send context, its keys derived first from local_key and ssrc when the set-up left
// them due. Call only with a non-empty local_key, under srv_run_mutex like every srtp_out use.
srtp_context& send_keys(media_port& port);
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
// sockets closed and returns false. The IPv6 pair is opened only once an SDP of ours has named
// an IPv6 media address (or on a system without IPv4); until then open_ipv6_pair opens it.
[[nodiscard]] bool allocate_rtp_ports(media_port& port);
// Opens the port's IPv6 RTP and RTCP sockets on its port numbers when they are not open (media
// going to an IPv6 peer); false (logged) when they cannot be, or IPv6 is off.
bool open_ipv6_pair(media_port& port);

// ---- Media sockets kept open between calls ----
// Opening a call's sockets (socket, bind, the error-queue and type-of-service options) and
// closing them again cost the kernel more than anything else of a call's media set-up. So a
// released port's RTP and RTCP pair waits in a pool instead, still bound, and a later set-up
// takes it:
// - first in, first out, and only once the pair has been free for media_socket_reuse_age, so
//   that a straggling packet of the old call still on its way does not reach the new one; a
//   set-up that finds no pair that old opens new sockets as before;
// - never handed out unasked once something was sent to it later than
//   media_socket_straggle_limit after its release: a far end that missed the BYE still sends
//   there, and with symmetric RTP the next call would follow it; such a pair is closed;
// - a pooled pair still counts as free: a set-up whose random number names one takes it
//   whatever its age, so a range that had room for a call has room for it now;
// - taken clean: every datagram and error report queued is read and dropped, the destination
//   forgotten, the type of service set again when the port's differs, a family the port does
//   not use closed and one it needs opened on the same numbers;
// - bounded: at most media_socket_pool_most pairs; a pair idle for media_socket_idle_limit is
//   closed (a sweep on the SIP timer thread), so an idle exchange keeps none open;
// - inside the range in effect: a pair outside it is closed, never given, and
//   reset_rtp_port_cache empties the pool.
constexpr int media_socket_pool_most = 256;
extern rtimestamp media_socket_reuse_age;   // 500 ms
extern rtimestamp media_socket_idle_limit;  // 3 s
extern rtimestamp media_socket_straggle_limit;  // 100 ms
// Pairs and open sockets in the pool (the status page shows the sockets apart from those of
// the ports in use).
[[nodiscard]] int media_socket_pool_pairs();
[[nodiscard]] int media_socket_pool_sockets();
// Whether the pool holds the socket of this descriptor and open serial. The media thread keeps
// such a socket in its wait set, so that the call that takes it next costs no change there.
[[nodiscard]] bool media_socket_pool_holds(int fd, uint64_t serial);
// Reads and drops what waits on such a socket (the media thread, when it is readable); false
// when the pool does not hold it.
bool media_socket_pool_drain(int fd, uint64_t serial);
// Closes the pairs idle longer than the limit at `now`.
void sweep_media_socket_pool(rtimestamp now);
// Closes every pooled pair.
void empty_media_socket_pool();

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

// The index of a port of media_ports.
inline int port_index_of(media_port const& port) {
  return static_cast<int>(&port - media_ports);
}
