// The thread of one web connection and the small built-in file answer.
#include "system/web_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/text.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "crypto/tls.h"
#include "store/table.h"
#include "core/setting_values.h"
#include "system/database_check.h"
#include "system/main_loop.h"
#include "system/worker_threads.h"

int web_idle_limit_ms = 30000;
int web_input_limit = 1048576;
int web_thread_limit = 256;
int web_head_time_limit_ms = 30000;
std::atomic<int> web_thread_count{0};

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

char const* content_type_of(str const& path) {
  static char const* const types[][2] = {{".html", "text/html"}, {".htm", "text/html"},
                                         {".css", "text/css"},   {".js", "application/javascript"},
                                         {".png", "image/png"},  {".jpg", "image/jpeg"},
                                         {".gif", "image/gif"},  {".xml", "text/xml"},
                                         {".txt", "text/plain"}, {".wav", "audio/x-wav"}};
  for (auto const& t : types)
    if (path.length() >= int(std::strlen(t[0])) &&
        path.right(int(std::strlen(t[0]))).equals_nocase_cstr(t[0]))
      return t[1];
  return "application/octet-stream";
}

str status_header(int code, char const* reason, int64_t length, char const* type, bool close) {
  return str_format(
      "HTTP/1.1 %d %S\r\nServer: velmora\r\nContent-Type: %S\r\nContent-Length: %d\r\n%S\r\n", code,
      reason, type, static_cast<int>(length), close ? "Connection: close\r\n" : "");
}

web_answer error_answer(int code, char const* reason, bool head_only, bool close) {
  web_answer a;
  str body = str_format("%d %S\r\n", code, reason);
  a.header = status_header(code, reason, body.length(), "text/plain", close);
  if (!head_only) a.header += body;
  a.close_after = close;
  return a;
}

// The file a request path names inside the web directory; empty when the path could leave it.
str file_for_path(str const& target) {
  str path = target;
  int query = path.find_char('?');
  if (query >= 0) path = path.left(query);
  if (path.is_empty() || path[0] != '/') return str();
  path = path.substr_from(1);
  if (path.is_empty() || path[path.length() - 1] == '/') path += "index.html";
  if (path.contains_char('%') || !is_safe_data_path(path)) return str();
  return web_file_directory + path;
}

// Size of a regular file; -1 when it is missing or not a regular file.
int64_t regular_file_size(str path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// The connection loop of one thread; the connection record is shared with the web server.
class connection_loop {
public:
  web_connection& c;
  rtimestamp head_started = rtimestamp();  // first byte of an incomplete head; 0 when none
  explicit connection_loop(web_connection& connection) : c(connection) {}

  [[nodiscard]] bool take_input(str const& data);
  [[nodiscard]] bool answer_requests();
  [[nodiscard]] bool answer_heads_builtin();
  [[nodiscard]] bool refill();
  [[nodiscard]] bool head_overdue();
  void serve();
  void say_goodbye();
  void linger();
};

// Adds received bytes to the input, decrypting them first on an HTTPS connection. The
// handshake's RSA work runs without pbx_mutex: the TLS state belongs to this thread alone.
// False when the TLS session has failed or been closed by the peer.
bool connection_loop::take_input(str const& data) NO_THREAD_SAFETY_ANALYSIS {
  if (!c.secure) {
    c.input += data;
    return true;
  }
  pbx_mutex.unlock();
  c.secure->receive(data);
  str plain = c.secure->take_plaintext();
  str records = c.secure->take_output();
  pbx_mutex.lock();
  c.input += plain;
  if (!records.is_empty() && !c.socket.send(records)) return false;
  if (c.secure->status() == tls_failed || c.secure->status() == tls_closed) {
    web_log(7, str_format("Web: TLS session with %s ended (alert %d)",
                          ip_address_text(c.socket.peer_address().address, true),
                          c.secure->last_alert()));
    return false;
  }
  return true;
}

// Closing a socket with unread input resets the connection, and the reset can destroy the
// end of our answer in flight; a client that sent more (a pipelined request, its own
// close_notify) would see an error. So the write side is shut first and the input read and
// dropped until the peer closes, for half a second at most, without pbx_mutex.
void connection_loop::linger() NO_THREAD_SAFETY_ANALYSIS {
  int fd = c.socket.fd();
  if (fd < 0 || c.socket.has_output() || ::shutdown(fd, SHUT_WR) != 0) return;
  pbx_mutex.unlock();
  rtimestamp start = rtimestamp::current();
  for (;;) {
    int64_t left = 500 - rtimestamp::ms_since(rtimestamp::current(), start);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char scratch[4096];
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) break;
  }
  pbx_mutex.lock();
}

