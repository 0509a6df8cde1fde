// SIP over TCP and TLS (RFC 3261 18.3): one `sip_connection` per stream, each served by a
// thread of its own, all kept in `sip_connections` by key (the peer's ip_port::to_text).
//
// A connection thread holds srv_run_mutex whenever it works and releases it only while it
// waits for its socket. Since another thread may erase or replace the entry meanwhile, the loop
// looks its entry up again after every wait (by key and serial number) and ends as soon as it
// is gone. It also ends, closing its connection, when stop_sip_threads begins (its wait
// includes sip_stop_descriptor). Everything here, except the thread bodies themselves, is
// called with srv_run_mutex held.
//
// The byte stream is framed into SIP messages by Content-Length, with keep-alive line ends
// (RFC 5626 4.4.1: answered on connections of outbound registrations) and STUN Binding
// Requests in between. A stream that cannot be framed (a malformed Content-Length, more than
// sip_connection_input_limit unframed bytes, or bytes that never complete a message within
// sip_message_head_ms) is closed; nothing else is affected.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "core/str.h"
#include "core/time_value.h"
#include "crypto/tls.h"
#include "net/ip_port.h"
#include "net/tcp_socket.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/server_lock.h"

// Most unframed bytes a connection keeps, and the longest message it takes; past it the
// connection is closed.
constexpr int32_t sip_connection_input_limit = 65536;
// Most bytes one read takes.
constexpr int32_t sip_connection_read_size = 32768;
// A message, head and body, must be complete this long after its first byte came, and an
// accepted connection without a registration must carry its first message this long after its
// accept: a peer that trickles header lines, never completes a body or sends nothing cannot
// hold a connection for the whole idle limit. 10 s; tests shorten it before any connection
// runs.
extern int32_t sip_message_head_ms;
// A stream that breaks after it carried messages stays open this long for their answers
// (reading nothing more), then is shut for writing; it is closed when the peer closes, at the
// latest twice this long after it broke. 2 s; tests shorten it like sip_message_head_ms.
extern int32_t sip_connection_linger_ms;

class sip_connection {
public:
  sip_connection(tcp_socket const& handle, bool incoming);
  // Never copied: the TLS state holds the session's keys. A record is made aside and moved into
  // its table entry once (enter_sip_connection).
  sip_connection(sip_connection const&) = delete;
  sip_connection& operator=(sip_connection const&) = delete;
  sip_connection(sip_connection&& other);
  ~sip_connection();

  str key;    // the entry's key: the peer's address and port as text
  str input;  // received (for TLS: decrypted) bytes not yet framed
  bool use_tls = false;
  tls tls_state;  // server role unless the system opened the connection
  tcp_socket socket;
  bool incoming = false;
  std::set<str> registrations;  // Call-IDs of registrations bound here (the registrar's)
  rtimestamp last_activity;     // a message, STUN message or keep-alive byte last taken
  bool outbound = false;        // an outbound registration uses it: keep-alives are answered
  uint64_t serial = 0;          // tells a replacement under the same key from this record
  // How far framing got with the message at the front of `input`, so that a message arriving
  // in many small reads is not searched again from its start on every read. All three are
  // reset whenever bytes are taken from the front.
  int32_t head_searched = 0;   // leading bytes of `input` already searched for an end of head
  int32_t message_length = 0;  // the front message's whole length once its head is complete
  // Leading bytes of `input` known to hold no line end, or -1 once the first line was found
  // to be a SIP start line.
  int32_t first_line_searched = 0;
  // When the first byte of the incomplete message head at the front of `input` came; zero
  // while `input` holds no incomplete head.
  rtimestamp head_started;
  int32_t messages_taken = 0;  // SIP messages handed on
  // Set when framing broke after messages were handed on or a 400 was sent for the broken
  // message: the connection lingers for the answers before it closes.
  bool answer_before_close = false;
  rtimestamp closing_since;  // zero while open; from then on received bytes are dropped
  bool write_shut = false;

  // Bytes read from the socket: through TLS when `use_tls`, then framed and handed on. False
  // when the stream cannot be framed, or when a message or the unframed input would pass
  // sip_connection_input_limit (logged; the caller closes the connection). The outcome does
  // not depend on how the stream was split into reads. When a message handed on closes or
  // replaces this record's table entry, framing stops there (the record no longer exists; the
  // caller finds the entry gone). Works on a null socket handle too (the peer address is then
  // empty and what is sent back is dropped).
  [[nodiscard]] bool receive(str const& bytes);
  // Application bytes to the peer, through TLS when `use_tls`.
  void send(str const& bytes);
  // Bytes to the socket as they are; the rest waits until the socket is writable.
  void send_raw(str const& bytes);
  // One STUN message taken from the stream: a Binding Request is answered with the peer's
  // address (RFC 3489 11.2.1 MAPPED-ADDRESS; IPv4 peers only).
  void stun(str const& bytes);

