#include "records/sql_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "crypto/sha1.h"

std::atomic<int32_t> sql_done_count{0}, sql_refused_count{0};

namespace {

// Held as plain bytes: the SQL thread builds its own texts from them, so nothing of the
// queue shares a block with the control half's texts.
struct sql_statement {
  std::string host_port, text;
  uint64_t number = 0;  // tells the statement at the front from a newer one with the same text
};

using sql_clock = std::chrono::steady_clock;

// The statements of one server, and when it may next be tried. Each server has its own queue,
// so one that cannot be reached holds back only its own statements.
struct sql_target {
  std::deque<sql_statement> statements;
  int backoff_ms = 0;
  sql_clock::time_point next_try{}, last_try{};
};

str text_of(std::string const& s) { return str(s.data(), int32_t(s.size())); }

std::mutex sql_mutex;  // guards sql_targets, sql_statement_count, sql_next_number, sql_stopping
std::condition_variable sql_wake;
std::map<std::string, sql_target> sql_targets;  // by "host:port"; drained targets are removed
int sql_statement_count = 0;
uint64_t sql_next_number = 0;
bool sql_stopping = false;

int const io_timeout_ms = 10000;
uint32_t const max_packet = 1 << 24;

// Capability flags of the client/server protocol.
uint32_t const client_long_password = 1, client_long_flag = 4, client_connect_with_db = 8,
               client_protocol_41 = 0x200, client_transactions = 0x2000,
               client_secure_connection = 0x8000, client_plugin_auth = 0x80000;
int const utf8mb4_general_ci = 45;

// The SQL client logs under its own category, switched by setting log_event_sql.
void sql_log(int level, str const& text) {
  if (log_enabled(log_sql, level)) log_message(log_sql, level, text);
}

bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do n = poll(&p, 1, io_timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n <= 0) sql_log(4, str("SQL Server: Timeout"));
  return n == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

bool read_exact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    if (!wait_fd(fd, POLLIN)) return false;
    ssize_t r = recv(fd, out, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    out += r;
    n -= size_t(r);
  }
  return true;
}

bool write_all(int fd, str const& data) {
  char const* p = data.data();
  size_t n = size_t(data.length());
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT)) return false;
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// One packet: 3-byte little-endian length, sequence number, payload.
bool read_packet(int fd, str& payload, uint8_t& sequence) {
  uint8_t h[4];
  if (!read_exact(fd, h, 4)) return false;
  uint32_t n = h[0] | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16;
  if (n >= max_packet - 1) return false;  // continued packets are never needed here
  sequence = h[3];
  payload = str(nullptr, int32_t(n));
  if (n == 0) return true;
  return read_exact(fd, reinterpret_cast<uint8_t*>(payload.writable_data()), n);
}

bool write_packet(int fd, str const& payload, uint8_t sequence) {
  uint32_t n = uint32_t(payload.length());
  str packet(char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(sequence));
  packet += payload;
  return write_all(fd, packet);
}

void put_u32(str& out, uint32_t v) {
  out += str(char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24));
}

// The text of an ERR packet: "error N (state): message".
str err_text(str const& p) {
  if (p.length() < 3) return str("error");
  int code = p[1] | p[2] << 8;
  int32_t at = 3;
  str state;
  if (p.length() >= 9 && p[3] == '#') {
    state = p.substr(4, 5);
    at = 9;
  }
  return str_format("error %d (%s): %s", code, state, p.substr_from(at));
}

int connect_to(str const& host_port) {
  int32_t colon = -1;
  for (int32_t i = host_port.length() - 1; i >= 0 && colon < 0; i--)
    if (host_port[i] == ':') colon = i;
  str host = colon < 0 ? host_port : host_port.left(colon);
  str port = colon < 0 ? str("3306") : host_port.substr_from(colon + 1);
  host = host.trim(str("[]"));
  if (host.is_empty()) {
    sql_log(3, str_format("SQL client: no server in \"%s\"", host_port));
    return -1;
  }
  sql_log(2, str_format("SQL client: Connect to %s", host_port));
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    sql_log(3, str_format("SQL client: cannot resolve %s", host));
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = fd >= 0;
  if (ok && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ok = errno == EINPROGRESS && wait_fd(fd, POLLOUT);
    int error = 0;
    socklen_t len = sizeof error;
    ok = ok && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) close(fd);
    sql_log(3, str_format("SQL client: cannot connect to %s", host_port));
    return -1;
  }
  return fd;
}

