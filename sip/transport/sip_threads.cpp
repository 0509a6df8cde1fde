#include "sip/transport/sip_threads.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>

#include <vector>

#include "core/encoding.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

semaphore sip_tcp_thread_accepted;

namespace {
// Listeners stay out of the wait for this long after an accept.
int const accept_pause_ms = 500;

// One descriptor of a pass and what it stands for.
struct watched {
  enum kind_t { sip_udp, listener, dns } kind;
  str key;
};
}  // namespace

void handle_sip_datagram(str const& key, str const& datagram, ip_port const& source) {
  if (datagram.is_empty()) {
    on_connection_refused(c_udp, source);
    return;
  }
  if (datagram.length() >= 8 && datagram.char_at(0) <= 1) {
    if (trunk_stun_hook) trunk_stun_hook(datagram, source);
    return;
  }
  str message = first_complete_message(datagram);
  if (message.is_empty()) {
    if (datagram.length() >= 5 && log_enabled(1, 8))
      log_message(1, 8, str_format("Illegal pdu(%s=%d): %s", source.to_text(), datagram.length(),
                                   hex_encode(datagram.left(100))));
    return;
  }
  set_dirty_host(c_udp, source, false);
  handle_sip_packet(key, message, source, c_udp);
}

void start_accept_thread(tcp_tls_socket const& listener) {
  if (!sip_connection_services.accepted_thread) {
    // Nobody serves stream connections yet: take the connection off the queue and close it.
    tcp_socket refused = tcp_socket::accept(listener);
    refused.release();
    return;
  }
  srv_run_mutex.unlock();
  auto* arg = new tcp_tls_socket(listener);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* l = static_cast<tcp_tls_socket*>(p);
    tcp_tls_socket copy = *l;
    delete l;
    sip_connection_services.accepted_thread(copy);
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, body, arg) == 0) {
    pthread_detach(thread);
    sip_tcp_thread_accepted.wait();
  } else {
    delete arg;
    log_message(1, 0, "SIP: Cannot start a connection thread");
  }
  srv_run_mutex.lock();
}

// Builds the descriptor list of one pass. Caller holds srv_run_mutex.
static void collect_descriptors(std::vector<pollfd>& fds, std::vector<watched>& what,
                                bool listeners) {
  fds.clear();
  what.clear();
  for (auto& [key, socket] : sip_udp_ports) {
    if (socket.fd() < 0) continue;
    fds.push_back({socket.fd(), POLLIN, 0});
    what.push_back({watched::sip_udp, key});
  }
  if (listeners) {
    for (auto& [key, listener] : sip_tcp_ports) {
      if (listener.fd() < 0) continue;
      fds.push_back({listener.fd(), POLLIN, 0});
      what.push_back({watched::listener, key});
    }
  }
  for (udp* s : {&dns_port4, &dns_port6}) {
    if (!s->is_open()) continue;
    fds.push_back({s->fd(), POLLIN, 0});
    what.push_back({watched::dns, str()});
  }
}

static void read_udp_socket(str const& key, int fd) {
  static char buffer[65536];
  auto it = sip_udp_ports.find(key);
  // The table may have been rebuilt during the wait; a closed socket is skipped.
  if (it == sip_udp_ports.end() || it->second.fd() != fd) return;
  str data;
  ip_port source;
  it->second.receive_buffer(data, source, buffer, sizeof buffer);
  handle_sip_datagram(key, data, source);
}

// Handles what one wait found readable. Caller holds srv_run_mutex.
static void handle_ready(std::vector<pollfd> const& fds, std::vector<watched> const& what,
                         rtimestamp& last_accept) {
  bool dns_ready = false;
  for (size_t i = 0; i < fds.size(); i++) {
    if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    if (what[i].kind == watched::sip_udp) {
      read_udp_socket(what[i].key, fds[i].fd);
    } else if (what[i].kind == watched::listener) {
      auto it = sip_tcp_ports.find(what[i].key);
      if (it == sip_tcp_ports.end() || it->second.fd() != fds[i].fd) continue;
      start_accept_thread(it->second);
      last_accept.now();
    } else {
      dns_ready = true;
    }
  }
  if (dns_ready) dns_poll_sockets(0);
}

// Under heavy traffic this thread takes srv_run_mutex again right after every wait, and the
// timer thread, blocked on the same mutex, may hardly ever get it: received messages would then
// outlive their 32 s and retransmissions come late. So the due timers also run here, a bounded
// number per pass; both threads hold srv_run_mutex while they run one.
static void run_due_timers() {
  for (int i = 0; i < 64 && sip_thread_queue.run_first(); i++) {
  }
}

void run_morlet_sip() {
  srv_run_mutex.lock();
  open_sip_ports();
  rtimestamp last_accept;
  std::vector<pollfd> fds;
  std::vector<watched> what;
  while (true) {
    int64_t remaining = 0;
    if (!last_accept.is_zero())
      remaining = accept_pause_ms + rtimestamp(last_accept - rtimestamp::current()).to_ms();
    bool paused = remaining >= 1;
    collect_descriptors(fds, what, !paused);
    srv_run_mutex.unlock();
    int result = poll(fds.data(), nfds_t(fds.size()), paused ? int(remaining) : -1);
    int error = errno;
    srv_run_mutex.lock();
    if (result < 0) {
      if (error != EINTR && error != EBADF && log_enabled(0, 4))
        log_message(0, 4, str_format("select returns error %d", error));
      continue;
    }
    if (result == 0) continue;
    handle_ready(fds, what, last_accept);
    run_due_timers();
  }
}

void sip_timer_thread() {
  semaphore wake;
  srv_run_mutex.lock();
  sip_thread_queue.serve_forever(wake, &srv_run_mutex);
}

void start_sip_threads() {
  pthread_t thread;
  auto socket_body = [](void*) -> void* {
    // The resolver's client sockets are waited on by this thread; they open before its loop.
    if (!dns_open_sockets()) log_message(0, 2, "SIP: Could not open the DNS client sockets");
    run_morlet_sip();
  };
  auto timer_body = [](void*) -> void* { sip_timer_thread(); };
  if (pthread_create(&thread, nullptr, socket_body, nullptr) == 0) pthread_detach(thread);
  else log_message(0, 0, "SIP: Cannot start the SIP socket thread");
  if (pthread_create(&thread, nullptr, timer_body, nullptr) == 0) pthread_detach(thread);
  else log_message(0, 0, "SIP: Cannot start the SIP timer thread");
}
