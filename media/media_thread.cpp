#include "media/media_thread.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "callport/call_port_table.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "media/music_on_hold.h"
#include "media/passthrough.h"
#include "media/rtp_receive.h"
#include "media/rtp_send.h"
#include "net/udp_batch.h"
#include "sip/transport/server_lock.h"

std::atomic<uint64_t> media_datagrams_read{0};
uint64_t media_socket_generation = 1;

namespace {
// Ports whose sockets changed since the last collection, and the generation bumps they made.
std::vector<int> changed_socket_ports;
uint64_t port_socket_bumps = 0;
}  // namespace

void media_port_sockets_changed(int index) {
  media_socket_generation++;
  port_socket_bumps++;
  if (index >= 0 && index < media_port_count) changed_socket_ports.push_back(index);
}

namespace {

constexpr int32_t longest_wait_ms = 200;
constexpr int64_t longest_busy_ns = 50 * 1000000LL;
// While every call passes its packets through, the thread wakes at most once in this time
// and then reads every socket that is ready: with hundreds of streams a wake-up per datagram
// cost more than the relaying itself. A datagram waits at most this long more. While a port
// plays out of its own (transcoding, prompts, mixing: the send batch runs) every datagram is
// read at once, as the playout's units must be queued before the batch that sends them.
constexpr int64_t shortest_wake_interval_ns = 1000 * 1000LL;

std::atomic<int64_t> busy_sum{0};
std::atomic<int64_t> wait_sum{0};

// `pooled`: a socket of a released port kept open for a later call (media_port.h); it stays in
// the wait set, and what reaches it is dropped.
enum class socket_role : uint8_t { rtp4, rtcp4, rtp6, rtcp6, extra, drop, moh, pooled };

struct watched {
  int32_t index;  // port index, the position in a multicast list, or a music UDP port
  int32_t line;   // media-line number of an extra stream; 4 or 6 for a family
  socket_role role;
};

// One descriptor of the epoll set. The set is kept across collections and changed only where
// the sockets changed: every call set-up and tear-down bumps the generation, and rebuilding
// the whole set each time cost two system calls per open media socket.
struct watched_socket {
  watched what;
  uint64_t open_serial = 0;  // of the socket registered under this descriptor; 0: none
  uint64_t seen = 0;         // generation of the collection that last found it
  // Datagrams asked for at the next read. An RTP stream brings one in many wake-ups, and
  // asking for more costs a failed receive each time: one, doubling up to the batch while the
  // socket fills what was asked in wake-up after wake-up, back to one when a read finds one.
  int depth = 1;
  uint64_t last_read_wake = 0;
};

// State of the media thread, kept for its life (the thread alone touches it).
struct media_loop {
  uint64_t generation = 0;  // of the descriptors collected
  uint64_t port_bumps = 0;  // port_socket_bumps at that collection
  // Descriptors last watched for each call port, so that a collection after a change of one
  // port's sockets looks at that port alone.
  std::vector<std::vector<int>> port_descriptors = std::vector<std::vector<int>>(media_port_count);
  int epoll = -1;           // holds every collected descriptor; event data = the descriptor
  std::vector<watched_socket> by_descriptor;  // indexed by descriptor number
  std::vector<int> registered;                // descriptors in the set, in no order
  std::vector<epoll_event> events;  // of the last wait
  int ready = 0;                    // events of the last wait
  uint64_t wakes = 0;               // waits that returned events
  // Datagrams of one socket read in one system call, each into its own slot.
  static constexpr int batch = 8;
  static constexpr int slot_size = 65536;
  std::vector<char> buffers = std::vector<char>(size_t(batch) * slot_size);
  udp_datagram datagrams[batch];
  // The reads of many sockets in one ring submission, each datagram into its own slot.
  std::vector<char> ring_buffers = std::vector<char>(size_t(udp_batch_most_received) * slot_size);
  std::vector<udp_datagram> ring_datagrams = std::vector<udp_datagram>(udp_batch_most_received);
  std::vector<udp_receive_ask> asks = std::vector<udp_receive_ask>(udp_batch_most_received);
  std::vector<int> ask_event = std::vector<int>(udp_batch_most_received);
  rtimestamp before_wait, after_wait, previous_after_wait;
  semaphore wake;
};
media_loop* loop_state = nullptr;

void watch(media_loop& loop, udp const& socket, watched what) {
  int fd = socket.fd();
  if (fd < 0) return;
  if (size_t(fd) >= loop.by_descriptor.size()) loop.by_descriptor.resize(size_t(fd) + 64);
  watched_socket& slot = loop.by_descriptor[size_t(fd)];
  slot.what = what;
  slot.seen = loop.generation;
  if (what.role != socket_role::drop && what.role != socket_role::moh &&
      what.role != socket_role::pooled)
    loop.port_descriptors[size_t(what.index)].push_back(fd);
  uint64_t serial = socket.open_serial();
  if (slot.open_serial == serial) return;
  // A descriptor number seen before with another socket: that socket was closed, which took
  // it out of the set, so this one is added afresh.
  if (slot.open_serial == 0) loop.registered.push_back(fd);
  slot.open_serial = serial;
  slot.depth = 1;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = uint64_t(fd);
  if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &e) != 0 && errno == EEXIST)
    (void)::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, fd, &e);
}

