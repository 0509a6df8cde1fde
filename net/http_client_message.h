// HTTP client text handling: splitting a URL, writing the request text of a queued request, and
// reading the response incrementally as bytes arrive. Pure functions on `str`, any thread.
#pragma once

#include <cstdint>

#include "core/str.h"

// (key, host_port, path, status, body, content_type): the completion of a request. Runs on the
// control timer thread.
using http_client_callback = void (*)(str const& key, str const& host_port, str const& path,
                                      int status, str const& body, str const& content_type);

// One queued request. A new record has empty strings and kind 0.
struct http_client_request {
  str key;            // caller's context, handed back with the result
  str host_port;      // "host:port"; the host may be a name or an address literal
  str path;           // request target, starting with "/"
  str method;         // "GET", "POST"...
  str body;           // request body; for a plain delivery the whole text
  str extra_headers;  // caller's header lines, each ending in CR LF, written verbatim
  http_client_callback completion = nullptr;
  int kind = 0;  // 0 HTTP, 1 HTTPS, 2 plain TCP delivery
};

// Splits "http://host[:port][/path]" or "https://..." (lower-case scheme only). Without a port
// the scheme's (80 or 443) is appended; an empty path becomes "/". Another scheme leaves
// `scheme` untouched and host_port and path empty.
void parse_http_url(str const& url, str& scheme, str& host_port, str& path);

// The request text: for kind 2 the body alone; otherwise request line, Host (without ":80"),
// Content-Length when there is a body, the caller's headers, a fixed block, the body.
str build_http_request(http_client_request const& request);

// Largest response body the client keeps (bytes); a response announcing or sending more fails.
constexpr int32_t http_max_response_body = 32 * 1024 * 1024;
// Largest response head.
constexpr int32_t http_max_response_head = 64 * 1024;

enum class http_parse {
  incomplete,  // wait for more bytes
  complete,    // head and body are set; the buffer holds what follows the response
  failed,      // not a usable HTTP response: the connection must be dropped
};

// Reads one response out of the receive buffer as it grows. One reader per response: it
// remembers how far a chunked body has been decoded, so each byte is decoded once. Call
// `parse` after every read with the whole buffer (bytes are only ever appended between calls),
// and once more with `closing` when the connection has ended. `head` and `body` are set when
// the result is complete (body also on a failed Content-Length body, as far as it came); the
// reader keeps no handle on the buffer between calls, so appending to it never copies it. A
// chunked body is decoded as it arrives and the decoded bytes leave the buffer at once.
//
// Failures: a first line that is not "HTTP/x.y NNN ...", a head beyond
// http_max_response_head, a Content-Length that is not a plain decimal number or is above
// `max_body`, a chunk size that is not hex or takes the body above `max_body`, and a body cut
// short by the end of the connection.
class http_response_reader {
public:
  int32_t max_body = http_max_response_body;

  [[nodiscard]] http_parse parse(str& buffer, bool closing, str& head, str& body);
  // Forgets the response read (after an interim 1xx response).
  void reset();

private:
  [[nodiscard]] http_parse parse_chunked(str& buffer, bool closing, str& body);
  [[nodiscard]] http_parse next_chunks(str& buffer, bool closing);
  int32_t head_length = 0;  // 0 until the head is complete
  int mode = 0;             // 1 chunked, 2 Content-Length, 3 until close
  int64_t content_length = 0;
  int32_t position = 0;  // chunked: buffer offset of the next chunk-size line
  str decoded;
};

// Appends n bytes, growing the storage geometrically so that a body built by many appends
// costs linear time. The growth slack stays with `buffer` until it is copied or dropped.
void append_growing(str& buffer, char const* p, int32_t n);

// The status code of a head: the second blank-separated field of its first line; 0 without one.
int http_status_of(str const& head);
