#include "net/http_client_message.h"

#include <string.h>

#include <algorithm>
#include <climits>

#include "core/ip_text.h"
#include "core/message_head.h"
#include "core/str_format.h"

void parse_http_url(str const& url, str& scheme, str& host_port, str& path) {
  host_port.clear();
  path.clear();
  str rest;
  if (url.starts_with("http://")) {
    scheme = str("http");
    rest = url.substr_from(7);
  } else if (url.starts_with("https://")) {
    scheme = str("https");
    rest = url.substr_from(8);
  } else {
    return;
  }
  int32_t slash = rest.find_char('/');
  if (slash > 0) {
    host_port = rest.left(slash);
    path = rest.substr_from(slash);
  } else if (slash < 0) {
    host_port = rest;
  }
  if (!host_port.is_empty() && port_part(host_port).is_empty())
    host_port += scheme == "https" ? ":443" : ":80";
  if (path.is_empty()) path = str("/");
}

str build_http_request(http_client_request const& request) {
  if (request.kind == 2) return request.body;
  str host = request.host_port;
  if (port_part(host) == "80") {
    host = host_part(host);
    // host_part drops the brackets of an IPv6 literal; a Host header needs them back.
    if (host.contains_char(':')) host = str("[") + host + str("]");
  }
  str text = str_format("%s %s HTTP/1.1\r\nHost: %s\r\n", str_arg(request.method),
                        str_arg(request.path), str_arg(host));
  if (!request.body.is_empty()) text += str_format("Content-Length: %d\r\n", request.body.length());
  text += request.extra_headers;
  text +=
      "Accept-Language: en-us\r\nConnection: Keep-Alive\r\nKeep-Alive: 5\r\n"
      "User-Agent: Mozilla/4.0 (compatible; PBX)\r\n\r\n";
  text += request.body;
  return text;
}

void append_growing(str& buffer, char const* p, int32_t n) {
  if (n <= 0) return;
  int32_t length = buffer.length();
  int64_t need = static_cast<int64_t>(length) + n;
  bool alone = buffer.block != nullptr && buffer.next == &buffer;
  if (alone && buffer.end + static_cast<int64_t>(n) <= buffer.block->capacity) {
    buffer.append_bytes(p, n);
    return;
  }
  // Large blocks grow by a fixed step when appended to; doubling keeps a long response linear.
  int64_t room = std::max<int64_t>({need, 2 * static_cast<int64_t>(length), 4096});
  if (room > INT32_MAX) room = need;
  if (room > INT32_MAX) return;
  str bigger(nullptr, static_cast<int32_t>(room));
  char* d = bigger.writable_data();
  if (length > 0) memcpy(d, buffer.data(), static_cast<size_t>(length));
  memcpy(d + length, p, static_cast<size_t>(n));
  buffer = bigger.left(static_cast<int32_t>(need));
}

int http_status_of(str const& head) { return head.trim_left(str::lws).field(1, ' ').to_int(); }

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d NNN" at the start of the head (after blank lines).
bool is_status_line(str const& head) {
  str line = head.trim_left(str::lws).line(0);
  if (!line.starts_with("HTTP/")) return false;
  str code = line.field(1, ' ');
  return code.length() == 3 && is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]);
}

// A plain decimal number without sign; -1 for anything else or a value above `limit`.
int64_t plain_number(str const& text, int64_t limit) {
  if (text.is_empty()) return -1;
  int64_t value = 0;
  for (int32_t i = 0; i < text.length(); i++) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
    if (value > limit) return -1;
  }
  return value;
}

// Hex chunk size before any ";" extension, trimmed; -1 when not hex or above `limit`.
int64_t chunk_size(str const& line, int64_t limit) {
  str text = line;
  int32_t semi = text.find_char(';');
  if (semi >= 0) text = text.left(semi);
  text = text.trim(str::lws);
  if (text.is_empty() || text.length() > 8) return -1;
  int64_t value = 0;
  for (int32_t i = 0; i < text.length(); i++) {
    int c = text[i];
    int digit = is_digit(c)              ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value > limit ? -1 : value;
}

// The end of the line starting at `from` and the length of its line end; false when the line
// is not complete yet.
bool find_line(str const& buffer, int32_t from, int32_t& end, int32_t& eol) {
  char const* d = buffer.data();
  for (int32_t i = from; i < buffer.length(); i++) {
    if (d[i] != '\r' && d[i] != '\n') continue;
    end = i;
    if (d[i] == '\r') {
      if (i + 1 >= buffer.length()) return false;  // a LF may still follow
      eol = d[i + 1] == '\n' ? 2 : 1;
    } else {
      eol = 1;
    }
    return true;
  }
  return false;
}

}  // namespace

