#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/ip_text.h"
#include "net/log_capture.h"
#include "support/test_support.h"

namespace {

std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

// One connection a test server takes: the answer it writes and how it ends.
struct exchange {
  std::string response;
  bool read_to_end = false;  // a plain delivery: the request ends when the client closes
  bool stay_open = false;    // keep the connection until the client gives up
};

// A TCP server on 127.0.0.1 that serves its exchanges one connection each, in order, and
// records the bytes of every request. Every wait is bounded.
class test_server {
public:
  int port = 0;
  std::vector<std::string> requests;

  explicit test_server(std::vector<exchange> exchanges) : exchanges_(std::move(exchanges)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~test_server() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port); }
  // Waits for the server to finish (the client has made all its connections).
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

private:
  void serve() {
    for (exchange const& e : exchanges_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      requests.push_back(read_request(fd, e.read_to_end));
      // Written in small pieces so that the client sees the response arrive over many reads.
      for (size_t at = 0; at < e.response.size(); at += 1000) {
        size_t n = std::min<size_t>(1000, e.response.size() - at);
        if (write(fd, e.response.data() + at, n) < 0) break;
      }
      if (e.stay_open) read_request(fd, true);
      close(fd);
    }
  }
  static std::string read_request(int fd, bool to_end) {
    std::string in;
    char buffer[65536];
    for (int i = 0; i < 100000; i++) {
      if (!to_end && complete(in)) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
    return in;
  }
  static bool complete(std::string const& in) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    size_t at = in.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
    return in.size() >= end + 4 + length;
  }

  std::vector<exchange> exchanges_;
  int listener_ = -1;
  std::thread thread_;
};

http_client_request get_request(std::string const& host_port, char const* path) {
  http_client_request r;
  r.host_port = str(host_port.c_str());
  r.path = str(path);
  r.method = str("GET");
  r.extra_headers = str("Accept: */*\r\n");
  return r;
}

// A port with nothing listening on it.
std::string closed_host_port() { return "127.0.0.1:" + std::to_string(test_support::free_port()); }

TEST(http_client, request_bytes_and_content_length_response) {
  test_server server(
      {{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<ok/>\r\n"}});
  http_client_request r = get_request(server.host_port(), "/soap?x=1");
  r.method = str("POST");
  r.body = str("<a/>");
  r.extra_headers = str("SOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n");
  r.key = str("call-7");
  http_client_result result = http_client_perform(r);
  server.finish();
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(text(result.body), "<ok/>\r\n");
  EXPECT_EQ(text(result.content_type), "text/xml");
  EXPECT_EQ(text(result.key), "call-7");
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0],
            "POST /soap?x=1 HTTP/1.1\r\nHost: " + server.host_port() +
                "\r\nContent-Length: 4\r\nSOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n"
                "Accept-Language: en-us\r\nConnection: Keep-Alive\r\nKeep-Alive: 5\r\n"
                "User-Agent: Mozilla/4.0 (compatible; PBX)\r\n\r\n<a/>");
}

TEST(http_client, responses_are_read_or_refused) {
  std::string big(300000, 'z');
  struct {
    char const* what;
    std::string response;
    int status;
    std::string body;
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"
       "4;x=y\r\n efg\r\n0\r\n\r\n",
       200, "abcd efg"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + big, 200, big},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone"},
      {"interim first",
       "HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok"},
      {"no length, no body yet", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"garbage status line", "SIP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, ""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", 0, ""},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999\r\n\r\nok", 0, ""},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nab", 0, ""},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly5", 0, ""},
      {"truncated chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", 0, ""},
      {"closed without answer", "", 0, ""},
  };
  for (auto const& c : cases) {
    test_server server({{c.response}});
    http_client_result result = http_client_perform(get_request(server.host_port(), "/"));
    server.finish();
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(text(result.body), c.body) << c.what;
  }
}

TEST(http_client, silent_server_times_out_as_a_failure) {
  net_test::log_capture log;
  int saved = http_client_timeout_seconds;
  http_client_timeout_seconds = 1;
  test_server server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true}});
  http_client_result result = http_client_perform(get_request(server.host_port(), "/"));
  http_client_timeout_seconds = saved;
  server.finish();
  EXPECT_TRUE(log.has("HTTP client: Timeout"));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.body.is_empty());
}

