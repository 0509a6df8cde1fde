#include "sip/transport/sip_connection.h"
#include "sip/transport/sip_threads.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sock_diag.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "core/byte_scan.h"
#include "core/encoding.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/thread_scheduling.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"
#include "core/setting_values.h"

namespace {
// After a connection from a source address is handed to its thread, the next connection from
// the same address waits this long. The pause is per address: a client that opens connections
// in a loop slows only itself, and every other peer's connection is served at once.
int const accept_pause_ms = 500;
// The pause applies only to a source that already has this many connections served: a phone
// that reconnects, or a few phones behind one NAT, are served at once.
int const paced_from_connections = 8;
// Setting `tcpcon_sip`: most accepted SIP TCP and TLS connections served or waiting at once.
int const default_tcp_connections = 256;
// Without a stop descriptor the socket thread looks at the stop flag this often.
int const stop_check_ms = 1000;

// One descriptor of a pass and what it stands for. `serial` tells one open of a UDP socket
// from a later one on the same descriptor number (udp::open_serial); a listener's key is new at
// each open.
struct watched {
  enum kind_t { sip_udp, listener, dns, stop, task } kind;
  str key;
  uint64_t serial = 0;
};

// Set by stop_sip_threads, cleared by start_sip_threads; read by every SIP thread.
std::atomic<bool> stop_flag{false};
// An eventfd written once per stop and drained by the next start, so that it stays readable
// for every wait while stopped. Created by the first start before any SIP thread exists, never
// closed; -1 when it could not be created.
int stop_fd = -1;

// A timer descriptor on the rtimestamp clock that the socket thread waits on with its sockets,
// set to the due time of the task of sip_socket_thread_run_at: it ends the wait then, to the
// nanosecond, without another thread being woken for it. Created by the first start, never
// closed; -1 when it could not be created (the waits then end by the task, in milliseconds).
int task_fd = -1;

// The joinable socket and timer threads; used by the controlling thread only.
pthread_t socket_thread;
pthread_t timer_thread;
bool socket_running = false;
bool timer_running = false;

// The timer thread's wake-up; a stop posts it. Never destroyed: a process that ends without a
// stop (the daemon) leaves the timer thread waiting on it.
semaphore& timer_wake = *new semaphore;

// The task of sip_socket_thread_run_at: its due time on the rtimestamp clock and its work (null:
// none). Guarded by srv_run_mutex.
int64_t task_due = 0;
void (*task_work)(bool due) = nullptr;
// Whether the socket thread serves its loop, and while it waits the end of that wait on the
// rtimestamp clock (INT64_MAX: no end), else 0. Guarded by srv_run_mutex.
bool socket_serving = false;
int64_t socket_wait_end = 0;

// Connection threads whose body has not returned yet.
std::atomic<int> live_connection_threads{0};
// Posted by every connection thread that ends during a stop, as its very last action. Never
// destroyed, since that post may come while the process is already ending.
semaphore& connection_thread_ended = *new semaphore;

// Connections accepted from one source address.
struct source_accepts {
  rtimestamp last_start;  // when its last connection was handed to a thread
  std::deque<std::pair<tcp_socket, bool>> waiting;  // accepted, with the TLS flag, not yet served
  int served = 0;  // handed to a thread whose body has not yet returned
};
// By raw source address. Guarded by srv_run_mutex; used by the socket thread, which drops every
// entry when it ends.
std::map<str, source_accepts> accept_sources;
// Connections in `accept_sources` waiting, and accepted connections whose thread has not yet
// ended. Guarded by srv_run_mutex.
int waiting_accepts = 0;
int served_accepts = 0;

struct connection_start {
  void* (*body)(void*);
  void* argument;
};

void* connection_thread_body(void* p) {
  connection_start const start = *static_cast<connection_start*>(p);
  delete static_cast<connection_start*>(p);
  start.body(start.argument);
  live_connection_threads.fetch_sub(1);
  if (stop_flag.load()) connection_thread_ended.post();
  return nullptr;
}

// Waits until every connection thread has ended, at most `ms`. False when some still run.
bool wait_for_connection_threads(int ms) {
  int64_t const deadline = rtimestamp::read_clock() + int64_t(ms) * 1000000;
  while (live_connection_threads.load() > 0) {
    int64_t const left_ms = (deadline - rtimestamp::read_clock()) / 1000000;
    if (left_ms <= 0) return false;
    // Bounded slices: a thread that ended just before the stop flag was set posts nothing.
    (void)connection_thread_ended.wait_ms(int32_t(left_ms < 100 ? left_ms : 100));
  }
  return true;
}

void drain_stop_descriptor() {
  if (stop_fd < 0) return;
  uint64_t count = 0;
  ssize_t n = ::read(stop_fd, &count, sizeof count);
  (void)n;
}

void signal_stop_descriptor() {
  if (stop_fd < 0) return;
  uint64_t const one = 1;
  ssize_t n = ::write(stop_fd, &one, sizeof one);
  (void)n;
}
}  // namespace

