// TFTP datagrams from anywhere on the network, and phone templates (which administrators and
// pnp.xml parameters supply). The first byte chooses the target: even bytes feed the rest to
// the TFTP server as a first datagram and then as a datagram of every open transfer; odd bytes
// expand the rest as a template.
#include <cstddef>
#include <cstdint>

#include "provisioning/phone_template.h"
#include "provisioning/pnp_config.h"
#include "provisioning/tftp_server.h"
#include "store/schema.h"

namespace {

udp& listening() {
  static udp socket;
  if (!socket.is_open()) {
    (void)socket.open(0, str(char(127), char(0), char(0), char(1)), false);
    load_database();
    load_pnp_config(
        "<plug-and-play><file name=\"f.cfg\" encoding=\"xml\"><pattern>f.cfg</pattern>"
        "<vendor>v</vendor><parameter name=\"p\"><value>{parameter p}{lc}</value>"
        "<display>P</display></parameter></file></plug-and-play>");
  }
  return socket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  udp& socket = listening();
  str rest(data + 1, int(size - 1));
  if (data[0] % 2 == 0) {
    ip_port peer(str(char(127), char(0), char(0), char(1)), 9);
    tftp_request(socket, rest, peer);
    // A datagram may end its transfer: look each one up again.
    std::vector<int> ports;
    for (auto const& [port, session] : tftp_sessions) ports.push_back(port);
    for (int port : ports) {
      auto it = tftp_sessions.find(port);
      if (it != tftp_sessions.end()) tftp_session_packet(it->second, rest, peer);
    }
    tftp_close_all_sessions();
  } else {
    std::map<str, str> values{{"k", "v"}, {"mac", "000413AABBCC"}};
    (void)expand_pnp_template(rest, "f.cfg", "xml", {1, 2, 3}, values, 1);
  }
  return 0;
}