// An HTTPS connection that is still up ends with close_notify (RFC 2246 7.2.1).
void connection_loop::say_goodbye() {
  if (!c.secure || c.secure->status() != tls_established || c.socket.fd() < 0) return;
  c.secure->close();
  (void)c.socket.send(c.secure->take_output());
}

// The built-in answer: every complete request head waiting in the input, one at a time, the
// next one only once the previous answer has been handed to the socket.
bool connection_loop::answer_heads_builtin() {
  while (c.file_fd < 0 && !c.close_after_reply) {
    int end = c.input.find("\r\n\r\n");
    if (end < 0) return true;
    str head = c.input.left(end + 4);
    c.input = c.input.substr_from(end + 4);
    web_answer a = answer_request_head(head);
    c.close_after_reply = a.close_after;
    if (!a.file_path.is_empty()) {
      str path = a.file_path;
      c.file_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (!c.send(a.header)) return false;
  }
  return true;
}

bool connection_loop::answer_requests() {
  if (web_hooks.dispatch == nullptr) return answer_heads_builtin();
  if (!dispatch_web_input(c)) return false;
  // An incomplete head starts the clock that ends a client sending a byte at a time.
  if (c.input.is_empty())
    head_started = rtimestamp();
  else if (head_started.value == 0 && head_end(c.input) == 0)
    head_started = rtimestamp::current();
  else if (head_end(c.input) != 0)
    head_started = rtimestamp();
  return true;
}

bool connection_loop::head_overdue() {
  return head_started.value != 0 &&
         rtimestamp::ms_since(rtimestamp::current(), head_started) >= web_head_time_limit_ms;
}

// Sends file chunks while the socket takes them all, so at most one chunk waits in memory.
bool connection_loop::refill() {
  while (c.file_fd >= 0 && !c.socket.has_output()) {
    str chunk = c.read_file_chunk();
    if (chunk.is_empty()) return answer_requests();
    if (!c.send(chunk)) return false;
  }
  return true;
}

void connection_loop::serve() NO_THREAD_SAFETY_ANALYSIS {
  // Nothing was accepted (a race with another thread, or a refused peer): nothing to wait for.
  if (c.socket.fd() < 0) return;
  for (;;) {
    int fd = c.socket.fd();
    pollfd p{fd, static_cast<short>(POLLIN | (c.socket.has_output() ? POLLOUT : 0)), 0};
    int wait = web_idle_limit_ms;
    if (c.secure && !c.secure->handshake_finished()) {
      // The handshake's deadline comes before the idle limit.
      int64_t const left =
          (c.secure->handshake_started_ns() + tls_handshake_limit_ns - tls_now_ns() + 999'999) /
          1'000'000;
      if (left < wait) wait = left < 0 ? 0 : static_cast<int>(left);
    }
    if (head_started.value != 0) {
      int64_t left =
          web_head_time_limit_ms - rtimestamp::ms_since(rtimestamp::current(), head_started);
      if (left < wait) wait = left < 0 ? 0 : static_cast<int>(left);
    }
    pbx_mutex.unlock();
    int ready = ::poll(&p, fd >= 0 ? 1 : 0, wait);
    pbx_mutex.lock();
    empty_hook();
    if (c.secure && c.secure->handshake_overdue(tls_now_ns())) {
      web_log(4, str_format("Web: TLS handshake from %s not finished in %d s, closing",
                            ip_address_text(c.socket.peer_address().address, true),
                            static_cast<int>(tls_handshake_limit_ns / 1'000'000'000)));
      return;
    }
    if (head_overdue()) {
      web_log(4, str_format("Web: request head from %s not complete in time, closing",
                            ip_address_text(c.socket.peer_address().address, true)));
      return;
    }
    if (ready == 0) return;  // idle: closed without a log line
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      str data;
      if (!c.socket.receive_into(data)) {
        web_log(9, "Remote site closed the connection");
        return;
      }
      if (!take_input(data)) return;
      if (!answer_requests()) return;
      if (c.input.length() > c.input_limit &&
          (web_hooks.input_limit_exceeded == nullptr || web_hooks.input_limit_exceeded(c))) {
        web_log(4, str_format("Received too long packet from %s",
                              ip_address_text(c.socket.peer_address().address, true)));
        return;
      }
    }
    if ((p.revents & POLLOUT) && !c.socket.send(str())) return;
    if (!refill()) return;
    if (c.close_after_reply && !c.socket.has_output() && c.file_fd < 0) {
      web_log(9, "Closing HTTP connection");
      say_goodbye();
      linger();
      return;
    }
  }
}

// What a connection thread is handed: the accepted socket, whether its listener is HTTPS, and
// the source address it counts against. Made and dropped under pbx_mutex (the socket handle's
// reference count is guarded by it).
struct web_start {
  tcp_socket socket;
  bool tls = false;
  str source;
};

// Connections per source address: served by a thread, or accepted and waiting for the
// source's pace. Guarded by pbx_mutex.
struct web_source {
  int open = 0;
  rtimestamp last_start;
  std::deque<std::pair<tcp_socket, bool>> waiting;
};
std::map<str, web_source> web_sources;

void source_closed(str const& source) {
  auto it = web_sources.find(source);
  if (it == web_sources.end()) return;
  it->second.open--;
  if (it->second.open <= 0 && it->second.waiting.empty()) web_sources.erase(it);
}

// TLS handshakes in progress from one address: no more than the connections it may hold, so
// that one host cannot keep threads in handshakes that never end.
int handshake_share() { return web_source_share(); }

// Counts the new HTTPS connection's handshake against its address; false (logged) when the
// address has its share in progress already.
bool take_handshake_slot(web_connection& connection) {
  str const address = connection.socket.peer_address().address;
  if (connection.secure->take_handshake_slot(address, handshake_share())) return true;
  web_log(4, str_format("Web: %s has %d TLS handshakes in progress, refusing another",
                        ip_address_text(address, true), handshake_share()));
  return false;
}

void* web_connection_thread(void* argument) {
  pbx_mutex.lock();
  auto* start = static_cast<web_start*>(argument);
  str const source = start->source;
  {
    web_connection connection;
    connection.input_limit = web_input_limit;
    connection.socket = start->socket;
    if (start->tls) connection.secure.emplace(false);
    delete start;
    bool const refused = connection.secure && !take_handshake_slot(connection);
    if (refused) connection.socket.set_linger();  // a reset tells the peer at once
    if (web_hooks.open != nullptr) connection.request = web_hooks.open(connection);
    connection_loop loop(connection);
    if (!refused) loop.serve();
    loop.say_goodbye();
    connection.close_file();
    if (web_hooks.close != nullptr && connection.request != nullptr) web_hooks.close(connection);
    // Handles are dropped under the lock of this half (they share the listener's record).
    connection.socket.release();
  }
  source_closed(source);
  pbx_mutex.unlock();
  web_thread_count.fetch_sub(1);
  return nullptr;
}

// Hands an accepted connection to a thread of its own; pbx_mutex held, released meanwhile.
bool launch_web_connection(tcp_socket const& accepted, bool tls, str const& source)
    NO_THREAD_SAFETY_ANALYSIS {
  if (web_thread_count.load() >= web_thread_limit) {
    web_log(4, "Too many web connections: refusing one");
    tcp_socket refused = accepted;
    refused.set_linger();
    refused.release();
    return false;
  }
  web_thread_count.fetch_add(1);
  web_source& s = web_sources[source];
  s.open++;
  s.last_start = rtimestamp::current();
  auto* start = new web_start{accepted, tls, source};
  pbx_mutex.unlock();
  bool const started = start_detached_thread("web connection", web_connection_thread, start);
  pbx_mutex.lock();
  if (started) return true;
  delete start;
  web_thread_count.fetch_sub(1);
  source_closed(source);
  return false;
}

// A source with this many connections open gets further ones at the pace of setting
// http_rate; below it, a browser's few parallel connections are served at once.
constexpr int web_paced_from = 8;

bool pace_over(web_source const& s, int interval_ms, rtimestamp now) {
  return s.open < web_paced_from || accept_wait_ms(interval_ms, s.last_start, now) < 1;
}

}  // namespace

int web_source_share() {
  int const part = web_thread_limit / 8;
  return part > 8 ? part : 8;
}

web_answer answer_request_head(str const& head) {
  str method = head.word(0, " \r\n"), target = head.word(1, " \r\n"),
      version = head.word(2, " \r\n");
  bool head_only = method == "HEAD";
  str lower = head.to_lower();
  bool close = !version.equals_bytes_cstr("HTTP/1.1") || lower.find("\r\nconnection: close") >= 0;
  if (method.is_empty() || target.is_empty() || !version.starts_with("HTTP/"))
    return error_answer(400, "Bad Request", false, true);
  if (method != "GET" && !head_only) return error_answer(501, "Not Implemented", false, true);
  // A request body would be taken for the next request head; refuse what we cannot skip.
  if (lower.find("\r\ncontent-length:") >= 0 || lower.find("\r\ntransfer-encoding:") >= 0)
    return error_answer(400, "Bad Request", head_only, true);
  str path = file_for_path(target);
  int64_t size = path.is_empty() ? -1 : regular_file_size(path);
  if (size < 0) return error_answer(404, "Not Found", head_only, close);
  web_answer a;
  a.header = status_header(200, "OK", size, content_type_of(path), close);
  if (!head_only) a.file_path = path;
  a.close_after = close;
  return a;
}

bool start_web_connection(tcp_tls_socket const& listener) {
  tcp_socket accepted = tcp_socket::accept(listener);
  // Nothing was waiting, or the access list refused the peer (tcp_socket::accept closed it).
  if (accepted.fd() < 0) return false;
  str const source = accepted.peer_address().address;
  auto found = web_sources.find(source);
  if (found != web_sources.end() &&
      found->second.open + int(found->second.waiting.size()) >= web_source_share()) {
    web_log(4, str_format("Web: %s holds its share of %d connections, refusing another",
                          ip_address_text(source, true), web_source_share()));
    accepted.set_linger();
    accepted.release();
    return false;
  }
  web_source& s = web_sources[source];
  int const interval = accept_interval_of(get_setting(setting::http_rate));
  if (s.waiting.empty() && pace_over(s, interval, rtimestamp::current())) {
    bool const started = launch_web_connection(accepted, listener.tls, source);
    (void)serve_waiting_web_connections();
    return started;
  }
  s.waiting.emplace_back(accepted, listener.tls);
  (void)serve_waiting_web_connections();
  return true;
}

int serve_waiting_web_connections() {
  int const interval = accept_interval_of(get_setting(setting::http_rate));
  rtimestamp const now = rtimestamp::current();
  int64_t next = -1;
  std::vector<str> due;
  for (auto& [source, s] : web_sources)
    if (!s.waiting.empty() && pace_over(s, interval, now)) due.push_back(source);
  for (str const& source : due) {
    auto it = web_sources.find(source);
    if (it == web_sources.end() || it->second.waiting.empty()) continue;
    std::pair<tcp_socket, bool> const first = it->second.waiting.front();
    it->second.waiting.pop_front();
    (void)launch_web_connection(first.first, first.second, source);
  }
  for (auto const& [source, s] : web_sources) {
    if (s.waiting.empty()) continue;
    int64_t const wait = accept_wait_ms(interval, s.last_start, now);
    int64_t const ms = wait < 1 ? 1 : wait;
    if (next < 0 || ms < next) next = ms;
  }
  return int(next);
}