bool sip_threads_stopping() { return stop_flag.load(); }

int sip_stop_descriptor() { return stop_fd; }

int sip_connection_threads() { return live_connection_threads.load(); }

bool start_sip_connection_thread(void* (*body)(void*), void* argument) {
  auto* start = new connection_start{body, argument};
  live_connection_threads.fetch_add(1);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &connection_thread_body, start) != 0) {
    live_connection_threads.fetch_sub(1);
    delete start;
    return false;
  }
  pthread_detach(thread);
  return true;
}

// The SIP message of a datagram (RFC 3261 18.3): its head with the Content-Length bytes that
// follow, any further bytes ignored; without Content-Length, everything to the end of the
// datagram. When the Content-Length is larger than the bytes present or not a number, the whole
// datagram goes on, so that the receive path can answer 400. A datagram that ends with its last
// header line, without the empty line, is taken as a head without body: the datagram's end is
// the message's end (RFC 3261 18.3), and some senders leave the empty line out. Empty when the
// datagram ends inside a line.
//
// Most datagrams have a plain head (every line ends with CR LF, none is folded or starts with a
// blank or a colon, at most one Content-Length, given as digits): plain_datagram_length frames
// those as cut_first_message and the checks below do, in one walk that finds each line's end
// sixteen bytes at a time, instead of two library searches a line (the parse then walks the
// lines once more for their fields). Every other head takes the general framing.

// True when the header name [p, end) is Content-Length or its compact form, ignoring ASCII case.
static bool names_content_length(char const* p, char const* end) {
  static char const full[] = "content-length";
  int32_t const n = int32_t(end - p);
  if (n == 1) return (p[0] | 0x20) == 'l';
  if (n != int32_t(sizeof full) - 1) return false;
  for (int32_t i = 0; i < n; i++)
    if (char(p[i] | 0x20) != full[i]) return false;
  return true;
}

// The length of the message of a datagram's rest [d, d + n) after its leading blanks, for a
// plain head; false for any other head.
static bool plain_datagram_length(char const* d, int32_t n, int32_t& length) {
  if (n > max_message_head) return false;
  int64_t given = -1;  // the Content-Length, once read
  int32_t p = 0;
  for (;;) {
    int32_t const e = int32_t(find_byte_of(d + p, d + n, '\r', '\n', '\r', '\n') - d);
    // The first line end byte must start a CR LF: a lone LF or CR is not plain.
    if (e + 1 >= n || d[e] != '\r' || d[e + 1] != '\n') return false;
    if (e == p) {
      if (p == 0) return false;
      int64_t const total = int64_t(e) + 2 + (given < 0 ? 0 : given);
      // Without Content-Length, or with more than arrived, the whole datagram goes on.
      length = given < 0 || total > n ? n : int32_t(total);
      return true;
    }
    char const first = d[p];
    if (first == ' ' || first == '\t' || first == ':') return false;
    if ((first | 0x20) == 'c' || (first | 0x20) == 'l') {
      char const* const line_end = d + e;
      char const* const colon =
          static_cast<char const*>(memchr(d + p, ':', static_cast<size_t>(e - p)));
      char const* name_end = colon != nullptr ? colon : line_end;
      while (name_end > d + p && (name_end[-1] == ' ' || name_end[-1] == '\t')) name_end--;
      if (names_content_length(d + p, name_end)) {
        if (colon == nullptr || given >= 0) return false;
        char const* v = colon + 1;
        char const* v_end = line_end;
        while (v < v_end && (*v == ' ' || *v == '\t')) v++;
        while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\t')) v_end--;
        if (v == v_end) return false;
        int64_t value = 0;
        for (; v < v_end; v++) {
          if (*v < '0' || *v > '9') return false;
          value = value * 10 + (*v - '0');
          if (value > max_message_body) return false;
        }
        given = value;
      }
    }
    // The next line must not continue this one: folding is left to the general framing.
    if (e + 2 < n && (d[e + 2] == ' ' || d[e + 2] == '\t')) return false;
    p = e + 2;
  }
}

