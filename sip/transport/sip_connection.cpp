#include "sip/transport/sip_connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "sip/syntax/sip_grammar.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_threads.h"
#include "sip/transport/stun.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"
#include "core/setting_values.h"

std::map<str, sip_connection> sip_connections;
int32_t sip_connection::objects = 0;
void (*remove_registration_hook)(str const& call_id) = nullptr;
bool sip_tls_verify_peer = true;
void (*sip_connection_deliver)(str const& key, str const& message, ip_port const& peer,
                               str const& transport) = nullptr;
bool sip_streams_served = false;
int32_t sip_message_head_ms = 10000;
int32_t sip_connection_linger_ms = 2000;

namespace {

uint64_t last_serial = 0;  // guarded by srv_run_mutex

void sip_log(log_category category, int level, str const& text) {
  if (log_enabled(category, level)) log_message(category, level, text);
}

bool is_keep_alive_byte(int c) { return c == ' ' || c == '\r' || c == '\n'; }

// The entry of `key` while it is still the record with `serial`; null once it is gone.
sip_connection* find_connection(str const& key, uint64_t serial) {
  auto it = sip_connections.find(key);
  if (it == sip_connections.end() || it->second.serial != serial) return nullptr;
  return &it->second;
}

str transport_word(sip_connection const& c) { return c.use_tls ? c_tls : c_tcp; }

// Removes `n` bytes from the front of the input; what was learnt about the front is void.
void consume(sip_connection& c, int32_t n) {
  c.input = c.input.substr_from(n);
  c.head_searched = 0;
  c.message_length = 0;
  c.first_line_searched = 0;
  c.head_started = rtimestamp();
}

// The head of the message at the front when its Content-Length cannot be framed: its request
// is answered 400 before the stream closes (RFC 3261 18.3), and the answer must get out.
void refuse_unframed_head(sip_connection& c) {
  int32_t const start = text_start(c.input);
  str const rest = c.input.view(start, c.input.length());
  int32_t const head = head_end(rest);
  if (head == 0) return;
  str const message = rest.view(0, head);
  ip_port const peer = c.socket.peer_address();
  str const key = c.key;
  str const transport = transport_word(c);
  c.answer_before_close = true;
  if (sip_connection_deliver)
    sip_connection_deliver(key, message, peer, transport);
  else
    answer_unframed_head(key, message, peer, transport);
}

// Whether `text` may hold, at a position from `from` on, the empty line that ends a head: a CR
// or LF followed by the same byte, or CR LF CR LF (the line ends head_end looks for). A
// position whose bytes were all there at an earlier search need not be searched again.
bool may_end_head(str const& text, int32_t from) {
  char const* d = text.peek();
  int32_t const n = text.length();
  for (int32_t i = from; i + 1 < n; i++) {
    char const c = d[i];
    if (c != '\r' && c != '\n') continue;
    if (d[i + 1] == c) return true;
    if (c == '\r' && i + 3 < n && d[i + 1] == '\n' && d[i + 2] == '\r' && d[i + 3] == '\n')
      return true;
  }
  return false;
}

// The length of the message at the front (the blanks before it included) once its head is
// complete, from its Content-Length; 0 while the head is not. Only asked after
// cut_first_message found the input incomplete, so the length line is well formed.
int32_t announced_length(str const& input) {
  int32_t const start = text_start(input);
  str const rest = input.view(start, input.length());
  int32_t const head = head_end(rest);
  if (head == 0) return 0;
  int64_t const body =
      header_value_compact(rest.view(0, head), c_content_length, str("l"), ':', str::lws).to_int();
  return body < 0 || body > sip_connection_input_limit ? 0 : start + head + int32_t(body);
}

// Takes keep-alive bytes from the front; answers them on outbound connections (RFC 5626 4.4.1).
void take_keep_alives(sip_connection& c) {
  int32_t n = 0;
  while (n < c.input.length() && is_keep_alive_byte(c.input[n])) n++;
  if (n == 0) return;
  str const taken = c.input.left(n);
  consume(c, n);
  c.last_activity = rtimestamp::current();
  if (c.outbound) c.send(taken);
}

// What one framing step found at the front of `input`.
enum class frame_step {
  taken,     // a piece was taken; go on
  not_here,  // not this kind of piece; try the next kind
  waiting,   // the piece is not complete yet; wait for more bytes
  broken,    // the stream cannot be framed
  too_long,  // the piece, or the unframed input, is longer than sip_connection_input_limit
};

// Takes one STUN message from the front when it is complete. A stream that starts with byte 0
// or 1 and a second byte other than 0 is STUN (RFC 5389 6: the top two bits are zero; no SIP
// message starts with a control byte). Until its 20-byte header is here it waits, so a STUN
// message split across reads is never mistaken for the start of a SIP message.
frame_step take_stun(sip_connection& c) {
  if (c.input[0] > 1) return frame_step::not_here;
  if (c.input.length() < 2) return frame_step::waiting;
  if (c.input[1] == 0) return frame_step::not_here;
  if (c.input.length() < 20) return frame_step::waiting;
  int32_t const n = stun_message_length(c.input);
  if (n > sip_connection_input_limit) return frame_step::too_long;
  if (c.input.length() < n) return frame_step::waiting;
  str const message = c.input.left(n);
  consume(c, n);
  c.stun(message);
  c.last_activity = rtimestamp::current();
  return frame_step::taken;
}

// Whether the stream at the front begins with a SIP start line (RFC 3261 7.1, 7.2): a peer that
// sends something else (HTTP, a banner, noise) is not speaking SIP, and framing its bytes up to
// the next empty line would hand garbage on and keep the connection open until the input limit
// or the idle timeout. Waits while the first line is incomplete; each byte is searched once.
frame_step check_start_line(sip_connection& c) {
  if (c.first_line_searched < 0) return frame_step::taken;
  char const* d = c.input.peek();
  int32_t const n = c.input.length();
  int32_t i = c.first_line_searched;
  while (i < n && d[i] != '\r' && d[i] != '\n') i++;
  if (i == n) {
    c.first_line_searched = n;
    return frame_step::waiting;
  }
  if (!is_sip_start_line(d, d + i)) {
    sip_log(
        log_sip, 4,
        str_format("SIP: %s sent a line that starts no SIP message, closing connection", c.key));
    return frame_step::broken;
  }
  c.first_line_searched = -1;
  return frame_step::taken;
}

// Cuts one SIP message from the front and hands it on. A message longer than the input limit
// is refused however the stream was split into reads, so the outcome never depends on timing.
//
// A message arriving in many small reads is not searched from its start on every read (that
// would cost the square of its length): the input is searched for the end of the head only
// from where the last search stopped, and once the head is complete, nothing is searched until
// the whole body is here.
frame_step take_sip_message(sip_connection& c) {
  frame_step const start = check_start_line(c);
  if (start != frame_step::taken) return start;
  int32_t const n = c.input.length();
  if (c.message_length > n) return frame_step::waiting;
  if (c.message_length == 0) {
    bool const maybe = may_end_head(c.input, c.head_searched > 3 ? c.head_searched - 3 : 0);
    c.head_searched = n;
    if (!maybe) return frame_step::waiting;
  }
  str message;
  int32_t consumed = 0;
  message_cut const cut = cut_first_message(c.input, message, consumed, sip_connection_input_limit);
  if (cut == message_cut::incomplete) {
    c.message_length = announced_length(c.input);
    return frame_step::waiting;
  }
  if (cut == message_cut::malformed) {
    if (c.input.length() > sip_connection_input_limit) return frame_step::too_long;
    refuse_unframed_head(c);
    return frame_step::broken;
  }
  if (message.length() > sip_connection_input_limit) return frame_step::too_long;
  consume(c, consumed);
  ip_port const peer = c.socket.peer_address();
  str const key = c.key;
  str const transport = transport_word(c);
  c.last_activity = rtimestamp::current();
  c.messages_taken++;
  set_dirty_host(transport, peer, false);
  if (sip_connection_deliver)
    sip_connection_deliver(key, message, peer, transport);
  else
    handle_sip_packet(key, message, peer, transport);
  return frame_step::taken;
}

// One pass over the front of `input`: keep-alive bytes, then a STUN or a SIP message.
frame_step take_piece(sip_connection& c) {
  take_keep_alives(c);
  if (c.input.is_empty()) return frame_step::taken;
  frame_step const stun = take_stun(c);
  if (stun != frame_step::not_here) return stun;
  return take_sip_message(c);
}

}  // namespace

