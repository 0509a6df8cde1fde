// The SQL client's login: the mysql_native_password token, the greeting parser on complete,
// short and garbled greetings, and the client thread against fake servers that cut, split or
// garble their packets (no over-read, statements stay queued, the thread keeps going).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/lock.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "records/sql_client.h"
#include "tests/support/test_support.h"

namespace {

std::string hex(str const& v) {
  std::string out;
  char b[3];
  for (int32_t i = 0; i < v.length(); i++) {
    snprintf(b, sizeof b, "%02x", v[i]);
    out += b;
  }
  return out;
}

std::string python_token(std::string const& password, std::string const& scramble_hex) {
  std::string command =
      "python3 -c 'import hashlib,sys; p=sys.argv[1].encode(); s=bytes.fromhex(sys.argv[2]);"
      "a=hashlib.sha1(p).digest(); b=hashlib.sha1(s+hashlib.sha1(a).digest()).digest();"
      "print(bytes(x^y for x,y in zip(a,b)).hex())' '" + password + "' " + scramble_hex;
  std::string out;
  (void)test_support::run_command(command, &out);
  if (!out.empty()) out.pop_back();
  return out;
}

// A MariaDB 10.11 greeting with the given 20-byte scramble.
std::string greeting(std::string const& scramble) {
  std::string g("\x0a" "5.5.5-10.11.6-MariaDB\0", 23);
  g += std::string("\x07\0\0\0", 4) + scramble.substr(0, 8) + std::string(1, '\0');
  g += std::string("\xfe\xf7", 2) + "\x2d" + std::string("\x02\0", 2) + std::string("\xff\x81", 2);
  g += "\x15" + std::string(10, '\0') + scramble.substr(8, 12) + std::string(1, '\0');
  g += std::string("mysql_native_password\0", 22);
  return g;
}

TEST(sql_client, token_matches_python_hashlib) {
  std::string scramble = "a1B2c3D4e5F6g7H8i9J0";
  for (char const* password : {"s3cret", "x", "p\xc3\xa4ss word"}) {
    std::string sh;
    for (char c : scramble) {
      char b[3];
      snprintf(b, sizeof b, "%02x", (unsigned char)c);
      sh += b;
    }
    EXPECT_EQ(hex(native_password_token(str(password), str(scramble.c_str()))),
              python_token(password, sh)) << password;
  }
  EXPECT_TRUE(native_password_token(str(), str(scramble.c_str())).is_empty());
}

TEST(sql_client, greeting_lengths_are_checked) {
  std::string scramble = "a1B2c3D4e5F6g7H8i9J0", g = greeting(scramble);
  str s, plugin, error;
  ASSERT_TRUE(parse_sql_greeting(str(g.data(), int32_t(g.size())), s, plugin, error));
  EXPECT_EQ(std::string(s.data(), size_t(s.length())), scramble);
  EXPECT_EQ(std::string(plugin.data(), size_t(plugin.length())), "mysql_native_password");
  // Every cut of the greeting either parses or is refused, without reading past its end (ASan);
  // cut inside the scramble it is refused.
  for (size_t n = 0; n < g.size(); n++) {
    std::string cut = g.substr(0, n);
    bool ok = parse_sql_greeting(str(cut.data(), int32_t(n)), s, plugin, error);
    if (n < 23 + 4 + 8 + 1 + 2 + 16 + 12) {
      EXPECT_FALSE(ok) << n;
    }
  }
  for (std::string bad : {std::string("\x09rest"), std::string("\x0a" "no nul"), std::string(64, '\xff')})
    EXPECT_FALSE(parse_sql_greeting(str(bad.data(), int32_t(bad.size())), s, plugin, error));
}

// One connection per entry of `replies`: the bytes are sent in pieces of `chunk`, then the
// connection closes.
struct fake_server {
  int fd = -1, port = 0;
  std::thread thread;
  explicit fake_server(std::vector<std::string> replies, size_t chunk) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, replies, chunk] {
      for (std::string const& r : replies) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        for (size_t at = 0; at < r.size(); at += chunk) {
          (void)!write(c, r.data() + at, std::min(chunk, r.size() - at));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The server has said all it will: the client must see the end, not wait for more.
        shutdown(c, SHUT_WR);
        char buffer[512];
        (void)!read(c, buffer, sizeof buffer);  // the client's login, if any
        close(c);
      }
    });
  }
  ~fake_server() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    thread.join();
  }
};

std::string framed(std::string const& payload, char sequence) {
  size_t n = payload.size();
  return std::string{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16), sequence} + payload;
}

