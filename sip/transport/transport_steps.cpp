#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_steps.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_trace.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/repetition.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"

// Built at start-up in this order and destroyed in reverse at exit.
str srv_prefix_udp("_sip._udp.");
str srv_prefix_tcp("_sip._tcp.");
str srv_prefix_tls("_sips._tcp.");
str c_rport_param(";rport");
std::map<str, timeout> dirty_hosts;
std::map<str, dialog_cseq> dialog_cseqs;

bool is_direct_step(str const& kind) {
  return kind.equals_nocase_cstr("udp") || kind.equals_nocase_cstr("tcp") ||
         kind.equals_nocase_cstr("tls");
}

// Sets the packet's destination from a direct step text ("udp 10.0.0.1 5060": the transport,
// which the step's kind gives, the address and the port, separated by spaces), read in one pass.
static void take_direct_step(pending_packet& packet, str const& step) {
  char const* const base = step.data();
  char const* const end = base + step.length();
  char const* word[3] = {end, end, end};
  char const* word_end[3] = {end, end, end};
  char const* p = base;
  for (int i = 0; i < 3; i++) {
    while (p < end && *p == ' ') p++;
    word[i] = p;
    while (p < end && *p != ' ') p++;
    word_end[i] = p;
  }
  packet.destination.address =
      parse_ip_address(step.view(int(word[1] - base), int(word_end[1] - base)));
  // As str::to_int reads it.
  char const* d = word[2];
  char const* const d_end = word_end[2];
  while (d < d_end && *d == '\t') d++;
  if (d < d_end && *d == '+') d++;
  bool const negative = d < d_end && *d == '-';
  if (negative) d++;
  uint32_t port = 0;
  while (d < d_end && *d >= '0' && *d <= '9') port = port * 10 + uint32_t(*d++ - '0');
  packet.destination.port = int(negative ? 0u - port : port);
}

// Every packet sent names these; made once.
str const c_network_failure("Network Failure");
str const c_tx_tag("Tx");

// A direct step once its destination is set.
static bool hand_to_transport(int number, pending_packet& packet, transport_type transport) {
  packet.transport = transport;
  if (transport == transport_type::udp && packet.message.secure_only) {
    packet.set_failure(500, "Insecure Transport Layer");
    return false;
  }
  packet.set_failure(500, c_network_failure);
  if (packet.message.method == m_discover) {
    if (add_to_trusted_hook)
      add_to_trusted_hook(packet.message.discover_trunk, packet.transport, packet.destination);
    return false;
  }
  send_a_packet(packet, c_tx_tag);
  // A final answer to a non-INVITE request is sent again only for a repetition of its
  // request: the repetition store keeps its text, and the packet is done (no pending packet
  // per answer for 30 s, whatever the request rate).
  if (transport == transport_type::udp && !packet.message.request && !packet.retransmit &&
      keep_received_answer(packet.message, packet.socket, packet.destination, packet.sent_text)) {
    packet.transaction_timer.cancel();
    mark_packet_finished(number, packet);
    return true;
  }
  if (transport == transport_type::udp && packet.retransmit) {
    packet.multiplier = 1;
    arm_retransmission(number, packet);
  }
  // An ACK over UDP is only sent again, as it was, for a repetition of the response it answers.
  // Last: routing stops here, and nothing reads the packet after it.
  if (transport == transport_type::udp && packet.message.request &&
      packet.message.method == m_ack)
    keep_answered_record(number);
  return true;
}

static bool route_step_direct(int number, pending_packet& packet, str const& step,
                              transport_type transport) {
  if (!packet.route_steps.empty()) packet.route_steps.pop_front();
  take_direct_step(packet, step);
  return hand_to_transport(number, packet, transport);
}

bool route_step_at_once(int number, pending_packet& packet, transport_type transport,
                        ip_port const& destination) {
  packet.destination = destination;
  return hand_to_transport(number, packet, transport);
}

bool route_step_udp(int number, pending_entry, pending_packet& packet, str const& step) {
  return route_step_direct(number, packet, step, transport_type::udp);
}
bool route_step_tcp(int number, pending_entry, pending_packet& packet, str const& step) {
  return route_step_direct(number, packet, step, transport_type::tcp);
}
bool route_step_tls(int number, pending_entry, pending_packet& packet, str const& step) {
  return route_step_direct(number, packet, step, transport_type::tls);
}

