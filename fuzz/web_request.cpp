// Web requests: any bytes, fed to a connection in pieces, are framed and dispatched without a
// crash, every session id the server hands out is 20 characters of 0-9 and a-z, and no input
// grows the session map without bound. The same bytes go through the parameter parser, whose
// names come out lower-cased and values trimmed, and through the form decoder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "fuzz/loopback_client.h"
#include "fuzz/scratch_folder.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/server/connection.h"
#include "web/server/http_request.h"
#include "web/server/request_parameters.h"

namespace {

tcp_tls_socket listener;

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-web");
  load_settings();
  load_database();
  register_web_server();
  web_pause_unit_ms = 0;
  if (!listener.open(0, str("\x7f\x00\x00\x01", 4)) || listener.fd() < 0) std::abort();
  return true;
}

// A loopback connection: the server side for the request, the client side to be closed.
int connect_client() { return connect_loopback(listener.port()); }

void check_parameters(str const& text) {
  parameter_map m;
  parse_url_parameters(text, m);
  for (auto const& [name, value] : m) {
    if (name.is_empty() || name.to_lower() != name) std::abort();
    if (!value.is_empty() && value.trim(" \t\r\n") != value) std::abort();
  }
  str decoded = decode_form_urlencoded(text);
  if (decoded.length() > text.length()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size > 300000) return 0;
  str bytes(data, static_cast<int32_t>(size));
  check_parameters(bytes);

  web_sessions.clear();
  int client = connect_client();
  web_connection connection;
  connection.socket = tcp_socket::accept(listener);
  http_request request(connection);
  connection.request = &request;
  // Pieces of varying size, as a network would deliver them.
  int32_t at = 0, step = 1;
  while (at < bytes.length() && connection.input.length() <= connection.input_limit) {
    int32_t n = step < bytes.length() - at ? step : bytes.length() - at;
    connection.input += bytes.substr(at, n);
    at += n;
    step = step * 3 + 1;
    if (!dispatch_web_input(connection) || connection.close_after_reply) break;
  }
  connection.close_file();
  connection.socket.release();
  close_loopback(client);
  for (auto const& [id, session] : web_sessions) {
    if (id.length() != 20) std::abort();
    for (int32_t i = 0; i < id.length(); i++)
      if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'z'))) std::abort();
  }
  if (web_sessions.size() > size + 1) std::abort();
  return 0;
}