template <class F>
bool wait_for(F condition) {
  for (int i = 0; i < 1000; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Short, split, garbled and refusing servers: the statement stays queued, nothing is counted
// as run, and the thread stops when asked.
TEST(sql_client, bad_servers_keep_the_statement) {
  std::string g = greeting("a1B2c3D4e5F6g7H8i9J0");
  std::string err = framed(std::string("\xff\x15\x04#28000Access denied", 22), 2);
  std::vector<std::string> replies = {
      framed(g, 0).substr(0, 30),                      // cut greeting
      framed(g.substr(0, 40), 0),                      // short greeting, honest length
      std::string("\xff\xff\xff\x00garbage", 11),      // absurd length
      framed(g, 0) + err,                              // login refused
      framed(g, 0) + framed(std::string("\x00\x00\x00\x02\x00\x00\x00", 7), 2),  // OK, then EOF
  };
  int32_t done = sql_done_count;
  single_threaded = 0;  // the SQL thread runs beside the test: every lock is real
  std::thread client(run_sql_client);
  {
    fake_server server(replies, 7);
    str target(("127.0.0.1:" + std::to_string(server.port)).c_str());
    queue_sql_statement(str(), target, str("INSERT INTO t (`a`) VALUES ('1')"));
    for (size_t i = 1; i < replies.size(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      queue_sql_statement(str(), target, str("INSERT INTO t (`a`) VALUES ('1')"));
    }
    EXPECT_TRUE(wait_for([] { return sql_queued_count() > 0; }));
  }
  stop_sql_client();
  client.join();
  EXPECT_EQ(sql_done_count, done);
  EXPECT_GT(sql_queued_count(), 0);
}

}  // namespace

namespace {

// A server that logs anyone in and answers every statement with OK, counting them.
struct accepting_server {
  int fd = -1, port = 0;
  std::atomic<int> statements{0};
  std::thread thread;
  static bool read_packet(int c, std::string& payload) {
    unsigned char h[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t r = read(c, h + got, 4 - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    size_t n = h[0] | size_t(h[1]) << 8 | size_t(h[2]) << 16;
    payload.assign(n, '\0');
    for (got = 0; got < n;) {
      ssize_t r = read(c, payload.data() + got, n - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  accepting_server() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      std::string const ok = std::string("\x00\x00\x00\x02\x00\x00\x00", 7);
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string packet = framed(greeting("a1B2c3D4e5F6g7H8i9J0"), 0);
        (void)!write(c, packet.data(), packet.size());
        std::string payload;
        if (read_packet(c, payload)) {
          packet = framed(ok, 2);
          (void)!write(c, packet.data(), packet.size());
          while (read_packet(c, payload)) {
            statements++;
            packet = framed(ok, 1);
            (void)!write(c, packet.data(), packet.size());
          }
        }
        close(c);
      }
    });
  }
  ~accepting_server() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    thread.join();
  }
};

// A server nobody listens on, first in the queue, holds back only its own statements: the
// other server's arrive, and the unreachable one's stay queued, none lost.
TEST(sql_client, unreachable_server_does_not_hold_back_others) {
  int dead = test_support::free_port();
  str dead_target(("127.0.0.1:" + std::to_string(dead)).c_str());
  accepting_server live;
  str live_target(("127.0.0.1:" + std::to_string(live.port)).c_str());
  single_threaded = 0;
  int32_t done = sql_done_count;
  int before = sql_queued_count();
  std::thread client(run_sql_client);
  for (int i = 0; i < 3; i++) queue_sql_statement(str(), dead_target, str("INSERT INTO t VALUES ('dead')"));
  for (int i = 0; i < 5; i++) {
    queue_sql_statement(str(), live_target, str("INSERT INTO t VALUES ('live')"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(wait_for([&] { return live.statements == 5; })) << live.statements;
  EXPECT_TRUE(wait_for([&] { return sql_done_count == done + 5; }));
  EXPECT_EQ(sql_queued_count(), before + 3);
  stop_sql_client();
  client.join();
}

}  // namespace

namespace {

bool logged(std::string const& fragment) {
  mutex_guard guard(log_mutex);
  for (log_entry const& entry : log_entries)
    if (std::string(entry.text.data(), size_t(entry.text.length())).find(fragment) !=
        std::string::npos)
      return true;
  return false;
}

// The client logs under the SQL category (setting log_event_sql), not as an application: with
// that category on and the application's off, the connect and the time-out of a server that
// accepts but never greets are in the log.
TEST(sql_client, logs_the_connect_and_a_silent_server_under_its_own_category) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);  // the kernel completes the connect; nobody ever answers
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string const target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  set_log_up(true);
  set_log_level(5);
  set_log_category(log_sql, true);
  set_log_category(log_app, false);
  single_threaded = 0;
  std::thread client(run_sql_client);
  queue_sql_statement(str(), str(target.c_str()), str("INSERT INTO t VALUES ('x')"));
  bool timed_out = false;
  // The client's own patience with a silent server runs out first.
  for (int i = 0; i < 3000 && !timed_out; i++) {
    timed_out = logged("SQL Server: Timeout");
    if (!timed_out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_sql_client();
  client.join();
  close(silent);
  set_log_category(log_app, true);
  EXPECT_TRUE(logged("SQL client: Connect to " + target));
  EXPECT_TRUE(timed_out);
}

}  // namespace