// True when the Via names `protocol` (which ends with one blank) followed by the sent-by, as it
// most often does.
static bool names_protocol(str const& via, char const* protocol) {
  int32_t const n = int32_t(strlen(protocol));
  if (via.length() <= n || std::memcmp(via.peek(), protocol, size_t(n)) != 0) return false;
  char const next = via.peek()[n];
  return next != ' ' && next != '\t' && next != '\r' && next != '\n';
}

// Replaces the sent-protocol (first word) of the top Via.
str via_with_protocol(str const& via, char const* protocol) {
  if (names_protocol(via, protocol)) return via;
  return str(protocol) + via.word_rest(1, str::lws);
}

// The Via is looked at in place: a copy of it for the common case would join its ring and leave
// it again for every message sent.
static void set_via_protocol(sip_message& message, char const* protocol) {
  if (message.via.empty()) return;
  str& via = message.via.front();
  if (!names_protocol(via, protocol)) via = str(protocol) + via.word_rest(1, str::lws);
}

static void send_udp(pending_packet& packet, str const& tag) {
  if (sip_udp_ports.empty()) return;
  set_via_protocol(packet.message, "SIP/2.0/UDP ");
  str key =
      packet.socket.is_empty() ? first_sip_udp_socket(packet.destination.address) : packet.socket;
  // A socket key that names a connection is kept in the message only for its own transport.
  if (!sip_udp_ports.count(key)) key = first_sip_udp_socket(packet.destination.address);
  packet.message.socket_key = key;
  str text = packet.message.to_text(packet.destination, transport_type::udp);
  packet.sent_text = text;
  packet.socket = key;
  send_to_sip_socket(key, packet.destination, text);
  log_sip_message(packet.message, packet.destination, c_udp, tag, text);
}

bool send_udp_answer_kept(sip_message& message, ip_port const& destination) {
  if (sip_udp_ports.empty()) return false;
  str const asked = message.socket_key;
  str key = asked.is_empty() ? first_sip_udp_socket(destination.address) : asked;
  if (!sip_udp_ports.count(key)) key = first_sip_udp_socket(destination.address);
  set_via_protocol(message, "SIP/2.0/UDP ");
  message.socket_key = key;
  str text = message.to_text(destination, transport_type::udp);
  received_packet* entry = received_answer_slot(message, destination, text.length());
  if (!entry) {
    // The pending packet that sends it instead chooses its socket itself, as before.
    message.socket_key = asked;
    return false;
  }
  send_to_sip_socket(key, destination, text);
  log_sip_message(message, destination, c_udp, c_tx_tag, text);
  keep_answer_in(*entry, key, destination, text);
  return true;
}

static void send_stream(pending_packet& packet, str const& tag) {
  assert_locked(srv_run_mutex, "send_stream");
  bool tls = packet.transport == transport_type::tls;
  set_via_protocol(packet.message, tls ? "SIP/2.0/TLS " : "SIP/2.0/TCP ");
  if (packet.destination.port <= 0) return;
  sip_transmit++;
  str key = packet.destination.to_text();
  packet.socket = key;
  packet.message.socket_key = key;
  ip_port peer;
  bool connection_tls = false;
  bool exists = sip_connection_peer(key, peer, connection_tls);
  if (!exists && !packet.message.request) {
    if (log_enabled(log_sip, 6))
      log_message(log_sip, 6,
                  str_format("Response to %s must be sent over existing connection", key));
    return;
  }
  str text = packet.message.to_text(packet.destination, packet.transport);
  packet.sent_text = text;
  log_sip_message(packet.message, packet.destination, packet.transport.text(), tag, text);
  if (exists) {
    (void)sip_connection_send(key, text);
  } else if (sip_streams_served) {
    open_sip_connection(key, packet.destination, tls, text, packet.message);
  } else if (log_enabled(log_sip, 4)) {
    log_message(log_sip, 4, str_format("SIP: No TCP/TLS connections, cannot send to %s", key));
  }
}

