// SNTP server (RFC 4330, unicast): answers phones asking for the time with the host's clock.
//
// Off unless setting `ip_ntp_port` holds a port number. The main loop polls the two
// sockets and hands every datagram to `handle_sntp_request`. Main thread, pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "net/ip_port.h"
#include "net/udp.h"

// IPv4 and IPv6 clients; closed while the server is off. Main thread only.
extern udp sntp_socket4;
extern udp sntp_socket6;

// Opens the sockets from setting `ip_ntp_port` for the families start-up enabled. Called once.
void start_sntp_server();

// Answers one datagram from `source`; requests that are short or not in client mode are
// dropped silently.
void handle_sntp_request(str const& datagram, ip_port const& source);

// The 48-byte reply to `request` at wall-clock time `now_ms` (milliseconds since 1970), with
// `reference_id` (4 bytes) as the reference identifier; empty when the request is not a
// client request. Pure, for the handler and the tests.
str sntp_reply(str const& request, uint64_t now_ms, str const& reference_id);
