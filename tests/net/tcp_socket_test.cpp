/*
 * Runs TCP listeners and connections against each other over loopback, with both ends in the same
 * thread. This works because connections are opened non-blocking and a bounded poll comes before
 * the steps that depend on the other end. Most tests open a listener on a free port, build a
 * connected pair from it and then check sending, receiving, closing or handle sharing. Output that
 * the system does not take stays in the connection and leaves with later sends. Log lines are
 * checked where a failure has to be reported.
 */
#include "net/tcp_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/access_list.h"
#include "tests/net/log_capture.h"

namespace {

str loopback4() { return str(char(127), char(0), char(0), char(1)); }
// Sixteen zero bytes with the last one set to 1, which is ::1.
str loopback6() {
  str a(static_cast<unsigned char>(0), 16);
  a.set_char(15, 1);
  return a;
}

// poll also reports errors and hang-ups that were not asked for, so true means that something
// happened on the descriptor, not that data is there. The tests of closed connections rely on
// this.
bool wait_for(int fd, short events, int ms = 2000) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1;
}

// A listening socket on a free loopback port.
tcp_tls_socket listen_on(str const& address) {
  tcp_tls_socket listener;
  // A failed open is not reported here. The caller sees it as a negative fd, which lets the IPv6
  // case skip instead of fail.
  if (listener.open(0, address)) {
    EXPECT_GT(listener.port(), 0);
  }
  return listener;
}

// Connects a client to the listener and accepts it; both ends non-blocking.
void connect_pair(tcp_tls_socket const& listener, tcp_socket& client, tcp_socket& server) {
  // A blocking accept or connect could stall the single thread, so the order is: start connecting,
  // wait for the listener, accept, then wait until the client is writable, which marks its
  // connection as complete.
  client.connect(ip_port(listener.address(), listener.port()), true);
  ASSERT_GE(client.fd(), 0);
  ASSERT_TRUE(wait_for(listener.fd(), POLLIN));
  server = tcp_socket::accept(listener);
  ASSERT_GE(server.fd(), 0);
  ASSERT_TRUE(wait_for(client.fd(), POLLOUT));
}

TEST(tcp_socket, accept_connect_and_exchange_on_ipv4_and_ipv6) {
  for (str address : {loopback4(), loopback6()}) {
    tcp_tls_socket listener = listen_on(address);
    // IPv4 comes first in the list, so it has been tested before a host without IPv6 skips the
    // rest.
    if (listener.fd() < 0 && address.length() == 16) GTEST_SKIP() << "no IPv6 on this host";
    ASSERT_GE(listener.fd(), 0);
    tcp_socket client, server;
    connect_pair(listener, client, server);
    // Compares the two ends with each other, as the client's port is chosen by the kernel.
    EXPECT_EQ(server.peer_address(), client.local_address());
    EXPECT_EQ(server.local_address(), ip_port(address, listener.port()));

    ASSERT_TRUE(client.send(str("REGISTER sip:x SIP/2.0\r\n\r\n")));
    EXPECT_FALSE(client.has_output());
    ASSERT_TRUE(wait_for(server.fd(), POLLIN));
    EXPECT_EQ(server.receive(), str("REGISTER sip:x SIP/2.0\r\n\r\n"));

    // Appended output must go out ahead of the text given to send, so the client reads both as one
    // line in order.
    server.append_output(str("SIP/2.0 "));
    ASSERT_TRUE(server.send(str("200 OK\r\n\r\n")));
    ASSERT_TRUE(wait_for(client.fd(), POLLIN));
    EXPECT_EQ(client.receive(), str("SIP/2.0 200 OK\r\n\r\n"));
  }
}

TEST(tcp_socket, large_send_to_slow_reader_is_drained_completely) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket client, server;
  connect_pair(listener, client, server);
  // Small buffers on both sides make sure that 2 MiB cannot fit, so output has to stay queued.
  int small = 65536;
  setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  int const total = 2 * 1024 * 1024;
  str payload;
  // The pattern repeats every 23 bytes, which divides no power of two. A lost block of 65536 bytes
  // would shift the letters by 9, since 65536 = 23 * 2849 + 9, and the final comparison would show
  // it.
  for (int i = 0; i < total; i++) payload.append_char(static_cast<char>('a' + i % 23));
  ASSERT_TRUE(server.send(payload));
  EXPECT_TRUE(server.has_output());  // the system took only part of it

  str received;
  // Each round moves at least one byte or waits; bounded so a fault cannot hang the test.
  for (int round = 0; round < 200000 && received.length() < total; round++) {
    // POLLOUT is requested only while output is queued. An idle socket is nearly always writable,
    // and poll would otherwise return at once without progress.
    pollfd p[2] = {{client.fd(), POLLIN, 0},
                   {server.fd(), short(server.has_output() ? POLLOUT : 0), 0}};
    ASSERT_GT(poll(p, 2, 2000), 0);
    if (p[1].revents & POLLOUT) {
      // An empty send adds nothing and only moves queued output on.
      ASSERT_TRUE(server.send(str()));
    }
    if (p[0].revents & POLLIN) {
      str chunk;
      ASSERT_TRUE(client.receive_into(chunk));
      // One receive returns at most 32768 bytes, so a fast peer cannot hold the caller for long.
      EXPECT_LE(chunk.length(), 32768);
      received += chunk;
    }
  }
  EXPECT_FALSE(server.has_output());
  ASSERT_EQ(received.length(), total);
  EXPECT_EQ(received, payload);
}

