#include "net/udp_batch.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#ifdef VELMORA_HAVE_LIBURING
#include <liburing.h>
#endif

#include "core/log.h"

namespace {

std::atomic<bool> forbidden{false};
std::atomic<uint64_t> total_datagrams{0};
std::atomic<uint64_t> total_submits{0};
std::atomic<uint64_t> total_refused{0};
std::atomic<uint64_t> total_received{0};

#ifdef VELMORA_HAVE_LIBURING

// Datagrams per system call at most; a fuller batch is sent and goes on filling.
constexpr unsigned ring_entries = 256;
// Bytes of queued datagrams at most (a relayed G.711 packet is 172): a datagram that does not
// fit sends the batch first.
constexpr size_t arena_size = 256 * 1024;

using queued = udp_send_queue::entry;

struct send_ring {
  io_uring ring;
  bool ready = false;   // the ring exists
  bool broken = false;  // the system refused it, or a send through it: this thread sends at once
  bool open = false;
  std::vector<queued> entries;
  // Made by the first datagram queued here: a thread whose ring only sends a turn's queue
  // (which keeps its own bytes) or reads never needs one.
  std::vector<char> arena;
  size_t used = 0;

  ~send_ring() {
    if (ready) io_uring_queue_exit(&ring);
  }
};

// Freed at the thread's end.
thread_local std::unique_ptr<send_ring> thread_ring;

bool set_up(send_ring& r) {
  // Each send is issued inline, in order, by the submitting call; the later flags only save
  // work on kernels that know them, so an older kernel gets the ring without them.
  unsigned const flag_sets[] = {
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER |
          IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN,
      IORING_SETUP_SUBMIT_ALL,
  };
  int error = 0;
  for (unsigned flags : flag_sets) {
    error = io_uring_queue_init(ring_entries, &r.ring, flags);
    if (error == 0) break;
    if (error != -EINVAL) break;
  }
  if (error != 0) {
    // Without SUBMIT_ALL a refused entry would stop the submission half way and leave the rest
    // for a later call, out of order: such a kernel sends at once.
    if (log_enabled(log_general, 4))
      log_message(log_general, 4, "UDP: io_uring not available, sending each datagram at once");
    return false;
  }
  r.entries.reserve(ring_entries);
  r.ready = true;
  return true;
}

send_ring* ring_for_thread() {
  if (!thread_ring) thread_ring = std::make_unique<send_ring>();
  send_ring& r = *thread_ring;
  if (r.broken) return nullptr;
  if (!r.ready && !set_up(r)) {
    r.broken = true;
    return nullptr;
  }
  return &r;
}

// Where a waiting datagram's bytes are: in the text it holds a share of, or in the arena.
char const* bytes_of(char const* arena, queued const& q) {
  return q.bytes != nullptr ? q.bytes : arena + q.offset;
}

bool send_at_once(char const* arena, queued const& q) {
  ssize_t sent = ::sendto(q.fd, bytes_of(arena, q), size_t(q.length), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr const*>(&q.to), q.to_length);
  if (sent == q.length) return true;
  total_refused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The sender of a received datagram as udp::receive_batch gives it: kept only when it is a
// whole address of its family.
socklen_t sender_length_of(sockaddr_storage const& a, socklen_t length) {
  if (a.ss_family == AF_INET && length == sizeof(sockaddr_in)) return length;
  if (a.ss_family == AF_INET6 && length == sizeof(sockaddr_in6)) return length;
  return 0;
}

// Takes the outcomes of `n` submitted entries into results[user data] (of `room` places);
// false when the system failed to report them all.
bool collect(send_ring& r, unsigned n, int* results, unsigned room) {
  unsigned seen = 0;
  while (seen < n) {
    io_uring_cqe* cqe = nullptr;
    int error = io_uring_wait_cqe(&r.ring, &cqe);
    if (error == -EINTR) continue;
    if (error < 0) return false;
    unsigned head;
    unsigned count = 0;
    io_uring_for_each_cqe(&r.ring, head, cqe) {
      count++;
      if (cqe->user_data < room) results[cqe->user_data] = cqe->res;
    }
    io_uring_cq_advance(&r.ring, count);
    seen += count;
  }
  return true;
}

// Sends `n` datagrams (at most ring_entries) whose bytes are in `arena` through `r`, in order.
// The system issues the entries one after the other inside the submitting call, and
// MSG_DONTWAIT makes a send that cannot go out now fail at once instead of waiting in the ring,
// so every entry has completed when the call returns and the arena may be refilled right after
// (the wait below only collects the outcomes).
void submit_entries(send_ring& r, queued const* entries, unsigned n, char const* arena) {
  if (n == 0) return;
  for (unsigned i = 0; i < n; i++) {
    queued const& q = entries[i];
    io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
    io_uring_prep_send(sqe, q.fd, bytes_of(arena, q), size_t(q.length),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    io_uring_prep_send_set_addr(sqe, reinterpret_cast<sockaddr const*>(&q.to),
                                uint16_t(q.to_length));
    sqe->user_data = i;
  }
  // Each call takes what it can; with SUBMIT_ALL that is everything at once.
  for (int tries = 0; io_uring_sq_ready(&r.ring) > 0 && tries < 8; tries++) {
    int result = io_uring_submit(&r.ring);
    total_submits.fetch_add(1, std::memory_order_relaxed);
    if (result < 0 && result != -EINTR && result != -EAGAIN) break;
  }
  unsigned left = io_uring_sq_ready(&r.ring);
  unsigned submitted = n - left;
  if (left > 0) {
    // The system took only the first ones: the ring is given up (which drops the others
    // unsent) once those completed, and the others go out one by one, after them.
    r.broken = true;
  }
  int results[ring_entries];
  for (unsigned i = 0; i < n; i++) results[i] = 0;
  bool lost = !collect(r, submitted, results, n);
  bool refused_address = false;
  for (unsigned i = 0; i < submitted && !lost; i++) {
    if (results[i] == -EINVAL) {
      // A kernel whose send takes no address: this one goes out by itself, and so do all
      // later ones of the thread.
      if (send_at_once(arena, entries[i])) refused_address = true;
    } else if (results[i] < 0) {
      total_refused.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (lost) r.broken = true;
  total_datagrams.fetch_add(submitted, std::memory_order_relaxed);
  if (left > 0) {
    io_uring_queue_exit(&r.ring);
    r.ready = false;
    for (unsigned i = submitted; i < n; i++) send_at_once(arena, entries[i]);
  }
  if (refused_address) r.broken = true;
  if (r.broken) r.open = false;
}

// Sends what the thread's own batch holds, in order, and empties it (the texts it held
// shares of are let go).
void send_all(send_ring& r) {
  submit_entries(r, r.entries.data(), unsigned(r.entries.size()), r.arena.data());
  r.entries.clear();
  r.used = 0;
}

#endif

}  // namespace

bool udp_batch_receive(udp_receive_ask* asks, int n, udp_datagram* out, char* buffers, int size) {
#ifdef VELMORA_HAVE_LIBURING
  if (n <= 0 || size <= 0 || forbidden.load(std::memory_order_relaxed)) return false;
  send_ring* r = ring_for_thread();
  if (!r) return false;
  constexpr int most = udp_batch_most_received;
  msghdr headers[most];
  iovec vectors[most];
  int results[most];
  int total = 0;
  for (int k = 0; k < n; k++) {
    udp_receive_ask& ask = asks[k];
    ask.got = 0;
    ask.failed = false;
    for (int i = 0; i < ask.count; i++) {
      int j = ask.first + i;
      if (j < 0 || j >= most) return false;
      vectors[j].iov_base = buffers + size_t(j) * size_t(size);
      vectors[j].iov_len = size_t(size);
      std::memset(&headers[j], 0, sizeof headers[j]);
      headers[j].msg_name = &out[j].sender;
      headers[j].msg_namelen = sizeof out[j].sender;
      headers[j].msg_iov = &vectors[j];
      headers[j].msg_iovlen = 1;
      results[j] = -EAGAIN;
      total++;
    }
  }
  if (total > most) return false;
  // The reads of one socket follow each other in the ring, so they take its datagrams in the
  // order they came; MSG_DONTWAIT makes a read of an empty socket end at once, never waiting in
  // the ring for a datagram.
  for (int k = 0; k < n; k++)
    for (int i = 0; i < asks[k].count; i++) {
      int j = asks[k].first + i;
      io_uring_sqe* sqe = io_uring_get_sqe(&r->ring);
      io_uring_prep_recvmsg(sqe, asks[k].fd, &headers[j], MSG_DONTWAIT);
      sqe->user_data = uint64_t(j);
    }
  int result = io_uring_submit(&r->ring);
  total_submits.fetch_add(1, std::memory_order_relaxed);
  unsigned left = io_uring_sq_ready(&r->ring);
  if (result < 0 || left > 0 || !collect(*r, unsigned(total) - left, results, most)) {
    // The system took none or only some, or lost track: the thread gives up its ring (after
    // what it holds) and reads by itself from now on. A datagram read here is lost, as on a
    // socket error.
    r->broken = true;
    r->open = false;
    send_all(*r);
    io_uring_queue_exit(&r->ring);
    r->ready = false;
    return false;
  }
  int read = 0;
  for (int k = 0; k < n; k++) {
    udp_receive_ask& ask = asks[k];
    for (int i = 0; i < ask.count; i++) {
      int j = ask.first + i;
      int res = results[j];
      if (res < 0) {
        // An empty read can be followed by one that found a datagram arriving meanwhile:
        // that one is kept too, after the ones before it.
        if (res != -EAGAIN && res != -EWOULDBLOCK && res != -EINTR) ask.failed = true;
        continue;
      }
      int at = ask.first + ask.got;
      if (at != j) {
        out[at].sender = out[j].sender;
        headers[at].msg_namelen = headers[j].msg_namelen;
      }
      out[at].bytes = static_cast<char*>(vectors[j].iov_base);
      out[at].length = res;
      out[at].sender_length = sender_length_of(out[at].sender, headers[at].msg_namelen);
      out[at].arrived_ns = 0;
      ask.got++;
    }
    read += ask.got;
  }
  total_received.fetch_add(uint64_t(read), std::memory_order_relaxed);
  return true;
#else
  (void)asks, (void)n, (void)out, (void)buffers, (void)size;
  return false;
#endif
}

bool udp_batch_open() {
#ifdef VELMORA_HAVE_LIBURING
  if (forbidden.load(std::memory_order_relaxed)) return false;
  send_ring* r = ring_for_thread();
  if (!r) return false;
  r->open = true;
  return true;
#else
  return false;
#endif
}

void udp_batch_flush() {
#ifdef VELMORA_HAVE_LIBURING
  if (thread_ring && thread_ring->ready) send_all(*thread_ring);
#endif
}

void udp_batch_close() {
#ifdef VELMORA_HAVE_LIBURING
  if (!thread_ring) return;
  udp_batch_flush();
  thread_ring->open = false;
#endif
}

bool udp_batch_is_open() {
#ifdef VELMORA_HAVE_LIBURING
  return thread_ring && thread_ring->open;
#else
  return false;
#endif
}

bool udp_batch_queue(int fd, void const* bytes, int length, sockaddr const* to,
                     socklen_t to_length) {
#ifdef VELMORA_HAVE_LIBURING
  send_ring* r = thread_ring.get();
  if (!r || !r->open || length < 0 || to_length > socklen_t(sizeof(queued::to)))
    return false;
  if (size_t(length) > arena_size) {
    // Larger than any batch holds: what waits goes first, then this one by itself.
    send_all(*r);
    return false;
  }
  if (r->entries.size() >= ring_entries || r->used + size_t(length) > arena_size) send_all(*r);
  if (!r->open) return false;
  if (r->arena.empty()) r->arena.resize(arena_size);
  queued& q = r->entries.emplace_back();
  std::memcpy(&q.to, to, size_t(to_length));
  q.to_length = to_length;
  q.fd = fd;
  q.length = length;
  q.offset = uint32_t(r->used);
  if (length > 0) std::memcpy(r->arena.data() + r->used, bytes, size_t(length));
  // Keeps each datagram's start aligned, as the copies run faster so.
  r->used += (size_t(length) + 15) & ~size_t(15);
  return true;
#else
  (void)fd, (void)bytes, (void)length, (void)to, (void)to_length;
  return false;
#endif
}

void udp_batch_before_close(int fd) {
#ifdef VELMORA_HAVE_LIBURING
  send_ring* r = thread_ring.get();
  if (!r || r->entries.empty()) return;
  for (queued const& q : r->entries)
    if (q.fd == fd) {
      send_all(*r);
      return;
    }
#else
  (void)fd;
#endif
}

bool udp_batch_ready() {
#ifdef VELMORA_HAVE_LIBURING
  return !forbidden.load(std::memory_order_relaxed) && ring_for_thread() != nullptr;
#else
  return false;
#endif
}

bool udp_send_queue::queue(int fd, void const* bytes, int length, sockaddr const* to,
                           socklen_t to_length) {
#ifdef VELMORA_HAVE_LIBURING
  if (forbidden.load(std::memory_order_relaxed) || length < 0 || size_t(length) > arena_size ||
      to_length > socklen_t(sizeof(queued::to)))
    return false;
  if (entries.size() >= ring_entries || used + size_t(length) > arena_size) send();
  if (arena.empty()) arena.resize(arena_size);
  entry& q = entries.emplace_back();
  std::memcpy(&q.to, to, size_t(to_length));
  q.to_length = to_length;
  q.fd = fd;
  q.length = length;
  q.offset = uint32_t(used);
  if (length > 0) std::memcpy(arena.data() + used, bytes, size_t(length));
  used += (size_t(length) + 15) & ~size_t(15);
  return true;
#else
  (void)fd, (void)bytes, (void)length, (void)to, (void)to_length;
  return false;
#endif
}

bool udp_send_queue::queue_text(int fd, str const& text, sockaddr const* to,
                                socklen_t to_length) {
#ifdef VELMORA_HAVE_LIBURING
  if (forbidden.load(std::memory_order_relaxed) || text.is_empty() ||
      to_length > socklen_t(sizeof(queued::to)))
    return false;
  if (entries.size() >= ring_entries) send();
  // A share keeps the bytes: while the block has two handles nobody writes the view's bytes
  // in place, so they leave as they were queued even if the caller's text changes meanwhile.
  entry& q = entries.emplace_back();
  std::memcpy(&q.to, to, size_t(to_length));
  q.to_length = to_length;
  q.fd = fd;
  q.length = text.length();
  q.offset = 0;
  q.text = text;
  q.bytes = q.text.data();
  return true;
#else
  (void)fd, (void)text, (void)to, (void)to_length;
  return false;
#endif
}

void udp_send_queue::send() {
  if (entries.empty()) return;
#ifdef VELMORA_HAVE_LIBURING
  send_ring* r = thread_ring.get();
  // One datagram costs one system call either way, and sendto takes fewer steps than the ring.
  bool const alone = entries.size() == 1 && (r == nullptr || r->entries.empty());
  if (!alone && r != nullptr && r->ready && !r->broken) {
    // What the thread's own batch holds was sent before: it goes first.
    send_all(*r);
    if (r->ready && !r->broken) {
      submit_entries(*r, entries.data(), unsigned(entries.size()), arena.data());
      entries.clear();
      used = 0;
      return;
    }
  }
  for (entry const& q : entries) send_at_once(arena.data(), q);
#endif
  entries.clear();
  used = 0;
}

void udp_batch_forbid(bool forbid) { forbidden.store(forbid, std::memory_order_relaxed); }

udp_batch_counts udp_batch_totals() {
  udp_batch_counts c;
  c.datagrams = total_datagrams.load(std::memory_order_relaxed);
  c.submits = total_submits.load(std::memory_order_relaxed);
  c.refused = total_refused.load(std::memory_order_relaxed);
  c.received = total_received.load(std::memory_order_relaxed);
  return c;
}
