#include "sip/transport/receive_path.h"

#include <string.h>
#include <strings.h>

#include <memory>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/access_list.h"
#include "net/udp_batch.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/syntax/sip_trace.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/repetition.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_hooks.h"

std::atomic<uint32_t> sip_receive{0};
std::atomic<uint32_t> sip_transmit{0};
bool sip_udp_backlogged = false;
int64_t sip_backlog_refused = 0;

void answer_service_unavailable(sip_message const& request, int retry_after_seconds) {
  if (!request.request || request.method == m_ack || request.via.empty()) return;
  sip_message answer(503, "Service Unavailable", request);
  answer.add_header(c_retry_after, str(retry_after_seconds, 0));
  send_to_sip_socket(request.socket_key, request.source,
                     answer.to_text(request.source, request.transport));
}

// Under a backlog, true when `message` was answered 503 instead of being handled.
static bool shed_for_backlog(sip_message const& message) {
  if (!sip_udp_backlogged || !message.request || message.method == m_ack ||
      message.transport.value != transport_type::udp || !message.to.tag().is_empty())
    return false;
  // A repetition of a request already taken in, or the CANCEL of an INVITE taken in, belongs to
  // a transaction that is running (RFC 3261 17.2.1, 9.2): the repetition gets its stored answer,
  // the CANCEL ends the call. A 503 would be a second final answer for a call that goes on, and
  // its port would stay taken until the call's own time-outs long after the caller left.
  if (received_transaction_known(message.call_id, message.cseq)) return false;
  // A registration under way or a refresh finishes what was begun; new work waits.
  if (message.method == m_register && registration_known_hook &&
      registration_known_hook(message.call_id))
    return false;
  sip_backlog_refused++;
  static int64_t last_log = 0;  // guarded by srv_run_mutex
  if (sip_backlog_refused - last_log >= 1000 && log_enabled(log_sip, 4)) {
    last_log = sip_backlog_refused;
    log_message(log_sip, 4,
                str_format("SIP: Behind on UDP, new requests answered 503 (%d so far)",
                           int(sip_backlog_refused)));
  }
  answer_service_unavailable(message, 1);
  return true;
}

namespace {
// The datagrams of the open turns, in the order they were sent. Guarded by srv_run_mutex.
udp_send_queue turn_queue;
// Turns begun and not yet ended (at most one per SIP thread). Guarded by srv_run_mutex.
int open_turns = 0;
// Whether the calling thread's turn is open.
thread_local bool turn_open = false;
}  // namespace

void sip_send_turn_begin() {
  assert_locked(srv_run_mutex, "sip_send_turn_begin");
  if (turn_open || !udp_batch_ready()) return;
  turn_open = true;
  open_turns++;
}

void sip_send_turn_end() {
  assert_locked(srv_run_mutex, "sip_send_turn_end");
  turn_queue.send();
  if (!turn_open) return;
  turn_open = false;
  open_turns--;
}

void sip_send_queued() { turn_queue.send(); }

int sip_send_waiting() { return turn_queue.size(); }

void send_to_sip_socket(str const& key, ip_port const& destination, str const& bytes) {
  auto it = sip_udp_ports.find(key);
  if (it != sip_udp_ports.end()) {
    if (destination.port <= 0) return;
    (void)it->second.set_destination(destination);
    if (open_turns > 0 && !bytes.is_empty()) {
      (void)it->second.send_queued(turn_queue, bytes);
    } else {
      // Nothing waits once every turn has ended; this keeps the order all the same.
      turn_queue.send();
      (void)it->second.send_str(bytes);
    }
    sip_transmit++;
    return;
  }
  if (sip_connection_send(key, bytes)) {
    sip_transmit++;
    return;
  }
  if (log_enabled(log_sip, 3))
    log_message(log_sip, 3, str_format("Could not send on socket %s", key));
}

