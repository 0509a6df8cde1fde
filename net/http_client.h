// The HTTP client: a queue of outgoing requests performed one at a time, in queue order, by the
// HTTP client thread, each on a new TCP connection (with TLS for https, through
// http_client_tls); every outcome is handed back to the control
// half, where its completion runs on the control timer thread (http_thread_queue).
//
// Callers never wait for the network: queueing copies the strings under a short lock. Any
// thread may queue; the control half does so with pbx_mutex held (pbx_mutex before
// http_client_mutex).
#pragma once

#include <map>
#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "core/timer.h"
#include "net/http_client_message.h"

// One finished request waiting for delivery.
struct http_client_result {
  str key;
  str host_port;
  str path;
  int status = 0;  // of the final response; 200 for a plain delivery that was sent; 0 failed
  str body;
  str content_type;  // "Content-Type" (or "c") of the response, empty when absent
  http_client_callback completion = nullptr;
};

extern mutex http_client_mutex;  // guards the three globals below; taken after pbx_mutex
extern std::vector<http_client_request> http_client_requests;  // front: in progress
extern std::map<int, http_client_result> http_client_results;  // by sequence number
extern int http_client_sequence;
extern semaphore http_client_wakeup;  // one post per queued request

// Seconds a request may wait for any event on its connection.
extern int http_client_timeout_seconds;
// Largest response body kept (http_max_response_body); a larger response fails. Both are set
// before the client thread starts, and only read afterwards.
extern int32_t http_client_max_body;

// The TLS client an https request (kind 1) runs over. The net library sits below crypto, so
// the daemon and the tests fill these in at start-up (crypto/http_client_tls.h), before the
// client thread starts; they are only read afterwards. Without them an https request fails at
// once. A state belongs to the one request that made it and is used by the client thread only.
struct http_client_tls_hooks {
  // A client state for a server that must prove, by a certificate chain to a trusted root,
  // that it is `host` (a DNS name or an address literal). Freed with `end`.
  void* (*begin)(str const& host) = nullptr;
  // Application data; held until the handshake has finished (the first call starts it).
  void (*send)(void* state, str const& data) = nullptr;
  // Bytes read from the connection.
  void (*receive)(void* state, str const& bytes) = nullptr;
  str (*take_output)(void* state) = nullptr;     // records to write to the connection
  str (*take_plaintext)(void* state) = nullptr;  // application data received
  // 0 handshaking, 1 established, 2 closed by the server after the handshake, 3 failed (a
  // refused certificate, any fatal alert, or a close before the handshake finished); `alert`
  // gets the alert sent or received last (-1 none).
  int (*status)(void* state, int* alert) = nullptr;
  void (*end)(void* state) = nullptr;
};
// Filled by http_client_tls_register at start-up, before the HTTP client thread runs; read-only
// afterwards.
extern http_client_tls_hooks http_client_tls;

// Queue a request; kind 1 (TLS) only for the scheme "https" exactly. Nothing is queued, and the
// completion never runs, for an empty host_port.
void queue_http_request(str const& key, str const& scheme, str const& host_port, str const& path,
                        str const& method, str const& body, str const& extra_headers,
                        http_client_callback completion);
// Queue a plain TCP delivery of `text` (call records as text lines).
void queue_plain_request(str const& key, str const& host_port, str const& text,
                         http_client_callback completion);
// GET with "Accept: */*".
void queue_http_get(str const& key, str const& scheme, str const& host_port, str const& path,
                    http_client_callback completion);
// parse_http_url, then queue_http_get; a URL that is not usable is logged and dropped.
void http_get_url(str const& key, str const& url, http_client_callback completion);

int http_client_request_count();
int http_client_result_count();

// Performs one request on the calling thread (resolving, connecting, sending, reading) and
// returns its result. The client thread's work; callable directly by tests. Holds no lock.
http_client_result http_client_perform(http_client_request const& request);
// One pass of the client thread: performs the request at the front of the queue and stores its
// result for delivery (true), or, with the queue empty, waits at most `wait_ms` for a request
// to be queued (false).
bool http_client_serve_once(int wait_ms);
// The client thread's body: http_client_serve_once for ever.
[[noreturn]] void* http_client_thread(void* unused);
// Runs the completions of every stored result, in order; on http_thread_queue.
void http_client_deliver_results(int unused);
