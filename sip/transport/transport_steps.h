// The direct route steps ("udp", "tcp" and "tls" followed by an address and a port), the write
// of a pending packet to its socket or connection, the fail-over of packets whose destination
// refused a connection, the CSeq counters of dialogs, and the transport's table sizes.
//
// Everything runs under srv_run_mutex.
#pragma once

#include <cstdint>
#include <map>

#include "core/str.h"
#include "core/timer.h"
#include "net/ip_port.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/pending_packet.h"

// The SRV prefixes of the NAPTR steps and the Via parameter send_packet adds.
extern str srv_prefix_udp;  // "_sip._udp."
extern str srv_prefix_tcp;  // "_sip._tcp."
extern str srv_prefix_tls;  // "_sips._tcp."
extern str c_rport_param;   // ";rport"
// The trace label of a message's first sending ("Tx"). Made once; read only.
extern str const c_tx_tag;

// A direct step: true when the message went to the transport (routing stops), false to go on
// with the next step (the step was skipped: secure message over UDP, DISCOVER).
[[nodiscard]] bool route_step_udp(int number, pending_entry entry, pending_packet& packet,
                                  str const& step);
[[nodiscard]] bool route_step_tcp(int number, pending_entry entry, pending_packet& packet,
                                  str const& step);
[[nodiscard]] bool route_step_tls(int number, pending_entry entry, pending_packet& packet,
                                  str const& step);
// The same for a first step known as a transport and a destination, never written as a step
// text: `packet.route_steps` holds only the steps after it.
[[nodiscard]] bool route_step_at_once(int number, pending_packet& packet,
                                      transport_type transport, ip_port const& destination);
// True for the first words "udp", "tcp" and "tls" (any case).
[[nodiscard]] bool is_direct_step(str const& kind);

// Writes the packet's prepared message to its transport and destination; `tag` is the trace
// label ("Tx", "Tr" for a retransmission).
void send_a_packet(pending_packet& packet, str const& tag);

// The Via value with its sent-protocol (first word) replaced by `protocol` (which ends with one
// blank); the value itself when it names that protocol already.
[[nodiscard]] str via_with_protocol(str const& via, char const* protocol);

// A final answer to a non-INVITE request, sent over UDP to `destination` the way send_a_packet
// would and kept with the entry of its request for repetitions (keep_received_answer). False,
// with nothing sent, when no entry would keep it: the caller then routes it as a pending packet.
[[nodiscard]] bool send_udp_answer_kept(sip_message& message, ip_port const& destination);

// The destination refused a connection (or a UDP send came back refused): every packet that
// went there takes its next route step, the newest first.
void on_connection_refused(str const& transport, ip_port const& address);

// The CSeq state of one Call-ID.
struct dialog_cseq {
  int32_t counter = 0;      // the CSeq number the next request takes
  int32_t invite_cseq = 0;  // the number of the last INVITE, reused by ACK and CANCEL
};
// Guarded by srv_run_mutex.
extern std::map<str, dialog_cseq> dialog_cseqs;
// Starts the counter of a Call-ID at a random number below 32768; an existing one stays.
void create_dialog_cseq(str const& call_id);
// The CSeq number of the next request of the method on the Call-ID; a random number when the
// Call-ID has no counter.
[[nodiscard]] int32_t next_cseq(str const& method, str const& call_id);
void remove_dialog_cseq(str const& call_id);

// Destinations marked unreachable, by transport:address:port. Nothing marks one yet, so the
// table stays empty; hearing from a destination clears its mark. Guarded by srv_run_mutex.
extern std::map<str, timeout> dirty_hosts;
void set_dirty_host(str const& transport, ip_port const& address, bool mark);
[[nodiscard]] bool is_dirty_host(transport_type transport, ip_port const& address);

// Removal timer of a received message.
void remove_received_packet(int number);

// Table sizes for the statistics text, and the web status variable "pending_packets".
int pending_packets_size();
int received_packets_size();
int dirty_hosts_size();
int dialog_cseqs_size();
str pending_packets_text();

// Empties pending_packets, received_packets and dirty_hosts, destroying their timers without
// any local response (the Reset command of the internal bus).
void reset_transport_tables();