void remove_expired_packets() {
  assert_locked(srv_run_mutex, "remove_expired_packets");
  if (pending_packets.empty()) return;
  erase_finished_packets(32);
  rtimestamp limit = rtimestamp::current() - rtimestamp::from_seconds(300);
  int32_t newest = pending_packets.begin()->first;
  auto it = std::prev(pending_packets.end());
  for (int examined = 0; examined < 20 && it->first != newest; examined++) {
    auto current = it--;
    pending_packet& packet = current->second;
    if (packet.finished) {
      erase_pending_packet(current);
    } else if (packet.created < limit) {
      if (log_enabled(log_sip, 5))
        log_message(log_sip, 5, str_format("Removing expired packet %d", current->first));
      erase_pending_packet(current);
    } else {
      // Packets are numbered in the order they are made, so the ones after this are younger
      // and not expired either; the finished among them are the purge's. With tens of
      // thousands of packets in their 32 s, looking at them for every message cost more than
      // anything else here.
      break;
    }
  }
}

// Splits a Via value into its protocol word, sent-by and parameter text.
static void split_via(str const& via, str& sent_by, str& params) {
  int slashes = 0, i = 0;
  for (; i < via.length() && slashes < 2; i++) slashes += via.char_at(i) == '/';
  str rest = via.substr_from(i).trim(str::lws).word_rest(1, " \t");
  int semi = rest.find_char(';');
  sent_by = (semi < 0 ? rest : rest.left(semi)).trim(str::lws);
  params = semi < 0 ? str() : rest.substr_from(semi + 1).trim(str::lws);
}

// The text of the last source address this thread saw, kept as plain bytes: a client sends
// many requests from one address, and most Vias already name it, so the common request needs
// neither formatting nor a new text (RFC 3261 18.2.1 adds received only when they differ).
namespace {
struct source_text_cache {
  unsigned char address[16];
  int address_length = -1;
  char text[64];
  int text_length = 0;
};
thread_local source_text_cache source_cache;

source_text_cache const& source_text(str const& address) {
  source_text_cache& c = source_cache;
  int n = address.length();
  if (n == c.address_length && memcmp(c.address, address.peek(), static_cast<size_t>(n)) == 0)
    return c;
  str text = ip_address_text(address, false);
  if (n > static_cast<int>(sizeof c.address) || text.length() > static_cast<int>(sizeof c.text)) {
    // Never for a 4- or 16-byte address; the slot then holds this one for the moment only.
    c.address_length = -1;
    c.text_length = 0;
    return c;
  }
  memcpy(c.address, address.peek(), static_cast<size_t>(n));
  c.address_length = n;
  memcpy(c.text, text.peek(), static_cast<size_t>(text.length()));
  c.text_length = text.length();
  return c;
}
}  // namespace

static bool sent_by_differs(str const& sent_by, char const* address, int address_length) {
  if (sent_by.char_at(0) == '[') {
    int close = sent_by.find_char(']');
    str host = close < 0 ? sent_by.substr_from(1) : sent_by.substr(1, close - 1);
    return !host.equals_bytes_nocase(address, address_length);
  }
  int colon = sent_by.find_char(':');
  return !(colon < 0 ? sent_by : sent_by.left(colon)).equals_bytes(address, address_length);
}

