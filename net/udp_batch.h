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

#include <sys/socket.h>

#include <cstdint>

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
// no batch is open. Used by udp::send and udp::send_to.
bool udp_batch_queue(int fd, void const* bytes, int length, sockaddr const* to,
                     socklen_t to_length);
// Sends at once what the calling thread's batch holds for descriptor `fd` and everything
// queued before it (called before the descriptor closes).
void udp_batch_before_close(int fd);
// With `forbid`, batches stop opening in this process (the send-at-once path, as where the
// system refuses io_uring); tests of that path use it. Any thread; takes no lock.
void udp_batch_forbid(bool forbid);

// Datagrams that left by a batch, and the system calls that sent them (statistics, tests;
// relaxed).
struct udp_batch_counts {
  uint64_t datagrams = 0;
  uint64_t submits = 0;
  uint64_t refused = 0;  // datagrams the system did not take (a full send queue, an error)
};
udp_batch_counts udp_batch_totals();
