#include "media/media_port.h"

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_sdp.h"
#include "callport/call_port_table.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/timer.h"
#include "media/inband.h"
#include "sip/syntax/sip_message.h"
#include "media/conference_mixer.h"
#include "media/listener.h"
#include "media/media_commands.h"
#include "media/media_settings.h"
#include "media/media_thread.h"
#include "media/media_timeouts.h"
#include "media/passthrough.h"
#include "media/play_list.h"
#include "media/rtcp.h"
#include "media/rtp_send.h"
#include "media/sdp_media.h"
#include "net/network_config.h"

media_port media_ports[media_port_count];
rtimestamp media_socket_reuse_age = rtimestamp::from_ms(500);
rtimestamp media_socket_idle_limit = rtimestamp::from_seconds(3);
rtimestamp media_socket_straggle_limit = rtimestamp::from_ms(100);

namespace {

// RFC 3550 leaves the range to the operator; this one is what an unconfigured exchange uses.
constexpr int fallback_port_begin = 49152;
constexpr int fallback_port_end = 57344;
constexpr int port_attempts = 10;

// The port range and bind addresses, read from the settings once (srv_run_mutex).
int range_begin = 0;
int range_end = 0;
bool bindings_read = false;
str rtp_binding4;
str rtp_binding6;

bool setting_is_true(setting n) { return get_setting(n).equals_nocase_cstr("true"); }

uint32_t read_be32(str const& text) {
  if (text.length() < 4) return 0;
  return (uint32_t(text[0]) << 24) | (uint32_t(text[1]) << 16) | (uint32_t(text[2]) << 8) |
         uint32_t(text[3]);
}

void read_bindings() {
  if (bindings_read) return;
  bindings_read = true;
  rtp_binding4 = parse_ip_address(get_setting(setting::port_bind4));
  if (rtp_binding4.length() != 4) rtp_binding4 = str(char(0), 4);
  rtp_binding6 = parse_ip_address(get_setting(setting::port_bind6));
  if (rtp_binding6.length() != 16) rtp_binding6 = str(char(0), 16);
}

// Whether an SDP of ours has named an IPv6 media address yet (srv_run_mutex). Until one has,
// no peer can have learnt an IPv6 address for our ports: they then open their IPv4 pair alone
// (half the sockets of a call), and the IPv6 pair on the same port numbers when it is first
// needed: for every port once an IPv6 address is named, for one port when its media goes to
// an IPv6 peer.
bool ipv6_media_named = false;

bool ipv6_pair_at_setup() { return system_ipv6 && (ipv6_media_named || !system_ipv4); }

// The SDP's connection address follows the RTP bind address when one is configured (the SIP
// writer's hook); srv_run_mutex is held there as everywhere the bindings are read. The first
// IPv6 address named opens the IPv6 pairs of the ports already set up (before the SDP leaves).
str rtp_bind_address(bool ipv6) {
  read_bindings();
  if (ipv6 && !ipv6_media_named && system_ipv6) {
    ipv6_media_named = true;
    for (int i = 0; i < media_port_count; i++)
      if (!call_ports[i].is_free() && media_ports[i].rtp4.is_open())
        (void)open_ipv6_pair(media_ports[i]);
  }
  return ipv6 ? rtp_binding6 : rtp_binding4;
}

// The even numbers the range in effect gives: first, first + 2, ... (pairs of them).
void rtp_range(int& first, int& pairs) {
  if (range_begin == 0) range_begin = get_setting_int(setting::port_begin);
  if (range_end == 0) range_end = get_setting_int(setting::port_end);
  int begin = range_begin > 0 ? range_begin : fallback_port_begin;
  int end = range_end > 0 ? range_end : fallback_port_end;
  if (end > 65536) end = 65536;
  // The first even number at or above begin; an odd begin must not give begin - 1, which lies
  // outside the range the operator opened in the firewall.
  first = begin + (begin & 1);
  pairs = first < end ? (end - first) / 2 : 0;
  if (begin >= end || pairs <= 0) {
    first = fallback_port_begin;
    pairs = (fallback_port_end - fallback_port_begin) / 2;
  }
}

bool in_rtp_range(int number) {
  int first = 0, pairs = 0;
  rtp_range(first, pairs);
  return number >= first && number < first + 2 * pairs && (number - first) % 2 == 0;
}

// ---- The pool of media sockets kept open between calls (media_port.h) ----

// Named as in media_port, so that one swap serves both.
struct pooled_pair {
  udp rtp4, rtcp4, rtp6, rtcp6;
  int32_t rtp_port = 0;
  int32_t sockets_tos = -1;
  rtimestamp returned;
  bool heard = false;  // a datagram came past the straggle limit: someone still sends here
};

// A ring, oldest first: the handles are swapped in and out, so pooling allocates nothing.
pooled_pair pool[media_socket_pool_most];
int pool_head = 0;
int pool_count = 0;
timeout pool_sweep;

pooled_pair& pool_at(int n) { return pool[(pool_head + n) % media_socket_pool_most]; }

// The open serial of every socket in the pool, by descriptor; 0 where the pool holds none.
std::vector<uint64_t> pooled_serials;

void note_pooled(pooled_pair const& pair, bool pooled) {
  for (udp const* socket : {&pair.rtp4, &pair.rtcp4, &pair.rtp6, &pair.rtcp6}) {
    int fd = socket->fd();
    if (fd < 0) continue;
    if (size_t(fd) >= pooled_serials.size()) pooled_serials.resize(size_t(fd) + 64, 0);
    pooled_serials[size_t(fd)] = pooled ? socket->open_serial() : 0;
  }
}

void close_pair(pooled_pair& pair) {
  note_pooled(pair, false);
  pair.rtp4.close();
  pair.rtcp4.close();
  pair.rtp6.close();
  pair.rtcp6.close();
  pair.rtp_port = 0;
}

void drop_oldest() {
  close_pair(pool_at(0));
  pool_head = (pool_head + 1) % media_socket_pool_most;
  pool_count--;
}

// Exchanges the sockets with their port number and type of service, between a port and a
// pooled pair or between two pooled pairs.
template <class holder_a, class holder_b>
void swap_sockets(holder_a& a, holder_b& b) {
  a.rtp4.swap(b.rtp4);
  a.rtcp4.swap(b.rtcp4);
  a.rtp6.swap(b.rtp6);
  a.rtcp6.swap(b.rtcp6);
  std::swap(a.rtp_port, b.rtp_port);
  std::swap(a.sockets_tos, b.sockets_tos);
}

void swap_pairs(pooled_pair& a, pooled_pair& b) {
  swap_sockets(a, b);
  std::swap(a.returned, b.returned);
  std::swap(a.heard, b.heard);
}

// Moves pooled pair n (0 the oldest) into the port, whose sockets are closed. The pairs
// released before it move up one place, so the ring stays in the order of release; the oldest
// (the usual case) moves nothing.
void take_pair(media_port& port, int n) {
  note_pooled(pool_at(n), false);
  swap_sockets(port, pool_at(n));
  for (int k = n; k > 0; k--) swap_pairs(pool_at(k), pool_at(k - 1));
  pool_head = (pool_head + 1) % media_socket_pool_most;
  pool_count--;
}

bool open_pair(udp& rtp, udp& rtcp, int number, str const& binding);

void close_port_sockets(media_port& port) {
  port.rtp4.close();
  port.rtcp4.close();
  port.rtp6.close();
  port.rtcp6.close();
  port.rtp_port = 0;
  port.sockets_tos = -1;
}

// Makes a pair taken from the pool what a fresh one would be: the families the port uses, no
// queued datagram or error report, no destination, the port's type of service. False (all
// closed) when a family it needs cannot be opened on the pair's numbers, or, with
// `refuse_heard`, when a datagram was still queued.
bool fit_taken_pair(media_port& port, bool ipv4, bool ipv6, int tos, bool refuse_heard) {
  bool opened = false;
  struct family {
    udp& rtp;
    udp& rtcp;
    bool wanted;
    str const& binding;
  } families[] = {{port.rtp4, port.rtcp4, ipv4, rtp_binding4},
                  {port.rtp6, port.rtcp6, ipv6, rtp_binding6}};
  for (family& f : families) {
    bool open = f.rtp.is_open() && f.rtcp.is_open();
    if (!f.wanted || !open) {
      f.rtp.close();
      f.rtcp.close();
    }
    if (!f.wanted || open) continue;
    if (open_pair(f.rtp, f.rtcp, port.rtp_port, f.binding)) {
      opened = true;
      continue;
    }
    close_port_sockets(port);
    return false;
  }
  udp* sockets[] = {&port.rtp4, &port.rtcp4, &port.rtp6, &port.rtcp6};
  if (udp_drain(sockets, 4) > 0 && refuse_heard) {
    close_port_sockets(port);
    return false;
  }
  for (udp* socket : sockets) {
    if (!socket->is_open()) continue;
    (void)socket->set_destination(ip_port());
    if (opened || port.sockets_tos != tos) (void)socket->set_tos(port.tos);
  }
  port.sockets_tos = tos;
  return true;
}

void sweep_pool_now() { sweep_media_socket_pool(rtimestamp::current()); }

void arm_pool_sweep() {
  if (pool_count > 0 && !pool_sweep.is_armed())
    pool_sweep.start_in(sip_thread_queue, media_socket_idle_limit, callback(sweep_pool_now));
}

// Gives the port's sockets to the pool, or closes them when they cannot serve another call.
void give_back_sockets(media_port& port) {
  bool ipv4 = port.rtp4.is_open() && port.rtcp4.is_open();
  bool ipv6 = port.rtp6.is_open() && port.rtcp6.is_open();
  bool whole = (ipv4 || ipv6) && ipv4 == (port.rtp4.is_open() || port.rtcp4.is_open()) &&
               ipv6 == (port.rtp6.is_open() || port.rtcp6.is_open());
  if (!whole || port.rtp_port == 0 || !in_rtp_range(port.rtp_port))
    return;
  if (pool_count == media_socket_pool_most) drop_oldest();
  pooled_pair& pair = pool_at(pool_count);
  pool_count++;
  swap_sockets(port, pair);
  note_pooled(pair, true);
  pair.returned = rtimestamp::current();
  pair.heard = false;
  arm_pool_sweep();
}

// A pair for a new set-up: the oldest pooled one, once it has been free long enough. Pairs
// outside the range in effect, idle past the limit, or still sent to after the stragglers of
// their old call (a far end that missed the BYE: with symmetric RTP the new call would follow
// it) are closed on the way.
bool take_aged_pair(media_port& port, bool ipv4, bool ipv6, int tos) {
  rtimestamp now = rtimestamp::current();
  while (pool_count > 0) {
    pooled_pair& oldest = pool_at(0);
    rtimestamp idle = now - oldest.returned;
    if (!in_rtp_range(oldest.rtp_port) || idle.value > media_socket_idle_limit.value ||
        oldest.heard) {
      drop_oldest();
      continue;
    }
    if (idle.value < media_socket_reuse_age.value) return false;
    bool late = idle.value > media_socket_straggle_limit.value;
    take_pair(port, 0);
    if (fit_taken_pair(port, ipv4, ipv6, tos, late)) return true;
  }
  return false;
}

// The pooled pair of this number, whatever its age: it is as free as a closed one.
bool take_numbered_pair(media_port& port, int number, bool ipv4, bool ipv6, int tos) {
  for (int n = 0; n < pool_count; n++) {
    if (pool_at(n).rtp_port != number) continue;
    take_pair(port, n);
    return fit_taken_pair(port, ipv4, ipv6, tos, false);
  }
  return false;
}

void close_sockets(media_port& port) {
  media_port_sockets_changed(int(&port - media_ports));
  close_port_sockets(port);
}

bool open_pair(udp& rtp, udp& rtcp, int number, str const& binding) {
  if (!rtp.open(number, binding, false)) return false;
  if (rtcp.open(number + 1, binding, false)) return true;
  rtp.close();
  return false;
}

void fill_offer_skeleton(media_port& port) {
  // The reset draws the fresh session id, and the version starts equal to it.
  if (!port.descriptions_fresh) {
    port.local_sdp.reset();
    port.remote_sdp.reset();
  }
  port.descriptions_fresh = false;
  static str const address_placeholder("{x-pre-adrs}"), send_receive("a=sendrecv");
  port.local_sdp.origin_address = address_placeholder;
  port.local_sdp.connection_address = address_placeholder;
  m_line& audio = port.local_sdp.media_lines.emplace_back();
  audio.media = m_line::m_audio;
  audio.port = str(port.rtp_port, 0);
  audio.profile = port.profile;
  audio.direction = send_receive;
}

// Unlinks `index` from every port that hears it or monitors it and from every port it hears.
void cut_links(int index) {
  media_port& port = media_ports[index];
  for (jitter_stream& stream : port.streams) {
    int s = stream.source;
    if (s < 0) continue;
    media_port& feeder = media_ports[s % media_port_count];
    if (s >= listener_source_offset)
      feeder.listeners.erase(index);
    else if (s < media_port_count) {
      feeder.connected.erase(index);
      if (feeder.connected_port == index) feeder.connected_port = -1;
    }
    stream.reset();
  }
  for (int c : port.connected)
    if (c >= 0 && c < media_port_count) detach_stream(media_ports[c], index);
  port.connected.clear();
  for (int l : port.listeners)
    if (l >= 0 && l < media_port_count)
      detach_stream(media_ports[l], index + listener_source_offset);
  port.listeners.clear();
  port.connected_port = -1;
}

// The send-side values a port starts every dialog with.
void reset_send_state(media_port& port) {
  port.passthrough = 0;
  port.batch_ms = 0;
  port.on_hold = false;
  port.hold_batches = 0;
  port.silent_batches = 0;
  port.relay_offsets_set = false;
  port.relay_seq_offset = port.relay_ts_offset = 0;
  port.audio_marker_sent = port.event_marker_sent = false;
  port.encoder_codec = -1;
  port.rtp_destination.clear();
  port.remote_media.clear();
  port.tx_transcoder.reset();
  port.event_code = -1;
  port.event_timestamp = 0;
  port.event_duration = 0;
  port.event_queue.clear();
  port.send_tone_phase.reset();
  port.dtmf_to_events = false;
  port.inband_event = -1;
  port.inband_event_duration = 0;
  port.inband_event_timestamp = 0;
  port.rtcp_active = false;
  port.cname.clear();
  port.playout_frames = port.underruns = 0;
  port.play_loop = port.play_alert = port.play_failed = false;
  port.moh_volume = port.moh_delta = port.moh_destination = 0;
}

void reset_receive_state(media_port& port) {
  port.remote_ssrc.clear();
  port.rtp_source.clear();
  port.rtcp_source.clear();
  port.candidate_source.clear();
  port.candidate_since.clear();
  port.last_media_time.clear();
  port.last_sr.clear();
  port.last_sr_time.clear();
  port.last_rtcp_time.clear();
  port.rx_ext_seq = 0;
  port.jitter_sum = 0;
  port.jitter_count = 0;
  port.last_transit = 0;
  port.playout_started = false;
  port.srtp_drops = 0;
  port.srtcp_tag = srtcp_tag_length;
  port.rx_event_pt = -1;
  port.last_event_timestamp = 0;
  port.rx_transcoder.reset();
  port.receive_tone_phase.reset();
  port.rx_tone_samples = 0;
  port.fax_detection = port.analyse_dtmf = port.force_decode = false;
  port.peak_level = 0;
  port.conference = 0;
  port.dtmf_state.reset();
  port.peer_audio_read = port.peer_audio_write = 0;
}

// ConnectCalls and ChangeRTPDest: after a change of links the port and every port whose
// streams changed decide pass-through again.
void hook_connect_media(int index, std::vector<str> const& keys) {
  if (index < 0 || index >= media_port_count) return;
  std::set<int> touched = media_ports[index].connected;
  connect_media(index, keys);
  update_connected_port(index);
  touched.insert(media_ports[index].connected.begin(), media_ports[index].connected.end());
  update_passthrough(index);
  for (int peer : touched) update_passthrough(peer);
}

// The socket of a further media line of the port's SDP, opened on a random port of the RTP range
// at its first use (ten tries); a destination from the SDP does not replace one learnt from the
// stream's own packets.
int passthrough_port(int index, int line, ip_port const& destination) {
  if (index < 0 || index >= media_port_count || call_ports[index].is_free()) return 0;
  media_port& port = media_ports[index];
  auto found = port.passthrough_streams.find(line);
  if (found == port.passthrough_streams.end()) {
    // A hostile SDP must not open sockets without end.
    if (port.passthrough_streams.size() >= 16) return 0;
    found = port.passthrough_streams.try_emplace(line).first;
  }
  passthrough_stream& stream = found->second;
  read_bindings();
  for (int attempt = 0; attempt < port_attempts && !stream.socket.is_open(); attempt++)
    (void)stream.socket.open(random_rtp_port(),
                             destination.is_ipv6() ? rtp_binding6 : rtp_binding4, false);
  media_port_sockets_changed(index);
  if (!stream.socket.is_open()) return 0;
  if (!destination.is_empty()) set_passthrough_destination(stream, destination, false);
  return stream.socket.local_port();
}

void hook_add_media_peer(int index, str const& key) {
  add_media_peer(index, key);
  update_passthrough(index);
  update_passthrough(find_call_port_by_key(key));
}

void hook_remove_media_peer(int index, str const& key) {
  remove_media_peer(index, key);
  update_passthrough(index);
  update_passthrough(find_call_port_by_key(key));
}

}  // namespace

