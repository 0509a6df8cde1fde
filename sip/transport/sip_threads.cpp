#include "sip/transport/sip_threads.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/encoding.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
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
// Without a stop descriptor the socket thread looks at the stop flag this often.
int const stop_check_ms = 1000;

// One descriptor of a pass and what it stands for.
struct watched {
  enum kind_t { sip_udp, listener, dns, stop } kind;
  str key;
};

// Set by stop_sip_threads, cleared by start_sip_threads; read by every SIP thread.
std::atomic<bool> stop_flag{false};
// An eventfd written once per stop and drained by the next start, so that it stays readable
// for every wait while stopped. Created by the first start before any SIP thread exists, never
// closed; -1 when it could not be created.
int stop_fd = -1;

// The joinable socket and timer threads; used by the controlling thread only.
pthread_t socket_thread;
pthread_t timer_thread;
bool socket_running = false;
bool timer_running = false;

// The timer thread's wake-up; a stop posts it. Never destroyed: a process that ends without a
// stop (the daemon) leaves the timer thread waiting on it.
semaphore& timer_wake = *new semaphore;

// Connection threads whose body has not returned yet.
std::atomic<int> live_connection_threads{0};
// Posted by every connection thread that ends during a stop, as its very last action. Never
// destroyed, since that post may come while the process is already ending.
semaphore& connection_thread_ended = *new semaphore;

struct connection_start {
  void* (*body)(void*);
  void* argument;
};

void* connection_thread_body(void* p) {
  connection_start const start = *static_cast<connection_start*>(p);
  delete static_cast<connection_start*>(p);
  start.body(start.argument);
  live_connection_threads.fetch_sub(1);
  if (stop_flag.load()) connection_thread_ended.post();
  return nullptr;
}

// Waits until every connection thread has ended, at most `ms`. False when some still run.
bool wait_for_connection_threads(int ms) {
  int64_t const deadline = rtimestamp::read_clock() + int64_t(ms) * 1000000;
  while (live_connection_threads.load() > 0) {
    int64_t const left_ms = (deadline - rtimestamp::read_clock()) / 1000000;
    if (left_ms <= 0) return false;
    // Bounded slices: a thread that ended just before the stop flag was set posts nothing.
    (void)connection_thread_ended.wait_ms(int32_t(left_ms < 100 ? left_ms : 100));
  }
  return true;
}

void drain_stop_descriptor() {
  if (stop_fd < 0) return;
  uint64_t count = 0;
  ssize_t n = ::read(stop_fd, &count, sizeof count);
  (void)n;
}

void signal_stop_descriptor() {
  if (stop_fd < 0) return;
  uint64_t const one = 1;
  ssize_t n = ::write(stop_fd, &one, sizeof one);
  (void)n;
}
}  // namespace

bool sip_threads_stopping() { return stop_flag.load(); }

int sip_stop_descriptor() { return stop_fd; }

int sip_connection_threads() { return live_connection_threads.load(); }

bool start_sip_connection_thread(void* (*body)(void*), void* argument) {
  auto* start = new connection_start{body, argument};
  live_connection_threads.fetch_add(1);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &connection_thread_body, start) != 0) {
    live_connection_threads.fetch_sub(1);
    delete start;
    return false;
  }
  pthread_detach(thread);
  return true;
}

// The SIP message of a datagram (RFC 3261 18.3): its head with the Content-Length bytes that
// follow, any further bytes ignored; without Content-Length, everything to the end of the
// datagram. When the Content-Length is larger than the bytes present or not a number, the whole
// datagram goes on, so that the receive path can answer 400. Empty without a complete head.
static str datagram_message(str const& datagram) {
  str message;
  int32_t consumed = 0;
  message_cut const cut = cut_first_message(datagram, message, consumed);
  if (cut == message_cut::complete) {
    if (consumed == datagram.length()) return message;
    str const head = message.left(head_end(message));
    if (!find_header_line(head, c_content_length, c_l, ':', str::lws).is_empty()) return message;
  } else if (head_end(datagram) == 0) {
    return str();
  }
  return datagram.substr_from(text_start(datagram));
}