TEST(tcp_socket, one_send_moves_at_most_65536_bytes) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket client, server;
  connect_pair(listener, client, server);
  // Large buffers are requested so that the limit of one send, not the system, stops the transfer.
  // Of 100000 bytes the first send moves 65536, and the empty send moves the other 34464.
  int big = 4 * 1024 * 1024;
  setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ASSERT_TRUE(server.send(str('x', 100000)));
  EXPECT_TRUE(server.has_output());
  ASSERT_TRUE(wait_for(server.fd(), POLLOUT));
  ASSERT_TRUE(server.send(str()));
  EXPECT_FALSE(server.has_output());
}

TEST(tcp_socket, peer_reset_is_reported) {
  net_test::log_capture log;
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket client, server;
  connect_pair(listener, client, server);
  client.set_linger();
  client.release();  // closes with a reset
  ASSERT_TRUE(wait_for(server.fd(), POLLIN));
  str data;
  EXPECT_FALSE(server.receive_into(data));
  EXPECT_TRUE(data.is_empty());
  // Sending into the reset connection fails (more than once if needed), discarding the output.
  bool failed = false;
  // The kernel may still accept a send before it reports the broken connection, so several tries
  // are allowed.
  for (int i = 0; i < 5 && !failed; i++) failed = !server.send(str('x', 1000));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(server.has_output());
  EXPECT_TRUE(log.has("Could not send "));
}

TEST(tcp_socket, receive_with_nothing_waiting_is_not_an_end) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket client, server;
  connect_pair(listener, client, server);
  str data;
  // receive_into returns true with no data while the connection is merely quiet, and false once
  // the peer has closed. Callers must look at the return value, not at the empty data.
  EXPECT_TRUE(server.receive_into(data));
  EXPECT_TRUE(data.is_empty());
  client.release();  // orderly close
  ASSERT_TRUE(wait_for(server.fd(), POLLIN));
  EXPECT_FALSE(server.receive_into(data));
}

TEST(tcp_socket, blacklisted_peer_is_closed_right_after_accept) {
  net_test::log_capture log;
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  // Blocks exactly this one address, as 32 bits are all of an IPv4 address. The list is global and
  // would refuse loopback peers in other tests, so the entry is removed right after accept, before
  // the expectations.
  ASSERT_TRUE(access_list_set(loopback4(), 32, false));
  tcp_socket client;
  client.connect(ip_port(loopback4(), listener.port()), true);
  // The kernel completes the connection before accept is called, so the client connects normally
  // and learns of the refusal only when the connection ends.
  ASSERT_TRUE(wait_for(listener.fd(), POLLIN));
  tcp_socket server = tcp_socket::accept(listener);
  ASSERT_TRUE(access_list_remove(loopback4(), 32));
  EXPECT_EQ(server.fd(), -1);
  EXPECT_EQ(log.level_of("Rejecting blacklisted IP address 127.0.0.1"), 8);
  // The client sees the connection end.
  ASSERT_TRUE(wait_for(client.fd(), POLLIN));
  str data;
  EXPECT_FALSE(client.receive_into(data));
}

TEST(tcp_socket, accept_without_pending_connection_does_not_block) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket server = tcp_socket::accept(listener);
  EXPECT_EQ(server.fd(), -1);
  // The handle refers to a connection object without a descriptor, so a caller has to test fd()
  // and not is_null().
  EXPECT_FALSE(server.is_null());
}

TEST(tcp_socket, send_without_connection_fails_with_log) {
  net_test::log_capture log;
  // A default handle has no connection behind it. Sending reports failure, while appending and
  // reading just do nothing or return empty values.
  tcp_socket null_handle;
  EXPECT_FALSE(null_handle.send(str("abc")));
  EXPECT_TRUE(log.has("Could not send via TCP: 3 bytes"));
  null_handle.append_output(str("x"));
  EXPECT_TRUE(log.has("Could not append PDU because no connection reference available"));
  EXPECT_FALSE(null_handle.has_output());
  EXPECT_TRUE(null_handle.receive().is_empty());
  EXPECT_TRUE(null_handle.peer_address().is_empty());
}

TEST(tcp_socket, connect_to_closed_port_fails_cleanly) {
  net_test::log_capture log;
  tcp_tls_socket listener = listen_on(loopback4());
  // The port is noted while the listener holds it and is very likely still unused after the close.
  int port = listener.port();
  listener = tcp_tls_socket();  // closes the port again
  tcp_socket blocking;
  blocking.connect(ip_port(loopback4(), port), false);
  EXPECT_EQ(blocking.fd(), -1);
  EXPECT_TRUE(log.has("Could not connect to 127.0.0.1:"));
  // Non-blocking: the failure shows as an ended connection.
  tcp_socket async(ip_port(loopback4(), port));
  // The system may refuse at once, leaving no descriptor. Otherwise the refusal shows up through
  // poll and the next receive.
  if (async.fd() >= 0) {
    ASSERT_TRUE(wait_for(async.fd(), POLLIN | POLLOUT));
    str data;
    EXPECT_FALSE(async.receive_into(data));
  }
}

