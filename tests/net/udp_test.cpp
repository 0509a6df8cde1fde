/*
 * Sends real datagrams between sockets of this host and checks what the handles report: bytes,
 * source endpoints, queued errors, return values and log lines. Sockets are opened on port 0, so
 * the system picks a free port, and local_port() then supplies the number a peer has to be sent
 * to. A read that expects something is preceded by wait_readable, which turns a lost datagram into
 * a failed check instead of a hang. Where log lines matter, a log_capture is declared ahead of the
 * sockets so that it is in place when they open. Parts that need IPv6 or multicast are skipped on
 * hosts that lack them.
 */
#include "net/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/net/log_capture.h"

namespace {

// Addresses are handed over as raw bytes in network order, not as text: four bytes for IPv4.
str loopback4() { return str(char(127), char(0), char(0), char(1)); }
str loopback6() {
  // Sixteen zero bytes with the last one set to 1 give ::1.
  str a(static_cast<unsigned char>(0), 16);
  a.set_char(15, 1);
  return a;
}

// Waits (bounded) until the descriptor has something to read or an error queued.
bool wait_readable(int fd, int ms = 2000) {
  // POLLIN is the only event asked for, yet poll also reports POLLERR unasked. That is what lets a
  // queued ICMP error end the wait when no datagram has come.
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both count as not readable.
  return poll(&p, 1, ms) == 1;
}

TEST(udp, datagrams_go_both_ways_on_ipv4_and_ipv6_loopback) {
  for (str address : {loopback4(), loopback6()}) {
    udp a, b;
    ASSERT_TRUE(a.open(0, address, true));
    if (!b.open(0, address, true)) GTEST_SKIP() << "no IPv6 on this host";
    ASSERT_GT(a.local_port(), 0);
    // Both sockets must be open before either destination is set, since the ports exist only after
    // the bind.
    ASSERT_TRUE(a.set_destination(ip_port(address, b.local_port())));
    ASSERT_TRUE(b.set_destination(ip_port(address, a.local_port())));

    ASSERT_TRUE(a.send_str(str("INVITE")));
    ASSERT_TRUE(wait_readable(b.fd()));
    str data;
    ip_port source;
    b.receive(data, source);
    EXPECT_EQ(data, str("INVITE"));
    // The source has to match in address and port, so this also checks that the address comes back
    // in the family and length it was opened with.
    EXPECT_EQ(source, ip_port(address, a.local_port()));

    ASSERT_TRUE(b.send_str(str("200 OK")));
    ASSERT_TRUE(wait_readable(a.fd()));
    a.receive(data, source);
    EXPECT_EQ(data, str("200 OK"));
    EXPECT_EQ(source, ip_port(address, b.local_port()));
  }
}

// A batch read takes every waiting datagram, each with its sender, an empty one included, and
// then reports that nothing waits.
TEST(udp, receive_many_reads_every_waiting_datagram_with_its_sender) {
  udp a, b, c;
  ASSERT_TRUE(a.open(0, loopback4(), true));
  ASSERT_TRUE(b.open(0, loopback4(), true));
  ASSERT_TRUE(c.open(0, loopback4(), true));
  ip_port to(loopback4(), a.local_port());
  ASSERT_TRUE(b.send_to(to, "one", 3));
  ASSERT_TRUE(c.send_to(to, "", 0));
  ASSERT_TRUE(b.send_to(to, "three", 5));
  // Four slots of 64 bytes: receive_many gets the slot size and the slot count as its last two
  // arguments here, and the buffer must hold their product.
  std::vector<char> buffers(4 * 64);
  str data[4];
  ip_port sources[4];
  int got = 0;
  std::vector<std::string> texts;
  std::vector<int> ports;
  // One read may return fewer than the three datagrams if some are not there yet, so the results
  // are gathered over several reads, 20 at the most.
  for (int tries = 0; got < 3 && tries < 20; tries++) {
    ASSERT_TRUE(wait_readable(a.fd()));
    int n = a.receive_many(data, sources, buffers.data(), 64, 4);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; i++) {
      // The text is copied out before the next read fills the same slots again. The explicit
      // length keeps the empty datagram as an entry of its own.
      texts.push_back(std::string(data[i].data(), size_t(data[i].length())));
      ports.push_back(sources[i].port);
    }
    got += n;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(ports, (std::vector<int>{b.local_port(), c.local_port(), b.local_port()}));
  // An empty socket gives 0 at once. The empty datagram above was counted in n, so 0 cannot be
  // confused with it.
  EXPECT_EQ(a.receive_many(data, sources, buffers.data(), 64, 4), 0);
  // A datagram longer than its slot is cut to the slot.
  std::string long_one(100, 'x');
  ASSERT_TRUE(b.send_to(to, long_one.data(), 100));
  ASSERT_TRUE(wait_readable(a.fd()));
  ASSERT_EQ(a.receive_many(data, sources, buffers.data(), 64, 4), 1);
  // Of the 100 bytes sent, the 64 that fit the slot are kept; the datagram still counts as one.
  EXPECT_EQ(data[0].length(), 64);
}

// With stamping on, each datagram of a batch carries the time it reached the socket; without,
// none.
TEST(udp, receive_many_tells_when_each_datagram_arrived) {
  udp a, b;
  ASSERT_TRUE(a.open(0, loopback4(), true));
  ASSERT_TRUE(b.open(0, loopback4(), true));
  ip_port to(loopback4(), a.local_port());
  std::vector<char> buffers(2 * 64);
  str data[2];
  ip_port sources[2];
  // Starting at -1 shows that the 0 expected without stamping was written by the read and not left
  // over.
  int64_t arrived[2] = {-1, -1};
  // Wall-clock time in nanoseconds since the epoch, the clock the kernel's receive stamps use; a
  // monotonic clock could not be compared with them.
  auto now_ns = [] {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  ASSERT_TRUE(b.send_to(to, "plain", 5));
  ASSERT_TRUE(wait_readable(a.fd()));
  ASSERT_EQ(a.receive_many(data, sources, buffers.data(), 64, 2, arrived), 1);
  EXPECT_EQ(arrived[0], 0);
  ASSERT_TRUE(a.stamp_arrivals());
  // Taken before the send, so it is a lower bound for the arrival however fast the datagram is
  // delivered.
  int64_t const before = now_ns();
  ASSERT_TRUE(b.send_to(to, "stamped", 7));
  ASSERT_TRUE(wait_readable(a.fd()));
  ASSERT_EQ(a.receive_many(data, sources, buffers.data(), 64, 2, arrived), 1);
  // The kernel turns its receive stamps on a moment after the first socket asks for them; a
  // datagram queued before that is stamped when it is read, so the stamp is bounded by the end
  // of the read, not by the moment it was seen waiting.
  int64_t const after = now_ns();
  EXPECT_EQ(std::string(data[0].data(), size_t(data[0].length())), "stamped");
  EXPECT_GE(arrived[0], before);
  EXPECT_LE(arrived[0], after);
}

// An ICMP error waits in the error queue beside the datagrams: receive_error takes it with the
// endpoint that refused, once.
TEST(udp, receive_error_takes_one_queued_report) {
  net_test::log_capture log;
  udp u, closed, peer;
  // The port is freed last: a socket opened after it could be given that very port, and the
  // ping would then reach it instead of being refused.
  ASSERT_TRUE(u.open(0, loopback4(), true));
  ASSERT_TRUE(peer.open(0, loopback4(), true));
  ASSERT_TRUE(closed.open(0, loopback4(), true));
  int dead_port = closed.local_port();
  closed.close();
  ip_port source;
  // With no report queued the call returns false and does not wait for one.
  EXPECT_FALSE(u.receive_error(source));
  ASSERT_TRUE(u.send_to(ip_port(loopback4(), dead_port), "ping", 4));
  // Waits for the refusal before the peer sends. Otherwise the datagram could end the wait and
  // receive_error might run before the report is there.
  ASSERT_TRUE(wait_readable(u.fd()));
  ASSERT_TRUE(peer.send_to(ip_port(loopback4(), u.local_port()), "data", 4));
  ASSERT_TRUE(u.receive_error(source));
  EXPECT_EQ(source, ip_port(loopback4(), dead_port));
  EXPECT_TRUE(log.has("UDP: recvfrom returns ECONNREFUSED 127.0.0.1:"));
  // The report was consumed by the first call, and the waiting datagram is not mistaken for
  // another one.
  EXPECT_FALSE(u.receive_error(source));
  // The datagram is still there for the reader.
  std::vector<char> buffers(64);
  str data[1];
  ip_port sources[1];
  ASSERT_TRUE(wait_readable(u.fd()));
  EXPECT_EQ(u.receive_many(data, sources, buffers.data(), 64, 1), 1);
}

TEST(udp, port_zero_learns_its_port_until_closed) {
  net_test::log_capture log;
  udp u;
  ASSERT_TRUE(u.open(0, loopback4(), true));
  EXPECT_TRUE(log.has("UDP: Opening socket on 127.0.0.1"));
  EXPECT_FALSE(log.has("UDP: Opening socket on 127.0.0.1:"));
  int port = u.local_port();
  EXPECT_GT(port, 0);
  // Asking again gives the same port for as long as the socket stays open.
  EXPECT_EQ(u.local_port(), port);
  u.close();
  EXPECT_FALSE(u.is_open());
  EXPECT_EQ(u.local_port(), 0);
}

TEST(udp, bad_port_keeps_open_socket) {
  net_test::log_capture log;
  udp u;
  ASSERT_TRUE(u.open(0, loopback4(), true));
  int fd = u.fd();
  // One past the highest port and one below the lowest. The range check has to come before the
  // open socket is given up, or the descriptor compared below would change.
  for (int port : {65536, -1}) {
    // Cleared in each round, so the line logged for 65536 cannot satisfy the check for -1.
    log.reset();
    EXPECT_FALSE(u.open(port, loopback4(), true));
    EXPECT_TRUE(log.has("UDP: Illegal port number"));
    EXPECT_EQ(u.fd(), fd);
  }
  EXPECT_TRUE(u.is_open());
}

TEST(udp, bind_address_of_wrong_length_is_refused) {
  net_test::log_capture log;
  udp u;
  // The length is passed explicitly because the bytes contain zeros, where a C string would end.
  // Three bytes fit neither IPv4 (4) nor IPv6 (16).
  EXPECT_FALSE(u.open(0, str("\x7f\x00\x00", 3), true));
  EXPECT_FALSE(u.is_open());
  EXPECT_TRUE(log.has("UDP: Illegal bind address"));
}

TEST(udp, unusable_bind_address_fails_instead_of_binding_everywhere) {
  net_test::log_capture log;
  udp u;
  // 192.0.2.1 (documentation range) is no local address: the open fails, no fallback.
  EXPECT_FALSE(u.open(0, str(char(192), char(0), char(2), char(1)), true));
  EXPECT_FALSE(u.is_open());
  EXPECT_TRUE(log.has("UDP: bind() to port 192.0.2.1:0 failed"));
  // A failed open leaves no bind address behind on the handle.
  EXPECT_TRUE(u.bind_address().is_empty());
  // 255.255.255.255 binds exactly that address (broadcasts only), never the any address.
  str broadcast(char(255), char(255), char(255), char(255));
  // A host may refuse this bind, which is accepted too. If it succeeds, getsockname shows what was
  // really bound, independently of what the handle says.
  if (u.open(0, broadcast, true)) {
    sockaddr_in a;
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_BROADCAST));
  }
}

