// Web connection threads: every accepted HTTP or HTTPS connection is served by a detached thread
// of its own, which holds pbx_mutex except while it waits for its socket or runs TLS work. On an
// HTTPS listener (`tcp_tls_socket::tls`) every byte passes through a server-side `tls` state.
//
// The thread cuts the received bytes into complete HTTP messages (head and Content-Length body)
// and hands each one to the web server through `web_server_hooks`, which the web server fills
// at start-up (this folder cannot include it). With no web server registered, a connection
// answers GET and HEAD with the files of the web directory (streamed in chunks, so a slow
// reader holds at most one chunk in memory) and every other request with an error status.
#pragma once

#include <atomic>
#include <optional>

#include "core/lock.h"
#include "core/str.h"
#include "crypto/tls.h"
#include "net/tcp_socket.h"

// The web file directory (ends in a separator); set by main before any thread exists.
extern str web_file_directory;

// Limits; written at start-up (tests lower them) and read by the connection threads.
extern int web_idle_limit_ms;       // a connection idle this long is closed (30,000)
extern int web_input_limit;         // an incomplete request may not grow past this (1,048,576)
extern int web_thread_limit;        // connection threads alive at once (256)
extern int web_head_time_limit_ms;  // a request head must be complete this long after its
                                    // first byte arrived (30,000), so that a client sending a
                                    // byte a second cannot hold a thread for ever
extern int const web_chunk_size;    // bytes of a streamed file read per refill (30,000)

// Connections alive now.
extern std::atomic<int> web_thread_count;

// The hand-over signal from a new connection thread to the main loop.
extern semaphore accept_sema;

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

// Called with pbx_mutex held when `listener` is readable; returns with it held once the new
// thread has accepted. With too many threads, or when the thread cannot be created, the
// pending connection is accepted and closed here. False in those two cases.
[[nodiscard]] bool start_web_connection(tcp_tls_socket const& listener);

// Frames the input of a connection and hands every complete message to web_hooks.dispatch,
// one at a time (the next only once the previous answer's file has gone out). Requests that
// cannot be framed get "400 Bad Request", "411 Length Required" or "431 Request Header Fields
// Too Large" and close the connection. False when the connection is to be closed at once.
// Exposed for tests, which drive a connection without a thread.
[[nodiscard]] bool dispatch_web_input(web_connection& connection);

// The answer to one complete request head, and whether a file of `path` should follow: the
// built-in file answer used while no web server is registered. Exposed for tests; `head` is
// the text up to and including the blank line.
struct web_answer {
  str header;     // status line and headers, ending in the blank line
  str file_path;  // file to stream after the header; empty when none
  bool close_after = false;
};
web_answer answer_request_head(str const& head);