  static int32_t objects;  // live records (statistics); guarded by srv_run_mutex
};

// Guarded by srv_run_mutex.
extern std::map<str, sip_connection> sip_connections;
int sip_connection_count();

// The loop of a connection thread, on the record inside its table entry. Called and returns
// with srv_run_mutex held; the caller then erases the entry (when it is still this record's).
void run_sip_connection(sip_connection& connection) REQUIRES(srv_run_mutex);
// The idle limit: setting `max_expires` plus 60 seconds.
int sip_connection_idle_seconds();
// Body of the thread of a connection the socket thread accepted (`tls`: on a TLS listener):
// serves the connection until it closes. Called without srv_run_mutex; it takes the lock
// itself, and copies and drops socket handles only with it held (their reference counts are
// guarded by it).
void incoming_sip_connection_thread(tcp_socket const& accepted, bool tls);
// Enters a connection the system opens towards `destination` under `key`, queues `text` as
// its first output (behind the TLS handshake for TLS) and starts its thread. Over TLS the
// server's certificate is checked for sip_tls_server_name(message, destination).
void open_sip_connection(str const& key, ip_port const& destination, bool tls, str const& text,
                         sip_message const& message) REQUIRES(srv_run_mutex);
// The name a TLS server must prove it owns when `message` goes to it at `destination`
// (RFC 5922 4): for a request the host of the URI it was routed by (the first Route of a
// loose route, else the outbound proxy, else the Request-URI), so a DNS name, not the address
// it resolved to; the address itself when that host is an address literal, and for responses.
[[nodiscard]] str sip_tls_server_name(sip_message const& message, ip_port const& destination);
// Moves a record into the table under its key (`record` is left empty; the caller drops it with
// srv_run_mutex still held): an older entry with that key is closed and replaced (its thread
// sees the change after its wait and ends). Returns the entry.
sip_connection& enter_sip_connection(sip_connection& record);
// Erases the entry of `key` when it is still the record with `serial`.
void erase_sip_connection(str const& key, uint64_t serial);

// Whether a connection has proven itself: a registration is bound to it or a dialog uses it
// (connection_in_dialog_hook). Proven connections are never evicted and do not count against
// their source's share of the table.
[[nodiscard]] bool sip_connection_proven(sip_connection const& connection);
// Accepted connections from `address` (raw bytes, as ip_port::address) that have proven
// themselves. Walks the table; called only when a source is at its share.
[[nodiscard]] int sip_proven_connections_from(str const& address);
// When the table is full: closes the accepted connection idle longest (by last_activity) that
// has not proven itself, so that `newcomer` (for the log) takes its room. Its thread is woken
// and ends; its entry is gone at once. False when every accepted connection has proven itself.
[[nodiscard]] bool evict_idle_sip_connection(ip_port const& newcomer);

// Removes the registrations of the set (the registrar's hook; each one is logged).
void drop_connection_registrations(std::set<str> registrations);
// The registrar's removal of a registration by Call-ID; registered at start-up. Null: nothing
// is removed.
extern void (*remove_registration_hook)(str const& call_id);

// Whether connections the system opens over TLS check the server's certificate chain and its
// name (sip_tls_server_name) against the trusted roots. On by default; an administrator
// may switch it off for peers with certificates that cannot be checked. Written at start-up.
extern bool sip_tls_verify_peer;

// Tests only: when set, framed messages, and the heads of messages whose body cannot be framed,
// go here instead of to handle_sip_packet and answer_unframed_head. Null in the daemon.
extern void (*sip_connection_deliver)(str const& key, str const& message, ip_port const& peer,
                                      str const& transport);

// Whether the transport serves stream connections at all: set by sip_connection_register, once
// at start-up before the SIP threads run, and only read afterwards. While it is false the socket
// thread closes accepted connections at once and no connection is opened (a packet that needs
// one waits for its transaction timer); tests of datagrams alone and the stream fuzz target keep
// it so.
extern bool sip_streams_served;
// Switches stream connections on (sip_streams_served); once at start-up.
void sip_connection_register();

// The connection table is keyed by the peer's address and port as text (ip_port::to_text).
// Caller holds srv_run_mutex for each of these.
// Sends application bytes on the connection (through TLS when it uses TLS). False when the key
// names no connection.
bool sip_connection_send(str const& key, str const& bytes);
// Peer endpoint and TLS flag of the connection; false when the key names none.
bool sip_connection_peer(str const& key, ip_port& peer, bool& tls);
// The local endpoint of the connection's socket; false when the key names none.
bool sip_connection_local_address(str const& key, ip_port& local);
