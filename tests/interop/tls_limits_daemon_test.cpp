// The running exchange's HTTPS and SIP-TLS ports against hostile TLS clients: a handshake that
// stops halfway is dropped after 10 s, a ClientHello over 16 KB, garbage records, truncated
// handshakes and a hello for SSL 3.0 only get an alert or a close, and one address cannot hold
// more than its share of the web server's handshakes. After all of it the ports still serve
// openssl s_client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/interop/daemon_pages_process.h"

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What came back until the exchange closed the connection (bounded by `limit_ms`), and whether
// it did close.
struct reply {
  std::string bytes;
  bool closed = false;
};

reply read_until_closed(int fd, int limit_ms) {
  reply r;
  for (int waited = 0; waited < limit_ms; waited += 100) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buffer, size_t(n));
  }
  return r;
}

// A TLS 1.2 ClientHello record header announcing a handshake body of `length` bytes.
std::string hello_head(size_t length) {
  std::string h("\x16\x03\x01", 3);
  size_t const record = length + 4 > 0xffff ? 0xffff : length + 4;
  h += char(record >> 8);
  h += char(record & 0xff);
  h += '\x01';
  h += char(length >> 16);
  h += char((length >> 8) & 0xff);
  h += char(length & 0xff);
  h += std::string("\x03\x03", 2);
  return h;
}

std::string ssl3_hello() {
  std::string body("\x03\x00", 2);
  body += std::string(32, 'r');
  body += std::string("\x00\x00\x04\x00\x2f\x00\x0a\x01\x00", 9);
  std::string m("\x01\x00\x00", 3);
  m += char(body.size());
  std::string r("\x16\x03\x00\x00", 4);
  r += char(m.size() + body.size());
  return r + m + body;
}

class tls_limits_daemon : public ::testing::Test {
protected:
  static inline daemon_process* daemon = nullptr;
  static void SetUpTestSuite() {
    if (test_support::velmora_binary().empty()) return;
    daemon = new daemon_process;
    if (!daemon->start("tls_limits") || !test_support::wait_for_port(daemon->https_port, true) ||
        !test_support::wait_for_port(daemon->sip_tls_port, true)) {
      delete daemon;
      daemon = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete daemon;
    daemon = nullptr;
  }
  void SetUp() override {
    if (daemon == nullptr) GTEST_SKIP() << "no daemon binary, or it did not start";
  }
  std::string log() const { return test_support::read_file(daemon->dir + "/stderr.txt"); }
  bool still_serves(int port) const {
    std::string out;
    test_support::run_command("echo | timeout 10 openssl s_client -tls1_3 -connect 127.0.0.1:" +
                                  std::to_string(port) + " 2>&1",
                              &out);
    return out.find("New, TLSv1.3") != std::string::npos;
  }
};

TEST_F(tls_limits_daemon, bad_input_gets_an_alert_or_a_close) {
  struct bad {
    char const* what;
    std::string bytes;
    // The alert description expected in the answer; -1: any alert; 0: an alert or none.
    int alert;
  } const cases[] = {
      {"a ClientHello longer than 16 KB", hello_head(20000) + std::string(2000, 'x'), 40},
      {"a hello for SSL 3.0 only", ssl3_hello(), -1},
      {"garbage records", std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'g'), 0},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"a truncated handshake, then the end", hello_head(300) + std::string(50, 'h'), 0},
  };
  for (int port : {daemon->https_port, daemon->sip_tls_port}) {
    for (auto const& c : cases) {
      int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
      if (std::string(c.what).find("truncated") != std::string::npos) ::shutdown(fd, SHUT_WR);
      reply r = read_until_closed(fd, 15000);
      ::close(fd);
      EXPECT_TRUE(r.closed) << port << " " << c.what;
      if (c.alert) {
        ASSERT_GE(r.bytes.size(), 7u) << port << " " << c.what;
        EXPECT_EQ(r.bytes[0], '\x15') << port << " " << c.what;
        if (c.alert > 0) {
          EXPECT_EQ(r.bytes[6], char(c.alert)) << port << " " << c.what;
        }
      }
    }
    EXPECT_TRUE(still_serves(port)) << port;
  }
}

// Half a ClientHello, then silence: closed once the 10 s are over, and logged.
TEST_F(tls_limits_daemon, a_handshake_that_stops_halfway_is_dropped) {
  std::vector<int> fds;
  for (int port : {daemon->https_port, daemon->sip_tls_port}) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string const half = hello_head(300) + std::string(100, 'h');
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
    fds.push_back(fd);
  }
  for (int fd : fds) {
    reply r = read_until_closed(fd, 30000);
    EXPECT_TRUE(r.closed);
    ::close(fd);
  }
  // The peer may see the close before the line that tells of it is written.
  for (char const* line : {"Web: TLS handshake from 127.0.0.1 not finished in 10 s, closing",
                           "SIP: No TLS handshake from"}) {
    EXPECT_TRUE(test_support::wait_for_text(daemon->dir + "/stderr.txt", line, 5000))
        << line << "\n" << log().substr(0, 6000);
  }
}

// The web server's share for one address is an eighth of its 256 connections: the 33rd
// handshake in progress is refused, and the address is served again once they end.
TEST_F(tls_limits_daemon, one_address_holds_at_most_its_share_of_web_handshakes) {
  std::vector<int> held;
  for (int i = 0; i < 32; i++) {
    int fd = connect_to(daemon->https_port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // The server has taken all of them when the extra one arrives: each gets a byte first.
  for (int fd : held) ASSERT_EQ(::send(fd, "\x16", 1, MSG_NOSIGNAL), 1);
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; attempt++) {
    int extra = connect_to(daemon->https_port);
    ASSERT_GE(extra, 0);
    refused = read_until_closed(extra, 2000).closed;
    ::close(extra);
  }
  EXPECT_TRUE(refused);
  // The client may see the close before the line that tells of it is written.
  auto refusal_logged = [&] {
    std::string const text = log();
    return text.find("Web: 127.0.0.1 has 32 TLS handshakes in progress, refusing another") !=
               std::string::npos ||
           text.find("Web: 127.0.0.1 holds its share of 32 connections, refusing another") !=
               std::string::npos;
  };
  for (int i = 0; i < 50 && !refusal_logged(); i++) ::usleep(100000);
  EXPECT_TRUE(refusal_logged()) << log().substr(0, 6000);
  for (int fd : held) ::close(fd);
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; attempt++) {
    served = still_serves(daemon->https_port);
    if (!served) ::usleep(100000);
  }
  EXPECT_TRUE(served);
}

}  // namespace