// Drops the descriptors this collection did not find. A socket that is still open (a port that
// changed family) leaves the set; for a closed one the removal finds nothing, or another
// file that was never in the set.
void forget_unseen(media_loop& loop) {
  for (size_t i = 0; i < loop.registered.size();) {
    int fd = loop.registered[i];
    watched_socket& slot = loop.by_descriptor[size_t(fd)];
    if (slot.seen == loop.generation) {
      i++;
      continue;
    }
    (void)::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
    slot.open_serial = 0;
    loop.registered[i] = loop.registered.back();
    loop.registered.pop_back();
  }
}

bool is_port_role(socket_role role) {
  return role != socket_role::drop && role != socket_role::moh && role != socket_role::pooled;
}

void watch_port(media_loop& loop, int index) {
  media_port& port = media_ports[index];
  if (port.send_ipv4) {
    watch(loop, port.rtp4, {index, 0, socket_role::rtp4});
    watch(loop, port.rtcp4, {index, 0, socket_role::rtcp4});
  }
  if (port.send_ipv6) {
    watch(loop, port.rtp6, {index, 0, socket_role::rtp6});
    watch(loop, port.rtcp6, {index, 0, socket_role::rtcp6});
  }
  for (auto& [line, stream] : port.passthrough_streams)
    watch(loop, stream.socket, {index, line, socket_role::extra});
}

// Collects the sockets of one port again after a change of its own: what it watches now is
// (re)added, what it watched before and no longer does leaves the set.
void recollect_port(media_loop& loop, int index) {
  std::vector<int> before;
  before.swap(loop.port_descriptors[size_t(index)]);
  if (!call_ports[index].is_free()) watch_port(loop, index);
  for (int fd : before) {
    watched_socket& slot = loop.by_descriptor[size_t(fd)];
    // Found again in this collection (by this port or another that got the number since), or
    // taken by another port in an earlier one: not this port's to drop.
    if (slot.open_serial == 0 || slot.seen == loop.generation || !is_port_role(slot.what.role) ||
        slot.what.index != index)
      continue;
    // Kept open for a later call: it stays in the set, so taking it costs no change here.
    if (media_socket_pool_holds(fd, slot.open_serial)) {
      slot.what = {-1, 0, socket_role::pooled};
      continue;
    }
    (void)::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
    slot.open_serial = 0;
    for (size_t i = 0; i < loop.registered.size(); i++) {
      if (loop.registered[i] != fd) continue;
      loop.registered[i] = loop.registered.back();
      loop.registered.pop_back();
      break;
    }
  }
}

void collect(media_loop& loop) {
  loop.ready = 0;
  if (loop.generation == media_socket_generation) return;
  // Every change since the last collection was one of single ports: look at those alone.
  bool ports_only = loop.epoll >= 0 &&
                    media_socket_generation - loop.generation == port_socket_bumps - loop.port_bumps;
  loop.generation = media_socket_generation;
  loop.port_bumps = port_socket_bumps;
  if (ports_only) {
    std::vector<int> changed;
    changed.swap(changed_socket_ports);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (int index : changed) recollect_port(loop, index);
    loop.events.resize(loop.registered.size() + 1);
    return;
  }
  changed_socket_ports.clear();
  if (loop.epoll < 0) loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (auto& list : loop.port_descriptors) list.clear();
  for (auto const& [key, index] : call_port_index) {
    if (index < 0 || index >= media_port_count) continue;
    watch_port(loop, index);
  }
  for (size_t i = 0; i < multicast_ports4.size(); i++)
    watch(loop, multicast_ports4[i], {int32_t(i), 4, socket_role::drop});
  for (size_t i = 0; i < multicast_ports6.size(); i++)
    watch(loop, multicast_ports6[i], {int32_t(i), 6, socket_role::drop});
  for (auto& [number, source] : moh_rtps) {
    watch(loop, source.socket4, {number, 4, socket_role::moh});
    watch(loop, source.socket6, {number, 6, socket_role::moh});
  }
  forget_unseen(loop);
  loop.events.resize(loop.registered.size() + 1);
}