int random_rtp_port() {
  int first = 0, pairs = 0;
  rtp_range(first, pairs);
  return first + 2 * (random_number() % pairs);
}

void reset_rtp_port_cache() {
  // The pooled pairs were bound inside the old range at the old addresses.
  empty_media_socket_pool();
  range_begin = range_end = 0;
  bindings_read = false;
  ipv6_media_named = false;
}

bool allocate_rtp_ports(media_port& port) {
  media_port_sockets_changed(int(&port - media_ports));
  read_bindings();
  bool ipv6 = ipv6_pair_at_setup();
  int tos = parse_tos(port.tos);
  close_sockets(port);
  if (take_aged_pair(port, system_ipv4, ipv6, tos)) return true;
  for (int attempt = 0; attempt < port_attempts; attempt++) {
    int number = random_rtp_port();
    close_sockets(port);
    ipv6 = ipv6_pair_at_setup();
    if (take_numbered_pair(port, number, system_ipv4, ipv6, tos)) return true;
    close_sockets(port);
    if (system_ipv4 && !open_pair(port.rtp4, port.rtcp4, number, rtp_binding4)) continue;
    if (ipv6 && !open_pair(port.rtp6, port.rtcp6, number, rtp_binding6)) continue;
    port.rtp_port = number;
    if (system_ipv4) {
      (void)port.rtp4.set_tos(port.tos);
      (void)port.rtcp4.set_tos(port.tos);
    }
    if (ipv6) {
      (void)port.rtp6.set_tos(port.tos);
      (void)port.rtcp6.set_tos(port.tos);
    }
    port.sockets_tos = tos;
    return true;
  }
  close_sockets(port);
  log_message(log_media, 1, "Could not allocate new ports!");
  return false;
}