void handle_sip_datagram(str const& key, str const& datagram, ip_port const& source) {
  // An empty datagram is no receive error (those come from the error queue, see
  // read_sip_udp_socket): anyone can send one with any source address, so it must not count
  // as "port unreachable" from that address.
  if (datagram.is_empty()) return;
  if (datagram.length() >= 8 && datagram.char_at(0) <= 1) {
    if (trunk_stun_hook) trunk_stun_hook(datagram, source);
    return;
  }
  str const message = datagram_message(datagram);
  if (message.is_empty()) {
    if (datagram.length() >= 5 && log_enabled(1, 8))
      log_message(1, 8,
                  str_format("Illegal pdu(%s=%d): %s", source.to_text(), datagram.length(),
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
  // The thread's handle is made here and dropped by the thread, both under srv_run_mutex,
  // which guards the listener's reference count.
  auto* handle = new tcp_tls_socket(listener);
  srv_run_mutex.unlock();
  auto body = [](void* p) -> void* {
    auto* own = static_cast<tcp_tls_socket*>(p);
    sip_connection_services.accepted_thread(*own);
    srv_run_mutex.lock();
    delete own;
    srv_run_mutex.unlock();
    return nullptr;
  };
  bool const started = start_sip_connection_thread(body, handle);
  if (started) sip_tcp_thread_accepted.wait();
  srv_run_mutex.lock();
  if (!started) {
    delete handle;
    log_message(1, 0, "SIP: Cannot start a connection thread");
  }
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
  if (stop_fd >= 0) {
    fds.push_back({stop_fd, POLLIN, 0});
    what.push_back({watched::stop, str()});
  }
}

void read_sip_udp_socket(str const& key, int fd) {
  static char buffer[65536];
  auto it = sip_udp_ports.find(key);
  // The table may have been rebuilt during the wait; a closed socket is skipped.
  if (it == sip_udp_ports.end() || it->second.fd() != fd) return;
  str data;
  ip_port source;
  if (!it->second.receive_buffer(data, source, buffer, sizeof buffer)) {
    // The receive failed: an ICMP error for a datagram we sent, taken from the error queue
    // with the address that datagram went to (none when the queue held no report).
    if (source.port > 0) on_connection_refused(c_udp, source);
    return;
  }
  handle_sip_datagram(key, data, source);
}

// Handles what one wait found readable. Caller holds srv_run_mutex.
static void handle_ready(std::vector<pollfd> const& fds, std::vector<watched> const& what,
                         rtimestamp& last_accept) {
  bool dns_ready = false;
  for (size_t i = 0; i < fds.size(); i++) {
    if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    if (what[i].kind == watched::sip_udp) {
      read_sip_udp_socket(what[i].key, fds[i].fd);
    } else if (what[i].kind == watched::listener) {
      auto it = sip_tcp_ports.find(what[i].key);
      if (it == sip_tcp_ports.end() || it->second.fd() != fds[i].fd) continue;
      start_accept_thread(it->second);
      last_accept.now();
    } else if (what[i].kind == watched::dns) {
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
  for (int i = 0; i < 64 && sip_thread_queue.run_first(); i++) {}
}

// The wait of one pass: the rest of the accept pause, else until something arrives.
static int pass_wait_ms(rtimestamp const& last_accept, bool& paused) {
  int64_t remaining = 0;
  if (!last_accept.is_zero())
    remaining = accept_pause_ms + rtimestamp(last_accept - rtimestamp::current()).to_ms();
  paused = remaining >= 1;
  int wait = paused ? int(remaining) : -1;
  if (stop_fd < 0 && (wait < 0 || wait > stop_check_ms)) wait = stop_check_ms;
  return wait;
}

void run_morlet_sip() {
  srv_run_mutex.lock();
  open_sip_ports();
  rtimestamp last_accept;
  std::vector<pollfd> fds;
  std::vector<watched> what;
  while (!stop_flag.load()) {
    bool paused = false;
    int const wait = pass_wait_ms(last_accept, paused);
    collect_descriptors(fds, what, !paused);
    srv_run_mutex.unlock();
    int result = poll(fds.data(), nfds_t(fds.size()), wait);
    int error = errno;
    srv_run_mutex.lock();
    if (stop_flag.load()) break;
    if (result < 0) {
      if (error != EINTR && error != EBADF && log_enabled(0, 4))
        log_message(0, 4, str_format("select returns error %d", error));
      continue;
    }
    if (result == 0) continue;
    handle_ready(fds, what, last_accept);
    run_due_timers();
  }
  srv_run_mutex.unlock();
}

void sip_timer_thread() {
  srv_run_mutex.lock();
  sip_thread_queue.serve_until(timer_wake, &srv_run_mutex, stop_flag);
  srv_run_mutex.unlock();
}

namespace {

void* socket_thread_body(void*) {
  // The resolver's client sockets are waited on by this thread; they open before its loop.
  if (!dns_open_sockets()) log_message(0, 2, "SIP: Could not open the DNS client sockets");
  run_morlet_sip();
  return nullptr;
}

void* timer_thread_body(void*) {
  sip_timer_thread();
  return nullptr;
}

// Creates one joinable thread; a failure is logged with `name`.
bool create_thread(pthread_t& thread, void* (*body)(void*), char const* name) {
  int const error = pthread_create(&thread, nullptr, body, nullptr);
  if (error == 0) return true;
  if (log_enabled(0, 0))
    log_message(0, 0, str_format("Could not start the %S thread (error %d)", name, error));
  return false;
}

}  // namespace

int start_sip_threads() {
  if (socket_running || timer_running) return 0;
  if (stop_fd < 0) {
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) log_message(0, 2, "SIP: Cannot create the stop descriptor");
  }
  // A stop leaves the descriptor readable and possibly a post on the timer's semaphore.
  drain_stop_descriptor();
  while (timer_wake.wait_ms(0) == 2) {}
  stop_flag.store(false);
  socket_running = create_thread(socket_thread, socket_thread_body, "SIP");
  timer_running = create_thread(timer_thread, timer_thread_body, "SIP timer");
  return (socket_running ? 0 : 1) + (timer_running ? 0 : 1);
}

bool stop_sip_threads() {
  if (!socket_running && !timer_running && live_connection_threads.load() == 0) return true;
  stop_flag.store(true);
  signal_stop_descriptor();
  timer_wake.post();
  if (socket_running) pthread_join(socket_thread, nullptr);
  if (timer_running) pthread_join(timer_thread, nullptr);
  socket_running = false;
  timer_running = false;
  bool const ended = wait_for_connection_threads(sip_stop_wait_ms);
  if (!ended)
    log_message(1, 0,
                str_format("SIP: %d connection threads still run after the stop",
                           live_connection_threads.load()));
  srv_run_mutex.lock();
  close_sip_ports();
  srv_run_mutex.unlock();
  return ended;
}
