// Start-up wiring of the SIP transport into the running exchange: the services the transport
// calls upward, and the transport's counters and containers that SNMP and the statistics dump
// read.
#pragma once

// Registers, once, single-threaded, before the worker threads start:
// - the message writer's address lookup (get_local_sip_address), so that the {x-pre-*}
//   placeholders of outgoing messages name the socket the message leaves by;
// - SNMP objects 10 and 11 (SIP messages received and sent);
// - the statistics dump's lines for SIP connections and connection objects, pending and
//   received packets, dirty hosts and dialog CSeqs (each counter takes srv_run_mutex).
// The call-port dispatch, the registrar's unknown-source test, DNS routing and the connection
// services are registered by start_threads.
void register_transport_services();
