// The TFTP server (RFC 1350): phones fetch files of the "tftp/" directory or a provisioning
// file generated for them, and may store files there when setting `tftp_write` is "true".
//
// The main loop owns the listening sockets (`tftp_read_ports`) and hands their datagrams to
// `tftp_request`; each transfer has a socket of its own, which the main loop polls through
// `tftp_add_session_fds` / `tftp_serve_sessions`. The transfers' timers run on
// `http_thread_queue`. Everything here runs with `pbx_mutex` held: on the main thread or on
// the control timer thread.
#pragma once

#include <poll.h>

#include <map>
#include <vector>

#include "core/str.h"
#include "core/timer.h"
#include "net/udp.h"

// Bounds: transfers open at once, and the bytes one write may store.
constexpr int tftp_max_sessions = 200;
constexpr int tftp_max_upload = 16 * 1024 * 1024;

struct tftp_session {
  udp socket;
  ip_port peer;
  bool has_file = false;
  int file_descriptor = -1;
  str content;        // the not yet sent rest of a generated text
  timeout idle_timer;  // closes the session after 60 s without progress
  timeout retransmit_timer;
  str last_packet;  // the last DATA packet sent, whole
  int sends = 0;
  int block = 1;  // of a read: the current DATA block; of a write: the next expected one
  bool last_block = false;
  str file_name;
  bool is_write = false;
  str received;
  bool write_done = false;
};

// Guarded by pbx_mutex. Keyed by the session socket's local port.
extern std::map<int, tftp_session> tftp_sessions;

// A datagram that arrived on listening socket `listening` from `source`.
void tftp_request(udp& listening, str const& datagram, ip_port const& source);
// A datagram that arrived on the socket of `session`.
void tftp_session_packet(tftp_session& session, str const& datagram, ip_port const& source);

// Appends one poll entry per session socket; `ports` gets the sessions' ports in that order.
void tftp_add_session_fds(std::vector<pollfd>& fds, std::vector<int>& ports);
// Receives one datagram from each readable session socket of `fds` (entries from `first`, in
// the order of `ports`) and hands it to its session when the access list allows the source.
void tftp_serve_sessions(std::vector<pollfd> const& fds, size_t first,
                         std::vector<int> const& ports);

// Timer callbacks (by port); also for tests.
void tftp_retransmit(int port);
void tftp_close_session(int port);
// Ends every transfer (stopping the daemon, tests).
void tftp_close_all_sessions();

// A requested name that may be looked up in "tftp/" or stored there: relative, without
// "..", a drive letter, a backslash, control bytes or leading or trailing blanks.
bool tftp_name_is_safe(str const& name);
// The text up to the first 0 byte from `offset`; empty when no 0 byte follows.
str tftp_string_field(str const& datagram, int offset);