// True when a parameter of the Via's parameter text is named rport (any case).
static bool has_rport_param(str const& params) {
  for (int i = 0;; i++) {
    str item = quoted_list_item(params, i, ';');
    if (item.is_empty()) return false;
    int eq = item.find_char('=');
    if ((eq < 0 ? item : item.left(eq)).trim(str::lws).equals_nocase(c_rport)) return true;
  }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_lws_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether a Via needs neither received nor rport, read on its bytes as split_via,
// sent_by_differs and has_rport_param read it: most requests come from the address their Via
// names and ask for no rport, and then no text needs to be cut out or made.
bool via_stays(str const& via, char const* address, int address_length) {
  char const* const d = via.peek();
  int32_t const n = via.length();
  int32_t i = 0;
  for (int slashes = 0; i < n && slashes < 2; i++) slashes += d[i] == '/';
  char const* p = d + i;
  char const* end = d + n;
  trim_lws(p, end);
  // The word after the protocol's last part starts the sent-by; without one there is none.
  while (p < end && !is_blank(*p)) p++;
  while (p < end && is_blank(*p)) p++;
  if (p == end) p = end = d;
  char const* const semi = static_cast<char const*>(memchr(p, ';', size_t(end - p)));
  char const* sent_by = p;
  char const* sent_by_end = semi != nullptr ? semi : end;
  trim_lws(sent_by, sent_by_end);
  char const* host = sent_by;
  char const* host_end = sent_by_end;
  bool const bracket = host < host_end && *host == '[';
  if (bracket) {
    host++;
    char const* close = static_cast<char const*>(memchr(host, ']', size_t(host_end - host)));
    if (close != nullptr) host_end = close;
    if (host_end - host != address_length || strncasecmp(host, address, size_t(address_length)) != 0)
      return false;
  } else {
    char const* colon = static_cast<char const*>(memchr(host, ':', size_t(host_end - host)));
    if (colon != nullptr) host_end = colon;
    if (host_end - host != address_length ||
        (address_length > 0 && memcmp(host, address, size_t(address_length)) != 0))
      return false;
  }
  if (semi == nullptr) return true;
  char const* params = semi + 1;
  char const* params_end = end;
  trim_lws(params, params_end);
  // The parameters up to the first empty one, split at semicolons outside quotes.
  int state = 0;
  char const* start = params;
  for (char const* q = params; q <= params_end; q++) {
    unsigned char const c = q < params_end ? static_cast<unsigned char>(*q) : ';';
    quote_state(state, c);
    if (state != 0 || c != ';') continue;
    char const* item = start;
    char const* item_end = q;
    trim_lws(item, item_end);
    if (item == item_end) return true;
    char const* eq = static_cast<char const*>(memchr(item, '=', size_t(item_end - item)));
    char const* name_end = eq != nullptr ? eq : item_end;
    while (name_end > item && is_lws_char(name_end[-1])) name_end--;
    if (name_end - item == 5 && strncasecmp(item, "rport", 5) == 0) return false;
    start = q + 1;
  }
  return true;
}

}  // namespace

void set_via_received(sip_message& message, ip_port const& source) {
  if (message.via.empty()) return;
  {
    source_text_cache const& cached = source_text(source.address);
    if (cached.address_length >= 0 &&
        via_stays(message.via.front(), cached.text, cached.text_length))
      return;
  }
  str v = message.via.front();
  str sent_by, params;
  split_via(v, sent_by, params);
  source_text_cache const& cached = source_text(source.address);
  bool received_needed;
  str address;
  if (cached.address_length >= 0) {
    received_needed = sent_by_differs(sent_by, cached.text, cached.text_length);
  } else {
    address = ip_address_text(source.address, false);
    received_needed = sent_by_differs(sent_by, address.peek(), address.length());
  }
  bool rport_asked = has_rport_param(params);
  if (!received_needed && !rport_asked) return;
  if (received_needed && address.is_empty())
    address = str(cached.text, cached.text_length);
  if (rport_asked) {
    str new_params;
    for (int i = 0;; i++) {
      str item = quoted_list_item(params, i, ';');
      if (item.is_empty()) break;
      int eq = item.find_char('=');
      str name = (eq < 0 ? item : item.left(eq)).trim(str::lws);
      if (name.equals_nocase(c_rport)) {
        new_params += str_format(";rport=%d", source.port);
      } else {
        new_params += ";" + item;
      }
    }
    v = v.word(0, str::lws) + str::space + sent_by + new_params;
  } else {
    v += str_format(";rport=%d", source.port);
  }
  if (received_needed) {
    v += ";received=" + address;
    message.received_address = address;
  }
  message.via.front() = v;
}

sip_uri contact_uri_for_socket(str const& key) {
  sip_uri uri;
  uri.set_scheme(c_sip);
  ip_port peer;
  bool tls = false;
  if (sip_udp_ports.count(key)) {
    uri.set_host("{x-pre-adr}");
    uri.set_port("{x-pre-port}");
  } else if (sip_connection_peer(key, peer, tls)) {
    uri.set_host("{x-pre-adr}");
    uri.set_port("{x-pre-port}");
    uri.set_param(c_transport, tls ? c_tls : c_tcp);
  } else if (log_enabled(log_sip, 4)) {
    log_message(log_sip, 4, str_format("Socket %s not found", key));
  }
  return uri;
}

