#include "sip/transport/repetition.h"

#include <unordered_map>
#include <set>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_trace.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

std::map<int32_t, received_packet> received_packets;
int32_t received_packet_counter = 0;

// Received messages by Call-ID and CSeq number: a repetition always shares both, so the check
// looks at a handful of entries however many messages arrive per second. Guarded by
// srv_run_mutex.
static std::unordered_map<str, std::set<int32_t>> received_by_transaction;

static str transaction_index_key(str const& call_id, uint32_t cseq) {
  str key = call_id;
  key.append_char(' ');
  key += str(cseq, 0);
  return key;
}

std::vector<int32_t> received_packets_of(str const& call_id, uint32_t cseq) {
  auto it = received_by_transaction.find(transaction_index_key(call_id, cseq));
  if (it == received_by_transaction.end()) return {};
  return std::vector<int32_t>(it->second.begin(), it->second.end());
}

void erase_received_packet(int32_t number) {
  auto entry = received_packets.find(number);
  if (entry == received_packets.end()) return;
  repetition_key const& k = entry->second.key;
  auto it = received_by_transaction.find(transaction_index_key(k.call_id, k.cseq));
  if (it != received_by_transaction.end()) {
    it->second.erase(number);
    if (it->second.empty()) received_by_transaction.erase(it);
  }
  received_packets.erase(entry);
}

void clear_received_packets() {
  received_packets.clear();
  received_by_transaction.clear();
}

static void remember(repetition_key&& key, ip_port const& source) {
  int32_t number = received_packet_counter;
  // A daemon that runs for months passes 2^31 messages; the numbers start again at 0.
  received_packet_counter = number == INT32_MAX ? 0 : number + 1;
  received_packet& entry = received_packets.try_emplace(received_packets.end(), number)->second;
  received_by_transaction[transaction_index_key(key.call_id, key.cseq)].insert(number);
  entry.key = std::move(key);
  entry.source = source;
  entry.removal_timer.start_in(sip_thread_queue, rtimestamp::from_ms(received_packet_lifetime_ms),
                               callback(remove_received_packet, number));
}

// RFC 3261 17.2.1 and 13.2.2.4: a repeated request over UDP gets the stored response again, a
// repeated final response to an INVITE the stored ACK.
static void resend_stored_answer(sip_message const& message, bool request_side) {
  for (int32_t n : pending_packets_of_call(message.call_id)) {
    pending_packet& p = pending_packets.find(n)->second;
    sip_message const& m = p.message;
    bool match = request_side ? (!m.request && m.cseq == message.cseq)
                              : (m.request && m.method == m_ack && m.cseq == message.cseq);
    if (!match) continue;
    if (p.transport == transport_type::udp) {
      send_to_sip_socket(p.socket, p.destination, p.sent_text);
      log_sip_message(m, p.destination.to_text_with_transport(c_udp), "Tm", p.sent_text);
    }
    return;
  }
}

static bool is_repetition(repetition_key const& key) {
  auto it = received_by_transaction.find(transaction_index_key(key.call_id, key.cseq));
  if (it == received_by_transaction.end()) return false;
  for (int32_t n : it->second) {
    if (received_packets.find(n)->second.key.matches(key)) return true;
  }
  return false;
}

// Sends the request again with credentials; true when it did (RFC 3261 22.2).
static bool answer_challenge_once(sip_message const& message, pending_packet& packet,
                                  sip_message& work) {
  std::vector<str> www = message.get_headers(c_www_authenticate, str());
  std::vector<str> proxy = message.get_headers(c_proxy_authenticate, str());
  if ((www.empty() && proxy.empty()) || work.challenge_answers > 0 || work.auth_user.is_empty())
    return false;
  sip_message q = work;
  if (log_enabled(log_sip, 8))
    log_message(log_sip, 8, str_format("Answer challenge with username %s", q.auth_user));
  q.remove_header(c_authorization, str());
  q.remove_header(c_proxy_authorization, str());
  work.challenge_answers++;
  q.challenge_answers = work.challenge_answers;
  if (!answer_challenge(message, q, www, proxy, q.auth_user, q.auth_password, q.port_index))
    return false;
  if (packet.transport != transport_type::none) q.preset_route = packet_route_text(packet);
  if (q.method == m_invite) {
    sip_message ack(m_ack, message.from, message.to, message.call_id, m_ack);
    ack.route = work.route;
    ack.strict_routing = work.strict_routing;
    ack.request_uri = work.request_uri;
    ack.socket_key = work.socket_key;
    ack.invite_transaction = true;
    if (packet.transport != transport_type::none) ack.preset_route = q.preset_route;
    send_packet(ack);
  }
  send_packet(q);
  return true;
}

// Matches a response or an ACK to the pending packet it answers; true when a challenge was
// answered here.
static bool match_pending(sip_message const& message, sip_message& work) {
  str method = message.request ? m_invite : message.cseq_method;
  for (int32_t n : pending_packets_of_call(message.call_id)) {
    auto it = pending_packets.find(n);
    if (it == pending_packets.end()) continue;
    pending_packet& p = it->second;
    sip_message const& m = p.message;
    if (m.request == message.request || m.cseq != message.cseq || m.cseq_method != method) continue;
    if (message.request || message.status >= 200) p.answered = true;
    p.retransmission_timer.cancel();
    if (p.original) {
      if (p.transport != transport_type::none) p.original->preset_route = packet_route_text(p);
      work = *p.original;
    }
    if (!p.finished) {
      int seconds = (m.cseq_method == m_message || m.cseq_method == m_notify) ? 1 : 180;
      p.transaction_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(seconds),
                                   callback(pending_packet_timeout, n));
    }
    if (message.status >= 400 && message.status <= 499 && answer_challenge_once(message, p, work))
      return true;
  }
  return false;
}

bool message_repetition(sip_message const& message, str const& transport, sip_message& work) {
  assert_locked(srv_run_mutex, "message_repetition");
  work = sip_message();
  bool udp = transport.equals_nocase(c_udp);
  bool request_side = udp && message.request && message.method != m_ack;
  bool response_side =
      udp && !message.request && message.status >= 200 && message.cseq_method == m_invite;
  repetition_key key(message);
  if (is_repetition(key)) {
    if (request_side || response_side) resend_stored_answer(message, request_side);
    return true;
  }
  remember(std::move(key), message.source);
  if (message.request && message.method != m_ack) return false;
  return match_pending(message, work);
}
