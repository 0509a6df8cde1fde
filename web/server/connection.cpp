// Sending, file streaming and message framing of a web connection.
#include "web/server/connection.h"

#include <errno.h>
#include <unistd.h>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/table.h"
#include "web/server/csta_input.h"

int const web_chunk_size = 30000;
web_server_hooks web_hooks;

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

str error_answer(int code, char const* reason) {
  str body = str_format("%d %S\r\n", code, reason);
  return str_format(
             "HTTP/1.1 %d %S\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
             "Connection: close\r\n\r\n",
             code, reason, body.length()) +
         body;
}

}  // namespace

bool web_connection::send(str const& data) NO_THREAD_SAFETY_ANALYSIS {
  if (!secure) return data.is_empty() || socket.send(data);
  pbx_mutex.unlock();
  secure->send(data);
  str records = secure->take_output();
  pbx_mutex.lock();
  // Before the handshake is complete the data waits inside the TLS state.
  return records.is_empty() || socket.send(records);
}

str web_connection::read_file_chunk() {
  if (file_fd < 0) return str();
  str chunk(nullptr, web_chunk_size);
  ssize_t got = ::read(file_fd, chunk.writable_data(), web_chunk_size);
  if (got <= 0) {
    close_file();
    return str();
  }
  return chunk.left(static_cast<int32_t>(got));
}

void web_connection::close_file() {
  if (file_fd >= 0) ::close(file_fd);
  file_fd = -1;
}

namespace {

// Ends a connection whose input cannot be framed with a short answer of our own.
void refuse_input(web_connection& c, int code, char const* reason) {
  web_log(4, str_format("Web: %d %S from %s", code, reason,
                        ip_address_text(c.socket.peer_address().address, true)));
  (void)c.send(error_answer(code, reason));
  c.close_after_reply = true;
  c.input = str();
}

}  // namespace

bool dispatch_web_input(web_connection& c) {
  while (c.file_fd < 0 && !c.close_after_reply) {
    int32_t start = text_start(c.input);
    if (start >= c.input.length()) {
      c.input = str();  // line ends between requests
      return true;
    }
    unsigned char first = c.input[start];
    if (c.protocol == 0) c.protocol = first == '<' ? 2 : 1;
    if (c.protocol == 2) {
      receive_csta_input(c);
      return c.socket.fd() >= 0;
    }
    // A request line begins with its method, an upper-case token (RFC 9112 3).
    if (first < 'A' || first > 'Z') {
      refuse_input(c, 400, "Bad Request");
      return true;
    }
    // A head beyond any real browser's (64 KiB) is refused before it is parsed.
    int32_t end = head_end(c.input);
    if ((end == 0 ? c.input.length() : end) - start > max_message_head) {
      refuse_input(c, 431, "Request Header Fields Too Large");
      return true;
    }
    str message;
    int32_t consumed = 0;
    message_cut cut = cut_first_message(c.input, message, consumed, 0x7fffffff);
    if (cut == message_cut::incomplete) return true;
    if (cut == message_cut::malformed) {
      if (head_end(c.input) == 0)
        refuse_input(c, 431, "Request Header Fields Too Large");
      else
        refuse_input(c, 400, "Bad Request");
      return true;
    }
    // Only Content-Length frames a body here; a chunked one would be read as the next request
    // (RFC 9112 6.3: a server that cannot frame the body answers 411 and closes).
    if (!header_value(message_head(message), "Transfer-Encoding", ':', " \t\r\n").is_empty()) {
      refuse_input(c, 411, "Length Required");
      return true;
    }
    c.input = c.input.substr_from(consumed);
    web_hooks.dispatch(c, message);
    if (c.socket.fd() < 0) return false;
  }
  return true;
}
