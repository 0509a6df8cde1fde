// The SIP listening sockets: the UDP sockets and the TCP and TLS listeners opened from settings
// 61 (ip_sip_udp_port), 62 (ip_sip_tcp_port) and 63 (ip_sip_tls_port), and the two lookups that
// tell which UDP socket a message leaves by and from which local address and port.
//
// Socket keys are one name space for every SIP socket: a UDP socket is "udp:" and a counter
// value ("udp:1"), a TCP or TLS connection its peer's address and port as text. A received
// message carries the key it came in on and an answer leaves by the socket its key names.
//
// Everything here runs under srv_run_mutex.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"
#include "net/ip_port.h"
#include "net/tcp_socket.h"
#include "net/udp.h"
#include "sip/syntax/transport_type.h"

// The SIP UDP sockets by key "udp:N"; N counts up from 1 over the whole run and is never
// reused. Guarded by srv_run_mutex.
extern std::map<str, udp> sip_udp_ports;
// The TCP (tls false) and TLS (tls true) listeners by key "N", counting likewise. Guarded by
// srv_run_mutex.
extern std::map<str, tcp_tls_socket> sip_tcp_ports;

// 1: a SIP port that cannot be opened ends the process (exit code 1); 0 (--no-check-ports): it
// is logged and the system runs on the others. Written by start-up before the threads run.
extern unsigned char check_ports;

// One bind entry of a port setting.
struct sip_bind_entry {
  str address;   // raw bytes: 4 or 16
  int port = 0;  // as written; open_sip_ports replaces an invalid one
};
// The bind entries of a blank-separated port setting: a bare port gives 0.0.0.0 when IPv4 is
// enabled and [::] when IPv6 is enabled; "address:port" (IPv6 in brackets) gives that address.
std::vector<sip_bind_entry> expand_sip_bind_addresses(str const& setting);

// The listen() backlog of the SIP TCP and TLS listeners (the most tcp_tls_socket::listen takes).
constexpr int sip_listen_backlog = 128;

// Opens the sockets from the settings; when the three settings are unchanged since the last
// call, does nothing. Otherwise closes every SIP UDP socket and listener and opens them all
// again under new keys (established connections stay). Caller holds srv_run_mutex.
void open_sip_ports();

// The key of the first UDP socket (in key order) of the destination's family (16 raw bytes:
// IPv6, else IPv4); empty when there is none.
[[nodiscard]] str first_sip_udp_socket(str const& destination);

// The local address and port a message over `transport` towards `destination` (raw bytes)
// leaves from; `key` names its socket or connection and may be empty. A socket bound to one
// address gives that address; only an any-address socket asks which local address routes to
// the destination. Never fails: unknown keys fall back to the listening ports and the system's
// local address for the destination.
ip_port get_local_sip_address(str const& key, transport_type transport, str const& destination);

// Registers get_local_sip_address as the message writer's placeholder lookup. Start-up.
void register_sip_address_lookup();

// For tests and a reset of the server half: closes every SIP socket and forgets the settings
// last applied, so the next open_sip_ports opens afresh (the key counters go on).
void close_sip_ports();
