// HTTPS requests of the HTTP client against a TLS server on loopback built from our own TLS
// engine (server role), with the client's TLS registered as the daemon registers it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/lock.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/http_client_tls.h"
#include "crypto/tls.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/http_client.h"
#include "net/network_config.h"
#include "net/log_capture.h"
#include "support/test_support.h"

namespace {

// Copies by length, not up to a zero byte, so gtest compares and prints the complete value.
std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

std::string data_file(char const* name) {
  return test_support::read_file(test_support::source_path(std::string("crypto/data/") + name));
}

// How the test server treats its one connection.
enum class server_mode {
  answer,            // full handshake, then the response and close_notify
  close_at_hello,    // reads the ClientHello and closes the TCP connection
  garbage_at_hello,  // answers the ClientHello with bytes that are no TLS record
};

// A TLS server on 127.0.0.1 for one connection; every wait is bounded.
class tls_test_server {
public:
  // Stays 0 when bind, listen or getsockname fails in the constructor. No thread is started in
  // that case.
  int port = 0;
  // The server thread appends to this while it runs, so a test reads it after finish() has joined
  // that thread.
  std::string request;  // the decrypted request

  tls_test_server(server_mode mode, std::string response)
      : mode_(mode), response_(std::move(response)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The zeroed sockaddr_in asks for port 0, so the kernel picks a free port, and getsockname
    // then writes the chosen one back into a.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
    single_threaded = 0;  // the server's TLS runs beside the test: every lock is real
    // Started last, because serve() uses the listener, the mode and the response through this. The
    // object must stay where it is until finish() has joined the thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close, so serve() never polls or accepts on a descriptor that is
  // already closed.
  ~tls_test_server() {
    finish();
    close(listener_);
  }
  // May be called more than once: after the first join the thread is no longer joinable and the
  // call returns. Tests call it before they look at request, and the destructor covers a test that
  // left early. The lock switch goes back to 1 only once the server thread has ended.
  void finish() {
    if (!thread_.joinable()) return;
    thread_.join();
    single_threaded = 1;
  }

private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // Without this wait, accept would block for good if the client never connects, and finish()
    // would hang in join.
    if (poll(&p, 1, 10000) <= 0) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    tls server(false);
    for (int round = 0; round < 200; round++) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      char buffer[16384];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      // Checked after the read, so the ClientHello has left the receive buffer. Closing with
      // unread bytes would make Linux send a reset instead of an orderly end.
      if (mode_ == server_mode::close_at_hello) break;
      // Read as a TLS record, the first byte 'H' would be content type 72, while the TLS record
      // types lie between 20 and 24.
      if (mode_ == server_mode::garbage_at_hello) {
        (void)!write(fd, "HTTP/1.0 400 Bad Request\r\n\r\n", 28);
        break;
      }
      // One read may hold part of a handshake message or several records. The engine keeps the
      // state between rounds, and take_plaintext() gives nothing until application data has been
      // decrypted.
      server.receive(str(buffer, static_cast<int32_t>(n)));
      str const plain = server.take_plaintext();
      request.append(plain.data(), static_cast<size_t>(plain.length()));
      // The empty line ends the header block, and a GET has no body, so the request is complete
      // here. The search runs over the collected text because the request may arrive in pieces.
      if (request.find("\r\n\r\n") != std::string::npos) {
        server.send(str(response_.data(), static_cast<int32_t>(response_.size())));
        server.close();
      }
      // Taken every round, since handshake replies leave this way too. After the request, the
      // response and close_notify queued above go out in the same write.
      str out = server.take_output();
      if (!out.is_empty() && write(fd, out.data(), size_t(out.length())) != ssize_t(out.length()))
        break;
      if (server.status() == tls_closed || server.status() == tls_failed) break;
    }
    close(fd);
  }

  server_mode mode_;
  std::string response_;
  int listener_ = -1;
  std::thread thread_;
};

// The host goes unchanged into host_port, so a test chooses through it both where the client
// connects and which name the certificate is checked against.
http_client_request https_get(std::string const& host, int port) {
  http_client_request r;
  r.host_port = str((host + ":" + std::to_string(port)).c_str());
  r.path = str("/status");
  r.method = str("GET");
  r.kind = 1;
  return r;
}