udp* socket_of(watched const& what) {
  if (what.role == socket_role::drop) {
    std::vector<udp>& list = what.line == 6 ? multicast_ports6 : multicast_ports4;
    return what.index < int32_t(list.size()) ? &list[size_t(what.index)] : nullptr;
  }
  if (what.role == socket_role::pooled) return nullptr;
  if (what.role == socket_role::moh) {
    auto found = moh_rtps.find(what.index);
    if (found == moh_rtps.end()) return nullptr;
    return what.line == 6 ? &found->second.socket6 : &found->second.socket4;
  }
  if (call_ports[what.index].is_free()) return nullptr;
  media_port& port = media_ports[what.index];
  switch (what.role) {
    case socket_role::rtp4: return &port.rtp4;
    case socket_role::rtcp4: return &port.rtcp4;
    case socket_role::rtp6: return &port.rtp6;
    case socket_role::rtcp6: return &port.rtcp6;
    default: break;
  }
  auto stream = port.passthrough_streams.find(what.line);
  return stream == port.passthrough_streams.end() ? nullptr : &stream->second.socket;
}

// Extra media lines are relayed unchanged to the stream of the same number on every
// connected port.
void relay_extra(int index, int line, str const& data, ip_port const& source, rtimestamp now) {
  media_port& port = media_ports[index];
  auto own = port.passthrough_streams.find(line);
  if (own == port.passthrough_streams.end()) return;
  port.last_media_time = now;
  port.rx_packets++;
  port.rx_octets += static_cast<uint32_t>(data.length());
  change_passthrough_destination(own->second, source);
  for (int peer : port.connected) {
    if (peer < 0 || peer >= media_port_count || call_ports[peer].is_free()) continue;
    media_port& q = media_ports[peer];
    q.tx_packets++;
    q.tx_octets += static_cast<uint32_t>(data.length());
    auto theirs = q.passthrough_streams.find(line);
    if (theirs != q.passthrough_streams.end() && !theirs->second.destination.is_empty())
      (void)theirs->second.socket.send_str(data);
  }
}

void dispatch(watched const& what, str const& data, ip_port const& source, rtimestamp arrival) {
  switch (what.role) {
    case socket_role::rtp4:
    case socket_role::rtp6: receive_rtp(what.index, data, source, arrival); break;
    case socket_role::rtcp4:
    case socket_role::rtcp6: receive_rtcp(what.index, data, source, arrival); break;
    case socket_role::extra:
      if (!data.is_empty()) relay_extra(what.index, what.line, data, source, arrival);
      break;
    case socket_role::moh: receive_moh(what.index, data, arrival); break;
    case socket_role::drop:
    case socket_role::pooled: break;
  }
}

// The socket of a descriptor from the last wait, null when it was closed (or reopened) since,
// by the timer of this pass or by the handling of a datagram read before.
udp* socket_now(watched_socket const& slot) {
  if (slot.open_serial == 0) return nullptr;
  udp* socket = socket_of(slot.what);
  return socket && socket->open_serial() == slot.open_serial ? socket : nullptr;
}

// Reads what waits on every ready socket, several datagrams a system call.
// The call port of the n-th ready descriptor when it is an RTP socket, else -1.
int rtp_port_of_event(media_loop const& loop, int n) {
  if (n >= loop.ready) return -1;
  size_t fd = size_t(loop.events[size_t(n)].data.u64);
  if (fd >= loop.by_descriptor.size()) return -1;
  watched const& what = loop.by_descriptor[fd].what;
  return what.role == socket_role::rtp4 || what.role == socket_role::rtp6 ? what.index : -1;
}

