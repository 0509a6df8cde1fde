// The answer writers of a web request, the pauses, and the date texts of the headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/ip_text.h"
#include "core/version.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "store/table.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"

// Carries its own line end, so the formats place the next header name directly behind it; a
// further line end there would close the head too early.
char const* const web_server_header = "Server: PBX/" VELMORA_VERSION " (Linux)\r\n";
// Milliseconds per second of pause: slowdown(2) sleeps 2 * 1000 = 2000 ms. A smaller value
// shortens every pause in proportion.
int web_pause_unit_ms = 1000;
// Counts the pauses begun since the start and is never lowered here, unlike web_pauses_running,
// which slowdown lowers again at its end.
std::atomic<int> web_pauses_taken{0};
// Checked by send_redirect before it pauses; slowdown itself does not look at it.
int web_pause_limit = 128;
std::atomic<int> web_pauses_running{0};

namespace {

// Indexed with 0 for Sunday. The names are fixed because HTTP dates are English whatever the
// locale.
char const* const weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
char const* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

str two_digits(int v) { return str(v, 2); }

// A header value may not carry a line end: it would start a header of the peer's choosing.
str header_safe(str const& text) {
  str out;
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] != '\r' && text[i] != '\n') out += char(text[i]);
  return out;
}

}  // namespace

// The two forms differ only in the separator around the month: "01 Jan" in headers, "01-Jan" in
// cookies.
str http_date_text_at(int64_t seconds, bool cookie_form) {
  calendar_time t = utc_calendar(seconds);
  // RFC 9110 5.6.7 (IMF-fixdate) and the cookie date of RFC 6265 5.1.1 (which also reads the
  // dashed form that older browsers expect).
  char sep = cookie_form ? '-' : ' ';
  // The remainder of a negative number is negative in C++, so 7 is added and the remainder taken
  // again: weekday -1 gives 6, "Sat". The month below is treated alike, 0 giving "Dec", so neither
  // index leaves its table.
  str out = str_format("%S, %s", weekday_names[((t.weekday % 7) + 7) % 7], two_digits(t.day));
  out += sep;
  out += month_names[((t.month - 1) % 12 + 12) % 12];
  out += sep;
  out += str_format("%d %s:%s:%s GMT", t.year, two_digits(t.hour), two_digits(t.minute),
                    two_digits(t.second));
  return out;
}

// A positive offset, a moment in the future, selects the cookie form; headers such as Date pass 0.
str http_date_text(int offset) { return http_date_text_at(now_seconds() + offset, offset > 0); }

// The end iterator stands for no session; dispatch binds one later from the cookie.
http_request::http_request(web_connection& c) : connection(c), session(web_sessions.end()) {}

// The result is dropped on purpose, so the writers below do not learn whether the bytes went out.
void http_request::send(str const& bytes) { (void)connection.send(bytes); }

str http_request::peer_address_bytes() const { return connection.socket.peer_address().address; }

str http_request::peer_address_text() const { return ip_address_text(peer_address_bytes(), true); }

// dispatch first reports every request of a peer other than loopback as failed; this is the
// opposite report for the same address, made by the answers that count as a success.
void http_request::report_success() {
  report_authentication_result(rtimestamp::current(), peer_address_bytes(), true, str());
}

// An empty reason is allowed, as after a SOAP request that went well: the status line then ends in
// the blank behind the code.
void http_request::send_reply(int code, str const& reason, str const& type, str const& body) {
  if (code >= 200 && code <= 299) report_success();
  send(str_format("%s %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n", version, code,
                  reason, type, body.length()) +
       body);
}

// The message goes into the page as it is, so a caller must escape text taken from the request, as
// serve_file does with the file name. The status text holds both number and phrase, for example
// "404 Not Found".
void http_request::send_error_page(str const& status_text, str const& message) {
  str body = "<HTML><HEAD>\r\n<TITLE>Error</TITLE>\r\n</HEAD><BODY>\r\n<H1>";
  body += message;
  body +=
      "</H1>\r\nPlease ask your system administrator to check the log file.<P>\r\n"
      "</BODY></HTML>\r\n";
  send(str_format("%s %s\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                  "Cache-Control: no-store\r\nContent-Length: %d\r\n\r\n",
                  version, status_text, body.length()) +
       body);
}

// The length 22 is the fixed body: 20 letters and blanks plus the line end. Change both together.
// Quotes around the realm are trimmed because the header adds its own.
void http_request::send_unauthorized(str const& realm) {
  send(
      str_format("%s 401 Unauthorized\r\nWww-Authenticate: Basic REALM=\"%s\"\r\n"
                 "Content-Type: text/plain\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n",
                 version, header_safe(realm).trim("\"")));
}

