#include "sip/transport/listening_ports.h"

#include <unistd.h>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/network_config.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_hooks.h"
#include "core/setting_values.h"

std::map<str, udp> sip_udp_ports;
std::map<str, tcp_tls_socket> sip_tcp_ports;
unsigned char check_ports = 1;

namespace {
// Guarded by srv_run_mutex, as everything of the listening ports.
int udp_key_counter = 1;
int tcp_key_counter = 1;
str applied_udp, applied_tcp, applied_tls;
bool applied_once = false;

}  // namespace

static int count_char(str const& text, char c) {
  int n = 0;
  for (int i = 0; i < text.length(); i++) n += text.char_at(i) == c;
  return n;
}

std::vector<sip_bind_entry> expand_sip_bind_addresses(str const& setting) {
  std::vector<sip_bind_entry> out;
  for (int i = 0;; i++) {
    str item = setting.word(i, str::lws);
    if (item.is_empty()) break;
    int colons = count_char(item, ':');
    if (item.char_at(0) != '[' && colons == 0 && !item.contains_char('.')) {
      // A bare port: every enabled family's any address.
      if (system_ipv4) out.push_back({ipv4_any_address(), item.to_int()});
      if (system_ipv6) out.push_back({ipv6_any_address(), item.to_int()});
      continue;
    }
    str host = item, port;
    if (item.char_at(0) == '[' || colons == 1) {
      host = host_part(item);
      port = port_part(item);
    }
    out.push_back({parse_ip_address(host), port.is_empty() ? 5060 : port.to_int()});
  }
  return out;
}

static int checked_port(int port, int fallback, bool udp_port) {
  if (port > 0 && port <= 65535) return port;
  if (log_enabled(log_general, 0)) {
    char const* format = udp_port ? "SIP: UDP port number %d is invalid, taking %d instead"
                                  : "SIP: Port number %d is invalid, taking %d instead";
    log_message(log_general, 0, str_format(format, port, fallback));
  }
  return fallback;
}

// Ends the process at once: a SIP port that cannot be opened while port checks are on is fatal.
[[noreturn]] static void exit_for_port() {
  assert_locked(srv_run_mutex, "exit_for_port");
  srv_run_mutex.unlock();
  // The operator must see why the exchange stopped: write the FATAL line out first.
  log_write_pending();
  _exit(1);
}

// Bytes of receive queue asked for each SIP UDP socket (the kernel counts twice that with its
// overhead): a flood's retransmission bursts must wait while the socket thread is busy, or the
// kernel drops them, the senders retransmit again and the load feeds itself. Memory outside the
// process, and bounded.
static int const sip_udp_receive_buffer = 8 << 20;

// At the default log level: an operator (and script/server) learns the SIP ports from here.
static void log_listening(char const* transport, str const& address, int port) {
  if (log_enabled(log_general, 1))
    log_message(log_general, 1,
                str_format("SIP: Listening for %S on %s:%d", transport,
                           ip_address_text(address, true),
                           port));
}

static void open_udp_ports() {
  str tos = get_setting(setting::tos_sip);
  bool join = get_setting(setting::sip_mcast_net) != "false";
  for (sip_bind_entry const& e : expand_sip_bind_addresses(get_setting(setting::ip_sip_udp_port))) {
    int port = checked_port(e.port, 5060, true);
    str key = str_format("%s:%d", c_udp, udp_key_counter++);
    udp& socket = sip_udp_ports[key];
    if (!socket.open(port, e.address, true)) {
      log_message(log_general, 0,
                  str_format("FATAL: Could not open UDP port %s:%d for SIP",
                             ip_address_text(e.address, true), port));
      if (check_ports) exit_for_port();
    } else {
      log_listening("UDP", e.address, port);
      (void)socket.set_tos(tos);
      // All SIP datagrams are read by one thread: give bursts room to wait.
      (void)socket.force_receive_buffer(sip_udp_receive_buffer);
      // The reader sheds load by how long requests waited in the queue.
      (void)socket.stamp_arrivals();
      if (e.address.length() != 16 && join)
        (void)socket.join_multicast(str(char(224), char(0), char(1), char(75)));
    }
    if (!socket.is_open()) sip_udp_ports.erase(key);
  }
}

static void open_tcp_ports(setting which, bool tls) {
  for (sip_bind_entry const& e : expand_sip_bind_addresses(get_setting(which))) {
    int port = checked_port(e.port, tls ? 5061 : 5060, false);
    str key = str(tcp_key_counter++, 0);
    tcp_tls_socket& listener = sip_tcp_ports[key];
    listener.tls = tls;
    if (!listener.open(port, e.address) || listener.fd() < 0) {
      log_message(log_general, 0, str_format("FATAL: Could not open TCP port %d for SIP", port));
      if (check_ports) exit_for_port();
    }
    // A backlog of 10 overflows as soon as a few dozen phones reconnect at once (after a
    // restart or a network outage); the socket thread accepts at once, so a full queue is rare.
    listener.listen(sip_listen_backlog);
    if (listener.fd() < 0)
      sip_tcp_ports.erase(key);
    else
      log_listening(tls ? "TLS" : "TCP", e.address, port);
  }
}

