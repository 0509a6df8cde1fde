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


// Called with pbx_mutex held when `listener` is readable (it is released while a thread
// starts). Accepts the pending connection and serves it by a thread of its own at once, unless
// its source address already has 8 connections open: then it waits, accepted, for that
// source's pace (setting http_rate connections a second), so that a client that opens
// connections in a loop slows only itself, and a logged-in browser never queues behind the
// connections of others that wait out their pauses. A source holds at most
// web_source_share() connections, and all at most web_thread_limit threads; past either the
// connection is reset. False when the connection was refused or no thread could be created.
[[nodiscard]] bool start_web_connection(tcp_tls_socket const& listener);
// Hands on the waiting connections whose source's pace is over; the milliseconds until the
// next one may go, -1 when none waits. Caller holds pbx_mutex.
int serve_waiting_web_connections();
// The connections one source address may hold: an eighth of web_thread_limit, at least 8.
[[nodiscard]] int web_source_share();

// The answer to one complete request head, and whether a file of `path` should follow: the
// built-in file answer used while no web server is registered. Exposed for tests; `head` is
// the text up to and including the blank line.
struct web_answer {
  str header;     // status line and headers, ending in the blank line
  str file_path;  // file to stream after the header; empty when none
  bool close_after = false;
};
web_answer answer_request_head(str const& head);