sip_connection::sip_connection(tcp_socket const& handle, bool incoming_connection)
    : tls_state(false), socket(handle), incoming(incoming_connection), last_activity(0) {
  objects++;
}

sip_connection::sip_connection(sip_connection&& other)
    : key(other.key),
      input(other.input),
      use_tls(other.use_tls),
      tls_state(std::move(other.tls_state)),
      socket(other.socket),
      incoming(other.incoming),
      registrations(std::move(other.registrations)),
      last_activity(other.last_activity),
      outbound(other.outbound),
      serial(other.serial),
      head_searched(other.head_searched),
      message_length(other.message_length),
      first_line_searched(other.first_line_searched),
      head_started(other.head_started),
      messages_taken(other.messages_taken),
      answer_before_close(other.answer_before_close),
      closing_since(other.closing_since),
      write_shut(other.write_shut) {
  objects++;
}

sip_connection::~sip_connection() { objects--; }

bool sip_connection::receive(str const& bytes) {
  if (!closing_since.is_zero()) return true;  // broken: only the answers still go out
  if (use_tls) {
    tls_state.receive(bytes);
    input += tls_state.take_plaintext();
    str const output = tls_state.take_output();
    if (!output.is_empty()) send_raw(output);
    if (tls_state.status() == tls_failed) return false;
  } else {
    input += bytes;
  }
  // A message handed on may close or replace this connection's entry (opening a connection
  // releases srv_run_mutex while its thread starts), which destroys this record. So when the
  // record is a table entry, each pass first checks that it still is one, touching nothing of
  // it before; once it is gone the rest of the input goes with it.
  str const entry_key = key;
  uint64_t const entry_serial = serial;
  bool const entered = find_connection(entry_key, entry_serial) == this;
  frame_step step = frame_step::taken;
  for (;;) {
    if (entered && find_connection(entry_key, entry_serial) == nullptr) return true;
    if (step != frame_step::taken || input.is_empty()) break;
    step = take_piece(*this);
  }
  if (step == frame_step::waiting && input.length() > sip_connection_input_limit)
    step = frame_step::too_long;
  // The deadline runs from the message's first byte to its last, body included: a body that
  // never completes would otherwise hold the connection for the whole idle limit.
  if (step == frame_step::waiting && head_started.is_zero()) head_started = rtimestamp::current();
  if (step == frame_step::too_long) {
    sip_log(log_sip, 4, str("Received too long packet"));
    return false;
  }
  if (step == frame_step::broken) {
    sip_log(log_sip, 4,
            str_format("SIP: Cannot frame the stream from %s, closing connection", key));
    // What came before the break (and the 400 for it) is still answered.
    if (messages_taken > 0) answer_before_close = true;
    return false;
  }
  return true;
}

