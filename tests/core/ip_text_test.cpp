// IP address texts: agreement with inet_pton/inet_ntop, and the documented differences.
#include "core/ip_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string s(str const& v) { return std::string(v.data(), size_t(v.length())); }
str v(std::string const& text) { return str(text.data(), int(text.size())); }
str bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += char(b);
  return v(out);
}
str v6(std::initializer_list<int> groups) {
  std::string out;
  for (int g : groups) {
    out += char(g >> 8);
    out += char(g & 255);
  }
  return v(out);
}

// inet_pton's reading: 4 or 16 bytes, or "" when it refuses the text.
std::string pton(std::string const& text) {
  unsigned char out[16];
  if (inet_pton(AF_INET, text.c_str(), out) == 1)
    return std::string(reinterpret_cast<char*>(out), 4);
  if (inet_pton(AF_INET6, text.c_str(), out) == 1)
    return std::string(reinterpret_cast<char*>(out), 16);
  return "";
}

std::string ntop(std::string const& packed) {
  char out[INET6_ADDRSTRLEN];
  inet_ntop(packed.size() == 4 ? AF_INET : AF_INET6, packed.data(), out, sizeof out);
  return out;
}

}  // namespace

TEST(ip_text, checked_parse_and_text_agree_with_inet_pton_and_ntop) {
  char const* const texts[] = {
      "1.2.3.4",
      "0.0.0.0",
      "255.255.255.255",
      "10.0.0.1",
      "192.168.178.20",
      "::",
      "::1",
      "1::",
      "fe80::1",
      "fe80::0:1",
      "2001:db8::8:800:200c:417a",
      "2001:DB8:0:0:8:800:200C:417A",
      "1:2:3:4:5:6:7:8",
      "1:0:0:2::3",
      "1:0:0:2:0:0:3:4",
      "::ffff:1.2.3.4",
      "::ffff:10.0.0.1",
      "64:ff9b::192.0.2.33",
      "1:2:3:4:5:6:1.2.3.4",
      "ff02::1:ff00:1",
      "0:0:0:0:0:0:0:0",
      "1:0:2:3:4:5:6:7",
      // refused by both
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.04",
      "01.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1..2.3",
      "1.2.3.4:5060",
      "-1.2.3.4",
      "a.b.c.d",
      "1.2.3.",
      ".1.2.3.4",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      ":1::2",
      "1::2:",
      "12345::1",
      "::ffff:1.2.3",
      "::ffff:1.2.3.256",
      "::1.2.3.4:1",
      "g::1",
      "1:2:3:4:5:6:7::8:9",
      "fe80::1%eth0",
      "[::1",
  };
  for (char const* text : texts) {
    str address;
    std::string expected = pton(text);
    bool ok = parse_ip_text(v(text), address);
    EXPECT_EQ(ok, !expected.empty()) << text;
    if (!ok || expected.empty()) continue;
    EXPECT_EQ(s(address), expected) << text;
    // The forgiving parser reads valid texts the same way.
    EXPECT_EQ(s(parse_ip_address(v(text))), expected) << text;
    // Writing agrees except where a single zero group is compressed (see below).
    std::string written = s(ip_address_text(address, false));
    if (written != ntop(expected)) {
      EXPECT_NE(written.find("::"), std::string::npos) << text << " gives " << written;
    }
    str again;
    ASSERT_TRUE(parse_ip_text(v(written), again)) << written;
    EXPECT_EQ(s(again), expected) << written;
  }
}

TEST(ip_text, brackets_are_accepted_around_ipv6_only) {
  str address;
  ASSERT_TRUE(parse_ip_text(v("[fe80::1]"), address));
  EXPECT_EQ(s(address), pton("fe80::1"));
  EXPECT_FALSE(parse_ip_text(v("[1.2.3.4]"), address));
  EXPECT_FALSE(parse_ip_text(v("[]"), address));
  EXPECT_FALSE(parse_ip_text(v("[::1]:5060"), address));
}

