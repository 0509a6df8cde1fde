#include "net/http_client.h"

#include <poll.h>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "net/dns_resolver.h"
#include "net/ip_port.h"
#include "net/tcp_socket.h"

http_client_tls_hooks http_client_tls;
mutex http_client_mutex;
std::vector<http_client_request> http_client_requests;
std::map<int, http_client_result> http_client_results;
int http_client_sequence = 1;
semaphore http_client_wakeup;
int http_client_timeout_seconds = 60;
int32_t http_client_max_body = http_max_response_body;

namespace {

// Runs http_client_deliver_results on the control timer thread; guarded by http_client_mutex.
timeout http_client_delivery;

// Log category of the HTTP client.

// Queues a filled request; an empty address is logged with `empty_text` and dropped, and its
// completion never runs.
void queue_request(http_client_request const& request, char const* empty_text) {
  if (request.host_port.is_empty()) {
    if (log_enabled(log_http_client, 2)) log_message(log_http_client, 2, str(empty_text));
    return;
  }
  {
    mutex_guard hold(http_client_mutex);
    http_client_requests.push_back(request);
  }
  http_client_wakeup.post();
}

http_client_request new_request(str const& key, str const& host_port, str const& body,
                                http_client_callback completion, int kind) {
  http_client_request r;
  r.key = key;
  r.host_port = host_port;
  r.body = body;
  r.completion = completion;
  r.kind = kind;
  return r;
}

}  // namespace

void queue_http_request(str const& key, str const& scheme, str const& host_port, str const& path,
                        str const& method, str const& body, str const& extra_headers,
                        http_client_callback completion) {
  http_client_request r = new_request(key, host_port, body, completion, scheme == "https" ? 1 : 0);
  r.path = path;
  r.method = method;
  r.extra_headers = extra_headers;
  queue_request(r, "HTTP address is empty");
}

void queue_plain_request(str const& key, str const& host_port, str const& text,
                         http_client_callback completion) {
  queue_request(new_request(key, host_port, text, completion, 2), "Plain address is empty");
}

void queue_http_get(str const& key, str const& scheme, str const& host_port, str const& path,
                    http_client_callback completion) {
  queue_http_request(key, scheme, host_port, path, str("GET"), str(), str("Accept: */*\r\n"),
                     completion);
}

void http_get_url(str const& key, str const& url, http_client_callback completion) {
  str scheme, host_port, path;
  parse_http_url(url, scheme, host_port, path);
  if (host_port.is_empty()) {
    if (log_enabled(log_http_client, 4))
      log_message(log_http_client, 4,
                  str_format("HTTP client: Cannot resolve URL %s", str_arg(url)));
    return;
  }
  queue_http_get(key, scheme, host_port, path, completion);
}

int http_client_request_count() {
  mutex_guard hold(http_client_mutex);
  return static_cast<int>(http_client_requests.size());
}

int http_client_result_count() {
  mutex_guard hold(http_client_mutex);
  return static_cast<int>(http_client_results.size());
}

namespace {

void log_failure(char const* format, str const& what) {
  if (log_enabled(log_http_client, 4))
    log_message(log_http_client, 4, str_format(format, str_arg(what)));
}

// The byte stream of one request: its TCP connection, with the TLS client between the
// connection and the HTTP text for https.
class request_stream {
public:
  tcp_socket connection;
  void* tls = nullptr;  // from http_client_tls.begin; https only

  request_stream() = default;
  request_stream(request_stream const&) = delete;
  request_stream& operator=(request_stream const&) = delete;
  ~request_stream() {
    if (tls) http_client_tls.end(tls);
  }