// Reads the greeting, answers it and checks the server's verdict (also after an auth switch).
bool log_in(int fd, str const& host_port) {
  str packet, scramble, plugin, error;
  uint8_t sequence = 0;
  if (!read_packet(fd, packet, sequence)) {
    sql_log(3, str_format("SQL client: no greeting from %s", host_port));
    return false;
  }
  if (packet.length() > 0 && packet[0] == 0xff) {
    sql_log(3,
            str_format("SQL client: %s refused the connection: %s", host_port, err_text(packet)));
    return false;
  }
  if (!parse_sql_greeting(packet, scramble, plugin, error)) {
    sql_log(3, str_format("SQL client: bad greeting from %s: %s", host_port, error));
    return false;
  }
  str user = get_setting(setting::mysql_user_name), password = get_setting(setting::mysql_password),
      db = get_setting(setting::mysql_db_name);
  uint32_t caps = client_long_password | client_long_flag | client_protocol_41 |
                  client_transactions | client_secure_connection | client_plugin_auth;
  if (!db.is_empty()) caps |= client_connect_with_db;
  str reply;
  put_u32(reply, caps);
  put_u32(reply, max_packet - 1);
  reply += char(utf8mb4_general_ci);
  reply += str('\0', 23);
  reply += user;
  reply += '\0';
  str token = native_password_token(password, scramble);
  reply += char(token.length());
  reply += token;
  if (!db.is_empty()) {
    reply += db;
    reply += '\0';
  }
  reply += "mysql_native_password";
  reply += '\0';
  if (!write_packet(fd, reply, uint8_t(sequence + 1))) return false;
  for (int round = 0; round < 3; round++) {
    if (!read_packet(fd, packet, sequence) || packet.is_empty()) {
      sql_log(3, str_format("SQL client: %s closed the login", host_port));
      return false;
    }
    if (packet[0] == 0x00) return true;
    if (packet[0] == 0xff) {
      sql_log(3, str_format("SQL client: login as %s to %s failed: %s", user, host_port,
                            err_text(packet)));
      return false;
    }
    if (packet[0] != 0xfe) break;
    // Auth switch request: plugin name, NUL, new scramble.
    int32_t nul = packet.find_char('\0', 1);
    str name = nul < 0 ? packet.substr_from(1) : packet.substr(1, nul - 1);
    str data = nul < 0 ? str() : packet.substr_from(nul + 1);
    if (data.length() > 0 && data[data.length() - 1] == 0) data = data.left(data.length() - 1);
    if (name != "mysql_native_password" || data.length() != 20) {
      sql_log(3, str_format("SQL client: %s asks for login method \"%s\"", host_port, name));
      return false;
    }
    if (!write_packet(fd, native_password_token(password, data), uint8_t(sequence + 1)))
      return false;
  }
  sql_log(3, str_format("SQL client: unexpected login answer from %s", host_port));
  return false;
}

enum class run_result { done, done_close, refused, broken };

// COM_QUERY and its answer. A result set (not expected of an INSERT) counts as done; the
// connection is then closed, as its rows are not read.
run_result run_statement(int fd, sql_statement const& s) {
  str query("\x03");
  query += text_of(s.text);
  str packet;
  uint8_t sequence = 0;
  if (!write_packet(fd, query, 0) || !read_packet(fd, packet, sequence) || packet.is_empty())
    return run_result::broken;
  if (packet[0] == 0xff) {
    sql_log(3, str_format("SQL client: statement refused by %s: %s (%s)", text_of(s.host_port),
                          err_text(packet), text_of(s.text)));
    return run_result::refused;
  }
  return packet[0] == 0x00 ? run_result::done : run_result::done_close;
}

}  // namespace

str native_password_token(str const& password, str const& scramble) {
  if (password.is_empty()) return str();
  uint8_t stage1[20], stage2[20], mix[20];
  sha1_raw(password.data(), size_t(password.length()), stage1);
  sha1_raw(stage1, 20, stage2);
  sha1_context c;
  c.update(scramble);
  c.update(stage2, 20);
  c.final(mix);
  str token(nullptr, 20);
  char* out = token.writable_data();
  for (int i = 0; i < 20; i++) out[i] = char(stage1[i] ^ mix[i]);
  return token;
}

bool parse_sql_greeting(str const& p, str& scramble, str& plugin, str& error) {
  int32_t n = p.length();
  if (n < 1 || p[0] != 10) {
    error = str("not protocol 10");
    return false;
  }
  int32_t nul = p.find_char('\0', 1);
  // version NUL, thread id (4), scramble part 1 (8), filler (1), capabilities (2)
  if (nul < 0 || nul + 1 + 4 + 8 + 1 + 2 > n) {
    error = str("greeting too short");
    return false;
  }
  int32_t at = nul + 1 + 4;
  str part1 = p.substr(at, 8);
  at += 8 + 1;
  uint32_t caps = p[at] | uint32_t(p[at + 1]) << 8;
  at += 2;
  // charset (1), status (2), capabilities (2), scramble length (1), reserved (10)
  if (at + 16 > n || (caps & client_secure_connection) == 0) {
    error = str("greeting without a 20-byte scramble");
    return false;
  }
  caps |= (uint32_t(p[at + 3]) | uint32_t(p[at + 4]) << 8) << 16;
  int length = p[at + 5];
  at += 16;
  int part2 = length > 8 ? length - 8 : 13;
  if (part2 < 13) part2 = 13;
  if (at + 12 > n) {
    error = str("greeting cut in its scramble");
    return false;
  }
  scramble = part1 + p.substr(at, 12);
  at += part2 <= n - at ? part2 : n - at;
  plugin = str();
  if ((caps & client_plugin_auth) != 0 && at < n) {
    int32_t end = p.find_char('\0', at);
    plugin = end < 0 ? p.substr_from(at) : p.substr(at, end - at);
  }
  return true;
}