static str datagram_message(str const& datagram) {
  int32_t const start = text_start(datagram);
  int32_t length = 0;
  if (plain_datagram_length(datagram.peek() + start, datagram.length() - start, length))
    return datagram.view(start, start + length);
  str message;
  int32_t consumed = 0;
  message_cut const cut = cut_first_message(datagram, message, consumed);
  if (cut == message_cut::complete) {
    if (consumed == datagram.length()) return message;
    str const head = message.left(head_end(message));
    if (!find_header_line(head, c_content_length, c_l, ':', str::lws).is_empty()) return message;
  } else if (head_end(datagram) == 0) {
    char const last = datagram.char_at(datagram.length() - 1);
    if (last != '\n' && last != '\r') return str();
  }
  return datagram.substr_from(text_start(datagram));
}

void handle_sip_datagram(str const& key, str const& datagram, ip_port const& source) {
  // An empty datagram is no receive error (those come from the error queue, see
  // read_sip_udp_socket): anyone can send one with any source address, so it must not count
  // as "port unreachable" from that address.
  if (datagram.is_empty()) return;
  if (datagram.length() >= 8 && datagram.char_at(0) <= 1) {
    if (trunk_stun_hook) trunk_stun_hook(datagram, source);
    return;
  }
  str const message = datagram_message(datagram);
  if (message.is_empty()) {
    if (datagram.length() >= 5 && log_enabled(log_sip, 8))
      log_message(log_sip, 8,
                  str_format("Illegal pdu(%s=%d): %s", source.to_text(), datagram.length(),
                             hex_encode(datagram.left(100))));
    return;
  }
  set_dirty_host(c_udp, source, false);
  handle_sip_packet(key, message, source, c_udp);
}

int sip_tcp_connection_limit() {
  int const limit = get_setting(setting::tcpcon_sip).to_int();
  return limit > 0 ? limit : default_tcp_connections;
}

int sip_accepted_connections() { return waiting_accepts + served_accepts; }

namespace {

struct accepted_start {
  tcp_socket socket;
  bool tls;
  str source;  // the key of its entry in accept_sources
};

void count_served(str const& source, int change) {
  served_accepts += change;
  auto it = accept_sources.find(source);
  if (it != accept_sources.end()) it->second.served += change;
}

void* accepted_connection_body(void* p) {
  auto* own = static_cast<accepted_start*>(p);
  incoming_sip_connection_thread(own->socket, own->tls);
  // The handle is dropped under srv_run_mutex, which guards its reference counts.
  srv_run_mutex.lock();
  count_served(own->source, -1);
  delete own;
  srv_run_mutex.unlock();
  return nullptr;
}

// Hands an accepted connection to a thread of its own. Caller holds srv_run_mutex.
void serve_accepted(tcp_socket const& accepted, bool tls, str const& source) {
  if (!sip_streams_served) return;  // nobody serves streams: closed
  auto* start = new accepted_start{accepted, tls, source};
  count_served(source, 1);
  if (!start_sip_connection_thread(&accepted_connection_body, start)) {
    count_served(source, -1);
    delete start;
    log_message(log_sip, 0, "SIP: Cannot start a connection thread");
  }
}

bool pause_over(source_accepts const& s, rtimestamp now) {
  return s.served < paced_from_connections || s.last_start.is_zero() ||
         rtimestamp::ms_since(now, s.last_start) >= accept_pause_ms;
}

// The connections one source address may hold that have not proven themselves (no
// registration bound, no dialog), waiting ones included: a 32nd of the limit, so that even 16
// hostile hosts at their share hold only half the table; small limits are shared less. Proven
// connections do not count, so the phones of an office behind one NAT address are not held to
// it once they have registered.
int source_connection_share(int limit) {
  int const part = limit / 32;
  int const small = limit < 8 ? limit : 8;
  return part > small ? part : small;
}

// Whether a source holds its share of unproven connections.
bool source_at_share(str const& address, source_accepts const& source, int limit) {
  int const held = source.served + int(source.waiting.size());
  int const share = source_connection_share(limit);
  if (held < share) return false;
  return held - sip_proven_connections_from(address) >= share;
}

}  // namespace

void accept_sip_connection(tcp_tls_socket const& listener) {
  tcp_socket accepted = tcp_socket::accept(listener);
  // Nothing was waiting, or the access list refused the peer (tcp_socket::accept closed it).
  if (accepted.fd() < 0) return;
  ip_port const peer = accepted.peer_address();
  int const limit = sip_tcp_connection_limit();
  auto found = accept_sources.find(peer.address);
  if (found != accept_sources.end() && source_at_share(peer.address, found->second, limit)) {
    if (log_enabled(log_sip, 4))
      log_message(log_sip, 4,
                  str_format("SIP: %s holds its share of %d connections, refusing another",
                             ip_address_text(peer.address, true), source_connection_share(limit)));
    accepted.set_linger();
    return;
  }
  // A full table makes room by closing the connection idle longest that has not proven itself:
  // refusing the newcomer instead would let a few hosts that hold idle connections shut every
  // phone out. The evicted thread lowers the count when it ends, a moment later.
  if (sip_accepted_connections() >= limit && !evict_idle_sip_connection(peer)) {
    if (log_enabled(log_sip, 4))
      log_message(log_sip, 4,
                  str_format("SIP: %d connections open, refusing the connection from %s",
                             sip_accepted_connections(), peer.to_text()));
    accepted.set_linger();  // a reset tells the peer at once
    return;
  }
  rtimestamp const now = rtimestamp::current();
  source_accepts& source = accept_sources[peer.address];
  if (source.waiting.empty() && pause_over(source, now)) {
    source.last_start = now;
    serve_accepted(accepted, listener.tls, peer.address);
    return;
  }
  source.waiting.emplace_back(accepted, listener.tls);
  waiting_accepts++;
}

