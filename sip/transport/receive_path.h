// The receive path: every SIP message received over UDP, TCP or TLS passes through
// handle_sip_packet, which applies the access list, purges old pending packets, parses,
// counts, answers keep-alives, traces, drops repetitions, stamps the top Via of a request with
// its source and hands the message to the call-port dispatch.
//
// Everything runs under srv_run_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/str.h"
#include "net/ip_port.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_uri.h"

// SIP messages received and sent. Written under srv_run_mutex; read without it by SNMP and the
// status pages, hence atomic.
extern std::atomic<uint32_t> sip_receive;
extern std::atomic<uint32_t> sip_transmit;

// One complete message `text` from `source`, received on the socket `key` over `transport`
// ("udp", "tcp", "tls").
void handle_sip_packet(str const& key, str const& text, ip_port const& source,
                       str const& transport);

// The block a request handed up by handle_sip_packet lives in, for a layer above that keeps the
// request (a queue waiting for the control half): when `message` is the one handle_sip_packet
// is handing up on this thread, its own heap block is given away and nothing is copied or
// moved; the caller's reference stays valid for as long as the returned block lives. Any other
// message is moved into a new block. Either way the caller owns the block, and must not let
// it go before the hook it was handed up by returns. Caller holds srv_run_mutex.
std::unique_ptr<sip_message> take_received_message(sip_message& message);

// Set by the SIP socket thread while what it reads from a SIP UDP socket has waited long, or
// while the socket's receive queue is more than three quarters full (the kernel will soon drop
// datagrams); cleared once the waits are short and the queue is below a quarter.
// Meanwhile new requests (no To tag) that arrive over UDP are answered 503 at once instead of
// being handled: each one costs little more than its parse, the queue drains, and no client is
// left retransmitting into a full queue. Guarded by srv_run_mutex.
extern bool sip_udp_backlogged;
// Requests answered 503 because of the backlog since start. Guarded by srv_run_mutex.
extern int64_t sip_backlog_refused;

// A stateless 503 with Retry-After for `request`, sent where it came from and not kept
// (RFC 3261 21.5.4). Nothing for an ACK.
void answer_service_unavailable(sip_message const& request, int retry_after_seconds);

// A message head on a stream whose body cannot be framed (a malformed or conflicting
// Content-Length): a request gets its 400 on the connection before the connection closes
// (RFC 3261 18.3); nothing is handed on.
void answer_unframed_head(str const& key, str const& head, ip_port const& source,
                          str const& transport);

// Stamps the top Via of a received request: rport gets the source port, and received the
// source address when it differs from the sent-by host (RFC 3261 18.2.1, RFC 3581 4).
void set_via_received(sip_message& message, ip_port const& source);

// Sends bytes on the SIP socket `key` (to `destination` when it is a UDP socket). Inside a
// turn (below) a UDP datagram waits in the turn's queue. Caller holds srv_run_mutex.
void send_to_sip_socket(str const& key, ip_port const& destination, str const& bytes);

// A turn of a SIP thread: its work between two waits (the socket thread's pass, the timer
// thread's run of due timers). From sip_send_turn_begin to sip_send_turn_end the SIP UDP
// datagrams of send_to_sip_socket wait in one queue and leave together, in one system call,
// when a turn ends, so that a burst of answers does not cost a system call each. A thread
// ends its turn before it waits, so nothing it sent waits for a later wake-up. Inside a turn
// srv_run_mutex is released only between two commands of the server drain; whoever sends in
// that window (the other SIP thread, a connection thread) queues behind what waits, and the
// turn still open sends it, so the datagrams of every socket keep the order they were sent
// in. A thread that cannot batch (no io_uring, or forbidden) opens no turn; while no turn is
// open every datagram leaves at once. Caller holds srv_run_mutex; a thread's turns do not nest.
void sip_send_turn_begin();
void sip_send_turn_end();
// Sends what waits in the turns' queue now (before the SIP sockets close, so that no datagram
// leaves by a later socket that gets the same descriptor). Caller holds srv_run_mutex.
void sip_send_queued();
// Datagrams waiting in the turns' queue (tests). Caller holds srv_run_mutex.
int sip_send_waiting();

// Erases finished pending packets and unfinished ones older than 300 s, at most 20 per call,
// oldest first; the newest packet is never examined.
void remove_expired_packets();

// A SIP URI naming the local end of the socket with address placeholders.
sip_uri contact_uri_for_socket(str const& key);

// Largest message the receive path accepts; a bigger text is dropped with a log line.
constexpr int32_t max_sip_message_size = 65536;