TEST(ip_text, forgiving_parse_follows_its_documented_rules) {
  struct {
    char const* text;
    str expected;
  } const cases[] = {
      {"[::1]", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1.2.3.4:5060", bytes({1, 2, 3, 4})},
      {"", bytes({0, 0, 0, 0})},
      {"300", bytes({44, 0, 0, 0})},
      {"abc", bytes({0, 0, 0, 0})},
      {"7", bytes({7, 0, 0, 0})},
      {"1.2", bytes({1, 2, 0, 0})},
      {"fe80::0:1", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"12345::1", v6({0x2345, 0, 0, 0, 0, 0, 0, 1})},  // only the last four digits count
      {"1:2", v6({1, 0, 0, 0, 0, 0, 0, 2})},            // without "::" the zeros go after group 0
      {"::ffff:1.2.3.4", v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:7:8:9", v6({1, 2, 3, 4, 5, 6, 7, 8}) + v6({9})},
  };
  for (auto const& c : cases) EXPECT_EQ(s(parse_ip_address(v(c.text))), s(c.expected)) << c.text;
}

TEST(ip_text, writes_addresses) {
  struct {
    str address;
    bool brackets;
    char const* expected;
  } const cases[] = {
      {bytes({1, 2, 3, 4}), false, "1.2.3.4"},
      {bytes({255, 0, 128, 7}), true, "255.0.128.7"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), false, "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), true, "[::]"},
      {v6({1, 0, 0, 2, 0, 0, 0, 3}), false, "1:0:0:2::3"},
      {v6({1, 0, 0, 2, 0, 0, 3, 4}), false, "1::2:0:0:3:4"},    // of equal runs the first
      {v6({1, 0, 2, 3, 4, 5, 6, 7}), false, "1::2:3:4:5:6:7"},  // a single zero group too
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), false, "1::"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), true, "[fe80::1]"},
      {v6({0x2001, 0xdb8, 1, 2, 3, 4, 5, 6}), false, "2001:db8:1:2:3:4:5:6"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), false, "::ffff:1.2.3.4"},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), false, "::102:304"},  // inet_ntop: ::1.2.3.4
      {str(), false, "0.0.0.0"},
      {bytes({1, 2, 3}), false, "0.0.0.0"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(ip_address_text(c.address, c.brackets)), c.expected) << c.expected;
  EXPECT_EQ(s(ipv6_groups_text(v6({0, 0xabc, 0xffff}))), "0:abc:ffff");
  EXPECT_EQ(s(dotted_quad_text(10, 0, -1, 300)), "10.0.-1.300");
}

// The address writers as they were written with snprintf; the hand-written ones must give the
// same bytes for every input.
std::string printf_groups(std::string const& b) {
  char buf[8 * 64];
  int used = 0;
  for (size_t i = 0; i + 1 < b.size() && used < int(sizeof buf) - 8; i += 2)
    used += snprintf(buf + used, sizeof buf - size_t(used), "%s%x", i ? ":" : "",
                     unsigned(uint8_t(b[i]) << 8 | uint8_t(b[i + 1])));
  return std::string(buf, size_t(used));
}

std::string printf_ipv6(std::string const& b) {
  auto p = reinterpret_cast<unsigned char const*>(b.data());
  if (b.size() != 16) return printf_groups(b);
  if (std::string(b, 0, 12) == std::string(10, '\0') + "\xff\xff") {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", p[12], p[13], p[14], p[15]);
    return std::string(buf, size_t(n));
  }
  int best = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && p[2 * j] == 0 && p[2 * j + 1] == 0) j++;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j > i ? j : i + 1;
  }
  if (best < 0) return printf_groups(b);
  return printf_groups(b.substr(0, size_t(best) * 2)) +
         "::" + printf_groups(b.substr(size_t(best + best_length) * 2));
}

std::string printf_quad(int a, int b, int c, int d) {
  char buf[48];
  int n = snprintf(buf, sizeof buf, "%d.%d.%d.%d", a, b, c, d);
  return std::string(buf, size_t(n));
}

