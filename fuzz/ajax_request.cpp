// AJAX requests: any query and body, sent by a logged-in user with the session's form token,
// get exactly one answer, without a crash and without a waiting request left behind. The first
// line of the input is the query, the rest the body (CSTA documents for "csta").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "fuzz/loopback_client.h"
#include "fuzz/scratch_folder.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/server/connection.h"
#include "web/server/http_request.h"
#include "web/server/long_poll.h"

namespace {

// The listener and the logged-in session are set up once by prepare() and shared by all runs; each
// run works on its own copy of the session.
tcp_tls_socket listener;
web_session logged_in;
str const session_id = "fuzz0000000000000000";

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-ajax");
  load_settings();
  load_database();
  register_web_server();
  web_pause_unit_ms = 0;
  long_poll_timeout_ms = 0;
  long_poll_delay_ms = 0;
  long_poll_delay_spread_ms = 0;
  web_session admin;
  admin.access = web_session::access_admin;
  int domain = create_domain(admin, "localhost", "");
  admin.set_var("domain", str(domain, 0));
  int alice = create_user(admin, {str("alice")}, "extensions");
  int bob = create_user(admin, {str("bob")}, "extensions");
  users.set(alice, "id", str(extensions.new_row(true), 0), true);
  users.set(bob, "id", str(extensions.new_row(true), 0), true);
  set_extension_value(alice, "pacusers", "bob alice");
  logged_in.access = web_session::access_user;
  logged_in.set_var("id", str(alice, 0));
  logged_in.set_var("domain", str(domain, 0));
  logged_in.set_var("queue", str(bob, 0));
  // Must equal the X-Form-Token header that every generated request carries.
  logged_in.set_var("form_token", "tok0123456789abcdefg");
  // Port 0 lets the system pick a free port, which connect_client() reads back from the listener;
  // the four bytes are 127.0.0.1.
  if (!listener.open(0, str("\x7f\x00\x00\x01", 4)) || listener.fd() < 0) std::abort();
  return true;
}

int connect_client() { return connect_loopback(listener.port()); }

// Every byte the client side received.
std::string drain(web_connection& connection, int client) {
  std::string out;
  // Sending and receiving alternate on one thread: reading makes room in the socket buffers for
  // output still queued. The zero poll timeout ends the loop as soon as nothing is readable, so a
  // silent connection cannot block the run.
  for (;;) {
    while (connection.socket.has_output()) (void)connection.socket.send(str());
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size > 20000) return 0;
  std::string input(reinterpret_cast<char const*>(data), size);
  size_t line_end = input.find('\n');
  // Without a newline, the whole input becomes the query and the body stays empty; "a=1\nxyz"
  // gives query "a=1" and body "xyz".
  std::string query = input.substr(0, line_end);
  std::string body = line_end == std::string::npos ? "" : input.substr(line_end + 1);
  // A raw space or CR would break up the request line. LF needs no case, since the query ends
  // before the first one.
  for (char& c : query)
    if (c == ' ' || c == '\r' || c == '\0') c = '+';
  std::string message = "POST /ajax.htm?" + query +
                        " HTTP/1.1\r\nHost: localhost\r\nCookie: session=" +
                        std::string(session_id.data(), size_t(session_id.length())) +
                        "\r\nX-Form-Token: tok0123456789abcdefg\r\nContent-Type: text/plain\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;

  // Starting from a fresh copy keeps one request's changes to the session out of the next run.
  web_sessions.clear();
  web_sessions[session_id] = logged_in;
  int client = connect_client();
  web_connection connection;
  // The client's connect completes in the listen backlog, so a single thread can connect first and
  // accept afterwards.
  connection.socket = tcp_socket::accept(listener);
  http_request request(connection);
  connection.request = &request;
  connection.input = str(message.data(), int32_t(message.size()));
  (void)dispatch_web_input(connection);
  std::string answer = drain(connection, client);
  connection.socket.release();
  close_loopback(client);
  int answers = 0;
  // A status line counts only at the very start or right after a newline, so "HTTP/1.1 " quoted in
  // the middle of a line of an answer's body adds nothing.
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.find("HTTP/1.1 ", at + 1))
    if (at == 0 || answer[at - 1] == '\n') answers++;
  // The answer of a request that the framing refused (400) closes the connection: still one.
  if (answers != 1 || long_poll_waiting() != 0) std::abort();
  return 0;
}