int media_socket_pool_pairs() { return pool_count; }

int media_socket_pool_sockets() {
  int open = 0;
  for (int n = 0; n < pool_count; n++) {
    pooled_pair& pair = pool_at(n);
    open += int(pair.rtp4.is_open()) + int(pair.rtcp4.is_open()) + int(pair.rtp6.is_open()) +
            int(pair.rtcp6.is_open());
  }
  return open;
}

bool media_socket_pool_holds(int fd, uint64_t serial) {
  return serial != 0 && fd >= 0 && size_t(fd) < pooled_serials.size() &&
         pooled_serials[size_t(fd)] == serial;
}

bool media_socket_pool_drain(int fd, uint64_t serial) {
  if (!media_socket_pool_holds(fd, serial)) return false;
  if (udp_drain_descriptors(&fd, 1) == 0) return true;
  rtimestamp now = rtimestamp::current();
  for (int n = 0; n < pool_count; n++) {
    pooled_pair& pair = pool_at(n);
    if (pair.rtp4.fd() != fd && pair.rtcp4.fd() != fd && pair.rtp6.fd() != fd &&
        pair.rtcp6.fd() != fd)
      continue;
    if ((now - pair.returned).value > media_socket_straggle_limit.value) pair.heard = true;
    break;
  }
  return true;
}

