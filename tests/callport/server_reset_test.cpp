// The bus command Reset: every call ends with its DialogEND, every table and index of the
// server half is emptied, and SIP connections are closed but left to their threads to erase.
#include "callport/server_reset.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "callport/server_half_fixture.h"
#include "crypto/tls.h"
#include "sip/registrar/registrations.h"
#include "sip/transport/sip_connection.h"

namespace {

using namespace server_half_test;

class server_reset : public server_half_fixture {
public:
  void TearDown() override {
    sip_connections.clear();
    server_half_fixture::TearDown();
  }
};

int count_of(std::vector<std::string> const& events, char const* what) {
  int n = 0;
  for (std::string const& e : events) n += e.find(what) != std::string::npos;
  return n;
}

TEST_F(server_reset, ends_every_call_and_empties_every_table) {
  for (char const* id : {"r1", "r2", "r3"}) (void)forward(request("INVITE", id));
  ASSERT_EQ(call_ports_in_use(), 3);
  soap_setup_trunk(str("<Name>7</Name><Account>a</Account><Registrar>sip.example</Registrar>"));
  reg_ins[str("reg1")];
  ipadr2regs.insert({str("udp:127.0.0.2:5070"), str("reg1")});
  ASSERT_FALSE(pending_packets.empty());  // the trunk's REGISTER at least
  tls_sessions_mutex.lock();
  tls_sessions["s"] = tls_session();
  tls_sessions_mutex.unlock();
  (void)take_events();

  soap_reset(str());

  EXPECT_EQ(count_of(take_events(), "DialogEND"), 3);
  EXPECT_EQ(call_ports_in_use(), 0);
  EXPECT_TRUE(call_port_index.empty());
  EXPECT_TRUE(call_port_index2.empty());
  EXPECT_TRUE(reg_ins.empty());
  EXPECT_TRUE(ipadr2regs.empty());
  EXPECT_TRUE(srvtrunks.empty());
  EXPECT_TRUE(trunk::index_hash.empty());
  EXPECT_TRUE(trunk::index_callid.empty());
  EXPECT_TRUE(pending_packets.empty());
  EXPECT_EQ(received_packets_size(), 0);
  EXPECT_TRUE(dialog_cseqs.empty());
  tls_sessions_mutex.lock();
  EXPECT_TRUE(tls_sessions.empty());
  tls_sessions_mutex.unlock();
}

TEST_F(server_reset, on_an_empty_server_half_posts_nothing) {
  soap_reset(str());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(call_ports_in_use(), 0);
}

TEST_F(server_reset, arrives_through_the_bus_dispatcher) {
  srv_handlers.soap_reset = soap_reset;
  (void)forward(request("INVITE", "b1"));
  (void)take_events();
  (void)srv_dispatch(srv_envelope("<sns:Reset></sns:Reset>"));
  EXPECT_EQ(count_of(take_events(), "DialogEND"), 1);
  EXPECT_EQ(call_ports_in_use(), 0);
}

// A connection's thread may be waiting on its socket: the reset closes the stream (the peer
// sees its end) and leaves the entry for that thread to remove, dropping its flows quietly.
TEST_F(server_reset, closes_connections_without_erasing_them) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
  tcp_socket handle;
  handle.connect(ip_port(loopback(1), ntohs(a.sin_port)), false);
  ASSERT_GE(handle.fd(), 0);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  sip_connection record(handle, false);
  record.key = "127.0.0.1:1";
  record.registrations.insert(str("flow1"));
  handle.release();
  (void)enter_sip_connection(record);

  soap_reset(str());

  ASSERT_EQ(sip_connections.size(), 1u);  // its thread erases it
  EXPECT_TRUE(sip_connections.begin()->second.registrations.empty());
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::read(peer, &byte, 1), 0);  // end of stream
  ::close(peer);
  ::close(listener);
}

}  // namespace