// Hands the datagrams read from one ready socket to their receive routines.
void dispatch_read(watched_socket& slot, udp_datagram const* read, int got, rtimestamp arrival) {
  watched const what = slot.what;
  media_datagrams_read.fetch_add(uint64_t(got), std::memory_order_relaxed);
  bool rtp = what.role == socket_role::rtp4 || what.role == socket_role::rtp6;
  for (int i = 0; i < got; i++) {
    // The handling of the one before may have closed the socket.
    if (!socket_now(slot)) break;
    udp_datagram const& d = read[i];
    auto sender = reinterpret_cast<sockaddr const*>(&d.sender);
    if (rtp) {
      receive_rtp_datagram(what.index, reinterpret_cast<uint8_t const*>(d.bytes), d.length,
                           sender, d.sender_length, arrival);
      continue;
    }
    ip_port source;
    if (d.sender_length > 0) source = ip_port::from_sockaddr(sender, d.sender_length);
    dispatch(what, str(d.bytes, d.length), source, arrival);
  }
}

// A read that found an error waiting (a queued ICMP report): the single read drains and
// reports it, and hands on a datagram it may find.
void drain_error(media_loop& loop, watched_socket& slot, rtimestamp arrival) {
  udp* socket = socket_now(slot);
  if (!socket) return;
  str data;
  ip_port source;
  if (!socket->receive_buffer(data, source, loop.buffers.data(), media_loop::slot_size)) return;
  media_datagrams_read.fetch_add(1, std::memory_order_relaxed);
  dispatch(slot.what, data, source, arrival);
}

// Datagrams asked of a socket for the next read: doubled up to the batch while it keeps
// filling what was asked in wake-up after wake-up, back to one when a read finds one.
void adapt_depth(media_loop& loop, watched_socket& slot, int got) {
  if (got >= slot.depth && slot.last_read_wake + 1 == loop.wakes)
    slot.depth = slot.depth * 2 > media_loop::batch ? media_loop::batch : slot.depth * 2;
  else if (got <= 1)
    slot.depth = 1;
  slot.last_read_wake = loop.wakes;
}

void prefetch_ahead(media_loop const& loop, int n) {
  // Three events ahead the port itself, two ahead what it points to and the peer that its
  // packets go to, one ahead what the peer points to.
  for (int stage = 3; stage >= 1; stage--) prefetch_relay(rtp_port_of_event(loop, n + stage), stage);
}

// What checking the n-th ready event's socket reads, asked for ahead: the port's entries when
// `ahead` is far, the socket's record (through the handle asked for before) when near.
void prefetch_socket(media_loop const& loop, int n, bool far) {
  int index = rtp_port_of_event(loop, n);
  if (index < 0) return;
  media_port const& port = media_ports[index];
  if (far) {
    __builtin_prefetch(&call_ports[index]);
    __builtin_prefetch(&port.rtp4);
    __builtin_prefetch(&port.rtp6);
    return;
  }
  (port.send_ipv6 ? port.rtp6 : port.rtp4).prefetch();
}

// The socket of the n-th ready event, when it is still open and readable; null otherwise.
watched_socket* ready_slot(media_loop& loop, int n) {
  epoll_event const& event = loop.events[size_t(n)];
  size_t fd = size_t(event.data.u64);
  if (fd >= loop.by_descriptor.size() || !(event.events & (EPOLLIN | EPOLLERR))) return nullptr;
  watched_socket& slot = loop.by_descriptor[fd];
  if (slot.what.role == socket_role::pooled) {
    // Nothing that reaches a pooled socket belongs to anyone: dropped, so that the wait does
    // not report it again and again.
    (void)media_socket_pool_drain(int(fd), slot.open_serial);
    return nullptr;
  }
  return socket_now(slot) ? &slot : nullptr;
}

// Reads ready events [from, to) socket by socket, several datagrams a system call each.
void read_one_by_one(media_loop& loop, int from, int to, rtimestamp arrival) {
  for (int n = from; n < to; n++) {
    prefetch_ahead(loop, n);
    watched_socket* slot = ready_slot(loop, n);
    if (!slot) continue;
    int got = socket_now(*slot)->receive_batch(loop.datagrams, loop.buffers.data(),
                                               media_loop::slot_size, slot->depth);
    adapt_depth(loop, *slot, got);
    if (got < 0) {
      drain_error(loop, *slot, arrival);
      continue;
    }
    dispatch_read(*slot, loop.datagrams, got, arrival);
  }
}