// Answers a keep-alive on the spot, neither traced nor stored.
static void answer_keep_alive(sip_message const& message, str const& key, ip_port const& source,
                              transport_type transport) {
  sip_message answer(200, "Keep Alive", message);
  send_to_sip_socket(key, source, answer.to_text(source, transport));
}

// A message that breaks the grammar is not handed on: the layers above would act on values the
// parser could only guess. A request gets 505 for a SIP version other than 2.0 (RFC 3261 8.2.2,
// 21.5.20), else 400 with a reason naming the fault (RFC 3261 21.4.1); an ACK cannot be answered
// and a response never is, so those are dropped.
static bool check_grammar(sip_message const& message, str const& key, ip_port const& source,
                          transport_type transport) {
  // "SIP/3.0 200 OK" and "sip/2.0 200 OK" parse as requests (only "SIP/2.0" starts a response);
  // such a status line is never answered.
  if (message.request && message.method.length() >= 4 &&
      strncasecmp(message.method.data(), "SIP/", 4) == 0) {
    if (log_enabled(log_sip, 4))
      log_message(log_sip, 4,
                  str_format("SIP: Status line of version %s from %s dropped", message.method,
                             source.to_text()));
    return false;
  }
  int status = 400;
  str reason;
  if (!message.request || !message.other_version) {
    reason = message.grammar_fault();
    if (reason.is_empty()) return true;
  } else {
    status = 505;
    reason = str("Version Not Supported");
  }
  if (log_enabled(log_sip, 4))
    log_message(log_sip, 4,
                str_format("SIP: Malformed %S from %s (%s) dropped",
                           message.request ? "request" : "response", source.to_text(), reason));
  if (message.request && !message.via.empty() && message.method != m_ack) {
    sip_message answer(status, reason, message);
    send_to_sip_socket(key, source, answer.to_text(source, transport));
  }
  return false;
}

// A message without the headers every transaction needs cannot be matched or answered by the
// layers above (RFC 3261 8.1.1, 20). A request that names a Via gets 400; the rest is dropped.
static bool check_required_headers(sip_message const& message, str const& key,
                                   ip_port const& source, transport_type transport) {
  char const* missing = message.via.empty()              ? "Via"
                        : message.call_id.is_empty()     ? "Call-ID"
                        : message.from.uri().is_empty()  ? "From"
                        : message.to.uri().is_empty()    ? "To"
                        : message.cseq_method.is_empty() ? "CSeq"
                                                         : nullptr;
  if (!message.request && message.status < 100) missing = "start line";
  if (message.request && message.method.is_empty()) missing = "start line";
  if (!missing) return true;
  if (log_enabled(log_sip, 4))
    log_message(log_sip, 4,
                str_format("SIP: Message from %s without %S dropped", source.to_text(), missing));
  if (message.request && !message.via.empty() && message.method != m_ack) {
    sip_message answer(400, str_format("Missing %S", missing), message);
    send_to_sip_socket(key, source, answer.to_text(source, transport));
  }
  return false;
}

void answer_unframed_head(str const& key, str const& head, ip_port const& source,
                          str const& transport) {
  assert_locked(srv_run_mutex, "answer_unframed_head");
  if (!access_list_check(source.address)) return;
  sip_message message;
  message.source = source;
  message.transport = transport_type::from_text(transport);
  message.socket_key = key;
  message.assign(head);
  if (!check_grammar(message, key, source, message.transport)) return;
  if (log_enabled(log_sip, 4))
    log_message(log_sip, 4,
                str_format("SIP: Message from %s with a bad Content-Length dropped",
                           source.to_text()));
  if (message.request && !message.via.empty() && message.method != m_ack) {
    sip_message answer(400, "Bad Content-Length", message);
    send_to_sip_socket(key, source, answer.to_text(source, message.transport));
  }
}

