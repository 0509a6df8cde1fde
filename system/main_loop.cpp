// The main loop: poll over the listening sockets under pbx_mutex.
#include "system/main_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "apps/extcall/co_lines.h"
#include "apps/features/service_flags.h"
#include "apps/features/timed_calls.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "net/network_config.h"
#include "core/setting_values.h"
#include "store/extension_settings.h"
#include "store/table.h"
#include "net/access_list.h"
#include "provisioning/tftp_server.h"
#include "system/listening_ports.h"
#include "system/snmp_agent.h"
#include "system/sntp_server.h"
#include "system/usage_statistics.h"
#include "system/web_connection.h"

std::atomic<int> keep_alive_runs{0};

namespace {

// Self-pipe that wakes the poll on a stop request; created on first use, never closed.
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requested = 0;

timeout keep_alive_timeout;  // guarded by pbx_mutex (the control timer thread runs it)

int64_t system_wall_clock() { return time_of_day_milliseconds(); }

void log_line(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

// Receives one datagram from each readable UDP socket of `list` (poll entries from `first` on).
template <typename handler>
size_t serve_udp_list(std::vector<udp>& list, std::vector<pollfd> const& fds, size_t first,
                      handler const& handle) {
  for (size_t i = 0; i < list.size() && first + i < fds.size(); i++) {
    if (!(fds[first + i].revents & (POLLIN | POLLERR))) continue;
    str datagram;
    ip_port source;
    list[i].receive(datagram, source);
    if (!datagram.is_empty()) handle(list[i], datagram, source);
  }
  return first + list.size();
}

void handle_snmp_datagram(udp& socket, str const& datagram, ip_port const& source) {
  if (datagram.length() >= 5 && access_list_check(source.address))
    handle_snmp_packet(socket, datagram, source);
}

void handle_tftp_datagram(udp& socket, str const& datagram, ip_port const& source) {
  if (access_list_check(source.address)) tftp_request(socket, datagram, source);
}

void serve_sntp_socket(udp& socket, pollfd const& p) {
  if (!(p.revents & (POLLIN | POLLERR))) return;
  str datagram;
  ip_port source;
  socket.receive(datagram, source);
  if (!datagram.is_empty()) handle_sntp_request(datagram, source);
}

void add_udp_fds(std::vector<udp>& list, std::vector<pollfd>& fds) {
  for (udp& s : list) fds.push_back(pollfd{s.fd(), POLLIN, 0});
}

// Serves one pass's ready sockets, in the order: SNMP, SNTP, TFTP, TFTP transfers, web.
void serve_ready(std::vector<pollfd> const& fds, std::vector<tcp_tls_socket>& polled,
                 std::vector<int> const& tftp_ports, rtimestamp& last_accept) {
  size_t next = serve_udp_list(snmp_read_ports, fds, 1, handle_snmp_datagram);
  serve_sntp_socket(sntp_socket4, fds[next++]);
  serve_sntp_socket(sntp_socket6, fds[next++]);
  next = serve_udp_list(tftp_read_ports, fds, next, handle_tftp_datagram);
  tftp_serve_sessions(fds, next, tftp_ports);
  next += tftp_ports.size();
  for (size_t i = 0; i < polled.size() && next + i < fds.size(); i++) {
    if (!(fds[next + i].revents & POLLIN)) continue;
    (void)start_web_connection(polled[i]);
    last_accept.now();
  }
}

}  // namespace

int64_t (*keep_alive_clock)() = system_wall_clock;

int accept_interval_of(str const& http_rate) {
  int rate = http_rate.to_int();
  return rate >= 1 ? 1000 / rate : 0;
}

int64_t accept_wait_ms(int interval_ms, rtimestamp last_accept, rtimestamp now) {
  if (last_accept.is_zero()) return 0;
  return interval_ms + rtimestamp::ms_since(last_accept, now);
}

int seconds_to_next_quarter_minute(int64_t unix_seconds) {
  int64_t r = unix_seconds % 15;
  if (r < 0) r += 15;
  return static_cast<int>(15 - r);
}

void keep_alive_timer() {
  keep_alive_runs.fetch_add(1);
  keep_alive_usage_sample();
  release_expired_co_lines();
  // The service flags come first; their timer also names the delay that keeps the runs on
  // wall-clock multiples of 15 s. Then the due wake-up and callback calls.
  int64_t now = keep_alive_clock();
  int delay = service_flag_timer(ms_timestamp(uint64_t(now)));
  (void)run_timed_calls(now);
  keep_alive_timeout.start_in(http_thread_queue, rtimestamp::from_seconds(delay),
                              callback(keep_alive_timer));
}

void request_main_loop_stop() {
  stop_requested = 1;
  if (stop_pipe[1] >= 0) {
    char byte = 1;
    ssize_t n = ::write(stop_pipe[1], &byte, 1);
    (void)n;
  }
}

void main_loop() {
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    log_line(0, "Could not create the stop pipe");
  pbx_mutex.lock();
  keep_alive_timeout.start_in(http_thread_queue, rtimestamp::from_seconds(10),
                              callback(keep_alive_timer));
  (void)open_web_ports();
  (void)open_snmp_ports();
  (void)open_tftp_ports();
  rtimestamp last_accept;
  std::vector<pollfd> fds;
  std::vector<tcp_tls_socket> polled_web;
  std::vector<int> tftp_ports;
  while (!stop_requested) {
    // Connections are accepted at once; each source's pace (setting http_rate) holds back only
    // its own (web_connection.h).
    int const wait = serve_waiting_web_connections();
    fds.assign(1, pollfd{stop_pipe[0], POLLIN, 0});
    // poll has no descriptor ceiling, unlike select's 1,024. A descriptor of -1 is never
    // reported ready.
    add_udp_fds(snmp_read_ports, fds);
    fds.push_back(pollfd{sntp_socket4.fd(), POLLIN, 0});
    fds.push_back(pollfd{sntp_socket6.fd(), POLLIN, 0});
    add_udp_fds(tftp_read_ports, fds);
    tftp_add_session_fds(fds, tftp_ports);
    // A restart on a connection thread may reopen the list while this thread waits: the
    // sockets polled are served through handles of their own.
    polled_web = web_listen_ports;
    for (tcp_tls_socket const& s : polled_web) fds.push_back(pollfd{s.fd(), POLLIN, 0});
    pbx_mutex.unlock();
    int ready = ::poll(fds.data(), fds.size(), wait);
    pbx_mutex.lock();
    empty_hook();
    if (ready < 0 && errno != EINTR && errno != EBADF)
      log_line(4, str_format("poll returns error %d", errno));
    if (ready <= 0) continue;
    serve_ready(fds, polled_web, tftp_ports, last_accept);
  }
  keep_alive_timeout.cancel();
  tftp_close_all_sessions();
  polled_web.clear();
  pbx_mutex.unlock();
}
