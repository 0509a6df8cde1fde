/*
 * Checks the address and port value by building it from raw address bytes, converting it to system
 * socket addresses and back, and comparing the results. The address length carries the family: 4
 * bytes for IPv4, 16 for IPv6, and the tests also pass other lengths to pin down what happens
 * then. Most tests are tables whose rows are independent of each other. No socket is opened, so
 * nothing here depends on the host's network.
 */
#include "net/ip_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// The bytes are in network order, first part first. The casts keep the low eight bits, so 255
// becomes the byte 0xFF whether char is signed or not.
str v4(int a, int b, int c, int d) { return str(char(a), char(b), char(c), char(d)); }

str v6(char const* text) {
  unsigned char bytes[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1);
  return str(bytes, 16);
}

// A value counts as empty as soon as either half is missing: no address, or port 0.
TEST(ip_port, emptiness) {
  struct {
    ip_port value;
    bool empty;
  } cases[] = {
      {ip_port(), true},
      {ip_port(v4(10, 0, 0, 1), 0), true},
      {ip_port(str(), 5060), true},
      {ip_port(v4(10, 0, 0, 1), 5060), false},
      {ip_port(v6("::1"), 5060), false},
      {ip_port(v6("::1"), 0), true},
  };
  for (auto const& c : cases) EXPECT_EQ(c.value.is_empty(), c.empty) << c.value.port;
}

