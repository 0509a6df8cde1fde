// CSTA framing: any bytes after a first "<", fed to a web connection in pieces, are cut into
// elements and answered by the real handlers without a crash, and nothing complete is left
// behind in the input of a connection that is still open.
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "apps/groups/caller_call.h"
#include "bus/bus.h"
#include "callctl/callctl_register.h"
#include "core/xml_element.h"
#include "soap/soap_requests.h"
#include "fuzz/loopback_client.h"
#include "fuzz/scratch_folder.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/server/connection.h"
#include "web/server/http_request.h"

namespace {

tcp_tls_socket listener;

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-csta");
  load_settings();
  load_database();
  register_web_server();
  callctl_register();
  register_caller_calls();
  register_soap_interface();
  if (!listener.open(0, str("\x7f\x00\x00\x01", 4)) || listener.fd() < 0) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size > 200000) return 0;
  str bytes = str("<") + str(data, static_cast<int32_t>(size));
  int client = connect_loopback(listener.port());
  web_connection connection;
  connection.socket = tcp_socket::accept(listener);
  http_request request(connection);
  connection.request = &request;
  int32_t at = 0, step = 1;
  bool open = true;
  while (at < bytes.length() && open) {
    int32_t n = step < bytes.length() - at ? step : bytes.length() - at;
    connection.input += bytes.substr(at, n);
    at += n;
    step = step * 2 + 1;
    // A connection told to close after its answers takes no more requests.
    open = dispatch_web_input(connection) && !connection.close_after_reply;
  }
  if (connection.protocol != 2) std::abort();
  if (open) {
    str rest = connection.input.trim_left(str(" \t\r\n"));
    if (!rest.is_empty() && !xml_cut_element(rest).is_empty()) std::abort();
  }
  connection.socket.release();
  close_loopback(client);
  calls.clear();
  srv_queue_mutex.lock();
  srv_queue.clear();
  srv_queue_mutex.unlock();
  return 0;
}
