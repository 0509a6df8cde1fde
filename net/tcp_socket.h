// TCP listening sockets (`tcp_tls_socket`) and connections (`tcp_socket`).
//
// Both are reference-counted handles on a shared record; copies share it and the handle that
// drops the last reference closes the descriptor. An accepted connection holds a reference on
// its listening record, so the listening descriptor closes only when its last handle and its
// last accepted connection are gone.
//
// Connections are non-blocking (except blocking client connects) and keep an output buffer:
// `send` pushes what one system call takes and keeps the rest, so a writer never blocks. The
// owner's poll loop waits for POLLOUT while `has_output()` and then calls `send(str())`, and
// calls `receive` when the descriptor is readable.
//
// No lock here: a connection is used by the thread that serves it, and copies of its handle
// are made and dropped under the lock of that thread's half.
#pragma once

#include "core/str.h"
#include "net/ip_port.h"

struct tcp_listen_record;
struct tcp_connection_record;

class tcp_tls_socket {
public:
  tcp_tls_socket();
  tcp_tls_socket(tcp_tls_socket const& other);
  tcp_tls_socket& operator=(tcp_tls_socket const& other);
  ~tcp_tls_socket();

  // Opens, binds and listens (backlog 10) on `port` at `bind_address` (4 or 16 raw bytes, or
  // empty for the IPv4 any address), replacing an earlier socket of this record. A port outside
  // 0..65535 or an address of another length is refused. When listen() fails the result is
  // still true but `fd()` is -1; callers look at `fd()` afterwards.
  [[nodiscard]] bool open(int port, str const& bind_address);
  // Applies a backlog clamped to 0..128, calling listen() only when it changes.
  void listen(int backlog);

  int fd() const;
  // The backlog last applied to the descriptor, -1 before any.
  int backlog() const;
  // The port and raw bind address of the last successful open (0 and empty before); after an
  // open on port 0, the port the system chose.
  int port() const;
  str address() const;

  bool tls = false;  // connections accepted here speak TLS; set by the owner

private:
  friend class tcp_socket;
  tcp_listen_record* record;
};

class tcp_socket {
public:
  // A null handle.
  tcp_socket();
  tcp_socket(tcp_socket const& other);
  tcp_socket& operator=(tcp_socket const& other);
  // A non-blocking connect to `destination`.
  explicit tcp_socket(ip_port const& destination);
  ~tcp_socket();

  // Drops this handle's reference; the handle becomes null.
  void release();
  bool is_null() const { return record == nullptr; }

  // Replaces whatever the handle held by a new connection to `destination`. Every failure
  // shows as `fd() == -1` on the new record. A non-blocking connect in progress completes
  // when the descriptor becomes writable; a failure then shows as an ended receive.
  void connect(ip_port const& destination, bool non_blocking);
  // A handle on a connection accepted from `listener`; `fd()` is -1 when accept() failed or
  // the access list refused the peer (that connection is closed at once).
  static tcp_socket accept(tcp_tls_socket const& listener);

  int fd() const;
  bool has_output() const;
  // Queues bytes without sending them; the next `send` pushes them out.
  void append_output(str const& data);
  // Appends `data` (may be empty) and sends what one non-blocking send() takes (at most
  // 65,536 bytes), keeping the rest. False when the connection must be given up: null
  // handle, closed descriptor, or a send error such as a reset by the peer (the pending
  // output is then discarded).
  [[nodiscard]] bool send(str const& data);
  // Up to 32,768 received bytes; empty at end of stream, on an error, for a null handle, and
  // also when nothing was waiting. Owners that need to tell these apart use `receive_into`.
  str receive();
  // Reads up to 32,768 bytes into `data` (possibly none when nothing was waiting). False when
  // the connection has ended: end of stream, reset, or any other error.
  [[nodiscard]] bool receive_into(str& data);

  ip_port peer_address() const;
  // The local endpoint, asked of the system on the first call.
  ip_port local_address();

  // Type of service from `parse_tos(text)`; nothing for a null handle or closed descriptor.
  bool set_tos(str const& text);
  // SO_LINGER on with 0 s, so that closing the connection resets it.
  void set_linger();
  // Ends the sending direction (a FIN after the bytes already handed to the system); reading
  // goes on until the peer closes.
  void shutdown_write();

private:
  tcp_connection_record* record = nullptr;
};

// Called by every poll loop right after poll() returns or a timed wait ends; it does nothing.
// It exists as a fixed place for a debugger breakpoint.
void empty_hook();