TEST(ip_text, writers_give_what_printf_gave) {
  int const numbers[] = {0,          1,         9,     10, 99,  100,        127,
                         255,        256,       65535, -1, -10, 2147483647, -2147483647 - 1,
                         1000000000, -999999999};
  for (int a : numbers)
    for (int b : numbers) {
      EXPECT_EQ(s(dotted_quad_text(a, b, b, a)), printf_quad(a, b, b, a));
      EXPECT_EQ(s(dotted_quad_text(b, 0, a, 255)), printf_quad(b, 0, a, 255));
    }
  std::vector<std::string> inputs = {"",
                                     std::string(16, '\0'),
                                     std::string(15, '\0') + "\x01",
                                     std::string(10, '\0') + std::string("\xff\xff\0\0\0\0", 6),
                                     std::string(10, '\0') + "\xff\xff\xff\xff\xff\xff",
                                     std::string(10, '\0') + "\xff\xfe\x01\x02\x03\x04",
                                     std::string(16, '\xff'),
                                     "\x01",
                                     "\x01\x02\x03",
                                     std::string(17, '\x10'),
                                     std::string(600, '\x0f'),
                                     std::string(1000, '\xab') + "\x01"};
  // Every pattern of zero and non-zero groups, with group values of each width.
  unsigned const widths[] = {0x1, 0x1f, 0x2ab, 0xfedc, 0x10, 0x100, 0x1000};
  for (int mask = 0; mask < 256; mask++) {
    std::string b;
    for (int g = 0; g < 8; g++) {
      unsigned const value = mask & (1 << g) ? widths[(mask + g) % 7] : 0;
      b += char(value >> 8);
      b += char(value & 255);
    }
    inputs.push_back(b);
  }
  uint32_t x = 12345;  // a fixed sequence: the same cases every run
  for (int i = 0; i < 2000; i++) {
    std::string b;
    for (int j = 0; j < 16; j++) {
      x = x * 1103515245u + 12345u;
      b += char((x >> 16) % 4 == 0 ? 0 : (x >> 8));
    }
    inputs.push_back(b);
  }
  for (std::string const& b : inputs) {
    str const packed = v(b);
    EXPECT_EQ(s(ipv6_groups_text(packed)), printf_groups(b)) << b.size();
    EXPECT_EQ(s(ipv6_text(packed)), printf_ipv6(b)) << printf_ipv6(b);
    if (b.size() == 16) {
      EXPECT_EQ(s(ip_address_text(packed, false)), printf_ipv6(b));
      EXPECT_EQ(s(ip_address_text(packed, true)), "[" + printf_ipv6(b) + "]");
    }
    if (b.size() == 4) {
      auto p = reinterpret_cast<unsigned char const*>(b.data());
      EXPECT_EQ(s(ip_address_text(packed, true)), printf_quad(p[0], p[1], p[2], p[3]));
    }
  }
  for (int i = 0; i < 2000; i++) {
    x = x * 1103515245u + 12345u;
    std::string const b = {char(x >> 24), char(x >> 16), char(x >> 8), char(x)};
    auto p = reinterpret_cast<unsigned char const*>(b.data());
    EXPECT_EQ(s(ip_address_text(v(b), false)), printf_quad(p[0], p[1], p[2], p[3]));
  }
}

TEST(ip_text, classifies_texts) {
  struct {
    char const* text;
    bool ipv4, host, digit_quad;
  } const cases[] = {
      {"1.2.3.4", true, false, true},
      {"10.0.0.1", true, false, true},
      {"1.2.3", false, true, false},
      {"1.2.3.4.5", false, true, true},
      {"1.2.3.256", false, true, true},
      {" 1.2.3.4 ", true, false, false},
      {"[::1]", false, false, false},
      {"fe80::1", false, false, false},
      {"::ffff:1.2.3.4", false, false, false},
      {"mail", false, true, false},
      {"", false, true, false},
      {"mail.example.com", false, true, false},
      {"1.2.3.4a", false, true, false},
      {"a:b", false, true, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_ipv4_text(v(c.text)), c.ipv4) << c.text;
    EXPECT_EQ(is_host_name(v(c.text)), c.host) << c.text;
    EXPECT_EQ(is_digit_quad(v(c.text)), c.digit_quad) << c.text;
  }
}

TEST(ip_text, matches_access_lists) {
  str const a10 = bytes({10, 1, 2, 3});
  str const net0 = bytes({10, 0, 0, 0});
  str const loopback = bytes({127, 0, 0, 1});
  str const v6_host = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5});
  struct {
    str address;
    char const* list;
    bool expected;
  } const cases[] = {
      {a10, "192.168.0.0/16 10.0.0.0/8", true},
      {a10, "192.168.0.0/16\t\r\n10.0.0.0/8", true},
      {a10, "10.0.0.0/33", false},
      {net0, "10.0.0.0/33", true},
      {a10, "10.1.2.3", true},
      {a10, "10.1.2.4", false},
      {a10, "", false},
      {a10, "0.0.0.0/0", true},
      {a10, "10.1.2.0/31", false},
      {a10, "10.1.2.2/31", true},
      {loopback, "LocalHost", true},
      {bytes({127, 0, 0, 2}), "localhost", false},
      {v6_host, "2001:db8::5", true},
      {v6_host, "2001:db8::/32", true},
      {v6_host, "2001:db8::/129", false},
      {v6_host, "32.1.13.184/32", false},  // families never mix
      {bytes({32, 1, 13, 184}), "2001:db8::/32", false},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}), "10.0.0.0/8", true},  // mapped IPv4
      {bytes({10, 0, 0, 44}), "10.0.0.300", false},                       // no wrapped numbers
      {bytes({0, 0, 0, 0}), "garbage", false},
      {bytes({10, 0, 0, 1}), "10.0.0.1/x", true},  // bad bits: the address alone
      {bytes({10, 0, 0, 1}), "[::1] 10.0.0.1", true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(address_in_list(c.address, v(c.list)), c.expected) << c.list;
}