TEST(ip_port, equality_needs_same_port_and_same_bytes) {
  struct {
    ip_port a, b;
    bool equal;
  } cases[] = {
      {ip_port(v4(10, 0, 0, 1), 5060), ip_port(v4(10, 0, 0, 1), 5060), true},
      {ip_port(v4(10, 0, 0, 1), 5060), ip_port(v4(10, 0, 0, 1), 5061), false},
      {ip_port(v4(10, 0, 0, 1), 5060), ip_port(v4(10, 0, 0, 2), 5060), false},
      // An all-zero IPv4 address and an all-zero IPv6 address are different endpoints.
      {ip_port(ipv4_any_address(), 5060), ip_port(ipv6_any_address(), 5060), false},
      {ip_port(v6("fe80::1"), 5060), ip_port(v6("fe80::1"), 5060), true},
      {ip_port(v6("fe80::1"), 5060), ip_port(v6("fe80::2"), 5060), false},
      {ip_port(), ip_port(), true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    // != is checked beside == in each row, so the two operators cannot drift apart.
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(ip_port, clear_gives_default_value) {
  ip_port p(v6("2001:db8::7"), 443);
  p.clear();
  EXPECT_TRUE(p.is_empty());
  EXPECT_EQ(p, ip_port());
}

TEST(ip_port, copy_is_independent) {
  ip_port original(v4(192, 0, 2, 1), 5060);
  ip_port copy = original;
  copy.address = v4(192, 0, 2, 99);
  copy.port = 1;
  EXPECT_EQ(original, ip_port(v4(192, 0, 2, 1), 5060));
}

TEST(ip_port, socket_address_round_trips) {
  ip_port cases[] = {
      ip_port(v4(127, 0, 0, 1), 5060),     ip_port(v4(255, 255, 255, 255), 65535),
      ip_port(v4(0, 0, 0, 0), 1),          ip_port(v6("::1"), 5061),
      ip_port(v6("2001:db8::1:2"), 40000), ip_port(v6("ffff:ffff::ffff"), 65535),
  };
  for (ip_port const& c : cases) {
    sockaddr_storage a;
    socklen_t length = c.to_sockaddr(&a);
    EXPECT_EQ(length, c.is_ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    EXPECT_EQ(ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length), c);
  }
}

// The comparison with a system address agrees with building the value and comparing that.
TEST(ip_port, equals_sockaddr_agrees_with_from_sockaddr) {
  ip_port const values[] = {
      ip_port(v4(127, 0, 0, 1), 5060), ip_port(v4(127, 0, 0, 1), 5061),
      ip_port(v4(127, 0, 0, 2), 5060), ip_port(v6("::1"), 5060),
      ip_port(v6("::2"), 5060),        ip_port(),
      ip_port(v4(127, 0, 0, 1), 0),
  };
  for (ip_port const& system : values) {
    sockaddr_storage a;
    socklen_t length = system.to_sockaddr(&a);
    auto address = reinterpret_cast<sockaddr*>(&a);
    // Each address is offered at full length, one byte short and with length 0, so the shortcut
    // must also agree on input that from_sockaddr refuses. Seven systems, three cuts and seven
    // values make 147 comparisons.
    for (socklen_t cut : {length, socklen_t(length - 1), socklen_t(0)}) {
      ip_port built = ip_port::from_sockaddr(address, cut);
      for (ip_port const& value : values)
        EXPECT_EQ(value.equals_sockaddr(address, cut), value == built)
            << value.to_text().c_str() << " against " << system.to_text().c_str() << " cut to " << cut;
    }
  }
  // A null pointer with length 0 stands for no address, which equals the default value and nothing
  // that has an address.
  EXPECT_TRUE(ip_port().equals_sockaddr(nullptr, 0));
  EXPECT_FALSE(ip_port(v4(127, 0, 0, 1), 5060).equals_sockaddr(nullptr, 0));
}

TEST(ip_port, sockaddr_of_short_or_missing_address) {
  sockaddr_in a4;
  // A missing address becomes the any address, while the port is kept.
  ASSERT_TRUE(ip_port(str(), 5060).to_sockaddr_in(&a4));
  EXPECT_EQ(a4.sin_family, AF_INET);
  EXPECT_EQ(a4.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(a4.sin_port), 5060);
  ASSERT_TRUE(ip_port(str(char(10), char(1)), 80).to_sockaddr_in(&a4));
  EXPECT_EQ(a4.sin_addr.s_addr, htonl(0x0A010000));

  sockaddr_in6 a6;
  // An IPv4 address is not mapped into IPv6 here: the result is the unspecified address, again
  // with the port kept.
  ASSERT_TRUE(ip_port(v4(10, 0, 0, 1), 5060).to_sockaddr_in6(&a6));
  EXPECT_EQ(a6.sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr));
  EXPECT_EQ(ntohs(a6.sin6_port), 5060);
}

TEST(ip_port, from_sockaddr_refuses_short_lengths) {
  sockaddr_storage a;
  socklen_t length = ip_port(v6("::1"), 5060).to_sockaddr(&a);
  EXPECT_TRUE(ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length - 1).is_empty());
  EXPECT_TRUE(ip_port::from_sockaddr(nullptr, 0).is_empty());
}

TEST(ip_port, texts) {
  EXPECT_EQ(ip_port(v4(10, 0, 0, 1), 5060).to_text(), str("10.0.0.1:5060"));
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  EXPECT_EQ(ip_port(v6("fe80::1"), 5060).to_text(), str("[fe80::1]:5060"));
  EXPECT_EQ(ip_port(v4(10, 0, 0, 1), 5060).to_text_with_transport(str("udp")),
            str("udp:10.0.0.1:5060"));
  EXPECT_EQ(ip_port(v6("::1"), 5061).to_text_with_transport(str("tls")), str("tls:[::1]:5061"));
}

TEST(ip_port, any_addresses) {
  EXPECT_TRUE(is_any_address(ipv4_any_address()));
  EXPECT_TRUE(is_any_address(ipv6_any_address()));
  EXPECT_FALSE(is_any_address(str()));
  EXPECT_FALSE(is_any_address(v4(0, 0, 0, 1)));
  // Five zero bytes fit neither family, so being all zero is not enough.
  EXPECT_FALSE(is_any_address(str(static_cast<unsigned char>(0), 5)));
}

}  // namespace