TEST(udp, busy_port_logged_only_with_report_flag) {
  net_test::log_capture log;
  udp a, b;
  ASSERT_TRUE(a.open(0, loopback4(), false));
  // With the report flag off, the opening line is logged at level 9.
  EXPECT_EQ(log.level_of("UDP: Opening socket on"), 9);
  int port = a.local_port();
  log.reset();
  // The port is still held by the first socket, so the bind fails. The return value tells the
  // caller; the log stays silent without the flag.
  EXPECT_FALSE(b.open(port, loopback4(), false));
  EXPECT_FALSE(log.has("UDP: bind()"));
  EXPECT_FALSE(b.open(port, loopback4(), true));
  EXPECT_TRUE(log.has("UDP: bind() to port 127.0.0.1:"));
  EXPECT_EQ(b.fd(), -1);
}

TEST(udp, ipv6_and_ipv4_any_share_a_port) {
  udp v6, v4;
  if (!v6.open(0, ipv6_any_address(), true)) GTEST_SKIP() << "no IPv6 on this host";
  // Both binds can succeed only if the IPv6 socket is limited to IPv6 traffic; a dual-stack socket
  // would already occupy the IPv4 side of the port.
  EXPECT_TRUE(v4.open(v6.local_port(), ipv4_any_address(), true));
}