void sweep_media_socket_pool(rtimestamp now) {
  while (pool_count > 0 && (now - pool_at(0).returned).value > media_socket_idle_limit.value)
    drop_oldest();
  if (pool_count == 0) {
    pool_sweep.cancel();
    return;
  }
  // Again when the oldest left passes the limit.
  rtimestamp due = pool_at(0).returned + media_socket_idle_limit + rtimestamp::from_ms(1);
  pool_sweep.start_at(sip_thread_queue, due, callback(sweep_pool_now));
}

void empty_media_socket_pool() {
  while (pool_count > 0) drop_oldest();
  pool_head = 0;
  pool_sweep.cancel();
}

bool open_ipv6_pair(media_port& port) {
  if (port.rtp6.is_open() && port.rtcp6.is_open()) return true;
  if (!system_ipv6 || port.rtp_port == 0) return false;
  read_bindings();
  int index = int(&port - media_ports);
  media_port_sockets_changed(index);
  port.rtp6.close();
  port.rtcp6.close();
  if (!open_pair(port.rtp6, port.rtcp6, port.rtp_port, rtp_binding6)) {
    log_message(log_media, 1,
                str_format("%s: Could not open IPv6 port %d", call_ports[index].key, port.rtp_port));
    return false;
  }
  (void)port.rtp6.set_tos(port.tos);
  (void)port.rtcp6.set_tos(port.tos);
  return true;
}