  // Hands text to the connection (through TLS when on); false when the connection is gone.
  [[nodiscard]] bool write(str const& text) {
    if (!tls) return connection.send(text);
    http_client_tls.send(tls, text);
    return connection.send(http_client_tls.take_output(tls));
  }
  // Reads what is waiting and appends the application data to `buffer`. False when the
  // connection has ended (closed, reset, or the TLS session closed or failed).
  [[nodiscard]] bool read(str& buffer) {
    str data;
    bool open = connection.receive_into(data);
    if (!tls) {
      append_growing(buffer, data.data(), data.length());
      return open;
    }
    if (!data.is_empty()) http_client_tls.receive(tls, data);
    str plain = http_client_tls.take_plaintext(tls);
    append_growing(buffer, plain.data(), plain.length());
    // Handshake answers, alerts and the request held back during the handshake.
    str output = http_client_tls.take_output(tls);
    if (!output.is_empty() && !connection.send(output)) open = false;
    int status = tls_status(nullptr);
    if (status == 1 || status == 2) handshake_done = true;
    return open && status < 2;
  }
  // 0 handshaking, 1 established, 2 closed, 3 failed (plain connections: 1).
  int tls_status(int* alert) const {
    int ignored;
    return tls ? http_client_tls.status(tls, alert ? alert : &ignored) : 1;
  }
  // After a read: false (logged) when the TLS session failed, or when the connection ended
  // (`open` false) before the handshake finished. Plain connections are always usable.
  [[nodiscard]] bool usable(bool open, str const& host_port) const {
    if (!tls) return true;
    int alert = -1;
    int status = tls_status(&alert);
    if (status == 3) {
      // The TLS layer has logged why (a refused certificate names the server and the reason).
      if (log_enabled(log_http_client, 4))
        log_message(
            log_http_client, 4,
            str_format("HTTP client: TLS with %s failed (alert %d)", str_arg(host_port), alert));
      return false;
    }
    if (!open && !handshake_done) {
      log_failure("HTTP client: %s ended the connection during the TLS handshake", host_port);
      return false;
    }
    return true;
  }

private:
  bool handshake_done = false;
};

// Waits for the connection; 0 on timeout or error, else the poll events.
int wait_for(tcp_socket const& connection) {
  pollfd fd = {connection.fd(), POLLIN, 0};
  if (connection.has_output()) fd.events |= POLLOUT;
  int n = poll(&fd, 1, http_client_timeout_seconds * 1000);
  return n <= 0 ? 0 : fd.revents;
}

// Pushes out everything queued on the connection; false when it cannot all be sent.
bool flush_output(tcp_socket& connection) {
  while (connection.has_output()) {
    int events = wait_for(connection);
    if (events == 0 || (events & (POLLERR | POLLNVAL))) return false;
    if ((events & POLLOUT) && !connection.send(str())) return false;
    if ((events & POLLHUP) && !(events & POLLOUT)) return false;
  }
  return true;
}

// Parses what the buffer holds; an interim 1xx response is passed over and what follows it is
// parsed at once.
http_parse parse_final(http_response_reader& reader, str& buffer, bool closing, str& head,
                       str& body) {
  http_parse outcome;
  while ((outcome = reader.parse(buffer, closing, head, body)) == http_parse::complete &&
         http_status_of(head) / 100 == 1) {
    reader.reset();
    head.clear();
    body.clear();
  }
  return outcome;
}

// Reads the response; fills status, body and content type of `result`.
void read_response(request_stream& stream, http_client_result& result) {
  str buffer, head, body;
  http_response_reader reader;
  reader.max_body = http_client_max_body;
  for (;;) {
    int events = wait_for(stream.connection);
    if (events == 0) {
      // A response cut short by a silent server is as unusable as one cut short by a close:
      // handing its head's status on would pass a partial body off as a success.
      log_failure("HTTP client: Timeout%s", str());
      head.clear();
      body.clear();
      break;
    }
    if ((events & POLLOUT) && !stream.connection.send(str())) events |= POLLIN;  // read the end
    if (!(events & (POLLIN | POLLHUP | POLLERR))) continue;
    bool open = stream.read(buffer);
    if (!stream.usable(open, result.host_port)) {
      head.clear();
      body.clear();
      break;
    }
    if (open && buffer.is_empty()) continue;
    http_parse outcome = parse_final(reader, buffer, !open, head, body);
    if (outcome == http_parse::failed) {
      log_failure("HTTP client: Bad response from %s", result.host_port);
      head.clear();
      body.clear();
      break;
    }
    if (outcome == http_parse::complete || !open) break;
  }
  result.status = http_status_of(head);
  result.body = body;
  result.content_type = header_value_compact(head, str("Content-Type"), str("c"), ':', str::lws);
}

// Resolves and connects; false (logged) when there is no connection to use.
bool open_connection(http_client_request const& request, tcp_socket& connection) {
  str host = host_part(request.host_port);
  str address = dns_resolve_blocking(host);
  if (address.is_empty()) {
    log_failure("HTTP client: Cannot resolve %s", host);
    return false;
  }
  int port = port_part(request.host_port).to_int();
  ip_port destination(parse_ip_address(address), port > 0 && port < 65536 ? port : 80);
  if (log_enabled(log_http_client, 8))
    log_message(log_http_client, 8,
                str_format("HTTP client: Connect to %s", str_arg(destination.to_text())));
  connection.connect(destination, false);
  // A connection that could not be opened fails at once rather than holding the queue.
  if (connection.fd() < 0) {
    log_failure("HTTP client: Cannot connect to %s", destination.to_text());
    return false;
  }
  return true;
}

}  // namespace

http_client_result http_client_perform(http_client_request const& request) {
  http_client_result result;
  result.key = request.key;
  result.host_port = request.host_port;
  result.path = request.path;
  result.completion = request.completion;
  if (request.kind == 1 && !http_client_tls.begin) {
    log_failure("HTTP client: TLS is not available for %s", request.host_port);
    return result;
  }
  request_stream stream;
  if (!open_connection(request, stream.connection)) return result;
  // RFC 2818 3.1: the server must prove it is the host of the URL, not merely the address
  // that host resolved to.
  if (request.kind == 1) stream.tls = http_client_tls.begin(host_part(request.host_port));
  if (!stream.write(build_http_request(request))) {
    log_failure("HTTP client: Cannot send to %s", request.host_port);
    return result;
  }
  if (request.kind == 2) {
    // A delivery counts as done only when every byte has been handed to the connection.
    if (flush_output(stream.connection))
      result.status = 200;
    else
      log_failure("HTTP client: Cannot send to %s", request.host_port);
    return result;
  }
  read_response(stream, result);
  return result;
}

bool http_client_serve_once(int wait_ms) {
  http_client_mutex.lock();
  if (http_client_requests.empty()) {
    http_client_mutex.unlock();
    (void)http_client_wakeup.wait_ms(wait_ms);
    return false;
  }
  http_client_request request = http_client_requests.front();
  http_client_mutex.unlock();
  http_client_result result = http_client_perform(request);
  mutex_guard hold(http_client_mutex);
  http_client_requests.erase(http_client_requests.begin());
  int sequence = http_client_sequence++;
  http_client_results[sequence] = result;
  http_client_delivery.start_in(http_thread_queue, rtimestamp(0),
                                callback(&http_client_deliver_results, sequence));
  return true;
}

void* http_client_thread(void*) {
  for (;;) (void)http_client_serve_once(60000);
}

void http_client_deliver_results(int) {
  http_client_mutex.lock();
  while (!http_client_results.empty()) {
    http_client_result result = http_client_results.begin()->second;
    http_client_results.erase(http_client_results.begin());
    http_client_mutex.unlock();
    if (result.completion)
      result.completion(result.key, result.host_port, result.path, result.status, result.body,
                        result.content_type);
    http_client_mutex.lock();
  }
  http_client_mutex.unlock();
}