int serve_waiting_sip_connections() {
  rtimestamp const now = rtimestamp::current();
  int64_t next = -1;
  for (auto it = accept_sources.begin(); it != accept_sources.end();) {
    source_accepts& source = it->second;
    if (!source.waiting.empty() && pause_over(source, now)) {
      std::pair<tcp_socket, bool> const first = source.waiting.front();
      source.waiting.pop_front();
      waiting_accepts--;
      source.last_start = now;
      serve_accepted(first.first, first.second, it->first);
    }
    if (source.waiting.empty() && source.served == 0 && pause_over(source, now)) {
      it = accept_sources.erase(it);
      continue;
    }
    if (!source.waiting.empty()) {
      int64_t const left = pause_over(source, now)
                               ? 1
                               : accept_pause_ms - rtimestamp::ms_since(now, source.last_start);
      int64_t const wait = left < 1 ? 1 : left;
      if (next < 0 || wait < next) next = wait;
    }
    ++it;
  }
  return int(next);
}

void drop_waiting_sip_connections() {
  accept_sources.clear();
  waiting_accepts = 0;
}

// Builds the descriptor list of one pass. Caller holds srv_run_mutex.
static void collect_descriptors(std::vector<pollfd>& fds, std::vector<watched>& what) {
  fds.clear();
  what.clear();
  for (auto& [key, socket] : sip_udp_ports) {
    if (socket.fd() < 0) continue;
    fds.push_back({socket.fd(), POLLIN, 0});
    what.push_back({watched::sip_udp, key, socket.open_serial()});
  }
  for (auto& [key, listener] : sip_tcp_ports) {
    if (listener.fd() < 0) continue;
    fds.push_back({listener.fd(), POLLIN, 0});
    what.push_back({watched::listener, key});
  }
  for (udp* s : {&dns_port4, &dns_port6}) {
    if (!s->is_open()) continue;
    fds.push_back({s->fd(), POLLIN, 0});
    what.push_back({watched::dns, str(), s->open_serial()});
  }
  if (stop_fd >= 0) {
    fds.push_back({stop_fd, POLLIN, 0});
    what.push_back({watched::stop, str()});
  }
  if (task_fd >= 0) {
    fds.push_back({task_fd, POLLIN, 0});
    what.push_back({watched::task, str()});
  }
}

// Bytes waiting in a UDP socket's receive queue and the queue's size; false when unknown.
static bool receive_queue_bytes(int fd, int64_t& waiting, int64_t& size) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length < socklen_t(sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1)) ||
      info[SK_MEMINFO_RCVBUF] == 0)
    return false;
  waiting = info[SK_MEMINFO_RMEM_ALLOC];
  size = info[SK_MEMINFO_RCVBUF];
  return true;
}

// Shedding starts when what is read has waited this long in the queue, and ends when the wait
// is below a quarter of that. The queue is large so that bursts are not dropped by the kernel,
// but what waits long is answered late: past RFC 3261's T1 (500 ms) every client retransmits,
// and the load doubles. The wait, not the bytes waiting, tells that: a megabyte is tens of
// milliseconds of OPTIONS but seconds of INVITEs, and a sender's burst of a thousand datagrams
// is not a backlog when the thread reads them at once. The bytes only guard the queue's end
// (udp_queue_full): near it the kernel drops whatever arrives, answers and ACKs among it.
static int64_t const shed_after_wait_ns = int64_t(400) * 1000000;
// A wait past that starts shedding only when it lasts this long: after a stall of the thread
// (the machine busy elsewhere, a long write under the lock) the few requests that queued
// meanwhile are all late, but the thread catches up within milliseconds; a backlog stays late.
static int64_t const shed_after_late_ns = int64_t(100) * 1000000;

