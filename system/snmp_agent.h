// SNMPv1 agent (RFC 1157): answers GetRequest for the exchange's counters under the enterprise
// subtree 1.3.6.1.4.1.58213.1, every value an INTEGER.
//
// Objects 1.3.6.1.4.1.58213.1.n (n = 14 and 15 take one more sub-identifier, a trunk row id):
//   1 call rows, 2 registration rows, 3 message rows, 4 unconnected call records, 5 connected
//   call records, 6 media load %, 7 e-mails sent, 8 e-mails failed, 9 last e-mail failed,
//   10 SIP messages received, 11 SIP messages sent, 12 string memory, 13 calls without
//   reference, 14.t calls on trunk t, 15.t registration status of trunk t, 16 uptime seconds.
// Sub-identifiers after n (after t) are ignored, so "...1.1.0" reads object 1.
//
// Runs on the main thread with pbx_mutex held; keeps no state of its own.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "net/ip_port.h"
#include "net/udp.h"

// Where the values of the objects that other subsystems own come from: n is the object number,
// t the trunk id for 14 and 15. Returns false when the object does not exist (an unknown trunk,
// a trunk that does not register for 15). Registered by start-up; while it is null those objects
// read 0 and the trunk objects do not exist. Objects 12 and 16 the agent answers itself.
using snmp_value_function = bool (*)(int n, int t, int32_t* value);
extern snmp_value_function snmp_value_source;

// Handles one datagram from `source` received on `socket` and sends the answer there. Requests
// from untrusted sources (setting `snmp_trusted_ip`), with another version or community (setting
// `ip_snmp_community`), or that are not a GetRequest, are logged and dropped.
void handle_snmp_packet(udp& socket, str const& datagram, ip_port const& source);

// The response to one request as the handler would send it; empty when the request is dropped.
// The source check is the caller's.
str snmp_response(str const& datagram);

// Content octets of an INTEGER: two's complement in the fewest octets that keep the sign.
str snmp_integer_octets(int32_t value);
