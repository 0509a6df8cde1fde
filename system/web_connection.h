// Web connection threads: every accepted HTTP or HTTPS connection is served by a detached thread
// of its own, which holds pbx_mutex except while it waits for its socket or runs TLS work. On an
// HTTPS listener (`tcp_tls_socket::tls`) every byte passes through a server-side `tls` state.
//
// The web server (web/server/connection.h) cuts the received bytes into complete HTTP messages
// and answers each one through `web_server_hooks`, which it fills at start-up. With no web
// server registered, a connection
// answers GET and HEAD with the files of the web directory (streamed in chunks, so a slow
// reader holds at most one chunk in memory) and every other request with an error status.
#pragma once

#include <atomic>
#include <optional>

#include "core/lock.h"
#include "core/str.h"
#include "net/tcp_socket.h"
#include "web/server/connection.h"
#include "web/server/web_files.h"

// Limits; written at start-up (tests lower them) and read by the connection threads.
extern int web_idle_limit_ms;       // a connection idle this long is closed (30,000)
extern int web_input_limit;         // an incomplete request may not grow past this (1,048,576)
extern int web_thread_limit;        // connection threads alive at once (256)
extern int web_head_time_limit_ms;  // a request head must be complete this long after its
                                    // first byte arrived (30,000), so that a client sending a
                                    // byte a second cannot hold a thread for ever

// Connections alive now.
extern std::atomic<int> web_thread_count;

// The hand-over signal from a new connection thread to the main loop.
extern semaphore accept_sema;

// Called with pbx_mutex held when `listener` is readable; returns with it held once the new
// thread has accepted. With too many threads, or when the thread cannot be created, the
// pending connection is accepted and closed here. False in those two cases.
[[nodiscard]] bool start_web_connection(tcp_tls_socket const& listener);

// The answer to one complete request head, and whether a file of `path` should follow: the
// built-in file answer used while no web server is registered. Exposed for tests; `head` is
// the text up to and including the blank line.
struct web_answer {
  str header;     // status line and headers, ending in the blank line
  str file_path;  // file to stream after the header; empty when none
  bool close_after = false;
};
web_answer answer_request_head(str const& head);