void http_response_reader::reset() {
  int32_t limit = max_body;
  *this = http_response_reader();
  max_body = limit;
}

http_parse http_response_reader::parse(str& buffer, bool closing, str& head, str& body) {
  if (head_length == 0) {
    head_length = head_end(buffer);
    if (head_length == 0)
      return closing || buffer.length() > http_max_response_head ? http_parse::failed
                                                                 : http_parse::incomplete;
    // A copy of its own: a head that shared the buffer would make every later append to the
    // buffer copy all of it.
    head = str(buffer.data(), head_length);
    body.clear();
    if (!is_status_line(head)) return http_parse::failed;
    int status = http_status_of(head);
    str coding = header_value(head, str("Transfer-Encoding"), ':', str::lws);
    int32_t semi = coding.find_char(';');
    if (semi >= 0) coding = coding.left(semi).trim(str::lws);
    str length = header_value_compact(head, str("Content-Length"), str("l"), ':', str::lws);
    if (coding.equals_nocase_cstr("chunked")) {
      mode = 1;
      position = head_length;
    } else if (status / 100 == 1 || status == 204 || status == 304) {
      mode = 2;  // RFC 7230 3.3.3: these never carry a body
      content_length = 0;
    } else if (!length.is_empty() ||
               find_header_line(head, str("Content-Length"), str("l"), ':', str::lws).length() >
                   0) {
      mode = 2;
      content_length = plain_number(length, max_body);
      if (content_length < 0) return http_parse::failed;
    } else {
      mode = 3;
    }
  }
  if (mode == 1) return parse_chunked(buffer, closing, body);
  int64_t available = buffer.length() - head_length;
  if (mode == 2) {
    if (available < content_length) {
      // The partial body is handed out only at the end, for the same reason as the head.
      if (!closing) return http_parse::incomplete;
      body = buffer.substr_from(head_length);
      return http_parse::failed;
    }
    body = buffer.substr(head_length, static_cast<int32_t>(content_length));
    buffer = buffer.substr_from(head_length + static_cast<int32_t>(content_length));
    return http_parse::complete;
  }
  if (available > max_body) return http_parse::failed;
  if (!closing) return http_parse::incomplete;
  body = buffer.substr_from(head_length);
  buffer.clear();
  return http_parse::complete;
}

http_parse http_response_reader::parse_chunked(str& buffer, bool closing, str& body) {
  // The caller's copy of the body shares `decoded`; dropping it first keeps the appends below
  // from copying everything decoded so far on every read.
  body.clear();
  http_parse outcome = next_chunks(buffer, closing);
  if (outcome == http_parse::complete) body = decoded;
  return outcome;
}

http_parse http_response_reader::next_chunks(str& buffer, bool closing) {
  http_parse waiting = closing ? http_parse::failed : http_parse::incomplete;
  for (;;) {
    // Decoded bytes are dropped from the buffer, which then holds only what is still to come.
    if (position > 0) {
      buffer = buffer.substr_from(position);
      position = 0;
    }
    int32_t end = 0, eol = 0;
    if (!find_line(buffer, position, end, eol))
      return buffer.length() - position > 1024 ? http_parse::failed : waiting;
    int64_t size = chunk_size(buffer.view(position, end), max_body - decoded.length());
    if (size < 0) return http_parse::failed;
    int32_t data = end + eol;
    if (size == 0) {
      // The last chunk; trailer fields up to the empty line are passed over.
      int32_t line = data;
      for (;;) {
        if (!find_line(buffer, line, end, eol)) {
          // A server that closes right after "0" CR LF has still sent the whole body.
          if (closing && buffer.length() - line <= 2)
            end = line, eol = buffer.length() - line;
          else
            return buffer.length() - line > 8192 ? http_parse::failed : waiting;
        }
        if (end == line) break;
        line = end + eol;
      }
      buffer = buffer.substr_from(end + eol);
      return http_parse::complete;
    }
    if (static_cast<int64_t>(buffer.length()) - data < size + 2) return waiting;
    int32_t after = data + static_cast<int32_t>(size);
    // RFC 7230 4.1: chunk data ends in CR LF; anything else means the size was wrong.
    if (buffer[after] != '\r' || buffer[after + 1] != '\n') return http_parse::failed;
    append_growing(decoded, buffer.data() + data, after - data);
    position = after + 2;
  }
}