TEST(http_client, bodies_above_the_cap_fail) {
  int32_t saved = http_client_max_body;
  http_client_max_body = 100;
  std::string over(101, 'x');
  std::string chunks = "64\r\n" + std::string(100, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n";
  test_server server({{"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + over},
                      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
                      {"HTTP/1.0 200 OK\r\n\r\n" + over},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + over.substr(1)}});
  int statuses[4];
  for (int& status : statuses)
    status = http_client_perform(get_request(server.host_port(), "/")).status;
  http_client_max_body = saved;
  server.finish();
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(statuses[2], 0);
  EXPECT_EQ(statuses[3], 200);  // exactly the cap is fine
}

TEST(http_client, plain_delivery_sends_the_whole_text) {
  std::string records;
  for (int i = 0; i < 20000; i++) records += "record " + std::to_string(i) + ",from,to,60\r\n";
  test_server server({{"", true}});
  http_client_request r;
  r.host_port = str(server.host_port().c_str());
  r.body = str(records.data(), static_cast<int32_t>(records.size()));
  r.kind = 2;
  http_client_result result = http_client_perform(r);
  server.finish();
  EXPECT_EQ(result.status, 200);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].size(), records.size());
  EXPECT_TRUE(server.requests[0] == records);
}

TEST(http_client, unreachable_servers_fail_at_once) {
  // Neither a plain delivery nor a request may pass a connection that never opened off as
  // delivered, and neither may hold the queue until the read timeout.
  http_client_request plain;
  plain.host_port = str(closed_host_port().c_str());
  plain.body = str("line\r\n");
  plain.kind = 2;
  EXPECT_EQ(http_client_perform(plain).status, 0);
  int saved = http_client_timeout_seconds;
  http_client_timeout_seconds = 600;  // a failed connect must not wait for this
  http_client_result result = http_client_perform(get_request(closed_host_port(), "/"));
  http_client_timeout_seconds = saved;
  EXPECT_EQ(result.status, 0);
}

// The client thread and the delivery on the control timer thread.
struct delivered {
  std::string key;
  int status;
  std::string body;
  std::thread::id thread;
};
std::vector<delivered> deliveries;  // written on the control timer thread only
semaphore delivery_done;
void empty_hook_for_test() {}

void on_result(str const& key, str const&, str const&, int status, str const& body, str const&) {
  deliveries.push_back({text(key), status, text(body), std::this_thread::get_id()});
  delivery_done.post();
}

TEST(http_client, completions_run_in_queue_order_on_the_control_timer_thread) {
  test_server server(
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"},
       {"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\ntwo"},
       {"", true},
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n"}});
  str host_port(server.host_port().c_str());
  single_threaded = 0;
  std::atomic<bool> stop{false};
  semaphore wake;
  std::thread control([&] {
    while (!stop) http_thread_queue.serve_once(wake, nullptr);
  });
  std::thread client([&] {
    while (!stop) (void)http_client_serve_once(100);
  });

  queue_http_get(str("a"), str("http"), host_port, str("/1"), &on_result);
  queue_http_request(str("b"), str("HTTP"), host_port, str("/2"), str("POST"), str("x"), str(),
                     &on_result);
  queue_plain_request(str("c"), host_port, str("cdr line\r\n"), &on_result);
  http_get_url(str("d"), str("http://") + host_port + str("/4"), &on_result);
  queue_http_request(str("never"), str("http"), str(), str("/"), str("GET"), str(), str(),
                     &on_result);
  for (int i = 0; i < 4; i++) ASSERT_EQ(delivery_done.wait_ms(20000), wait_posted) << i;
  server.finish();

  stop = true;
  timeout nudge;
  nudge.start_in(http_thread_queue, rtimestamp(0), callback(&empty_hook_for_test));
  std::thread::id control_id = control.get_id();
  control.join();
  client.join();
  single_threaded = 1;

  ASSERT_EQ(deliveries.size(), 4u);
  char const* keys[] = {"a", "b", "c", "d"};
  int statuses[] = {200, 500, 200, 200};
  char const* bodies[] = {"one", "two", "", "four"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(deliveries[i].key, keys[i]);
    EXPECT_EQ(deliveries[i].status, statuses[i]) << keys[i];
    EXPECT_EQ(deliveries[i].body, bodies[i]) << keys[i];
    EXPECT_EQ(deliveries[i].thread, control_id) << keys[i];
  }
  EXPECT_EQ(server.requests[2], "cdr line\r\n");
  EXPECT_EQ(server.requests[1].rfind("POST /2 HTTP/1.1\r\n", 0), 0u);  // "HTTP" is plain HTTP
  EXPECT_EQ(http_client_request_count(), 0);
  EXPECT_EQ(http_client_result_count(), 0);
}

}  // namespace