TEST(udp, type_of_service_is_set) {
  udp u4, u6;
  ASSERT_TRUE(u4.open(0, loopback4(), true));
  ASSERT_TRUE(u4.set_tos(str("ef")));
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(u4.fd(), IPPROTO_IP, IP_TOS, &value, &length), 0);
  // "ef" is DSCP 46, which sits in the upper six bits of the byte: 46 * 4 = 184.
  EXPECT_EQ(value & 0xFF, 184);
  if (u6.open(0, loopback6(), true)) {
    ASSERT_TRUE(u6.set_tos(str("cs5")));
    value = 0;
    length = sizeof value;
    // IPv6 keeps the value in the traffic class, a separate option at another level. "cs5" is 5 *
    // 32 = 160.
    ASSERT_EQ(getsockopt(u6.fd(), IPPROTO_IPV6, IPV6_TCLASS, &value, &length), 0);
    EXPECT_EQ(value, 160);
  }
}

TEST(udp, tos_on_closed_socket_fails_with_log) {
  net_test::log_capture log;
  udp u;
  EXPECT_FALSE(u.set_tos(str("ef")));
  EXPECT_TRUE(log.has("UDP: TOS could not be set"));
}

// Names are matched in either case: "cs7" gives 7 * 32 = 224 and "AF41" gives (4 * 8 + 1 * 2) * 4
// = 136. A number is the whole byte, not a DSCP, so "46" stays 46; spaces around it are ignored.
// Results are held within 0 to 224, as "255", "cs9" and "-3" show, and unknown or incomplete names
// give 0.
TEST(parse_tos, names_and_numbers) {
  struct {
    char const* text;
    int tos;
  } cases[] = {
      {"EF", 184},  {"ef", 184},   {"cs5", 160}, {"CS0", 0},   {"cs7", 224}, {"AF41", 136},
      {"af11", 40}, {"af43", 152}, {"46", 46},   {" 46 ", 46}, {"255", 224}, {"-3", 0},
      {"cs9", 224}, {"be", 0},     {"", 0},      {"efx", 0},   {"af", 0},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_tos(str(c.text)), c.tos) << c.text;
}

