// Repetition detection and response matching for every parsed received message.
//
// A message received again within 32 s is dropped; over UDP a repeated request gets the stored
// response again and a repeated final response to an INVITE the stored ACK. New messages are
// kept 32 s in `received_packets`. Responses and ACKs are matched to the pending packet they
// answer, which stops its retransmission and re-arms its transaction timer, and a 4xx challenge
// to one of our own requests is answered once with credentials.
//
// Everything runs under srv_run_mutex.
#pragma once

#include <cstdint>
#include <map>

#include "core/str.h"
#include "core/timer.h"
#include "sip/syntax/sip_message.h"

class received_packet {
public:
  received_packet() = default;
  received_packet(received_packet const&) = delete;
  received_packet& operator=(received_packet const&) = delete;

  repetition_key key;     // what a later copy of the message is recognised by
  ip_port source;         // where it came from: answers to stream requests go back there
  timeout removal_timer;  // runs remove_received_packet after 32 s
};

// By receive number (0, 1, 2, ...: oldest first). Guarded by srv_run_mutex.
extern std::map<int32_t, received_packet> received_packets;
extern int32_t received_packet_counter;

constexpr int received_packet_lifetime_ms = 32000;

// True: the message was consumed (a repetition, or a challenge answered here) and must not be
// dispatched. `transport` is "udp", "tcp" or "tls"; `work` is scratch space of the caller.
[[nodiscard]] bool message_repetition(sip_message const& message, str const& transport,
                                      sip_message& work);

// The numbers of the received messages with this Call-ID and CSeq number, oldest first.
std::vector<int32_t> received_packets_of(str const& call_id, uint32_t cseq);
// Erases one received message and its index entry; an absent number is ignored.
void erase_received_packet(int32_t number);
void clear_received_packets();