// Half the queue is a few thousand small datagrams, a tenth of a second of registrations at a
// busy exchange's rate: a sender's burst or a short stall of the thread fills that much, and
// the thread then reads it well within T1. A quarter left is room for what arrives while the
// shedding takes effect (it answers each new request with little more than its parse).
bool udp_queue_full(int64_t waiting, int64_t size, bool shedding) {
  return waiting > (shedding ? size / 4 : size / 4 * 3);
}

bool udp_wait_lasting(int64_t wait_ns, int64_t now_ns, int64_t& late_since_ns) {
  if (wait_ns <= shed_after_wait_ns) {
    late_since_ns = 0;
    return false;
  }
  if (late_since_ns == 0) late_since_ns = now_ns;
  return now_ns - late_since_ns >= shed_after_late_ns;
}

// Looks at the queue every few datagrams (each one while shedding) and at how long the one
// about to be handled waited (`arrived_ns` 0: unknown). With `drained` the read that fetched it
// found fewer datagrams than it asked for, so the queue was empty then and is not asked about.
// Caller holds srv_run_mutex.
static void watch_receive_queue(int fd, int64_t arrived_ns, int64_t now_ns, bool drained) {
  static int reads = 0;
  static bool queue_full = false;  // udp_queue_full at the last look
  static int queue_percent = 0;    // of the queue taken, at the last look
  static int64_t late_since = 0;   // first late read of the current run of them
  int64_t const wait = arrived_ns > 0 && now_ns > arrived_ns ? now_ns - arrived_ns : 0;
  if (drained) {
    queue_full = false;
    queue_percent = 0;
  } else if (++reads % 16 == 0 || sip_udp_backlogged) {
    int64_t waiting = 0, size = 0;
    if (receive_queue_bytes(fd, waiting, size)) {
      queue_full = udp_queue_full(waiting, size, queue_full || sip_udp_backlogged);
      queue_percent = int(waiting * 100 / size);
    }
  }
  bool const lasting = udp_wait_lasting(wait, now_ns, late_since);
  if (!sip_udp_backlogged && (lasting || queue_full)) {
    sip_udp_backlogged = true;
    log_message(log_sip, 2,
                str_format("SIP: UDP requests waited %d ms, receive queue %d%% full, shedding "
                           "new requests",
                           int(wait / 1000000), queue_percent));
  } else if (sip_udp_backlogged && wait < shed_after_wait_ns / 4 && !queue_full) {
    sip_udp_backlogged = false;
    log_message(log_sip, 2, "SIP: UDP receive queue drained, handling every request again");
  }
}

// Datagrams read per wait: one system call fetches a batch, so that a flood costs a poll, a
// descriptor list and two lock handovers per batch rather than per message, and the queue
// drains faster than it fills. A bound, so that timers and the other sockets get their turn.
static int const udp_batch = 32;
// A datagram's room: SIP over UDP stays far below this; longer ones are cut and then rejected.
static int const udp_datagram_room = 65536;