TEST(udp, multicast_membership_on_loopback) {
  net_test::log_capture log;
  str group(char(239), char(255), char(42), char(17));
  udp receiver, sender;
  ASSERT_TRUE(receiver.open(0, ipv4_any_address(), true));
  if (!receiver.join_multicast(group, loopback4())) GTEST_SKIP() << "no multicast on loopback";
  EXPECT_TRUE(log.has("Joined multicast group 239.255.42.17"));
  ASSERT_TRUE(sender.open(0, loopback4(), true));
  // Keep the datagram on the loopback interface and on this host.
  in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  // A TTL of 0 keeps the datagram from leaving the host, while the loop flag must be on for
  // members on this same host to receive it.
  unsigned char ttl = 0, loop = 1;
  ASSERT_EQ(setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1), 0);
  ASSERT_EQ(setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, 1), 0);
  ASSERT_TRUE(sender.send_to(ip_port(group, receiver.local_port()), "OPTIONS", 7));
  ASSERT_TRUE(wait_readable(receiver.fd()));
  str data;
  ip_port source;
  receiver.receive(data, source);
  EXPECT_EQ(data, str("OPTIONS"));
}

TEST(udp, join_multicast_refuses_non_ipv4_group) {
  net_test::log_capture log;
  udp u;
  ASSERT_TRUE(u.open(0, loopback4(), true));
  // The group has sixteen bytes, and the refusal is logged and not just returned.
  EXPECT_FALSE(u.join_multicast(loopback6()));
  EXPECT_TRUE(log.has("Could not join multicast group"));
}