namespace {
// The block of the request handle_sip_packet is handing up on this thread, until a layer
// above takes it (null then); restored when the hook returns, so a nested call cannot leave it
// pointing at a block that is gone. Per thread, so that a hook that lets srv_run_mutex go for a
// while cannot see another thread's request.
thread_local std::unique_ptr<sip_message>* handed_up = nullptr;

// A block for the next received message of this thread: a message record is large, and
// taking it from the allocator and giving it back for every packet costs more than making a
// new record in the old block.
thread_local std::unique_ptr<sip_message> spare_received;

std::unique_ptr<sip_message> received_block() {
  if (spare_received) return std::move(spare_received);
  return std::make_unique<sip_message>();
}

// Gives the block of a message nobody took back for the next one, as a new empty record.
struct received_block_return {
  std::unique_ptr<sip_message>& block;
  ~received_block_return() {
    if (!block || spare_received) return;
    std::destroy_at(block.get());
    std::construct_at(block.get());
    spare_received = std::move(block);
  }
};
}  // namespace

std::unique_ptr<sip_message> take_received_message(sip_message& message) {
  assert_locked(srv_run_mutex, "take_received_message");
  if (handed_up && handed_up->get() == &message) return std::move(*handed_up);
  return std::make_unique<sip_message>(std::move(message));
}

void handle_sip_packet(str const& key, str const& text, ip_port const& source,
                       str const& transport) {
  assert_locked(srv_run_mutex, "handle_sip_packet");
  if (text.length() <= 4) return;
  if (text.length() > max_sip_message_size) {
    if (log_enabled(log_sip, 4))
      log_message(
          log_sip, 4,
          str_format("SIP: Message of %d bytes from %s dropped", text.length(), source.to_text()));
    return;
  }
  if (!access_list_check(source.address)) {
    if (log_enabled(log_sip, 9))
      log_message(log_sip, 9,
                  str_format("Traffic from %s ignored", ip_address_text(source.address, true)));
    return;
  }
  remove_expired_packets();
  // On the heap, so that a layer that keeps the request takes the block instead of moving
  // every field (take_received_message).
  std::unique_ptr<sip_message> block = received_block();
  received_block_return const give_back{block};
  sip_message& message = *block;
  message.source = source;
  message.transport = transport_type::from_text(transport);
  message.socket_key = key;
  message.whole_datagram = message.transport == transport_type::udp;
  message.assign(text);
  // Only requests from sources nobody knows count toward blacklisting; failed
  // authentications are reported by the registrar.
  // A request without credentials (which is challenged) counts against a much higher limit
  // than one whose credentials may be wrong; see report_unauthenticated_request.
  if (message.request && message.method != m_service && message.method != m_options &&
      message.method != m_ping && unknown_source_hook && unknown_source_hook(source)) {
    str credentials = message.get_header(c_authorization);
    if (credentials.is_empty()) credentials = message.get_header(c_proxy_authorization);
    if (credentials.is_empty())
      report_unauthenticated_request(rtimestamp::current(), source.address, c_sip);
    else
      report_failed_credentials(rtimestamp::current(), source.address, "sip", credentials);
  }
  sip_receive++;
  if (!check_grammar(message, key, source, message.transport)) return;
  if (message.request && message.method == m_notify && !message.via.empty() &&
      transport.equals_nocase(c_udp) &&
      message.get_header(c_event, "o").equals_nocase_cstr("keep-alive")) {
    answer_keep_alive(message, key, source, transport_type::udp);
    return;
  }
  if (message.request && message.method == m_ping && !message.via.empty()) {
    answer_keep_alive(message, key, source, message.transport);
    return;
  }
  if (!check_required_headers(message, key, source, message.transport)) return;
  if (shed_for_backlog(message)) return;
  message.port_index =
      find_call_port_hook ? find_call_port_hook(message.call_id, message.to.tag()) : -1;
  static str const received_tag("Rx");
  log_sip_message(message, source, transport, received_tag, text);
  if (message_repetition(message, transport)) {
    if (log_enabled(log_sip, 9)) log_message(log_sip, 9, "Message repetition, packet dropped");
    return;
  }
  if (message.request) {
    set_via_received(message, source);
    if (travel_forward_hook) {
      std::unique_ptr<sip_message>* const outer = handed_up;
      handed_up = &block;
      travel_forward_hook(message, text);
      handed_up = outer;
    }
  } else if (travel_backward_hook) {
    travel_backward_hook(message);
  }
}
