// The web server's side of one accepted web connection: the socket, the TLS state, the input not
// yet framed into a message and the file being streamed, and the cutting of the input into
// complete HTTP messages for the dispatcher.
//
// The connection threads of the system services (system/web_connection.h) own the record; the
// web server fills `web_hooks` at start-up (register_web_server). Everything here runs on the
// connection's thread with pbx_mutex held.
#pragma once

#include <optional>

#include "core/str.h"
#include "crypto/tls.h"
#include "net/tcp_socket.h"

// Bytes of a streamed file read per refill (30,000).
extern int const web_chunk_size;

// One accepted web connection: its socket, TLS state, unframed input and streamed file. It
// belongs to its connection thread; every member is used with pbx_mutex held.
class web_connection {
public:
  tcp_socket socket;
  std::optional<tls> secure;  // HTTPS: every byte passes through this server-side state
  str input;                  // received bytes (TLS removed) not yet forming a message
  int file_fd = -1;           // file being streamed after an answer head; -1 none
  bool close_after_reply = false;
  int input_limit = 0;      // largest `input` before the web server is asked (web_input_limit)
  int protocol = 0;         // 0 unknown, 1 HTTP, 2 CSTA XML documents
  void* request = nullptr;  // the web server's record for this connection

  web_connection() = default;
  // Never copied: the TLS state holds the session's keys, and the file descriptor is owned.
  web_connection(web_connection const&) = delete;
  web_connection& operator=(web_connection const&) = delete;

  // Queues answer bytes, encrypted on an HTTPS connection (the encryption runs with pbx_mutex
  // released: the TLS state belongs to this thread alone). False when the connection is dead.
  bool send(str const& data);
  // The next piece (at most web_chunk_size bytes) of the streamed file; empty at its end, after
  // which the file is closed.
  str read_file_chunk();
  void close_file();
  bool is_secure() const { return secure.has_value(); }
};

// The web server's entry points; all null until it registers. Each runs on the connection's
// thread with pbx_mutex held (and may release it for a while, like the pauses after failed
// logins).
struct web_server_hooks {
  // Makes the web server's record for a new connection (stored in `request`).
  void* (*open)(web_connection& connection) = nullptr;
  // Answers one complete HTTP message (head, blank line and body).
  void (*dispatch)(web_connection& connection, str const& message) = nullptr;
  // Asked when `input` holds more than `input_limit` bytes; may raise the limit (an
  // administrator's upload). True: the connection is to be closed.
  bool (*input_limit_exceeded)(web_connection& connection) = nullptr;
  // Destroys the record made by `open`.
  void (*close)(web_connection& connection) = nullptr;
};
// Written once at start-up, before the main loop accepts anything.
extern web_server_hooks web_hooks;

// Frames the input of a connection and hands every complete message to web_hooks.dispatch,
// one at a time (the next only once the previous answer's file has gone out). Requests that
// cannot be framed get "400 Bad Request", "411 Length Required" or "431 Request Header Fields
// Too Large" and close the connection. False when the connection is to be closed at once.
// Exposed for tests, which drive a connection without a thread.
[[nodiscard]] bool dispatch_web_input(web_connection& connection);
