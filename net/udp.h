// udp: the system's UDP socket.
//
// A `udp` is a reference-counted handle on one socket record (descriptor, destination, bind
// address, local port). Copies share the record; the handle that drops the last reference
// closes the descriptor. Sockets are non-blocking: a loop polls `fd()` and calls `receive`
// when it is readable (also on POLLERR, which is how queued ICMP errors are collected).
//
// No lock here: a socket and its handles belong to the threads of one half of the system and
// are used under that half's lock. Nothing blocks, nothing is retried.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "core/str.h"
#include "net/ip_port.h"

struct udp_record;
class udp_send_queue;

// One datagram of `udp::receive_batch`: its bytes where they were read and its sender's address
// as the system gave it.
struct udp_datagram {
  char* bytes = nullptr;
  int length = 0;
  sockaddr_storage sender;
  socklen_t sender_length = 0;
  int64_t arrived_ns = 0;  // when asked for: system clock, nanoseconds since 1970; else 0
};

class udp {
public:
  udp();
  udp(udp const& other);
  udp& operator=(udp const& other);
  ~udp();

  // Opens and binds a socket on `port` (0: the system chooses) at `bind_address` (4 or 16 raw
  // bytes, or empty for the IPv4 any address), replacing a socket that was open. A port outside
  // 0..65535 or an address of another length is refused with a log line and leaves an open
  // socket as it was. With `report` false a failed bind is not logged (the media side hunts
  // for free ports and must not log every busy one).
  [[nodiscard]] bool open(int port, str const& bind_address, bool report);
  // Closes the socket and forgets the local port; the bind address and destination stay.
  void close();

  // Exchanges the sockets of two handles (with their destinations and bind addresses); other
  // handles that share either record follow their record.
  void swap(udp& other) {
    udp_record* mine = record;
    record = other.record;
    other.record = mine;
  }

  int fd() const;
  bool is_open() const;
  // Distinct for every successful open in the process (0 when closed), so a watcher can tell
  // a socket it saw before from a new one that got the same descriptor number.
  uint64_t open_serial() const;
  // Asks the processor for the socket's record ahead of a use (a loop over hundreds of sockets
  // would wait for each in turn).
  void prefetch() const { __builtin_prefetch(record); }
  // The socket's local port, asked of the system the first time after an open on port 0.
  int local_port();
  // The raw bind address of the last successful open.
  str bind_address() const;
  // Its length (0, 4 or 16), without a copy of the address.
  int bind_address_length() const;

  bool set_destination(ip_port const& destination);
  ip_port destination() const;
  // One datagram to the destination; true when all `length` bytes went out. A destination
  // with port 0 sends nothing. While the calling thread has a batch open (net/udp_batch.h)
  // the datagram is queued there and the result is true; this and send_to alike.
  [[nodiscard]] bool send(void const* buffer, int length);
  [[nodiscard]] bool send_str(str const& data);
  // One datagram to the destination through `queue` (net/udp_batch.h), behind what waits there;
  // sent at once, after what waits, when the queue does not take it. True when it was queued
  // or all `length` bytes went out.
  [[nodiscard]] bool send_queued(udp_send_queue& queue, void const* buffer, int length);
  // The same for a text: the queue keeps a share of it until the datagram has left instead of
  // copying its bytes.
  [[nodiscard]] bool send_queued(udp_send_queue& queue, str const& text);
  // One datagram to `to`, leaving the stored destination alone.
  [[nodiscard]] bool send_to(ip_port const& to, void const* buffer, int length);

  // Reads one datagram (cut to 65,536 bytes). Empty `data` means nothing was read; on an
  // error one queued error report is drained and `source` names the endpoint it concerns.
  void receive(str& data, ip_port& source);
  // The same into a caller's buffer of `size` bytes. True when a datagram was read, also an
  // empty one (a datagram of zero bytes is legal and says nothing about errors); false when
  // the receive failed, `source` then naming the endpoint of the drained error report.
  bool receive_buffer(str& data, ip_port& source, void* buffer, int size);
  // Up to `count` (at most 64) waiting datagrams in one system call, read through `buffers`
  // (`count` slots of `size` bytes): `data[i]` a copy of the i-th, `sources[i]` its sender.
  // Returns how many were read: 0 when none was waiting, -1 on another error (receive_buffer
  // then drains and reports it). Never waits. With `arrived_ns`, `arrived_ns[i]` is when the
  // i-th reached the socket (system clock, nanoseconds since 1970) once `stamp_arrivals` is on,
  // else 0.
  int receive_many(str* data, ip_port* sources, char* buffers, int size, int count,
                   int64_t* arrived_ns = nullptr);
  // The same without a copy: `out[i]` views the i-th slot of `buffers`, its sender left as a
  // system address (a hot loop compares it with the endpoint it follows and builds no value).
  // A sender of another family than the socket's has `sender_length` 0. With `stamps`, each
  // datagram's `arrived_ns` as above.
  int receive_batch(udp_datagram* out, char* buffers, int size, int count, bool stamps = false);
  // Reads one queued error report (an ICMP error for a datagram this socket sent; a poll reports
  // POLLERR while one waits, whatever the receive queue holds): true when there was one,
  // `source` then naming the endpoint the failed datagram went to. Logs it as `receive` does.
  bool receive_error(ip_port& source);
  // Has the kernel note each datagram's arrival, so that a reader learns how long what it reads
  // waited in the queue.
  bool stamp_arrivals();

  // Marks outgoing datagrams with the type-of-service byte of `parse_tos(text)` (the traffic
  // class for an IPv6 socket).
  [[nodiscard]] bool set_tos(str const& text);
  // Asks for a receive queue of `bytes` (the kernel may grant less), so that a burst of
  // datagrams waits while the reading thread is busy instead of being dropped.
  bool set_receive_buffer(int bytes);
  // The same past the system's usual ceiling (net.core.rmem_max) where the process may
  // (CAP_NET_ADMIN), else as set_receive_buffer.
  bool force_receive_buffer(int bytes);
  // Joins the IPv4 multicast group (4 raw bytes) on the interface with the given address
  // (4 raw bytes; empty: the interface the system picks).
  [[nodiscard]] bool join_multicast(str const& group, str const& interface_address = str());

private:
  udp_record* record;
};

// Reads and drops every datagram and error report waiting on the open sockets among `sockets`
// (`count` of them, at most 8; null or closed entries are skipped), so that a socket kept open
// between two users hands nothing of the first to the second. One poll when all are empty.
// Returns the datagrams and reports dropped.
int udp_drain(udp* const* sockets, int count);
// The same for socket descriptors (negative entries are skipped).
int udp_drain_descriptors(int const* descriptors, int count);

// The type-of-service byte for a decimal number or a DSCP name ("cs0".."cs7", "af11".."af43",
// "ef"), clamped to 0..224; anything else gives 0.
int parse_tos(str const& text);

// Sets the type-of-service byte (IPv4) or traffic class (IPv6) of any socket descriptor;
// shared by the UDP and TCP sockets. `ipv6` chooses the option.
bool set_socket_tos(int fd, bool ipv6, int tos);
