#include "net/tcp_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/access_list.h"
#include "net/udp.h"

struct tcp_listen_record {
  int descriptor = -1;
  int references = 1;
  int backlog = -1;  // last backlog applied to the descriptor, -1 before any
  int port = 0;
  str bind_address;
};

struct tcp_connection_record {
  int descriptor = -1;
  int references = 1;
  str output;                             // handed over and not yet sent
  tcp_listen_record* listener = nullptr;  // holds one reference when set
  ip_port peer;
  ip_port local;
};

namespace {

constexpr int max_send = 65536;
constexpr int max_receive = 32768;

void log_text(int level, str const& text) { log_message(log_general, level, text, str::null); }

void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void release_listener(tcp_listen_record* r) {
  if (r == nullptr || --r->references > 0) return;
  close_descriptor(r->descriptor);
  delete r;
}

void release_connection(tcp_connection_record* r) {
  if (r == nullptr || --r->references > 0) return;
  close_descriptor(r->descriptor);
  release_listener(r->listener);
  delete r;
}

bool set_non_blocking(int fd) {
  int on = 1;
  return ioctl(fd, FIONBIO, &on) == 0;
}

bool valid_bind_address(str const& address) {
  int n = address.length();
  return n == 0 || n == 4 || n == 16;
}

}  // namespace

void empty_hook() {}

// ---- listening sockets ----

tcp_tls_socket::tcp_tls_socket() : record(new tcp_listen_record) {}

tcp_tls_socket::tcp_tls_socket(tcp_tls_socket const& other) : tls(other.tls), record(other.record) {
  record->references++;
}

tcp_tls_socket& tcp_tls_socket::operator=(tcp_tls_socket const& other) {
  tls = other.tls;
  if (record == other.record) return *this;
  other.record->references++;
  release_listener(record);
  record = other.record;
  return *this;
}

tcp_tls_socket::~tcp_tls_socket() { release_listener(record); }

bool tcp_tls_socket::open(int port_number, str const& bind_address) {
  if (port_number < 0 || port_number > 65535) {
    if (log_enabled(log_general, 0)) log_text(0, str("TCP: Illegal port number"));
    return false;
  }
  if (!valid_bind_address(bind_address)) {
    // Never fall back to every interface: a caller that named an address meant that one.
    if (log_enabled(log_general, 0))
      log_text(0, str_format("TCP: Illegal bind address (%d bytes)", bind_address.length()));
    return false;
  }
  close_descriptor(record->descriptor);
  str address_text = bind_address.is_empty() ? str() : ip_address_text(bind_address, true);
  bool ipv6 = bind_address.length() == 16;
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    if (log_enabled(log_general, 0)) log_text(0, str("Could not open socket"));
    return false;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    if (log_enabled(log_general, 0))
      log_text(0, str_format("Could not reuse port %d", port_number));
    return false;
  }
  if (ipv6 && is_any_address(bind_address))
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage a;
  socklen_t length =
      ip_port(bind_address.is_empty() ? ipv4_any_address() : bind_address, port_number)
          .to_sockaddr(&a);
  // A listening socket is non-blocking too: a connection reset between poll() and accept()
  // must not leave the accepting thread stuck in accept().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || !set_non_blocking(fd)) {
    ::close(fd);
    if (log_enabled(log_general, 0))
      log_text(0, address_text.is_empty()
                      ? str_format("Could not bind socket to port %d", port_number)
                      : str_format("Could not bind socket to port %d on IP %s", port_number,
                                   address_text));
    return false;
  }
  if (log_enabled(log_general, 7))
    log_text(7, str_format("TCP: Opening socket on %s:%d", address_text, port_number));
  record->descriptor = fd;
  record->backlog = -1;
  listen(10);
  record->port = port_number;
  if (port_number == 0) {
    // The system chose the port; remember the real one so that clients can be pointed at it.
    sockaddr_storage bound;
    socklen_t bound_length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0)
      record->port = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_length).port;
  }
  record->bind_address = bind_address;
  return true;
}

void tcp_tls_socket::listen(int backlog) {
  if (record->descriptor < 0) return;
  if (backlog < 0) backlog = 0;
  if (backlog > 128) backlog = 128;
  if (backlog == record->backlog) return;
  record->backlog = backlog;
  if (::listen(record->descriptor, backlog) != 0) {
    close_descriptor(record->descriptor);
    if (log_enabled(log_general, 0)) log_text(0, str("Could not listen"));
  }
}

int tcp_tls_socket::fd() const { return record->descriptor; }

int tcp_tls_socket::backlog() const { return record->backlog; }

int tcp_tls_socket::port() const { return record->port; }

str tcp_tls_socket::address() const { return record->bind_address; }

// ---- connections ----

tcp_socket::tcp_socket() = default;

tcp_socket::tcp_socket(tcp_socket const& other) : record(other.record) {
  if (record != nullptr) record->references++;
}

tcp_socket& tcp_socket::operator=(tcp_socket const& other) {
  if (record == other.record) return *this;
  if (other.record != nullptr) other.record->references++;
  release_connection(record);
  record = other.record;
  return *this;
}

