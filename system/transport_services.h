// Start-up wiring of the SIP transport into the running exchange: the services the transport
// calls upward, and the transport's counters and containers that SNMP and the statistics dump
// read.
#pragma once

#include "net/ip_port.h"

// Registers, once, single-threaded, before the worker threads start:
// - the message writer's address lookup (get_local_sip_address), so that the {x-pre-*}
//   placeholders of outgoing messages name the socket the message leaves by;
// - DNS routing of pending packets and the SIP TCP/TLS connection services;
// - the unknown-source test of the receive path: until the registrar and the trunks exist, no
//   source is known, so every request except OPTIONS, PING and SERVICE counts toward automatic
//   blacklisting;
// - SNMP objects 10 and 11 (SIP messages received and sent);
// - the statistics dump's lines for SIP connections and connection objects, pending and
//   received packets, dirty hosts and dialog CSeqs (each counter takes srv_run_mutex).
void register_transport_services();

// The unknown-source test registered above: true for every source.
bool every_source_unknown(ip_port const& source);