TEST(ip_text, networks) {
  str address;
  int bits = -1;
  ASSERT_TRUE(parse_ip_network(v("10.0.0.0/8"), address, bits));
  EXPECT_EQ(bits, 8);
  ASSERT_TRUE(parse_ip_network(v("fe80::/10"), address, bits));
  EXPECT_EQ(bits, 10);
  ASSERT_TRUE(parse_ip_network(v("1.2.3.4"), address, bits));
  EXPECT_EQ(bits, 32);
  for (char const* bad : {"10.0.0.0/", "10.0.0.0/33", "/8", "10.0.0.0/-1", "10.0.0.0/8/8", "::/129",
                          "x/8", "10.0.0.0/0008"})
    EXPECT_FALSE(parse_ip_network(v(bad), address, bits)) << bad;
}

TEST(ip_text, host_and_port) {
  struct {
    char const* text;
    char const* host;
    char const* port;
  } const cases[] = {
      {"[fe80::1]:5060", "fe80::1", "5060"},
      {"10.0.0.1:25", "10.0.0.1", "25"},
      {"mail", "mail", ""},
      {" host ", " host ", ""},
      {" host : 25 ", "host", "25"},
      {"[::1]", "::1", ""},
      {"fe80::1", "fe80", ":1"},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(s(host_part(v(c.text))), c.host) << c.text;
    EXPECT_EQ(s(port_part(v(c.text))), c.port) << c.text;
  }
  EXPECT_TRUE(port_part(v("host")).is_empty());

  struct {
    char const* text;
    bool ok;
    char const* host;
    int port;
  } const checked[] = {
      {"mail.example.com", true, "mail.example.com", 0},
      {"mail.example.com:25", true, "mail.example.com", 25},
      {"[2001:db8::1]:5061", true, "2001:db8::1", 5061},
      {"[2001:db8::1]", true, "2001:db8::1", 0},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"10.0.0.1:65536", false, "", 0},
      {"10.0.0.1:0", false, "", 0},
      {"10.0.0.1:", false, "", 0},
      {"10.0.0.1:x", false, "", 0},
      {":25", false, "", 0},
      {"", false, "", 0},
      {"2001:db8::1", false, "", 0},
      {"[2001:db8::1", false, "", 0},
      {"[1.2.3.4]:5", false, "", 0},
      {"[zz]:5", false, "", 0},
      {"a b:5", false, "", 0},
      {"[::1]x", false, "", 0},
      {"host:5:6", false, "", 0},
      {"host:123456", false, "", 0},
  };
  for (auto const& c : checked) {
    str host;
    int port = -1;
    bool ok = split_host_port(v(c.text), host, port);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(s(host), c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(ip_text, classifies_ipv4_addresses) {
  struct {
    int a, b, c, d;
    bool is_private, is_public;
  } const cases[] = {
      {10, 1, 2, 3, true, false},        {192, 168, 1, 1, true, false},
      {172, 16, 0, 1, true, false},      {172, 31, 255, 255, true, false},
      {172, 32, 0, 1, false, true},      {172, 15, 0, 1, false, true},
      {169, 254, 1, 1, true, true},      {0, 0, 0, 0, true, false},
      {255, 255, 255, 255, true, false}, {127, 0, 0, 1, false, false},
      {127, 0, 0, 2, false, true},       {8, 8, 8, 8, false, true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_private_ipv4(c.a, c.b, c.c, c.d), c.is_private) << c.a << "." << c.b;
    EXPECT_EQ(is_public_ipv4(c.a, c.b, c.c, c.d), c.is_public) << c.a << "." << c.b;
    str packed = bytes({c.a, c.b, c.c, c.d});
    EXPECT_EQ(is_private_address(packed), c.is_private);
    EXPECT_EQ(is_public_address(packed), c.is_public);
  }
  EXPECT_TRUE(is_link_local_ipv4(169, 254));
  EXPECT_FALSE(is_link_local_ipv4(169, 253));
  EXPECT_FALSE(is_private_address(bytes({10, 0})));
}

TEST(ip_text, big_endian_readers) {
  str b = bytes({0x12, 0x34, 0xff, 0x01, 0x02});
  EXPECT_EQ(u16_be_at(b, 0), 0x1234u);
  EXPECT_EQ(u16_be_at(b, 2), 0xff01u);
  EXPECT_EQ(u16_be_at(b, 3), 0x0102u);
  EXPECT_EQ(u16_be_at(b, 4), 0u);
  EXPECT_EQ(u16_be_at(b, -1), 0u);
  EXPECT_EQ(bytes_to_uint_be(bytes({1, 2, 3, 4})), 0x01020304u);
  EXPECT_EQ(bytes_to_uint_be(b), 0x34ff0102u);  // modulo 2^32
  EXPECT_EQ(bytes_to_uint_be(str()), 0u);
}