tcp_socket::tcp_socket(ip_port const& destination) { connect(destination, true); }

tcp_socket::~tcp_socket() { release_connection(record); }

void tcp_socket::release() {
  release_connection(record);
  record = nullptr;
}

void tcp_socket::connect(ip_port const& destination, bool non_blocking) {
  release();
  record = new tcp_connection_record;
  record->peer = destination;
  if (destination.port < 0 || destination.port > 65535) {
    if (log_enabled(log_general, 0)) log_text(0, str("TCP: Illegal port number"));
    return;
  }
  int n = destination.address.length();
  if (n != 0 && n != 4 && n != 16) {
    if (log_enabled(log_general, 0))
      log_text(0, str_format("TCP: Illegal destination address (%d bytes)", n));
    return;
  }
  sockaddr_storage a;
  socklen_t length = destination.to_sockaddr(&a);
  int fd = ::socket(destination.is_ipv6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    if (log_enabled(log_general, 0))
      log_text(0, str_format("Could not open a socket for %s", destination.to_text()));
    return;
  }
  if (non_blocking && !set_non_blocking(fd)) {
    ::close(fd);
    if (log_enabled(log_general, 0)) log_text(0, str("Could not set socket for non blocking IO"));
    return;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    if (log_enabled(log_general, 3))
      log_text(3, str_format("Could not connect to %s", destination.to_text()));
    return;
  }
  record->descriptor = fd;
  record->peer = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
}

tcp_socket tcp_socket::accept(tcp_tls_socket const& listener) {
  tcp_socket handle;
  handle.record = new tcp_connection_record;
  handle.record->listener = listener.record;
  listener.record->references++;
  if (listener.record->descriptor < 0) return handle;
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  socklen_t length = sizeof a;
  int fd = ::accept(listener.record->descriptor, reinterpret_cast<sockaddr*>(&a), &length);
  if (fd < 0) return handle;
  handle.record->descriptor = fd;
  handle.record->peer = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
  if (!access_list_check(handle.record->peer.address)) {
    if (log_enabled(log_general, 8))
      log_text(8, str_format("Rejecting blacklisted IP address %s",
                             ip_address_text(handle.record->peer.address, true)));
    close_descriptor(handle.record->descriptor);
    return handle;
  }
  (void)handle.local_address();
  if (!set_non_blocking(fd)) {
    close_descriptor(handle.record->descriptor);
    if (log_enabled(log_general, 0)) log_text(0, str("Could not set non blocking IO"));
  }
  return handle;
}

int tcp_socket::fd() const { return record == nullptr ? -1 : record->descriptor; }

bool tcp_socket::has_output() const { return record != nullptr && !record->output.is_empty(); }

void tcp_socket::append_output(str const& data) {
  if (record == nullptr) {
    if (log_enabled(log_general, 0))
      log_text(0, str("Could not append PDU because no connection reference available"));
    return;
  }
  record->output += data;
}

bool tcp_socket::send(str const& data) {
  if (record == nullptr || record->descriptor < 0) {
    if (log_enabled(log_general, 1))
      log_text(1, str_format("Could not send via TCP: %d bytes", data.length()));
    if (record != nullptr) record->output.clear();
    return false;
  }
  record->output += data;
  int pending = record->output.length();
  if (pending == 0) return true;
  int chunk = pending < max_send ? pending : max_send;
  ssize_t sent = ::send(record->descriptor, record->output.data(), static_cast<size_t>(chunk),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    // A view of the rest shares the bytes, so a large buffer is not copied on every send.
    record->output = sent >= pending ? str() : record->output.substr_from(static_cast<int>(sent));
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
  if (log_enabled(log_general, 5)) log_text(5, str_format("Could not send %d bytes", pending));
  record->output.clear();
  return false;
}

bool tcp_socket::receive_into(str& data) {
  data.clear();
  if (record == nullptr || record->descriptor < 0) return false;
  char buffer[max_receive];
  ssize_t n = ::recv(record->descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    data = str(buffer, static_cast<int>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  return false;
}

str tcp_socket::receive() {
  str data;
  (void)receive_into(data);
  return data;
}

ip_port tcp_socket::peer_address() const { return record == nullptr ? ip_port() : record->peer; }

ip_port tcp_socket::local_address() {
  if (record == nullptr) return ip_port();
  if (record->local.port == 0 && record->descriptor >= 0) {
    sockaddr_storage a;
    socklen_t length = sizeof a;
    if (getsockname(record->descriptor, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      record->local = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
  }
  return record->local;
}

bool tcp_socket::set_tos(str const& text) {
  if (record == nullptr || record->descriptor < 0) return false;
  if (set_socket_tos(record->descriptor, record->peer.is_ipv6(), parse_tos(text))) return true;
  if (log_enabled(log_general, 1)) log_text(1, str("TCP: TOS could not be set"));
  return false;
}

void tcp_socket::shutdown_write() {
  if (record == nullptr || record->descriptor < 0) return;
  (void)::shutdown(record->descriptor, SHUT_WR);
}

void tcp_socket::set_linger() {
  if (record == nullptr || record->descriptor < 0) return;
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  (void)setsockopt(record->descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}
