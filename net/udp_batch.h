// udp_batch: the datagrams one thread sends between two waits, handed to the system together.
//
// A thread that relays many datagrams per wake-up (the media thread: one RTP packet per leg,
// each leaving by its own leg's socket, so sendmmsg cannot gather them) opens a batch; until
// it closes it, every `udp::send` and `udp::send_to` of that thread is queued, in order, and
// reports true (its outcome is not known yet; UDP callers do not wait for it). The close sends
// them all through io_uring in one system call, in the order they were made, so each socket's
// datagrams leave as they would have one by one. A socket closed while its datagrams wait has
// them sent first.
//
// Where io_uring cannot be used (a kernel without it, a container or seccomp profile that
// forbids it, a build without liburing) no batch opens and every send goes out at once, as
// before. Each thread has its own ring; a batch belongs to the thread that opened it, and the
// datagrams of other threads never wait in it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "net/udp.h"

// Opens a batch on the calling thread. False, with nothing changed, when the thread cannot
// batch (no io_uring here, or forbidden by udp_batch_forbid); sends then go out at once.
bool udp_batch_open();
// Sends what the batch holds and closes it. Nothing when no batch is open.
void udp_batch_close();
// Sends what the batch holds and keeps it open (before the thread waits).
void udp_batch_flush();
// True while the calling thread has a batch open.
bool udp_batch_is_open();
// Queues one datagram of `length` bytes for descriptor `fd` to `to` when the calling thread
// has a batch open (the bytes and the address are copied). False, with nothing queued, when
// no batch is open or the address is longer than an IPv6 one. Used by udp::send and
// udp::send_to.
bool udp_batch_queue(int fd, void const* bytes, int length, sockaddr const* to,
                     socklen_t to_length);
// Sends at once what the calling thread's batch holds for descriptor `fd` and everything
// queued before it (called before the descriptor closes).
void udp_batch_before_close(int fd);
// With `forbid`, batches stop opening in this process (the send-at-once path, as where the
// system refuses io_uring); tests of that path use it. Any thread; takes no lock.
void udp_batch_forbid(bool forbid);

// True when the calling thread can send batches: io_uring works here and batches are not
// forbidden. The first call on a thread sets up its ring.
bool udp_batch_ready();

// Datagrams queued by the threads that take turns under one lock (the SIP threads under their
// half's lock), in the order they were sent, and handed to the system together by whichever
// of them sends the queue. The owner of the queue names that lock: every call is made with it
// held, and every thread that queued sends the queue (or knows that another thread holding a
// turn will) before it waits. The same order rules as above: the datagrams of each socket
// leave in the order they were queued.
class udp_send_queue {
public:
  udp_send_queue() = default;
  udp_send_queue(udp_send_queue const&) = delete;
  udp_send_queue& operator=(udp_send_queue const&) = delete;
  // Sends what waits.
  ~udp_send_queue() { send(); }

  // Queues one datagram of `length` bytes for descriptor `fd` to `to` (the bytes and the address
  // are copied). False, with nothing queued, when batches are forbidden, the datagram is
  // larger than a queue holds or the address longer than an IPv6 one: the caller sends it at
  // once, after what waits (send()).
  bool queue(int fd, void const* bytes, int length, sockaddr const* to, socklen_t to_length);
  // The same for a text, whose bytes are not copied: the queue holds a share of it (so they
  // stay as they are) until the datagram has left.
  bool queue_text(int fd, str const& text, sockaddr const* to, socklen_t to_length);
  // Sends everything queued, in order: in one system call through the calling thread's ring (a
  // lone datagram by sendto), or one by one where the thread has no ring (it never makes one
  // here).
  void send();
  // Datagrams waiting.
  int size() const { return int(entries.size()); }

  // One waiting datagram: its bytes are those of `text` when it holds a share of one, else
  // arena[offset, offset + length).
  struct entry {
    // Nothing is cleared: each field is set as the datagram is queued.
    entry() {}
    // An IPv4 or IPv6 address (a longer one is not queued: it is sent at once).
    sockaddr_in6 to;
    socklen_t to_length;
    int fd;
    int length;
    uint32_t offset;
    str text;
    char const* bytes = nullptr;  // text's bytes, taken once when it was queued
  };

private:
  std::vector<entry> entries;
  std::vector<char> arena;  // the bytes, each datagram's start 16-aligned
  size_t used = 0;
};

// One socket's share of a batched receive: up to `count` datagrams of descriptor `fd`, read
// into out[first], out[first + 1], ... After the call `got` is how many were read (0 when none
// waited) and `failed` is true when a read found an error instead (a queued ICMP report: the
// caller drains it as a single read does).
constexpr int udp_batch_most_received = 64;
struct udp_receive_ask {
  int fd = -1;
  int count = 1;
  int first = 0;
  int got = 0;
  bool failed = false;
};
// Reads for all `n` asks in one system call through the calling thread's ring: datagram j
// lands in slot j of `buffers` (`size` bytes each, a longer one cut), `out[j]` viewing it with
// its sender as udp::receive_batch gives it (no arrival stamps). Never waits. False, with
// nothing read, when the thread cannot (no io_uring, or forbidden); the caller then reads each
// socket itself. At most udp_batch_most_received datagrams in all. Sends waiting in an open
// batch stay queued.
bool udp_batch_receive(udp_receive_ask* asks, int n, udp_datagram* out, char* buffers, int size);

// Datagrams that left by a batch, and the system calls that sent them (statistics, tests;
// relaxed).
struct udp_batch_counts {
  uint64_t datagrams = 0;
  uint64_t submits = 0;
  uint64_t refused = 0;  // datagrams the system did not take (a full send queue, an error)
  uint64_t received = 0;  // datagrams read by batched receives
};
udp_batch_counts udp_batch_totals();
