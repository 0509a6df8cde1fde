// The main loop: poll over the listening sockets under pbx_mutex.
#include "system/main_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/log.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "net/network_config.h"
#include "store/setting_values.h"
#include "store/table.h"
#include "system/web_connection.h"

std::vector<tcp_tls_socket> daemon_web_ports;
std::atomic<int> keep_alive_runs{0};

namespace {

constexpr int log_general = 0;
constexpr int setting_http_port = 59;
constexpr int setting_http_rate = 82;

// Self-pipe that wakes the poll on a stop request; created on first use, never closed.
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requested = 0;

timeout keep_alive_timeout;  // guarded by pbx_mutex (the control timer thread runs it)

int64_t system_wall_clock() { return static_cast<int64_t>(::time(nullptr)); }

void log_line(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

bool open_one_web_port(int port, str const& address) {
  tcp_tls_socket socket;
  if (!socket.open(port, address) || socket.fd() < 0) return false;
  daemon_web_ports.push_back(socket);
  return true;
}

void serve_web_ports(std::vector<pollfd> const& fds, rtimestamp& last_accept) {
  for (size_t i = 0; i < daemon_web_ports.size() && i + 1 < fds.size(); i++) {
    if (!(fds[i + 1].revents & POLLIN)) continue;
    (void)start_web_connection(daemon_web_ports[i]);
    last_accept.now();
  }
}

}  // namespace

int64_t (*keep_alive_clock)() = system_wall_clock;

bool open_daemon_web_ports() {
  daemon_web_ports.clear();
  int port = get_setting_int(setting_http_port);
  bool any = false;
  if (system_ipv4) any = open_one_web_port(port, str()) || any;
  if (system_ipv6) any = open_one_web_port(port, str('\0', 16)) || any;
  if (!any) log_line(0, str_format("Web: Could not open the HTTP port %d", port));
  else log_line(1, str_format("Web: Listening on port %d", daemon_web_ports[0].port()));
  return any;
}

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
  // The service flags, usage samples, timed calls and CO line expiry join here as their
  // subsystems arrive.
  int delay = seconds_to_next_quarter_minute(keep_alive_clock());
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
  int interval = accept_interval_of(get_setting(setting_http_rate));
  rtimestamp last_accept;
  std::vector<pollfd> fds;
  while (!stop_requested) {
    int64_t wait = accept_wait_ms(interval, last_accept, rtimestamp::current());
    bool held_back = wait >= 1;
    fds.assign(1, pollfd{stop_pipe[0], POLLIN, 0});
    // poll has no descriptor ceiling, unlike select's 1,024.
    if (!held_back)
      for (tcp_tls_socket const& s : daemon_web_ports) fds.push_back(pollfd{s.fd(), POLLIN, 0});
    pbx_mutex.unlock();
    int ready = ::poll(fds.data(), fds.size(), held_back ? static_cast<int>(wait) : -1);
    pbx_mutex.lock();
    empty_hook();
    if (ready < 0 && errno != EINTR && errno != EBADF)
      log_line(4, str_format("poll returns error %d", errno));
    if (ready <= 0 || held_back) continue;
    serve_web_ports(fds, last_accept);
  }
  keep_alive_timeout.cancel();
  pbx_mutex.unlock();
}
