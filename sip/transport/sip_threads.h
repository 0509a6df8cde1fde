// The SIP socket thread and the SIP timer thread of the server half.
//
// The socket thread waits (poll) on every SIP UDP socket, every SIP TCP and TLS listener and
// the two DNS client sockets, and hands each arrival on: SIP datagrams to the receive path,
// STUN datagrams to the trunks, new connections to a thread of their own, DNS answers to the
// resolver. The timer thread runs the due timers of sip_thread_queue. Both hold srv_run_mutex
// whenever they work and release it only while they wait.
#pragma once

#include "core/lock.h"
#include "core/str.h"
#include "net/ip_port.h"
#include "net/tcp_socket.h"

// Posted by a new connection thread once it has called accept on its listener.
extern semaphore sip_tcp_thread_accepted;

// Body of the SIP socket thread; never returns.
[[noreturn]] void run_morlet_sip();
// Body of the SIP timer thread; never returns.
[[noreturn]] void sip_timer_thread();

// Starts both threads (detached); the socket thread first opens the DNS client sockets. For
// start-up and tests; single_threaded must be clear.
void start_sip_threads();

// One datagram read from the SIP UDP socket `key`: STUN to the trunks, a complete SIP message
// to the receive path, anything else dropped (logged when 5 bytes or longer). An empty
// datagram is a failed receive whose `source` the socket's error queue named.
void handle_sip_datagram(str const& key, str const& datagram, ip_port const& source);

// Hands a readable listener to a thread of its own and waits until that thread has accepted.
// Called with srv_run_mutex held; returns with it held.
void start_accept_thread(tcp_tls_socket const& listener);