// Reads what waits on every ready socket: through the thread's ring, the reads of many
// sockets in one system call; else socket by socket.
void read_ready(media_loop& loop, rtimestamp arrival) {
  if (loop.ready > 0) loop.wakes++;
  if (loop.ready > 0 && arrival.is_zero()) arrival = rtimestamp::current();
  int n = 0;
  while (n < loop.ready) {
    // The next events whose reads fit one ring submission.
    int from = n;
    int asks = 0;
    int slots = 0;
    for (; n < loop.ready; n++) {
      prefetch_socket(loop, n + 6, true);
      prefetch_socket(loop, n + 3, false);
      watched_socket* slot = ready_slot(loop, n);
      if (!slot) continue;
      if (slots + slot->depth > udp_batch_most_received) break;
      udp_receive_ask& ask = loop.asks[size_t(asks)];
      ask.fd = int(loop.events[size_t(n)].data.u64);
      ask.count = slot->depth;
      ask.first = slots;
      loop.ask_event[size_t(asks)] = n;
      asks++;
      slots += slot->depth;
    }
    if (asks == 0) continue;
    if (!udp_batch_receive(loop.asks.data(), asks, loop.ring_datagrams.data(),
                           loop.ring_buffers.data(), media_loop::slot_size)) {
      read_one_by_one(loop, from, n, arrival);
      continue;
    }
    for (int k = 0; k < asks; k++) {
      int event = loop.ask_event[size_t(k)];
      prefetch_ahead(loop, event);
      udp_receive_ask const& ask = loop.asks[size_t(k)];
      watched_socket& slot = loop.by_descriptor[size_t(ask.fd)];
      adapt_depth(loop, slot, ask.got);
      dispatch_read(slot, &loop.ring_datagrams[size_t(ask.first)], ask.got, arrival);
      if (ask.failed) drain_error(loop, slot, arrival);
    }
  }
}

// Waits with srv_run_mutex released. Returns the poll result; 1 (as if a socket were ready)
// when the semaphore was posted, so that no timer runs before the sockets are collected again.
int wait_for_work(media_loop& loop, int32_t ms, uint32_t sequence) NO_THREAD_SAFETY_ANALYSIS {
  int64_t wait_us = int64_t(ms) * 1000 - rtimestamp::cpu_offset_us;
  if (wait_us <= 0) wait_us = 100;
  if (!loop.registered.empty()) {
    int64_t pause_ns = 0;
    if (!loop.after_wait.is_zero() && rtp_batch_due.is_zero()) {
      pause_ns = shortest_wake_interval_ns - (rtimestamp::current() - loop.after_wait).value;
      if (pause_ns > wait_us * 1000) pause_ns = wait_us * 1000;
      if (pause_ns < 0) pause_ns = 0;
    }
    wait_us -= pause_ns / 1000;
    timespec span{time_t(wait_us / 1000000), long((wait_us % 1000000) * 1000)};
    srv_run_mutex.unlock();
    if (pause_ns > 0) {
      timespec pause{0, long(pause_ns)};
      (void)::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    }
    int result = ::epoll_pwait2(loop.epoll, loop.events.data(), int(loop.events.size()), &span,
                                nullptr);
    loop.ready = result > 0 ? result : 0;
    int error = errno;
    srv_run_mutex.lock();
    loop.after_wait = rtimestamp::current();
    rtp_load_sample(loop.previous_after_wait, loop.before_wait, loop.after_wait);
    loop.previous_after_wait = loop.after_wait;
    errno = error;
    return result;
  }
  rtp_thread_queue.set_wakeup(loop.wake, sequence);
  srv_run_mutex.unlock();
  int woke = loop.wake.wait_ms(static_cast<int32_t>(wait_us / 1000));
  srv_run_mutex.lock();
  rtp_thread_queue.clear_wakeup();
  if (woke == 2) return -2;
  loop.previous_after_wait.clear();
  loop.after_wait.clear();
  return 0;
}

void* media_thread_entry(void*) {
  media_thread_setup();
  run_rtp_thread();
}

}  // namespace