TEST(udp, send_needs_a_destination_port_and_data) {
  udp u;
  ASSERT_TRUE(u.open(0, loopback4(), true));
  // Open but without a destination, so there is nowhere to send.
  EXPECT_FALSE(u.send("x", 1));
  ASSERT_TRUE(u.set_destination(ip_port(loopback4(), 9)));
  // The destination is set now, which leaves the empty text as the reason for the refusal. An
  // empty datagram can still be sent through send_to, as other tests do.
  EXPECT_FALSE(u.send_str(str()));
}

TEST(udp, refused_datagram_reports_the_refusing_endpoint) {
  net_test::log_capture log;
  udp u, closed;
  ASSERT_TRUE(u.open(0, loopback4(), true));  // before the port is freed, as above
  ASSERT_TRUE(closed.open(0, loopback4(), true));
  int dead_port = closed.local_port();
  closed.close();
  ASSERT_TRUE(u.set_destination(ip_port(loopback4(), dead_port)));
  ASSERT_TRUE(u.send_str(str("ping")));
  ASSERT_TRUE(wait_readable(u.fd()));
  // Filled beforehand so that the empty result proves the failed read cleared it and did not
  // merely leave it alone.
  str data("stale");
  ip_port source;
  u.receive(data, source);
  EXPECT_TRUE(data.is_empty());
  // The source names the endpoint that refused the ping, which lets a caller tell which peer is
  // gone.
  EXPECT_EQ(source, ip_port(loopback4(), dead_port));
  EXPECT_TRUE(log.has("UDP: recvfrom returns ECONNREFUSED 127.0.0.1:"));
  // The error was drained: nothing is left to wake a poll loop.
  EXPECT_FALSE(wait_readable(u.fd(), 50));
}

TEST(udp, zero_length_datagram_has_a_source) {
  udp a, b;
  ASSERT_TRUE(a.open(0, loopback4(), true));
  ASSERT_TRUE(b.open(0, loopback4(), true));
  ASSERT_TRUE(a.send_to(ip_port(loopback4(), b.local_port()), "", 0));
  ASSERT_TRUE(wait_readable(b.fd()));
  str data("stale");
  ip_port source;
  b.receive(data, source);
  EXPECT_TRUE(data.is_empty());
  // The data is empty as after an error, but the source is the sender's endpoint: that is how the
  // caller learns a datagram did arrive.
  EXPECT_EQ(source, ip_port(loopback4(), a.local_port()));
}

TEST(udp, long_datagram_is_cut_to_the_buffer) {
  udp a, b;
  ASSERT_TRUE(a.open(0, loopback4(), true));
  ASSERT_TRUE(b.open(0, loopback4(), true));
  ASSERT_TRUE(a.send_to(ip_port(loopback4(), b.local_port()), "0123456789", 10));
  ASSERT_TRUE(wait_readable(b.fd()));
  char buffer[4];
  str data;
  ip_port source;
  // The size passed bounds the read: ten bytes arrive, four are stored and the rest of the
  // datagram is lost.
  b.receive_buffer(data, source, buffer, sizeof buffer);
  EXPECT_EQ(data, str("0123"));
}

TEST(udp, copies_share_one_socket) {
  udp a;
  ASSERT_TRUE(a.open(0, loopback4(), true));
  {
    // The copy refers to the same descriptor; the inner scope ends its life while the first handle
    // is still in use.
    udp b(a);
    EXPECT_EQ(b.fd(), a.fd());
  }
  EXPECT_TRUE(a.is_open());  // destroying a copy leaves the socket open
  udp c;
  c = a;
  c.close();
  EXPECT_FALSE(a.is_open());  // closing through one copy closes it for both
}

TEST(udp, swap_exchanges_the_sockets_of_two_handles) {
  udp a, b, closed;
  ASSERT_TRUE(a.open(0, loopback4(), true));
  ASSERT_TRUE(b.open(0, loopback4(), true));
  ASSERT_TRUE(a.set_destination(ip_port(loopback4(), 9)));
  int fd_a = a.fd(), fd_b = b.fd(), port_a = a.local_port();
  a.swap(b);
  EXPECT_EQ(a.fd(), fd_b);
  EXPECT_EQ(b.fd(), fd_a);
  EXPECT_EQ(b.local_port(), port_a);
  // The destination travels with the socket it was set on. The other socket had none, so the first
  // handle is left with an empty one.
  EXPECT_EQ(b.destination(), ip_port(loopback4(), 9));
  EXPECT_TRUE(a.destination().is_empty());
  // A handle that was never opened can take part: it receives the socket and the other one ends up
  // closed.
  b.swap(closed);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(closed.fd(), fd_a);
}