void attach_stream(media_port& port, int source) {
  for (jitter_stream& stream : port.streams) {
    if (stream.source >= 0) continue;
    stream.clear_ring();
    stream.source = source;
    return;
  }
}

void detach_stream(media_port& port, int source) {
  for (jitter_stream& stream : port.streams) {
    if (stream.source != source) continue;
    stream.reset();
    return;
  }
}

int find_stream(media_port const& port, int source) {
  for (int i = 0; i < 2; i++)
    if (port.streams[i].source == source) return i;
  return -1;
}

void connect_media(int index, std::vector<str> const& keys) {
  if (index < 0 || index >= media_port_count) return;
  media_port& port = media_ports[index];
  std::set<int> wanted;
  for (str const& key : keys) {
    int peer = find_call_port_by_key(key);
    if (peer >= 0 && peer < media_port_count) wanted.insert(peer);
  }
  for (int a : port.connected)
    if (a >= 0 && !wanted.count(a)) detach_stream(media_ports[a], index);
  for (int a : wanted)
    if (!port.connected.count(a)) attach_stream(media_ports[a], index);
  port.connected = wanted;
}

void add_media_peer(int index, str const& key) {
  if (index < 0 || index >= media_port_count) return;
  int peer = find_call_port_by_key(key);
  if (peer < 0 || peer >= media_port_count) return;
  media_port& port = media_ports[index];
  if (port.connected.count(peer)) return;
  attach_stream(media_ports[peer], index);
  port.connected.insert(peer);
}