void sip_connection::send(str const& bytes) {
  if (!use_tls) {
    send_raw(bytes);
    return;
  }
  tls_state.send(bytes);
  str const output = tls_state.take_output();
  if (!output.is_empty()) send_raw(output);
}

void sip_connection::send_raw(str const& bytes) {
  // A failed send shows up as an ended receive in the connection's loop.
  (void)socket.send(bytes);
}

void sip_connection::stun(str const& bytes) {
  if (!stun_is_well_formed(bytes)) {
    sip_log(log_sip, 5,
            str_format("STUN: Malformed message of %d bytes from %s dropped", bytes.length(), key));
    return;
  }
  stun_message const request(bytes);
  if (request.message_type != stun_binding_request) {
    sip_log(log_sip, 8, str_format("STUN: Type %d not handled", request.message_type));
    return;
  }
  stun_message response(stun_binding_response, request.transaction_id);
  ip_port const peer = socket.peer_address();
  if (!peer.is_ipv6() && peer.address.length() == 4) {
    response.attribute_values[stun_mapped_address_type] =
        stun_address_value(peer.address, peer.port);
  }
  send(response.encode());
}

int sip_connection_count() { return static_cast<int>(sip_connections.size()); }

int sip_connection_idle_seconds() {
  int const seconds = get_setting(setting::max_expires).to_int() + 60;
  return seconds < 1 ? 1 : seconds;
}