void send_a_packet(pending_packet& packet, str const& tag) {
  if (packet.transport == transport_type::udp)
    send_udp(packet, tag);
  else if (packet.transport == transport_type::tcp || packet.transport == transport_type::tls)
    send_stream(packet, tag);
  else
    log_message(log_sip, 0,
                str_format("send_a_packet: Transport %s not supported", packet.transport.text()));
}

void on_connection_refused(str const& transport, ip_port const& address) {
  if (log_enabled(log_sip, 5))
    log_message(log_sip, 5,
                str_format("Connection refused on %s:%s", transport, address.to_text()));
  transport_type t = transport_type::from_text(transport);
  // Collect first: routing a packet may add or end packets.
  std::vector<int32_t> numbers;
  for (auto& [number, packet] : pending_packets) {
    if (packet.transport == t && packet.destination == address) numbers.push_back(number);
  }
  answered_packets_for_each([&](int32_t number, answered_packet& packet) {
    if (packet.transport == t && packet.destination() == address) numbers.push_back(number);
  });
  // Newest first, as the table is ordered.
  std::sort(numbers.begin(), numbers.end());
  if (numbers.empty()) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2, "Could not find packet for connection refused");
    return;
  }
  for (int32_t number : numbers) {
    auto it = pending_packets.find(number);
    if (it != pending_packets.end() && !it->second.finished) {
      route_packet(number);
    } else if (answered_packet* record = find_answered_packet(number)) {
      // With no route step left, routing would only end it.
      if (!record->finished) route_packet(number);
    }
  }
}

void create_dialog_cseq(str const& call_id) {
  if (dialog_cseqs.count(call_id)) return;
  dialog_cseqs[call_id] = dialog_cseq{random_number() & 0x7fff, 0};
}

int32_t next_cseq(str const& method, str const& call_id) {
  auto it = dialog_cseqs.find(call_id);
  if (it == dialog_cseqs.end()) return random_number();
  dialog_cseq& d = it->second;
  int32_t value;
  if (method == m_ack || method == m_cancel) {
    value = d.invite_cseq;
  } else {
    value = d.counter++;
  }
  if (method == m_invite) d.invite_cseq = value;
  return value;
}

void remove_dialog_cseq(str const& call_id) { dialog_cseqs.erase(call_id); }

void set_dirty_host(str const& transport, ip_port const& address, bool mark) {
  // Nothing marks a destination unreachable yet; hearing from it clears any mark.
  if (!mark && !dirty_hosts.empty()) dirty_hosts.erase(address.to_text_with_transport(transport));
}

bool is_dirty_host(transport_type transport, ip_port const& address) {
  if (dirty_hosts.empty()) return false;
  return dirty_hosts.count(address.to_text_with_transport(transport.text())) > 0;
}

void remove_received_packet(int number) {
  assert_locked(srv_run_mutex, "remove_received_packet");
  erase_received_packet(number);
}

int pending_packets_size() { return int(pending_packets.size() + answered_packet_count()); }
int received_packets_size() { return int(received_packets.size()); }
int dirty_hosts_size() { return int(dirty_hosts.size()); }
int dialog_cseqs_size() { return int(dialog_cseqs.size()); }

str pending_packets_text() {
  // Pending and answered packets together, newest first.
  std::vector<std::pair<int32_t, str>> lines;
  for (auto& [number, packet] : pending_packets) {
    sip_message const& m = packet.message;
    str what = m.request ? str_format("%s %s", m.method, m.request_uri.to_text())
                         : str_format("%d %s", m.status, m.reason);
    lines.emplace_back(number,
                       str_format("%d %d %s<br>\r\n", number, int(packet.route_steps.size()), what));
  }
  answered_packets_for_each([&](int32_t number, answered_packet& packet) {
    str const shown = packet.text(answered_packet::shown);
    str what = packet.request
                   ? str_format("%s %s", packet.text(answered_packet::method), shown)
                   : str_format("%d %s", packet.status, shown);
    lines.emplace_back(number, str_format("%d %d %s<br>\r\n", number, 0, what));
  });
  std::sort(lines.begin(), lines.end(),
            [](auto const& x, auto const& y) { return x.first < y.first; });
  str out;
  for (auto const& line : lines) out += line.second;
  return out;
}

void reset_transport_tables() {
  clear_pending_packets();
  clear_received_packets();
  dirty_hosts.clear();
}