void read_sip_udp_socket(str const& key, int fd, bool error_waiting) {
  static char buffers[udp_batch * udp_datagram_room];
  auto it = sip_udp_ports.find(key);
  // The table may have been rebuilt during the wait; a closed socket is skipped.
  if (it == sip_udp_ports.end() || it->second.fd() != fd) return;
  // ICMP errors for datagrams we sent (a client that went away) wait in the socket's error
  // queue, and the poll reports the socket at once for as long as one is there: take them.
  if (error_waiting) {
    ip_port refused;
    for (int i = 0; i < udp_batch && it->second.receive_error(refused); i++)
      if (refused.port > 0) on_connection_refused(c_udp, refused);
    it = sip_udp_ports.find(key);
    if (it == sip_udp_ports.end() || it->second.fd() != fd) return;
  }
  str data[udp_batch];
  ip_port sources[udp_batch];
  int64_t arrived_ns[udp_batch];
  int n = it->second.receive_many(data, sources, buffers, udp_datagram_room, udp_batch,
                                  arrived_ns);
  if (n < 0) {
    // The receive failed: an ICMP error for a datagram we sent, taken from the error queue
    // with the address that datagram went to (none when the queue held no report).
    str ignored;
    ip_port source;
    if (!it->second.receive_buffer(ignored, source, buffers, udp_datagram_room) &&
        source.port > 0)
      on_connection_refused(c_udp, source);
    return;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t const now_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  for (int i = 0; i < n; i++) {
    watch_receive_queue(fd, arrived_ns[i], now_ns, n < udp_batch);
    handle_sip_datagram(key, data[i], sources[i]);
    // Handling may rebuild the socket table (a reload of the ports).
    it = sip_udp_ports.find(key);
    if (it == sip_udp_ports.end() || it->second.fd() != fd) return;
  }
}

// Handles what one wait found readable; `edge_triggered`: the wait was the epoll set's, which
// tells the timer descriptor once per expiry without its being read. Caller holds srv_run_mutex.
static void handle_ready(std::vector<pollfd> const& fds, std::vector<watched> const& what,
                         bool edge_triggered) {
  bool dns_ready = false;
  for (size_t i = 0; i < fds.size(); i++) {
    if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    if (what[i].kind == watched::sip_udp) {
      read_sip_udp_socket(what[i].key, fds[i].fd, (fds[i].revents & POLLERR) != 0);
    } else if (what[i].kind == watched::listener) {
      auto it = sip_tcp_ports.find(what[i].key);
      if (it == sip_tcp_ports.end() || it->second.fd() != fds[i].fd) continue;
      accept_sip_connection(it->second);
    } else if (what[i].kind == watched::dns) {
      dns_ready = true;
    } else if (what[i].kind == watched::task && !edge_triggered) {
      uint64_t expirations = 0;
      ssize_t n = ::read(fds[i].fd, &expirations, sizeof expirations);
      (void)n;
    }
  }
  if (dns_ready) dns_poll_sockets(0);
}

// The socket thread's descriptors, registered once with an epoll instance: poll hands the
// kernel the whole list at every wait, and the kernel adds and removes a wait on each socket
// each time, for a list that changes only when the ports are opened again. The set is built
// anew whenever a pass's list differs from the one registered (a descriptor number closed and
// opened again differs in its key or open serial, so a socket that took an old number is never
// left unwatched). Used by the socket thread only.
struct socket_wait_set {
  int epoll = -1;
  std::vector<pollfd> fds;
  std::vector<watched> what;
  std::vector<epoll_event> events;

  socket_wait_set() = default;
  socket_wait_set(socket_wait_set const&) = delete;
  socket_wait_set& operator=(socket_wait_set const&) = delete;
  ~socket_wait_set() {
    if (epoll >= 0) ::close(epoll);
  }
};

static bool same_descriptors(socket_wait_set const& set, std::vector<pollfd> const& fds,
                             std::vector<watched> const& what) {
  if (set.epoll < 0 || set.fds.size() != fds.size()) return false;
  for (size_t i = 0; i < fds.size(); i++) {
    if (set.fds[i].fd != fds[i].fd || set.fds[i].events != fds[i].events) return false;
    if (set.what[i].kind != what[i].kind || set.what[i].serial != what[i].serial ||
        set.what[i].key != what[i].key)
      return false;
  }
  return true;
}

// Registers the pass's descriptors in a new epoll instance; false when the system refuses one
// (the caller then polls the list itself).
static bool build_wait_set(socket_wait_set& set, std::vector<pollfd> const& fds,
                           std::vector<watched> const& what) {
  if (set.epoll >= 0) ::close(set.epoll);
  set.fds.clear();
  set.what.clear();
  set.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (set.epoll < 0) return false;
  for (size_t i = 0; i < fds.size(); i++) {
    epoll_event e{};
    // The timer descriptor stays readable until read: told once per expiry, it needs no read.
    e.events = what[i].kind == watched::task ? EPOLLIN | EPOLLET : EPOLLIN;
    e.data.u64 = i;
    if (epoll_ctl(set.epoll, EPOLL_CTL_ADD, fds[i].fd, &e) != 0) {
      ::close(set.epoll);
      set.epoll = -1;
      return false;
    }
  }
  set.fds = fds;
  set.what = what;
  set.events.resize(fds.size() < 1 ? 1 : fds.size());
  return true;
}

// Waits like poll(fds, wait_ms), filling each entry's revents; without the lock.
static int wait_for_descriptors(socket_wait_set& set, std::vector<pollfd>& fds,
                                std::vector<watched> const& what, int wait_ms) {
  if (!same_descriptors(set, fds, what) && !build_wait_set(set, fds, what))
    return poll(fds.data(), nfds_t(fds.size()), wait_ms);
  int n = epoll_wait(set.epoll, set.events.data(), int(set.events.size()), wait_ms);
  for (pollfd& p : fds) p.revents = 0;
  for (int k = 0; k < n; k++) {
    uint32_t const ready = set.events[size_t(k)].events;
    fds[size_t(set.events[size_t(k)].data.u64)].revents =
        short(((ready & EPOLLIN) ? POLLIN : 0) | ((ready & EPOLLERR) ? POLLERR : 0) |
              ((ready & EPOLLHUP) ? POLLHUP : 0));
  }
  return n;
}

// Under heavy traffic this thread takes srv_run_mutex again right after every wait, and the
// timer thread, blocked on the same mutex, may hardly ever get it: received messages would then
// outlive their 32 s and retransmissions come late. So the due timers also run here, a bounded
// number per pass; both threads hold srv_run_mutex while they run one.
static void run_due_timers() {
  for (int i = 0; i < 64 && sip_thread_queue.run_first(); i++) {}
}

// The wait of one pass: until the next waiting connection may be served or the task of
// sip_socket_thread_run_at is due, else until something arrives.
static int pass_wait_ms() {
  int wait = serve_waiting_sip_connections();
  if (stop_fd < 0 && (wait < 0 || wait > stop_check_ms)) wait = stop_check_ms;
  // The timer descriptor, when there is one, ends the wait for the task.
  if (task_work != nullptr && task_fd < 0) {
    int64_t const left = task_due - rtimestamp::read_clock();
    // Rounded up, so that a wait that ends finds the task due.
    int const task_ms = left <= 0 ? 0 : int((left + 999999) / 1000000);
    if (wait < 0 || task_ms < wait) wait = task_ms;
  }
  return wait;
}

static bool task_is_due() {
  return task_work != nullptr && rtimestamp::read_clock() >= task_due;
}

// Runs the task of sip_socket_thread_run_at when it is due. Caller holds srv_run_mutex.
static void run_due_task() {
  if (!task_is_due()) return;
  void (*work)(bool) = task_work;
  task_work = nullptr;
  task_due = 0;
  work(true);
}

bool sip_socket_thread_run_at(rtimestamp due, void (*work)(bool due)) {
  assert_locked(srv_run_mutex, "sip_socket_thread_run_at");
  if (!socket_serving || stop_flag.load()) return false;
  if (task_work != nullptr && task_work != work) return false;
  int64_t const at = task_work == nullptr || due.value < task_due ? due.value : task_due;
  if (task_fd >= 0) {
    // The timer descriptor ends the wait at that time, whether the thread waits now or in a
    // later pass: a wait in whole milliseconds would run the task up to a millisecond late, and
    // call set-ups, one such task apart, would come further apart than their spacing.
    if (task_work == nullptr || at != task_due) {
      itimerspec when{};
      int64_t const set_at = at > 0 ? at : 1;
      when.it_value.tv_sec = time_t(set_at / 1000000000);
      when.it_value.tv_nsec = long(set_at % 1000000000);
      if (timerfd_settime(task_fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
    }
    if (socket_wait_end > at) socket_wait_end = at;
  } else if (socket_wait_end != 0 && socket_wait_end > at) {
    // A wait that ends later would not see the task.
    return false;
  }
  task_due = at;
  task_work = work;
  return true;
}

void run_morlet_sip() {
  srv_run_mutex.lock();
  open_sip_ports();
  std::vector<pollfd> fds;
  std::vector<watched> what;
  socket_wait_set wait_set;
  // A pass's end is told once srv_run_mutex is released: the thread it wakes then takes the
  // lock at once, instead of waking only to wait on it until this thread sleeps.
  bool pass_open = false;
  // The last wait ended by the limit of sip_wait_limit_hook.
  bool limit_reached = false;
  socket_serving = true;
  while (!stop_flag.load()) {
    int wait = pass_wait_ms();
    collect_descriptors(fds, what);
    socket_wait_end = wait < 0 ? INT64_MAX : rtimestamp::read_clock() + int64_t(wait) * 1000000;
    srv_run_mutex.unlock();
    if (pass_open && sip_pass_end_hook) sip_pass_end_hook();
    pass_open = false;
    int const limit = sip_wait_limit_hook ? sip_wait_limit_hook(limit_reached) : -1;
    bool const limited = limit >= 0 && (wait < 0 || limit < wait);
    if (limited) wait = limit;
    int result = wait_for_descriptors(wait_set, fds, what, wait);
    int error = errno;
    limit_reached = limited && result == 0;
    srv_run_mutex.lock();
    socket_wait_end = 0;
    if (stop_flag.load()) break;
    if (result < 0) {
      if (error != EINTR && error != EBADF && log_enabled(log_general, 4))
        log_message(log_general, 4, str_format("select returns error %d", error));
      continue;
    }
    if (result == 0 && !task_is_due()) continue;
    if (sip_pass_begin_hook) sip_pass_begin_hook();
    pass_open = true;
    sip_send_turn_begin();
    if (result > 0) handle_ready(fds, what, wait_set.epoll >= 0);
    run_due_task();
    run_due_timers();
    sip_send_turn_end();
  }
  socket_serving = false;
  socket_wait_end = 0;
  // A task that no later pass runs goes back to its owner, who arms its timer.
  if (task_work != nullptr) {
    void (*work)(bool) = task_work;
    task_work = nullptr;
    task_due = 0;
    work(false);
  }
  drop_waiting_sip_connections();
  srv_run_mutex.unlock();
  if (pass_open && sip_pass_end_hook) sip_pass_end_hook();
  // Nothing may stay behind for a wait that no longer comes.
  if (sip_wait_limit_hook) (void)sip_wait_limit_hook(true);
}

// Longest single wait of the timer thread; a later entry is reached by several, each ending in a
// fresh look at the clock.
static int32_t const timer_longest_wait_ms = 3600000;

// The serving loop of timeout_queue::serve_until, with the turn's datagrams sent before each
// wait: every timer due at a wake-up runs in one turn.
void sip_timer_thread() {
  // Woken by the control half's commands and by the socket thread's timers, it waits for its
  // waker to let srv_run_mutex go rather than taking the processor and then waiting for the lock.
  if (!serve_after_waker() && log_enabled(log_general, 2))
    log_message(log_general, 2, "SIP: The timer thread runs without waiting for its waker");
  srv_run_mutex.lock();
  while (!stop_flag.load()) {
    sip_send_turn_begin();
    rtimestamp now;
    uint32_t expected = 0;  // the earliest entry's sequence; 0: the queue is empty
    int32_t wait = sip_thread_queue.next_expiry_ms(now, expected);
    while (wait == 0 && !stop_flag.load()) {
      // Due within the half millisecond the wait is rounded to: run_first takes it.
      if (!sip_thread_queue.run_first()) break;
      expected = 0;
      wait = sip_thread_queue.next_expiry_ms(now, expected);
    }
    sip_send_turn_end();
    if (stop_flag.load()) break;
    if (wait == 0) wait = 1;
    if (wait < 0 || wait > timer_longest_wait_ms) wait = timer_longest_wait_ms;
    // An entry armed at the front after the look above posts the semaphore at once.
    sip_thread_queue.set_wakeup(timer_wake, expected);
    srv_run_mutex.unlock();
    (void)timer_wake.wait_ms(wait);
    srv_run_mutex.lock();
    sip_thread_queue.clear_wakeup();
  }
  srv_run_mutex.unlock();
}

namespace {

void* socket_thread_body(void*) {
  // The resolver's client sockets are waited on by this thread; they open before its loop.
  if (!dns_open_sockets())
    log_message(log_general, 2, "SIP: Could not open the DNS client sockets");
  run_morlet_sip();
  return nullptr;
}

void* timer_thread_body(void*) {
  sip_timer_thread();
  return nullptr;
}

// Creates one joinable thread; a failure is logged with `name`.
bool create_thread(pthread_t& thread, void* (*body)(void*), char const* name) {
  int const error = pthread_create(&thread, nullptr, body, nullptr);
  if (error == 0) return true;
  if (log_enabled(log_general, 0))
    log_message(log_general, 0,
                str_format("Could not start the %S thread (error %d)", name, error));
  return false;
}

}  // namespace

int start_sip_threads() {
  if (socket_running || timer_running) return 0;
  if (stop_fd < 0) {
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) log_message(log_general, 2, "SIP: Cannot create the stop descriptor");
  }
  if (task_fd < 0) {
    task_fd = timerfd_create(rtimestamp_clock_id(), TFD_CLOEXEC | TFD_NONBLOCK);
    if (task_fd < 0 && log_enabled(log_general, 4))
      log_message(log_general, 4, "SIP: Cannot create the socket thread's timer descriptor");
  }
  // A stop leaves the descriptor readable and possibly a post on the timer's semaphore; a task
  // of the last run may leave the timer descriptor armed or expired, and setting it clears it.
  drain_stop_descriptor();
  if (task_fd >= 0) {
    itimerspec none{};
    (void)timerfd_settime(task_fd, 0, &none, nullptr);
  }
  while (timer_wake.wait_ms(0) == wait_posted) {}
  stop_flag.store(false);
  socket_running = create_thread(socket_thread, socket_thread_body, "SIP");
  timer_running = create_thread(timer_thread, timer_thread_body, "SIP timer");
  return (socket_running ? 0 : 1) + (timer_running ? 0 : 1);
}

bool stop_sip_threads() {
  if (!socket_running && !timer_running && live_connection_threads.load() == 0) return true;
  stop_flag.store(true);
  signal_stop_descriptor();
  timer_wake.post();
  if (socket_running) pthread_join(socket_thread, nullptr);
  if (timer_running) pthread_join(timer_thread, nullptr);
  socket_running = false;
  timer_running = false;
  bool const ended = wait_for_connection_threads(sip_stop_wait_ms);
  if (!ended)
    log_message(log_sip, 0,
                str_format("SIP: %d connection threads still run after the stop",
                           live_connection_threads.load()));
  srv_run_mutex.lock();
  close_sip_ports();
  srv_run_mutex.unlock();
  return ended;
}
