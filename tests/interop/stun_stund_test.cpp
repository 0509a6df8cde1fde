// A Binding Request to stund (Debian's stun-server) on loopback: the Binding Response carries
// the address and port the server saw us at.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "net/udp.h"
#include "sip/transport/stun.h"
#include "tests/interop/dns_route_peer_process.h"
#include "tests/support/test_support.h"

namespace {

str loopback() { return str(char(127), char(0), char(0), char(1)); }

TEST(stun_interop, stund_answers_a_binding_request_with_our_mapped_address) {
  if (!test_support::have_program("stund")) GTEST_SKIP() << "stund (stun-server) missing";
  int const port = test_support::free_port();
  ASSERT_GT(port, 0);
  // stund needs a second address; on Linux every 127/8 address is loopback.
  interop_test::peer_process server;
  ASSERT_TRUE(server.start({"stund", "-v", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p",
                            std::to_string(port), "-o", std::to_string(port + 1)},
                           test_support::scratch_dir("stund") + "/stund.log"));

  udp socket;
  ASSERT_TRUE(socket.open(0, loopback(), true));
  stun_message request(stun_binding_request, str());
  request.attribute_values[stun_change_request_type] = str(static_cast<unsigned char>(0), 4);
  str const packet = request.encode();

  str answer;
  ip_port source;
  // The server may still be opening its sockets: retry the request a few times.
  for (int attempt = 0; attempt < 20 && answer.is_empty(); attempt++) {
    if (!server.running()) GTEST_SKIP() << "stund cannot run on loopback here: " << server.output();
    ASSERT_TRUE(socket.send_to(ip_port(loopback(), port), packet.data(), packet.length()));
    pollfd p{socket.fd(), POLLIN, 0};
    if (poll(&p, 1, 250) == 1) socket.receive(answer, source);
    // A refusal comes back at once while the server is still starting: give it a moment.
    if (answer.is_empty()) usleep(100 * 1000);
  }
  ASSERT_FALSE(answer.is_empty()) << server.output();
  ASSERT_TRUE(stun_is_well_formed(answer));
  stun_message response(answer);
  EXPECT_EQ(response.message_type, stun_binding_response);
  EXPECT_TRUE(response.transaction_id == request.transaction_id);
  str address;
  int mapped_port = 0;
  ASSERT_TRUE(stun_mapped_address(response.attribute_values[stun_mapped_address_type], address,
                                  mapped_port));
  EXPECT_TRUE(address == loopback());
  EXPECT_EQ(mapped_port, socket.local_port());
}

}  // namespace