void remove_media_peer(int index, str const& key) {
  if (index < 0 || index >= media_port_count) return;
  int peer = find_call_port_by_key(key);
  if (peer < 0 || peer >= media_port_count) return;
  media_port& port = media_ports[index];
  if (!port.connected.count(peer)) return;
  detach_stream(media_ports[peer], index);
  port.connected.erase(peer);
}

void set_connected_port(int index, int peer) {
  if (index < 0 || index >= media_port_count || peer < 0 || peer >= media_port_count) return;
  media_ports[index].connected_port = peer;
}

void update_connected_port(int index) {
  if (index < 0 || index >= media_port_count) return;
  media_port& port = media_ports[index];
  port.connected_port = port.connected.size() == 1 ? *port.connected.begin() : -1;
}

void media_port_setup(int index) {
  if (index < 0 || index >= media_port_count) return;
  media_port& port = media_ports[index];
  port.send_ipv4 = port.send_ipv6 = true;
  port.multicast_mode = false;
  port.secure = false;
  port.show_gain = setting_is_true(setting::show_gain);
  port.tos = get_setting(setting::tos_rtp);
  port.rx_packets = port.tx_packets = port.rx_octets = port.tx_octets = 0;
  port.codec_lock = false;
  port.connected_port = -1;
  port.symmetric_rtp = setting_is_true(setting::symmetrical_rtp);
  port.codecs.assign(local_codec_maping.preference.begin(), local_codec_maping.preference.end());
  port.offer_state = 0;
  port.inband_dtmf = setting_is_true(setting::inband_decoding);
  port.send_codec = -1;
  port.crypto_tag = 1;
  port.packet_ms = get_setting_int(setting::packet_size);
  // An interval below one 10 ms frame (an empty or broken setting) would send empty packets.
  if (port.packet_ms < 10) port.packet_ms = 20;
  // RFC 3550 5.1 and RFC 3711 9.2: the initial sequence number, timestamp, SSRC and the SRTP
  // master key must be unpredictable, so they come from getrandom.
  port.seq = (random_number() & 0x7fff) + 0x4000;
  port.roc = 0;
  port.timestamp = static_cast<uint32_t>(random_number()) * 80u;
  port.next_ext_seq = static_cast<uint32_t>(port.seq);
  port.media_started = false;
  reset_send_state(port);
  note_batch_port(index);
  reset_receive_state(port);
  reset_inband_detectors(index);
  (void)allocate_rtp_ports(port);
  port.profile = m_line::m_rtp_avp;
  fill_offer_skeleton(port);
  port.local_key = random_bytes(30);
  static str const default_suite("AES_CM_128_HMAC_SHA1_32");
  port.crypto_suite = default_suite;
  port.ssrc = random_bytes(4);
  port.send_keys_due = true;
  for (jitter_stream& stream : port.streams) stream.reset();
  port.max_duration = get_setting_int(setting::max_call_duration);
  if (port.max_duration < 0) port.max_duration = 0;
  port.rtp_timeout = get_setting_int(setting::timeout_connected);
  if (port.rtp_timeout < 10) port.rtp_timeout = 10;
  media_timeouts_setup(index);
}