TEST(tcp_socket, bad_input_is_refused) {
  net_test::log_capture log;
  tcp_tls_socket listener;
  // Ports end at 65535, and the check must refuse 70000 instead of cutting it to 16 bits, which
  // would give 4464.
  EXPECT_FALSE(listener.open(70000, loopback4()));
  EXPECT_TRUE(log.has("TCP: Illegal port number"));
  EXPECT_FALSE(listener.open(0, str("\x7f\x00", 2)));
  EXPECT_TRUE(log.has("TCP: Illegal bind address"));
  EXPECT_FALSE(listener.open(0, str(char(192), char(0), char(2), char(1))));
  EXPECT_TRUE(log.has("Could not bind socket to port 0 on IP 192.0.2.1"));
  EXPECT_EQ(listener.fd(), -1);
  EXPECT_EQ(listener.port(), 0);

  tcp_socket client;
  // 65536 is the first value above the range and would become 0 in 16 bits.
  client.connect(ip_port(loopback4(), 65536), true);
  EXPECT_EQ(client.fd(), -1);
  client.connect(ip_port(str("\x01\x02\x03", 3), 5060), true);
  EXPECT_EQ(client.fd(), -1);
  EXPECT_TRUE(log.has("TCP: Illegal destination address"));
}

TEST(tcp_tls_socket, backlog_is_clamped_and_applied_once) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  EXPECT_EQ(listener.backlog(), 10);  // open listens with 10
  // Requests are limited to 0 through 128: 500 becomes 128 and -5 becomes 0. The listener must
  // stay open through each change.
  struct {
    int asked, applied;
  } cases[] = {{500, 128}, {-5, 0}, {0, 0}, {64, 64}, {128, 128}};
  for (auto const& c : cases) {
    listener.listen(c.asked);
    EXPECT_EQ(listener.backlog(), c.applied) << c.asked;
    EXPECT_GE(listener.fd(), 0);
  }
  tcp_tls_socket closed;
  closed.listen(5);  // nothing to apply it to
  EXPECT_EQ(closed.backlog(), -1);
}

TEST(tcp_socket, ipv6_and_ipv4_any_share_a_port) {
  tcp_tls_socket v6;
  if (!v6.open(0, ipv6_any_address())) GTEST_SKIP() << "no IPv6 on this host";
  tcp_tls_socket v4;
  // Succeeds only if the IPv6 listener is restricted to IPv6. A dual-stack socket on the any
  // address would already hold the port for IPv4.
  EXPECT_TRUE(v4.open(v6.port(), ipv4_any_address()));
  EXPECT_GE(v4.fd(), 0);
}

TEST(tcp_socket, handles_share_the_connection) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket client, server;
  connect_pair(listener, client, server);
  tcp_socket copy = server;
  // Releasing one handle empties that handle only, and the connection lives on through the copy.
  server.release();
  EXPECT_TRUE(server.is_null());
  ASSERT_TRUE(copy.send(str("still open")));
  ASSERT_TRUE(wait_for(client.fd(), POLLIN));
  EXPECT_EQ(client.receive(), str("still open"));
  copy.release();  // the last handle closes it
  ASSERT_TRUE(wait_for(client.fd(), POLLIN));
  str data;
  EXPECT_FALSE(client.receive_into(data));
}

TEST(tcp_socket, accepted_connection_outlives_its_listener_handles) {
  // Allocated with new so that the test can end the listener's life while the accepted connection
  // is still in use.
  tcp_tls_socket* listener = new tcp_tls_socket(listen_on(loopback4()));
  ASSERT_GE(listener->fd(), 0);
  int listening_fd = listener->fd();
  tcp_socket client, server;
  connect_pair(*listener, client, server);
  delete listener;
  // The listening descriptor stays open while the accepted connection lives.
  EXPECT_NE(fcntl(listening_fd, F_GETFD), -1);
  ASSERT_TRUE(server.send(str("ok")));
  ASSERT_TRUE(wait_for(client.fd(), POLLIN));
  EXPECT_EQ(client.receive(), str("ok"));
}

TEST(tcp_socket, tos_is_set) {
  tcp_tls_socket listener = listen_on(loopback4());
  ASSERT_GE(listener.fd(), 0);
  tcp_socket client, server;
  connect_pair(listener, client, server);
  ASSERT_TRUE(server.set_tos(str("cs3")));
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(server.fd(), IPPROTO_IP, IP_TOS, &value, &length), 0);
  // Class selector 3 is DSCP 24, and the DSCP sits in the upper six bits of the TOS byte, so 24 *
  // 4 = 96.
  EXPECT_EQ(value & 0xFF, 96);
}

}  // namespace
