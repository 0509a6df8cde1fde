// The SIP socket thread and the SIP timer thread of the server half, and the start and stop of
// every SIP thread.
//
// The socket thread waits (poll) on every SIP UDP socket, every SIP TCP and TLS listener and
// the two DNS client sockets, and hands each arrival on: SIP datagrams to the receive path,
// STUN datagrams to the trunks, new connections to a thread of their own, DNS answers to the
// resolver. The timer thread runs the due timers of sip_thread_queue. Both hold srv_run_mutex
// whenever they work and release it only while they wait.
//
// In production the threads run until the process ends. A process that wants to end without
// freeing tables under running threads (the daemon on SIGTERM, test programs) calls
// stop_sip_threads first; start_sip_threads may then start them again. Start and stop are
// called by one controlling thread (never a SIP thread), with no lock held.
#pragma once

#include "core/lock.h"
#include "core/str.h"
#include "core/time_value.h"
#include "net/ip_port.h"
#include "net/tcp_socket.h"

// Body of the SIP socket thread: opens the SIP listening ports and serves them until
// stop_sip_threads; returns without srv_run_mutex.
void run_morlet_sip();
// Body of the SIP timer thread: runs due timers of sip_thread_queue until stop_sip_threads;
// returns without srv_run_mutex.
void sip_timer_thread();

// Has the socket thread run `work(true)`, with srv_run_mutex held and in a pass of its own,
// once the rtimestamp clock reaches `due`; its waits end by then. For a task due soon that a
// timer of sip_thread_queue would run only after waking the SIP timer thread, which then waits
// again until it is due: the socket thread, woken by every arrival, takes it on in its own
// waits instead. False when it cannot (it does not run or is stopping, it holds another work's
// task, or it has no timer descriptor and waits already past `due`): the caller then arms its
// timer. A later request of the same work keeps the earlier due time of the two. A task left
// when the thread ends is handed back by `work(false)`, srv_run_mutex held, for its owner to
// arm its timer. Caller holds srv_run_mutex.
bool sip_socket_thread_run_at(rtimestamp due, void (*work)(bool due));

// Starts the socket thread (which first opens the DNS client sockets) and the timer thread;
// nothing when they already run. single_threaded must be clear. Returns the number of threads
// that could not be created, each logged.
int start_sip_threads();

// Stops every SIP thread: the socket and timer threads are woken and joined, every connection
// thread closes its connection (its registrations stay bound) and ends, and the SIP listening
// sockets are closed. Connection threads are waited for at most sip_stop_wait_ms; false when
// some were still running then (logged). Nothing when the threads do not run. Until the next
// start, connection threads started meanwhile end at once.
[[nodiscard]] bool stop_sip_threads();
constexpr int sip_stop_wait_ms = 10000;

// True from the beginning of stop_sip_threads until the next start. Any thread.
bool sip_threads_stopping();
// A descriptor that is readable from the beginning of stop_sip_threads until the next start;
// every SIP thread adds it to its wait. -1 before the first start.
int sip_stop_descriptor();

// Starts a detached connection thread running `body(argument)` and counts it until the body
// has returned, so that a stop can wait for it. False when it could not be created (nothing
// runs then; the caller still owns `argument`).
[[nodiscard]] bool start_sip_connection_thread(void* (*body)(void*), void* argument);
// Connection threads whose body has not yet returned. Any thread.
int sip_connection_threads();

// One datagram read from the SIP UDP socket `key`: STUN to the trunks, its SIP message (RFC
// 3261 18.3: up to its Content-Length, else to its end) to the receive path, anything without a
// complete head dropped (logged when 5 bytes or longer). An empty datagram is ignored.
void handle_sip_datagram(str const& key, str const& datagram, ip_port const& source);
// Reads the waiting datagrams (a batch) from the SIP UDP socket `key` whose descriptor is `fd`
// (skipped when the table no longer holds that socket) and handles them: a failed receive, and
// with `error_waiting` (the poll said POLLERR) each queued report, is an ICMP error for the
// address taken from the error queue; a datagram goes to handle_sip_datagram. Caller holds
// srv_run_mutex.
void read_sip_udp_socket(str const& key, int fd, bool error_waiting = false);

// Whether UDP requests read at `now_ns` after waiting `wait_ns` in the receive queue have been
// late for long enough to shed new requests; `late_since_ns` (0: none) is kept between calls.
bool udp_wait_lasting(int64_t wait_ns, int64_t now_ns, int64_t& late_since_ns);
// Whether `waiting` bytes of a receive queue of `size` fill it enough to shed new requests:
// past three quarters of it, and once shedding (`shedding`) until it is down to a quarter.
bool udp_queue_full(int64_t waiting, int64_t size, bool shedding);

// ---- Accepting SIP TCP and TLS connections ----------------------------------------------
// The socket thread accepts a connection as soon as its listener is readable, so the kernel's
// queue never holds genuine clients behind a flood. Each accepted connection is handed to a
// thread of its own (incoming_sip_connection_thread), except that connections from
// one source address past its eighth are handed on at most one per 500 ms: the others wait,
// accepted, in the order they came. One source holds at most a 32nd of the limit (at least 8)
// in connections that carry no registration and no dialog. At most sip_tcp_connection_limit()
// accepted connections are served or waiting at once; past it the connection idle longest that
// carries no registration and no dialog is closed for the new one, and only when there is none
// is the new connection reset. Everything here runs on the socket thread (tests call it
// directly) with srv_run_mutex held.

// Accepts one connection waiting on `listener`, if any, and serves it, queues it behind its
// source's pause, or refuses it.
void accept_sip_connection(tcp_tls_socket const& listener);
// Hands on the first waiting connection of every source whose pause is over. Returns the
// milliseconds until the next waiting connection may be handed on, -1 when none waits.
int serve_waiting_sip_connections();
// Closes every waiting connection (the socket thread ends).
void drop_waiting_sip_connections();
// Setting `tcpcon_sip`; a value that is not a positive number gives 256.
int sip_tcp_connection_limit();
// Accepted connections waiting or served by a thread that has not ended.
int sip_accepted_connections();