sip_connection& enter_sip_connection(sip_connection& record) {
  str const key = record.key;
  auto it = sip_connections.find(key);
  if (it != sip_connections.end()) {
    // The same peer address and port again: the old stream is dead to the peer. Close it; its
    // thread notices the new serial number after its wait and ends.
    sip_log(log_sip, 5, str_format("SIP: Connection %s replaced by a new one", record.key));
    sip_connections.erase(it);
  }
  auto [entry, added] = sip_connections.emplace(key, std::move(record));
  (void)added;
  entry->second.serial = ++last_serial;
  return entry->second;
}

void erase_sip_connection(str const& key, uint64_t serial) {
  auto it = sip_connections.find(key);
  if (it != sip_connections.end() && it->second.serial == serial) sip_connections.erase(it);
}

bool sip_connection_proven(sip_connection const& c) {
  if (!c.registrations.empty()) return true;
  return connection_in_dialog_hook && connection_in_dialog_hook(c.key);
}

int sip_proven_connections_from(str const& address) {
  int n = 0;
  for (auto const& [key, c] : sip_connections)
    if (c.incoming && c.socket.peer_address().address == address && sip_connection_proven(c)) n++;
  return n;
}

bool evict_idle_sip_connection(ip_port const& newcomer) {
  sip_connection* idlest = nullptr;
  for (auto& [key, c] : sip_connections) {
    if (!c.incoming || !c.closing_since.is_zero() || sip_connection_proven(c)) continue;
    if (!idlest || c.last_activity.value < idlest->last_activity.value) idlest = &c;
  }
  if (!idlest) return false;
  int64_t const idle_ms = rtimestamp::ms_since(rtimestamp::current(), idlest->last_activity);
  sip_log(log_sip, 4,
          str_format("SIP: Connection table full, closing %s (idle %d s) for the connection from %s",
                     idlest->key, int(idle_ms / 1000), newcomer.to_text()));
  // The reset tells the peer at once; the shutdown ends the poll of the connection's thread,
  // which then finds its entry gone and ends.
  idlest->socket.set_linger();
  if (idlest->socket.fd() >= 0) ::shutdown(idlest->socket.fd(), SHUT_RDWR);
  sip_connections.erase(idlest->key);
  return true;
}

void drop_connection_registrations(std::set<str> registrations) {
  for (str const& call_id : registrations) {
    sip_log(log_register, 5, str_format("Registration %s closed connection, removing it", call_id));
    if (remove_registration_hook) remove_registration_hook(call_id);
  }
}