void queue_sql_statement(str const&, str const& host_port, str const& statement) {
  std::lock_guard<std::mutex> lock(sql_mutex);
  std::string key(host_port.data(), size_t(host_port.length()));
  sql_target& target = sql_targets[key];
  if (int(target.statements.size()) >= sql_queue_limit) {
    sql_log(3, str_format("SQL client: queue for %s full, dropping statement %s", host_port,
                          text_of(target.statements.front().text)));
    target.statements.pop_front();
    sql_statement_count--;
  }
  target.statements.push_back(
      {key, std::string(statement.data(), size_t(statement.length())), ++sql_next_number});
  sql_statement_count++;
  // A new statement ends a server's back-off early, but not more than once a second: records
  // of a busy exchange must not turn into a connection attempt each.
  if (target.backoff_ms > 0)
    target.next_try = std::min(target.next_try, target.last_try + std::chrono::seconds(1));
  sql_wake.notify_one();
}

int sql_queued_count() {
  std::lock_guard<std::mutex> lock(sql_mutex);
  return sql_statement_count;
}

void stop_sql_client() {
  std::lock_guard<std::mutex> lock(sql_mutex);
  sql_stopping = true;
  sql_wake.notify_all();
}

namespace {

// The connection to one server, kept by the SQL thread between statements.
struct sql_connection {
  int fd = -1;
  void close_it() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool open(str const& target) {
    fd = connect_to(target);
    if (fd >= 0 && !log_in(fd, target)) close_it();
    return fd >= 0;
  }
};

// The next server whose turn it is, after `last` in key order (so every server gets its
// turn); null when none is due, with `wake` set to the earliest time one will be. sql_mutex
// held.
std::pair<std::string const, sql_target>* due_target(std::string const& last,
                                                     sql_clock::time_point now,
                                                     sql_clock::time_point& wake) {
  wake = now + std::chrono::seconds(60);
  std::pair<std::string const, sql_target>* first_due = nullptr;
  for (auto& entry : sql_targets) {
    sql_target const& t = entry.second;
    if (t.statements.empty()) continue;
    if (t.next_try > now) {
      wake = std::min(wake, t.next_try);
      continue;
    }
    if (entry.first > last) return &entry;
    if (first_due == nullptr) first_due = &entry;
  }
  return first_due;
}

}  // namespace

void run_sql_client() {
  // One open connection at a time: statements for another server close it.
  sql_connection connection;
  std::string connected_to, last;
  std::unique_lock<std::mutex> lock(sql_mutex);
  sql_stopping = false;
  while (!sql_stopping) {
    sql_clock::time_point now = sql_clock::now(), wake;
    auto* due = due_target(last, now, wake);
    if (due == nullptr) {
      sql_wake.wait_until(lock, wake);
      continue;
    }
    last = due->first;
    sql_statement s = due->second.statements.front();
    due->second.last_try = now;
    lock.unlock();
    str target = text_of(s.host_port);
    if (connection.fd >= 0 && connected_to != s.host_port) connection.close_it();
    bool fresh = connection.fd < 0;
    if (fresh) {
      (void)connection.open(target);
      connected_to = s.host_port;
    }
    run_result result = connection.fd >= 0 ? run_statement(connection.fd, s) : run_result::broken;
    if (result == run_result::broken && !fresh) {
      // An idle connection the server closed: one fresh try before backing off.
      connection.close_it();
      result = connection.open(target) ? run_statement(connection.fd, s) : run_result::broken;
    }
    if (result == run_result::broken || result == run_result::done_close) connection.close_it();
    lock.lock();
    sql_target& t = sql_targets[s.host_port];
    if (result == run_result::broken) {
      t.backoff_ms = t.backoff_ms == 0 ? 1000 : std::min(t.backoff_ms * 2, 60000);
      t.next_try = sql_clock::now() + std::chrono::milliseconds(t.backoff_ms);
      continue;
    }
    t.backoff_ms = 0;
    t.next_try = sql_clock::time_point{};
    // The queue may have dropped the statement meanwhile (full); only the same one goes.
    if (!t.statements.empty() && t.statements.front().number == s.number) {
      t.statements.pop_front();
      sql_statement_count--;
    }
    if (t.statements.empty()) sql_targets.erase(s.host_port);
    if (result != run_result::refused) sql_done_count++;
    else sql_refused_count++;
  }
  connection.close_it();
}