void http_request::send_redirect(str const& location, str const& cookie) {
  // Each pause holds a connection thread. When too many wait at once (a flood of requests
  // without a session), the newest is refused instead, so that the threads stay free for the
  // browsers that are logged in.
  if (web_pauses_running.load() >= web_pause_limit) {
    if (log_enabled(log_web, 4))
      log_message(log_web, 4,
                  str_format("Web: %d requests wait out their pause; refusing one from %s",
                             web_pauses_running.load(), peer_address_text()));
    // Makes the server keep to the "Connection: close" it announces in this answer.
    connection.close_after_reply = true;
    send(str_format("%s 503 Service Unavailable\r\nRetry-After: 2\r\nConnection: close\r\n"
                    "Content-Length: 0\r\n\r\n",
                    version));
    return;
  }
  // The limit is tested before this call, so the request does not count itself: with a limit of
  // 128 and 128 already waiting, the next one is refused.
  slowdown(2);
  output_suppressed = 0;
  // The target is used twice with different needs: without line ends in the Location header, and
  // HTML-escaped as well in the link.
  str place = header_safe(location);
  str body = str_format(
      "<HTML><HEAD>\r\n<TITLE>Redirect</TITLE>\r\n</HEAD><BODY>\r\n"
      "If you don't get redirected automatically, please click "
      "<a href=\"%s\">here</a>\r\n</BODY></HTML>\r\n",
      escape_html(place));
  str head = str_format(
      "%s 302 Moved Temporarily\r\nLocation: %s\r\nContent-Type: text/html\r\n"
      "Cache-Control: no-cache\r\nCache-Control: no-store\r\n",
      version, place);
  if (!cookie.is_empty()) head += str_format("Set-Cookie: session=%s\r\n", header_safe(cookie));
  head += str_format("Content-Length: %d\r\n\r\n", body.length());
  send(head + body);
}

// Sends what has gathered in output, always with status 200, so the caller must look at status
// first. output is emptied afterwards so that the text is not sent twice.
void http_request::send_page(str const& type) {
  str head = str_format(
      "%s 200 Ok\r\nDate: %s\r\nContent-Type: %s\r\n"
      "Cache-Control: no-cache\r\nCache-Control: no-store\r\n%SContent-Length: "
      "%d\r\n\r\n",
      version, http_date_text(0), type, web_server_header, output.length());
  send(head + output);
  output = str();
}

// False means that nothing was sent and the caller can still give another answer.
bool http_request::send_file(str const& path, str const& type) {
  str p = path;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // will be streamed.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory opens read-only too; it is no file to stream.
    ::close(fd);
    return false;
  }
  // One file at a time per connection: an earlier one still streaming is given up.
  connection.close_file();
  // From here the connection owns the descriptor. Only the head is sent below; the content follows
  // from file_fd.
  connection.file_fd = fd;
  if (log_enabled(log_web, 6)) log_message(log_web, 6, str_format("HTTP Request %s", path));
  report_success();
  send(str_format("%s 200 Ok\r\nDate: %s\r\nContent-Length: %d\r\n%SContent-Type: %s\r\n\r\n",
                  version, http_date_text(0), int64_t(st.st_size), web_server_header, type));
  return true;
}

// keep_alive only adds the headers and does not touch close_after_reply. An empty type leaves out
// Content-Type.
void http_request::send_ok(str const& body, str const& type, bool keep_alive) {
  report_success();
  str head = str_format("%s 200 Ok\r\nDate: %s\r\nContent-Length: %d\r\n%S", version,
                        http_date_text(0), body.length(), web_server_header);
  if (keep_alive) head += "Connection: Keep-Alive\r\nKeep-Alive: timeout=15\r\n";
  head += "Cache-Control: no-cache\r\n";
  if (!type.is_empty()) head += str_format("Content-Type: %s\r\n", type);
  head += "\r\n";
  send(head + body);
}

void http_request::send_not_implemented(str const& method) {
  str body = "<html>Unknown request</html>\n";
  str head = str_format(
      "%s 501 Not Implemented\r\nDate: %s\r\n%SAllow: GET, POST\r\n"
      "Content-Type: text/html\r\nContent-Length: %d\r\n\r\n",
      version, http_date_text(0), web_server_header, body.length());
  // RFC 9110 9.3.2: the answer to HEAD is the head alone.
  send(method == "HEAD" ? head : head + body);
}

// The caller must hold pbx_mutex. It is released during the sleep so that other threads can work,
// which means that sessions and other shared state may have changed on return. The annotation is
// there because the lock is given up and taken back inside the function.
void http_request::slowdown(int seconds) NO_THREAD_SAFETY_ANALYSIS {
  if (seconds <= 0) return;
  web_pauses_taken.fetch_add(1);
  web_pauses_running.fetch_add(1);
  int64_t ms = int64_t(seconds) * web_pause_unit_ms;
  pbx_mutex.unlock();
  struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // A signal ends nanosleep early and leaves the remaining time in t, so the loop sleeps just the
  // rest.
  while (::nanosleep(&t, &t) != 0) {}
  pbx_mutex.lock();
  // Lowered only after the lock is held again, so a thread still waiting for the mutex counts as
  // paused.
  web_pauses_running.fetch_sub(1);
}