void rtp_thread_pass() {
  assert_locked(srv_run_mutex, "rtp_thread_pass");
  if (!loop_state) loop_state = new media_loop;
  media_loop& loop = *loop_state;
  collect(loop);
  uint32_t sequence = 0;
  rtimestamp now;
  int32_t ms = rtp_thread_queue.next_expiry_ms(now, sequence);
  uint32_t expected = ms < 0 ? 0 : sequence;
  if (ms >= 0) loop.before_wait = now;
  int result = 0;
  if (ms != 0) {
    if (ms < 0 || ms > 300) {
      ms = longest_wait_ms;
      expected += 0x80000000u;
    }
    result = wait_for_work(loop, ms, sequence);
    if (result == -2) return;
  } else {
    if (!loop.registered.empty()) {
      int result = ::epoll_wait(loop.epoll, loop.events.data(), int(loop.events.size()), 0);
      loop.ready = result > 0 ? result : 0;
    }
    loop.after_wait.clear();
    loop.previous_after_wait.clear();
    loop.before_wait.clear();
  }
  if (result < 0) {
    if (errno != EINTR && errno != EBADF && log_enabled(log_general, 4))
      log_message(log_general, 4, str_format("select returns error %d", errno));
    return;
  }
  // What the timer and the datagrams of this pass send leaves in one system call at its end
  // (in the order it was sent), before srv_run_mutex is released again.
  bool batching = udp_batch_open();
  if (result == 0 && rtp_thread_queue.first_sequence() == expected) (void)rtp_thread_queue.run_first();
  read_ready(loop, loop.after_wait);
  if (batching) udp_batch_close();
}

void run_rtp_thread() {
  srv_run_mutex.lock();
  for (;;) rtp_thread_pass();
}

unsigned affinity_mask_of(char const* text) {
  str value = text;
  return value.is_number() ? value.to_unsigned() : 1u;
}

void apply_cpu_affinity() {
  str setting = get_setting(setting::affinity_mask);
  unsigned mask = affinity_mask_of(setting.c_str());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 32; i++)
    if (mask & (1u << i)) CPU_SET(i, &set);
  bool ok = sched_setaffinity(0, sizeof set, &set) == 0;
  int level = ok ? 5 : 2;
  if (log_enabled(log_general, level))
    log_message(log_general, level,
                str_format(ok ? "Set process affinity to %d" : "Set process affinity to %d failed",
                           static_cast<int>(mask)));
}

void media_thread_setup() {
  // Audio frames are due every 20 ms whatever else runs: the lowest real-time priority is enough
  // to stay ahead of the ordinary threads.
  sched_param priority = {};
  priority.sched_priority = sched_get_priority_min(SCHED_RR);
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &priority) != 0) {
    if (log_enabled(log_general, 0)) log_message(log_general, 0, "Could not set scheduling priority");
  } else if (log_enabled(log_general, 5)) {
    log_message(log_general, 5,
                str_format("Set scheduling priority to %d", priority.sched_priority));
  }
  apply_cpu_affinity();
}

bool start_media_thread() {
  open_multicast_ports();
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, media_thread_entry, nullptr);
  pthread_attr_destroy(&attributes);
  if (error == 0) return true;
  if (log_enabled(log_general, 0))
    log_message(log_general, 0, str_format("Could not start the media thread (error %d)", error));
  return false;
}

void rtp_load_sample(rtimestamp previous_after_wait, rtimestamp before_wait,
                     rtimestamp after_wait) {
  if (previous_after_wait.is_zero() || before_wait.is_zero() || after_wait.is_zero()) return;
  int64_t busy = (before_wait - previous_after_wait).value;
  int64_t wait = (after_wait - before_wait).value;
  if (busy < 0 || wait < 0 || busy > longest_busy_ns) return;
  busy_sum.fetch_add(busy, std::memory_order_relaxed);
  wait_sum.fetch_add(wait, std::memory_order_relaxed);
}

int rtp_thread_load() {
  int64_t busy = busy_sum.load(std::memory_order_relaxed);
  int64_t total = busy + wait_sum.load(std::memory_order_relaxed);
  if (total == 0) return 0;
  busy_sum.fetch_sub(busy, std::memory_order_relaxed);
  wait_sum.fetch_sub(total - busy, std::memory_order_relaxed);
  return static_cast<int>(busy * 100 / total);
}