// A socket kept open for another user hands over nothing of the one before: every datagram and
// every error report goes, on each socket asked, and an empty socket costs one poll.
TEST(udp, drain_drops_queued_datagrams_and_error_reports) {
  net_test::log_capture log;
  udp u, v, peer, closed;
  ASSERT_TRUE(u.open(0, loopback4(), true));
  ASSERT_TRUE(v.open(0, loopback4(), true));
  ASSERT_TRUE(peer.open(0, loopback4(), true));
  ASSERT_TRUE(closed.open(0, loopback4(), true));
  int dead_port = closed.local_port();
  closed.close();
  ASSERT_TRUE(u.send_to(ip_port(loopback4(), dead_port), "ping", 4));
  // The refusal must be queued before the drain, as it is one of the items counted below.
  ASSERT_TRUE(wait_readable(u.fd()));
  std::string big(3000, 'x');
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(peer.send_to(ip_port(loopback4(), u.local_port()), big.data(), int(big.size())));
    ASSERT_TRUE(peer.send_to(ip_port(loopback4(), v.local_port()), "rtp", 3));
  }
  ASSERT_TRUE(peer.send_to(ip_port(loopback4(), v.local_port()), "", 0));
  ASSERT_TRUE(wait_readable(v.fd()));
  udp empty;
  // A null entry and a handle without a socket are passed over, and the sockets after them are
  // still drained.
  udp* sockets[] = {&u, nullptr, &v, &empty};
  // Three large datagrams and one error report on the first socket, then three short datagrams and
  // the empty one on the second: 3 + 1 + 4 = 8.
  EXPECT_EQ(udp_drain(sockets, 4), 3 + 1 + 4);
  pollfd polled[] = {{u.fd(), POLLIN, 0}, {v.fd(), POLLIN, 0}};
  // With a timeout of 0 this looks at the state right now; a leftover error would show up here as
  // well as a leftover datagram.
  EXPECT_EQ(poll(polled, 2, 0), 0);
  ip_port source;
  EXPECT_FALSE(u.receive_error(source));
  EXPECT_EQ(udp_drain(sockets, 4), 0);
  // Both still work.
  ASSERT_TRUE(peer.send_to(ip_port(loopback4(), v.local_port()), "next", 4));
  ASSERT_TRUE(wait_readable(v.fd()));
  str data;
  v.receive(data, source);
  EXPECT_EQ(data, "next");
}

TEST(udp, works_on_descriptors_above_1023) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft limit to 1100, or to the hard limit if that is lower, in which case the test
  // is skipped. 1100 leaves room for the 1030 fillers and the sockets.
  if (limit.rlim_cur < 1100) {
    limit.rlim_cur = limit.rlim_max < 1100 ? limit.rlim_max : 1100;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1100)
      GTEST_SKIP() << "cannot raise the descriptor limit";
  }
  std::vector<int> fillers;
  // New descriptors take the lowest free number, so filling the low ones pushes the sockets opened
  // next above 1023, the highest number a select() fd_set can hold.
  for (int i = 0; i < 1030; i++) {
    int fd = dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  udp a, b;
  // The result is kept and asserted only after the fillers are closed, since a failing ASSERT
  // returns from the test at once and would leave them open for later tests.
  bool opened = a.open(0, loopback4(), true) && b.open(0, loopback4(), true);
  // If the fillers ran out early the descriptor may still be low, and the exchange would prove
  // nothing, so it is left out.
  if (opened && b.fd() > 1023) {
    ASSERT_TRUE(a.send_to(ip_port(loopback4(), b.local_port()), "hi", 2));
    ASSERT_TRUE(wait_readable(b.fd()));
    str data;
    ip_port source;
    b.receive(data, source);
    EXPECT_EQ(data, str("hi"));
  }
  for (int fd : fillers) close(fd);
  ASSERT_TRUE(opened);
}

}  // namespace