namespace {

// Reads what the socket has. False when the connection is to close (after logging why).
bool read_from_socket(sip_connection& c, str const& key, uint64_t serial, int idle) {
  str data;
  if (!c.socket.receive_into(data)) {
    std::set<str> const bound = c.registrations;
    bool const waiting_output = c.socket.has_output();
    ip_port const peer = c.socket.peer_address();
    str const transport = transport_word(c);
    drop_connection_registrations(bound);
    if (waiting_output) {
      sip_log(log_sip, 5, str_format("Connection refused on %s", peer.to_text()));
      on_connection_refused(transport, peer);
    }
    return false;
  }
  if (data.is_empty()) return true;
  bool const framed = c.receive(data);
  sip_connection* now = find_connection(key, serial);
  if (!now) return false;
  if (framed) {
    if (rtimestamp::seconds_since(rtimestamp::current(), now->last_activity) <= idle) return true;
    sip_log(log_sip, 4, str("SIP transport layer timeout"));
  }
  drop_connection_registrations(now->registrations);
  if (framed || !now->answer_before_close) return false;
  // Nothing more is read from this stream; the loop closes it once the answers are out.
  now->closing_since = rtimestamp::current();
  now->input.clear();
  return true;
}

// What a broken connection that lingers for its answers does after a wait: false when it is
// to close now.
bool linger_for_answers(sip_connection& c) {
  int64_t const elapsed = rtimestamp::ms_since(rtimestamp::current(), c.closing_since);
  if (elapsed >= 2 * sip_connection_linger_ms) return false;
  if (!c.write_shut && elapsed >= sip_connection_linger_ms && !c.socket.has_output()) {
    c.socket.shutdown_write();
    c.write_shut = true;
  }
  return true;
}

// An accepted connection that has carried no SIP message yet, and that no registration is bound
// to, must carry one within sip_message_head_ms of its accept: an idle or trickling connection
// would otherwise hold its room in the table for the whole idle limit, and a few hosts could
// hold every room (keep-alive bytes and STUN do not count; a TLS handshake runs inside it).
bool awaits_first_message(sip_connection const& c) {
  return c.incoming && c.messages_taken == 0 && c.registrations.empty() &&
         c.closing_since.is_zero();
}

// How long the next wait may last: the idle limit, or less while a message is incomplete (its
// deadline), while the first message is awaited, or while the connection lingers.
int wait_ms(sip_connection const& c, int idle, rtimestamp opened) {
  int64_t wait = int64_t(idle) * 1000;
  rtimestamp const now = rtimestamp::current();
  if (!c.closing_since.is_zero()) {
    int64_t const elapsed = rtimestamp::ms_since(now, c.closing_since);
    int64_t const next = elapsed < sip_connection_linger_ms ? sip_connection_linger_ms - elapsed
                                                            : 2 * sip_connection_linger_ms - elapsed;
    return int(next < 1 ? 1 : next);
  }
  if (!c.head_started.is_zero()) {
    int64_t const left = sip_message_head_ms - rtimestamp::ms_since(now, c.head_started);
    if (left < wait) wait = left < 1 ? 1 : left;
  }
  if (awaits_first_message(c)) {
    int64_t const left = sip_message_head_ms - rtimestamp::ms_since(now, opened);
    if (left < wait) wait = left < 1 ? 1 : left;
  }
  return int(wait);
}

// True when the message at the front of the input is past its deadline, or the first message of
// the connection is (logged).
bool message_overdue(sip_connection const& c, rtimestamp opened) {
  if (!c.closing_since.is_zero()) return false;
  rtimestamp const now = rtimestamp::current();
  if (!c.head_started.is_zero() && rtimestamp::ms_since(now, c.head_started) >= sip_message_head_ms) {
    sip_log(log_sip, 4,
            str_format("SIP: No complete message %S from %s within %d ms, closing connection",
                       c.message_length > 0 ? "body" : "head", c.key, sip_message_head_ms));
    return true;
  }
  if (awaits_first_message(c) && rtimestamp::ms_since(now, opened) >= sip_message_head_ms) {
    sip_log(log_sip, 5,
            str_format("SIP: No SIP message from %s within %d ms of its connection, closing it",
                       c.key, sip_message_head_ms));
    return true;
  }
  return false;
}

// An accepted TLS connection whose handshake has not finished: the time left of its 10 s, in
// ms (at least 1); -1 for every other connection.
int64_t tls_handshake_left_ms(sip_connection const& c) {
  if (!c.use_tls || !c.incoming || c.tls_state.handshake_finished()) return -1;
  // Rounded up, so that the wait ends at the deadline, not just before it.
  int64_t const left_ns = c.tls_state.handshake_started_ns() + tls_handshake_limit_ns - tls_now_ns();
  int64_t const left = (left_ns + 999'999) / 1'000'000;
  return left < 1 ? 1 : left;
}

// True when an accepted connection's TLS handshake is past its deadline (logged).
bool tls_handshake_overdue(sip_connection const& c) {
  if (!c.use_tls || !c.tls_state.handshake_overdue(tls_now_ns())) return false;
  sip_log(log_sip, 4,
          str_format("SIP: No TLS handshake from %s within %d s, closing connection", c.key,
                     static_cast<int>(tls_handshake_limit_ns / 1'000'000'000)));
  return true;
}

}  // namespace

namespace {

// True when a stop of the SIP threads has begun: the connection is to close (its
// registrations stay bound, as after an idle timeout).
bool closing_for_stop(str const& key) {
  if (!sip_threads_stopping()) return false;
  sip_log(log_sip, 6, str_format("SIP: Connection %s closed, the SIP threads stop", key));
  return true;
}

}  // namespace

void run_sip_connection(sip_connection& connection) {
  assert_locked(srv_run_mutex, "run_sip_connection");
  str const key = connection.key;
  uint64_t const serial = connection.serial;
  int const idle = sip_connection_idle_seconds();
  connection.last_activity = rtimestamp::current();
  rtimestamp const opened = connection.last_activity;
  for (;;) {
    sip_connection* c = find_connection(key, serial);
    if (!c || closing_for_stop(key)) return;
    // poll has no descriptor-number limit, unlike select's 1024-entry sets. The stop
    // descriptor ends the wait when the SIP threads stop; a descriptor of -1 is skipped.
    short const events = static_cast<short>(POLLIN | (c->socket.has_output() ? POLLOUT : 0));
    pollfd p[2] = {{c->socket.fd(), events, 0}, {sip_stop_descriptor(), POLLIN, 0}};
    int const timeout = wait_ms(*c, idle, opened);
    bool const idle_wait = timeout == idle * 1000;
    int64_t const handshake_left = tls_handshake_left_ms(*c);
    srv_run_mutex.unlock();
    int const n =
        poll(p, 2, handshake_left >= 0 && handshake_left < timeout ? int(handshake_left) : timeout);
    int const wait_error = errno;
    srv_run_mutex.lock();
    c = find_connection(key, serial);
    if (!c || closing_for_stop(key)) return;
    if (n < 0 && wait_error == EINTR) continue;
    if (n < 0) {
      sip_log(log_sip, 4, str_format("SIP: Waiting on connection %s failed, closing it", key));
      return;
    }
    if (!c->closing_since.is_zero() && !linger_for_answers(*c)) return;
    // A handshake that never ends is the more precise reason, said before the message's.
    if (tls_handshake_overdue(*c)) return;
    if (message_overdue(*c, opened)) {
      drop_connection_registrations(c->registrations);
      return;
    }
    if (n == 0 && !idle_wait) continue;
    if (n == 0) {
      sip_log(log_sip, 6,
              str_format("SIP TCP/TLS timeout on %s, closing connection",
                         c->socket.peer_address().to_text()));
      return;
    }
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) && !read_from_socket(*c, key, serial, idle))
      return;
    c = find_connection(key, serial);
    if (!c) return;
    if (p[0].revents & POLLOUT) (void)c->socket.send(str());
  }
}

namespace {

// Serves one accepted connection. Called and returns with srv_run_mutex held, so that every
// socket handle made here is also dropped under it: the reference counts of the connection and
// of its listening record are guarded by that lock.
void serve_accepted_connection(tcp_socket const& accepted, bool tls) {
  assert_locked(srv_run_mutex, "serve_accepted_connection");
  if (accepted.fd() < 0) return;
  sip_connection record(accepted, true);
  record.use_tls = tls;
  record.key = accepted.peer_address().to_text();
  sip_log(log_sip, 5, str_format("SIP port accept from %s", record.key));
  sip_connection& entry = enter_sip_connection(record);
  uint64_t const serial = entry.serial;
  str const key = entry.key;
  (void)entry.socket.set_tos(get_setting(setting::tos_sip));
  entry.socket.set_linger();
  run_sip_connection(entry);
  erase_sip_connection(key, serial);
}

}  // namespace

void incoming_sip_connection_thread(tcp_socket const& accepted, bool tls) {
  srv_run_mutex.lock();
  serve_accepted_connection(accepted, tls);
  srv_run_mutex.unlock();
}

namespace {

struct outgoing_start {
  str key;
  uint64_t serial;
};

void* outgoing_sip_connection_thread(void* argument) {
  outgoing_start const start = *static_cast<outgoing_start*>(argument);
  delete static_cast<outgoing_start*>(argument);
  srv_run_mutex.lock();
  // The entry may have been erased before this thread got the lock.
  if (sip_connection* c = find_connection(start.key, start.serial)) {
    (void)c->socket.set_tos(get_setting(setting::tos_sip));
    c->socket.set_linger();
    run_sip_connection(*c);
    erase_sip_connection(start.key, start.serial);
  }
  srv_run_mutex.unlock();
  return nullptr;
}

}  // namespace

str sip_tls_server_name(sip_message const& message, ip_port const& destination) {
  str host;
  if (message.request && !message.route.empty() && !message.strict_routing) {
    host = message.route.front().uri().host();
  } else if (message.request && !message.outbound_proxy.is_empty()) {
    sip_uri proxy;
    proxy.assign(message.outbound_proxy);
    if (proxy.scheme().is_empty()) proxy.set_scheme(c_sip);
    host = proxy.host();
  } else if (message.request) {
    host = message.request_uri.host();
  }
  // RFC 5922 4: a URI that holds an address is checked against that address.
  if (host.is_empty() || !is_host_name(host)) return ip_address_text(destination.address, false);
  return host;
}

void open_sip_connection(str const& key, ip_port const& destination, bool use_tls, str const& text,
                         sip_message const& message) {
  assert_locked(srv_run_mutex, "open_sip_connection");
  sip_connection record(tcp_socket(destination), false);
  record.key = key;
  record.use_tls = use_tls;
  if (use_tls) {
    record.tls_state = tls(true);
    record.tls_state.set_verify_peer(sip_tls_verify_peer);
    record.tls_state.set_server_name(sip_tls_server_name(message, destination));
  }
  sip_connection& entry = enter_sip_connection(record);
  if (use_tls) {
    entry.tls_state.send(text);
    entry.socket.append_output(entry.tls_state.take_output());
  } else {
    entry.socket.append_output(text);
  }
  uint64_t const serial = entry.serial;
  auto* start = new outgoing_start{key, serial};
  srv_run_mutex.unlock();
  bool const started = start_sip_connection_thread(&outgoing_sip_connection_thread, start);
  srv_run_mutex.lock();
  if (!started) {
    delete start;
    sip_log(log_sip, 0, str_format("SIP: Cannot start a thread for connection %s", key));
    erase_sip_connection(key, serial);
  }
}

bool sip_connection_send(str const& key, str const& bytes) {
  auto it = sip_connections.find(key);
  if (it == sip_connections.end()) return false;
  it->second.send(bytes);
  return true;
}

bool sip_connection_peer(str const& key, ip_port& peer, bool& use_tls) {
  auto it = sip_connections.find(key);
  if (it == sip_connections.end()) return false;
  peer = it->second.socket.peer_address();
  use_tls = it->second.use_tls;
  return true;
}

bool sip_connection_local_address(str const& key, ip_port& local) {
  auto it = sip_connections.find(key);
  if (it == sip_connections.end()) return false;
  local = it->second.socket.local_address();
  return true;
}

void sip_connection_register() { sip_streams_served = true; }
