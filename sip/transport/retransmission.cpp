/*
 * Repeats unanswered UDP packets with a doubling multiplier and, once that passes its limit, moves
 * the packet to its next route step. When no step is left, or the transaction times out, control
 * ends in pending_packets_erase, which marks the packet finished, stops its timers and reports the
 * outcome through a hook at most once. A number may belong to a pending packet or, after an
 * answer, to a smaller answered record, so a failed look-up in pending_packets is followed by one
 * among the answered packets. The shared state is guarded by srv_run_mutex.
 */
#include "sip/transport/retransmission.h"

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

// Takes the next route step after the current destination went silent.
static void next_route_step(int number, pending_packet& packet) {
  bool discover = packet.message.method == m_discover;
  while (true) {
    if (packet.route_steps.empty()) {
      // A discover packet is not failed when its steps run out; its end comes through
      // pending_packets_erase, which calls the finishing hook. For a response the text is empty,
      // which only suppresses the log line.
      if (!discover)
        final_transport_error(number, packet.message.request ? packet.message.method : str());
      return;
    }
    str step = packet.route_steps.front();
    // The step stays at the front of the queue, since route_packet takes over from here.
    if (!is_direct_step(step.word(0, str::lws))) {
      route_packet(number);
      return;
    }
    packet.transport = transport_type::from_text(step.word(0, str::space));
    packet.destination.address = parse_ip_address(step.word(1, str::space));
    packet.destination.port = step.word(2, str::space).to_int();
    packet.route_steps.pop_front();
    if (discover) {
      // Discovery sends nothing here: each direct step is handed over as a candidate address and
      // the loop goes on.
      if (add_to_trusted_hook)
        add_to_trusted_hook(packet.message.discover_trunk, packet.transport, packet.destination);
      continue;
    }
    // The step is already popped, so skipping a dirty host still advances the loop.
    if (is_dirty_host(packet.transport, packet.destination)) continue;
    send_a_packet(packet, "Tx");
    if (packet.retransmit && packet.transport == transport_type::udp) {
      // The previous destination may have left the multiplier beyond the limit; without the reset,
      // the first resend to this one would give up at once.
      packet.multiplier = 1;
      arm_retransmission(number, packet);
    }
    return;
  }
}

void resend_packet(int number) {
  assert_locked(srv_run_mutex, "resend_packet");
  auto it = pending_packets.find(number);
  if (it == pending_packets.end()) {
    // An answered packet sends nothing more (its timer was cancelled at the answer).
    if (find_answered_packet(number) != nullptr) return;
    log_message(log_sip, 0,
                str_format("resend_packet: Could not find packet with number %d", -number));
    return;
  }
  pending_packet& packet = it->second;
  // A finished transaction sends nothing more (its timer is normally cancelled already).
  if (packet.finished) return;
  // A packet that is not eligible, for instance one over TCP or without an address yet, goes
  // straight to the next route step.
  bool eligible = packet.retransmit && !packet.destination.address.is_empty() &&
                  packet.transport == transport_type::udp &&
                  !is_dirty_host(packet.transport, packet.destination) &&
                  packet.message.method != m_discover;
  if (eligible) {
    // Doubling comes before the test: a multiplier of 4 becomes 8, and the packet is sent and
    // re-armed with 8 only if 8 is within the limit.
    packet.multiplier *= 2;
    if (packet.multiplier <= largest_retransmission_multiplier) {
      send_a_packet(packet, "Tr");
      arm_retransmission(number, packet);
      return;
    }
    if (packet.message.request && log_enabled(log_sip, 8))
      log_message(log_sip, 8, str_format("Timeout on UDP transport layer (%d)", -number));
  }
  next_route_step(number, packet);
}

// The end of an answered packet: nothing goes to the call port (it was answered, or is an
// ACK), and the purge erases its record.
static void end_answered_packet(int number, answered_packet& record) {
  mark_packet_finished(number, record);
  cancel_answered_end(record);
}

void pending_packet_timeout(int number) {
  assert_locked(srv_run_mutex, "pending_packet_remove");
  auto it = pending_packets.find(number);
  if (it == pending_packets.end()) {
    if (answered_packet* record = find_answered_packet(number))
      end_answered_packet(number, *record);
    return;
  }
  // An answered packet makes no local answer at its end.
  if (!it->second.answered) it->second.set_failure(408, c_request_timeout);
  pending_packets_erase(it);
}

void pending_packets_erase(pending_entry entry) {
  assert_locked(srv_run_mutex, "pending_packets_erase");
  pending_packet& packet = entry->second;
  // Exactly one end per transaction: a finished packet is not answered again, and its timers
  // stop at once instead of at the purge.
  bool already = packet.finished;
  mark_packet_finished(entry->first, packet);
  packet.retransmission_timer.cancel();
  packet.transaction_timer.cancel();
  if (already) return;
  sip_message const& m = packet.message;
  // A 2xx to an INVITE that ends unanswered got no ACK, so the hook is told. Other responses, such
  // as a 486, end silently below.
  if (!m.request && !packet.answered && m.cseq_method == m_invite && m.status >= 200 &&
      m.status < 300 && unacknowledged_answer_hook) {
    unacknowledged_answer_hook(m);
    return;
  }
  if (!m.request || packet.answered) return;
  if (m.method == m_discover) {
    if (finish_trusted_address_hook) finish_trusted_address_hook(m.discover_trunk);
    return;
  }
  // An ACK never gets a response, so none is made up for it.
  if (m.method == m_ack) return;
  // The caller of a failed request gets a locally built response with the stored failure code, 408
  // after pending_packet_timeout.
  sip_message response(packet.failure_code, packet.failure_reason, m);
  response.local_response = true;
  if (travel_backward_hook) travel_backward_hook(response);
}

// Unlike pending_packet_timeout, this leaves the failure code as it was set earlier.
void pending_packets_erase2(int number) {
  assert_locked(srv_run_mutex, "pending_packets_erase2");
  auto it = pending_packets.find(number);
  if (it == pending_packets.end()) {
    if (answered_packet* record = find_answered_packet(number)) {
      end_answered_packet(number, *record);
      return;
    }
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Final Transport Error: Packet %d not found", -number));
    return;
  }
  pending_packets_erase(it);
}

void final_transport_error(int number, str const& text) {
  if (!text.is_empty() && log_enabled(log_sip, 5))
    log_message(log_sip, 5, str_format("Final transport error on %d: %s", -number, text));
  pending_packets_erase2(number);
}

void stop_message_repetition(str const& call_id, int cseq, str const& method) {
  assert_locked(srv_run_mutex, "stop_message_repetition");
  // The first match ends the search, so an older provisional response with the same CSeq is left
  // alone.
  for (int32_t n : pending_packets_of_call(call_id)) {
    auto it = pending_packets.find(n);
    if (it == pending_packets.end()) {
      // An answered provisional response has nothing left to stop, but is still the newest.
      answered_packet const* r = find_answered_packet(n);
      if (r == nullptr || r->request || r->status >= 200 || r->cseq != uint32_t(cseq) ||
          !r->text_equals(answered_packet::cseq_method, method))
        continue;
      return;
    }
    pending_packet& p = it->second;
    sip_message const& m = p.message;
    if (m.request || m.status >= 200 || m.cseq != uint32_t(cseq) || m.cseq_method != method)
      continue;
    // The transaction timer keeps running, so the packet stays pending until its normal end.
    p.retransmission_timer.cancel();
    return;
  }
}