class https_client : public ::testing::Test {
protected:
  void SetUp() override {
    // Needed before a tls_test_server starts, because its engine presents this identity. ASSERT
    // stops the test here if the certificate or key cannot be loaded.
    ASSERT_TRUE(tls_set_server_identity(data_file("tls_server_cert.pem").c_str(),
                                        data_file("tls_server_key.pem").c_str()));
    http_client_tls_register();
    // The certificate is for "velmora.test"; the cache answers for it without a DNS server.
    system_ipv4 = true;
    dns_services.add_entry(str("velmora.test"), str("127.0.0.1"), 600, dns_type_a);
    // The AAAA entry has an empty address, so the cache holds an entry for this type too, while
    // the loopback address comes from the A entry.
    dns_services.add_entry(str("velmora.test"), str(), 600, dns_type_aaaa);
    saved_timeout_ = http_client_timeout_seconds;
    http_client_timeout_seconds = 10;
  }
  void TearDown() override {
    // The timeout and the trusted roots are global, so both are put back for the tests that
    // follow.
    http_client_timeout_seconds = saved_timeout_;
    clear_trusted_roots();
  }
  static void trust_the_server() {
    // Clearing first leaves the server's own certificate as the sole root, however often this is
    // called.
    clear_trusted_roots();
    add_trusted_root(pem_blocks(data_file("tls_server_cert.pem").c_str(), "CERTIFICATE", nullptr));
  }

private:
  int saved_timeout_ = 60;
};

TEST_F(https_client, request_runs_over_tls_to_a_trusted_server) {
  trust_the_server();
  tls_test_server server(
      server_mode::answer,
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nsecret");
  http_client_result result = http_client_perform(https_get("velmora.test", server.port));
  server.finish();
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(text(result.body), "secret");
  EXPECT_EQ(text(result.content_type), "text/plain");
  // rfind with position 0 can match only at the start, so this checks that the request begins with
  // these two lines. The Host header must carry the port, which is not the HTTPS default.
  EXPECT_EQ(
      server.request.rfind(
          "GET /status HTTP/1.1\r\nHost: velmora.test:" + std::to_string(server.port) + "\r\n", 0),
      0u)
      << server.request;
}

// The scheme "https" of a queued request selects TLS; the client thread's pass stores the result.
TEST_F(https_client, queued_https_get_is_served_over_tls) {
  trust_the_server();
  tls_test_server server(server_mode::answer,
                         "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  // This call only queues the request. The exchange with the server takes place in
  // http_client_serve_once below, on the test's own thread.
  queue_http_get(str("queued"), str("https"),
                 str(("velmora.test:" + std::to_string(server.port)).c_str()), str("/status"),
                 nullptr);
  EXPECT_TRUE(http_client_serve_once(0));
  server.finish();
  // The guard also unlocks when the ASSERT below returns early.
  mutex_guard hold(http_client_mutex);
  ASSERT_EQ(http_client_results.size(), 1u);
  EXPECT_EQ(text(http_client_results.begin()->second.key), "queued");
  EXPECT_EQ(http_client_results.begin()->second.status, 204);
  // The result map is global, so a leftover entry would break the size check of a later run.
  http_client_results.clear();
}

TEST_F(https_client, refuses_servers_it_cannot_trust) {
  struct {
    char const* what;
    bool trusted;
    char const* host;
    char const* reason;
  } const cases[] = {
      {"unknown root", false, "velmora.test", "unknown root"},
      {"wrong name", true, "127.0.0.1", "name does not match"},
  };
  for (auto const& c : cases) {
    net_test::log_capture log;
    clear_trusted_roots();
    if (c.trusted) trust_the_server();
    tls_test_server server(server_mode::answer,
                           "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    http_client_result result = http_client_perform(https_get(c.host, server.port));
    server.finish();
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_TRUE(result.body.is_empty()) << c.what;
    EXPECT_EQ(server.request, "") << c.what << ": the request left before the server was checked";
    EXPECT_TRUE(log.has(std::string("TLS: Refusing the certificate of server \"") + c.host +
                        "\": " + c.reason))
        << c.what;
    EXPECT_TRUE(log.has(std::string("HTTP client: TLS with ") + c.host)) << c.what;
  }
}

// The two log lines tell the failures apart: a connection that ends during the handshake is logged
// without "TLS with", bytes that are no TLS with it. The prefixes stop at the colon because the
// port differs on each run.
TEST_F(https_client, servers_that_break_the_handshake_fail_cleanly) {
  trust_the_server();
  struct {
    server_mode mode;
    char const* line;
  } const cases[] = {
      {server_mode::close_at_hello, "HTTP client: velmora.test:"},
      {server_mode::garbage_at_hello, "HTTP client: TLS with velmora.test:"},
  };
  for (auto const& c : cases) {
    net_test::log_capture log;
    // The response can be empty, since both modes leave the loop before anything is sent through
    // TLS.
    tls_test_server server(c.mode, "");
    http_client_result result = http_client_perform(https_get("velmora.test", server.port));
    server.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
}

TEST_F(https_client, fails_at_once_without_a_registered_tls_client) {
  net_test::log_capture log;
  http_client_tls_hooks saved = http_client_tls;
  http_client_tls = http_client_tls_hooks();
  http_client_result result =
      http_client_perform(https_get("velmora.test", test_support::free_port()));
  // Put back before the expectations, so that later tests find the registered hooks again.
  http_client_tls = saved;
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(log.has("HTTP client: TLS is not available for velmora.test:"));
}

}  // namespace