void open_sip_ports() {
  assert_locked(srv_run_mutex, "open_sip_ports");
  str udp_text = get_setting(setting::ip_sip_udp_port);
  str tcp_text = get_setting(setting::ip_sip_tcp_port);
  str tls_text = get_setting(setting::ip_sip_tls_port);
  if (applied_once && udp_text == applied_udp && tcp_text == applied_tcp && tls_text == applied_tls)
    return;
  applied_once = true;
  applied_udp = udp_text;
  applied_tcp = tcp_text;
  applied_tls = tls_text;
  if (!sip_udp_ports.empty() || !sip_tcp_ports.empty()) {
    sip_send_queued();
    sip_udp_ports.clear();
    sip_tcp_ports.clear();
    usleep(2000);
  }
  open_udp_ports();
  open_tcp_ports(setting::ip_sip_tcp_port, false);
  open_tcp_ports(setting::ip_sip_tls_port, true);
}

void close_sip_ports() {
  sip_send_queued();
  sip_udp_ports.clear();
  sip_tcp_ports.clear();
  applied_once = false;
}

str first_sip_udp_socket(str const& destination) {
  bool v6 = destination.length() == 16;
  for (auto& [key, socket] : sip_udp_ports) {
    if ((socket.bind_address().length() == 16) == v6) return key;
  }
  return str();
}

// The address a socket bound to `bound` sends from towards `destination`. A socket bound to
// one address always sends from it, whatever the route to the destination prefers, and the
// peer answers to what Via and Contact name: so only an any-address socket asks the routing.
static str sending_address(str const& destination, str const& bound) {
  if (!bound.is_empty() && !is_any_address(bound)) return bound;
  return cached_local_address(destination, bound);
}

// The answer for a UDP socket worked out afresh; `socket` is the one `key` names, or null.
static ip_port udp_local_address(udp* socket, str const& destination) {
  ip_port result;
  if (socket) {
    result.address = sending_address(destination, socket->bind_address());
    result.port = socket->local_port();
  }
  if (result.port == 0) {
    auto it = sip_udp_ports.find(first_sip_udp_socket(destination));
    if (it != sip_udp_ports.end()) result.port = it->second.local_port();
  }
  if (result.address.is_empty() || is_any_address(result.address))
    result.address = get_local_address(destination);
  return result;
}

namespace {

// Each thread's last answer for a UDP socket. A message names its local address several
// times (Via, Contact, the SDP's origin and connection), each asked for on its own, and one
// socket sends towards one destination from the same address until the sockets are opened
// again (a new open serial) or the routes or the address cache change (a new generation).
struct udp_address_memo {
  uint64_t serial = 0;
  uint32_t generation = 0;
  str destination;
  ip_port answer;
};
// [1] for the socket a key names, [0] for the family's first (the SDP's address asks by no key,
// Via and Contact by the message's socket).
thread_local udp_address_memo last_udp_address[2];

// The socket whose port the answer carries: the one `key` names when it has a port, the first
// of the destination's family for an empty key; null when the answer depends on both.
udp* port_socket(str const& key, str const& destination, bool& by_key) {
  by_key = !key.is_empty();
  if (by_key) {
    auto it = sip_udp_ports.find(key);
    if (it == sip_udp_ports.end() || it->second.local_port() == 0) return nullptr;
    return &it->second;
  }
  bool v6 = destination.length() == 16;
  for (auto& [k, socket] : sip_udp_ports)
    if ((socket.bind_address_length() == 16) == v6) return &socket;
  return nullptr;
}

}  // namespace

static ip_port get_local_udp_address(str const& key, str const& destination) {
  bool by_key = false;
  udp* socket = port_socket(key, destination, by_key);
  udp_address_memo& memo = last_udp_address[by_key ? 1 : 0];
  uint32_t const generation = local_address_generation();
  uint64_t const serial = socket ? socket->open_serial() : 0;
  if (serial != 0 && memo.serial == serial && memo.generation == generation &&
      memo.destination == destination)
    return memo.answer;
  udp* named = nullptr;  // the socket the key names, with or without a port
  if (by_key) {
    auto it = socket ? sip_udp_ports.end() : sip_udp_ports.find(key);
    named = socket ? socket : it == sip_udp_ports.end() ? nullptr : &it->second;
  }
  ip_port result = udp_local_address(named, destination);
  // An empty answer (the system could not tell) is asked again next time.
  if (serial != 0 && !result.address.is_empty()) {
    memo.serial = serial;
    memo.generation = generation;
    memo.destination = destination;
    memo.answer = result;
  }
  return result;
}

ip_port get_local_sip_address(str const& key, transport_type transport, str const& destination) {
  if (transport == transport_type::udp) return get_local_udp_address(key, destination);
  ip_port result;
  if (!key.is_empty() && sip_connection_local_address(key, result))
    result.address = sending_address(destination, result.address);
  if (result.port == 0) {
    // The last matching listener in key order wins.
    for (auto& [k, listener] : sip_tcp_ports) {
      if ((listener.tls && transport == transport_type::tls) ||
          (!listener.tls && transport == transport_type::tcp))
        result.port = listener.port();
    }
  }
  if (result.address.is_empty() || is_any_address(result.address))
    result.address = get_local_address(destination);
  return result;
}

void register_sip_address_lookup() { sip_hooks.local_sip_address = get_local_sip_address; }