srtp_context& send_keys(media_port& port) {
  if (port.send_keys_due) {
    port.send_keys_due = false;
    port.srtp_out.init(port.local_key.left(16), port.local_key.substr(16, 14),
                       read_be32(port.ssrc));
  }
  return port.srtp_out;
}

void media_port_release(int index) {
  if (index < 0 || index >= media_port_count) return;
  media_port& port = media_ports[index];
  end_monitoring_ports(index);
  // The ports that heard this one decide again: their one peer is gone.
  std::set<int> heard_by = port.connected;
  leave_conference(index);
  media_timeouts_release(index);
  stop_rtcp_reports(index);
  cut_links(index);
  for (int peer : heard_by)
    if (peer >= 0 && peer < media_port_count && peer != index) update_passthrough(peer);
  port.play_list.clear();
  port.play_queue.clear();
  port.player.close();
  port.moh.close();
  port.moh_file.clear();
  for (auto& [id, entry] : port.recordings) entry.recorder.stop();
  port.recordings.clear();
  for (str& piece : port.peer_audio) piece.clear();
  port.passthrough_streams.clear();
  media_port_sockets_changed(index);
  reset_send_state(port);
  reset_receive_state(port);
  give_back_sockets(port);
  close_sockets(port);
  port.local_sdp.reset();
  port.remote_sdp.reset();
  port.descriptions_fresh = true;
  port.offer_codecs.clear();
  port.remote_codecs.clear();
  port.crypto_suite = str();
  port.remote_key = str();
  port.local_key = str();
  port.send_keys_due = false;
  port.profile = str();
  port.ptime = str();
  port.ssrc = str();
  port.media_started = false;
  note_batch_port(index);
  port.codecs.clear();
  port.secure = false;
  port.offer_state = 0;
}

void media_register() {
  call_port_media.setup = media_port_setup;
  call_port_media.release = media_port_release;
  call_port_media.start_rtp = start_rtp;
  call_port_media.update_passthrough = update_passthrough;
  call_port_media.set_remote_media = set_remote_media;
  call_port_media.set_on_hold = set_on_hold;
  call_port_media.connect_media = hook_connect_media;
  call_port_media.add_media_peer = hook_add_media_peer;
  call_port_media.remove_media_peer = hook_remove_media_peer;
  sdp_media_register();
  media_commands_register();
  inband_register();
  conference_mixer_register();
  playback_register();
  rtcp_register();
  media_timeouts_register();
  call_port_sdp_media.passthrough_port = passthrough_port;
  sip_hooks.rtp_binding = rtp_bind_address;
}
