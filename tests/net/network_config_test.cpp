/*
 * Checks how DNS servers, the search domain, MAC addresses and local addresses are derived from
 * system files and from the routing setting. The file paths and the setting reader are replaced,
 * so most inputs come from fixture files and from a string the test sets. The configuration is
 * global: a test sets its inputs first, then reads the configuration, then asks for results. A few
 * tests use the host's real interfaces or its loopback route and accept what may differ between
 * hosts.
 */
#include "net/network_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "net/ip_port.h"
#include "net/net_settings.h"
#include "tests/support/test_support.h"

namespace {

str v4(char const* text) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1) << text;
  return str(b, 4);
}

str v6(char const* text) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  return str(b, 16);
}

// Gives the path of the fixture, not its content, because the code under test opens the file
// itself.
str data_file(char const* name) {
  return str(test_support::source_path(std::string("net/data/") + name).c_str());
}

// Global because the reader below is a plain function without a context argument. A test sets it
// before read_fixtures.
char const* routing_list = "";
str read_setting(setting number) {
  return number == setting::ip_routing_list ? str(routing_list) : str();
}

class network_config : public ::testing::Test {
protected:
  // The reset drops servers, routes and cached addresses that an earlier test left. Both IP
  // families are switched on, and a test that needs one off does so itself.
  void SetUp() override {
    reset_network_configuration();
    routing_list = "";
    set_net_setting_reader(read_setting);
    system_ipv4 = true;
    system_ipv6 = true;
  }
  // Takes out the test's reader and returns to the system's own paths, so that later tests in the
  // program do not read the fixtures.
  void TearDown() override {
    set_net_setting_reader(nullptr);
    reset_network_configuration();
    set_network_file_paths(str("/proc/net/dev"), str("/etc/resolv.conf"), str("/proc/net/arp"));
  }
  void read_fixtures(char const* resolv_conf) {
    // The paths must be in place before the configuration is read.
    set_network_file_paths(data_file("proc_net_dev"), data_file(resolv_conf),
                           data_file("proc_net_arp"));
    read_network_configuration();
  }
};

TEST_F(network_config, resolv_conf_gives_servers_once_and_the_first_search_domain) {
  read_fixtures("resolv.conf");
  std::vector<str> servers = get_dns_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], v4("192.168.1.1"));
  EXPECT_EQ(servers[1], v6("2001:db8::53"));
  EXPECT_EQ(get_search_domain(), str("a.example"));
}

TEST_F(network_config, fallback_name_servers) {
  read_fixtures("resolv_no_servers.conf");
  std::vector<str> servers = get_dns_servers();
  // With no server in the file, three fixed IPv6 addresses and then the IPv4 loopback are used.
  // Their order is part of the check.
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0], v6("fec0:0:0:ffff::1"));
  EXPECT_EQ(servers[1], v6("fec0:0:0:ffff::2"));
  EXPECT_EQ(servers[2], v6("fec0:0:0:ffff::3"));
  EXPECT_EQ(servers[3], v4("127.0.0.1"));
  EXPECT_EQ(get_search_domain(), str("only.example"));

  // Without this reset, the four servers of the first half could hide what the second half finds.
  // With IPv6 off, only the loopback fallback remains, and a missing file leads to the same
  // fallback as a file without servers.
  reset_network_configuration();
  system_ipv6 = false;
  set_network_file_paths(data_file("proc_net_dev"), data_file("no-such-file"),
                         data_file("proc_net_arp"));
  read_network_configuration();
  servers = get_dns_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], v4("127.0.0.1"));
}

TEST_F(network_config, loopback_and_missing_interfaces_give_no_mac) {
  read_fixtures("resolv.conf");
  EXPECT_EQ(mac_address_list(), str());
}

TEST_F(network_config, host_interfaces_give_usable_macs) {
  set_network_file_paths(str("/proc/net/dev"), data_file("resolv.conf"), data_file("proc_net_arp"));
  read_network_configuration();
  std::string list(mac_address_list().c_str());
  // Each entry is 12 hex digits with a space between entries, so entries start at 0, 13, 26 and so
  // on. Two MACs make 25 characters: the space at 12 is checked, and after the second entry 13 +
  // 12 is no longer below 25. A host without usable interfaces gives an empty list, which passes.
  for (size_t start = 0; start < list.size(); start += 13) {
    std::string mac = list.substr(start, 12);
    EXPECT_EQ(mac.find_first_not_of("0123456789ABCDEF"), std::string::npos) << list;
    EXPECT_NE(mac, "000000000000");
    if (start + 12 < list.size()) {
      EXPECT_EQ(list[start + 12], ' ');
    }
  }
}

// The refused prefixes are compared over three bytes: 00:1A:1B and 00:2A:2B are out, yet 00:1A:2B
// is usable. An all-zero tail does no harm, an all-zero address does.
TEST_F(network_config, mac_filter) {
  struct {
    unsigned char bytes[6];
    bool usable;
  } cases[] = {
      {{0x00, 0x1A, 0x1B, 0x01, 0x02, 0x03}, false}, {{0x00, 0x2A, 0x2B, 0x01, 0x02, 0x03}, false},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false}, {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
      {{0x00, 0x04, 0xF2, 0xAA, 0xBB, 0xCC}, true},  {{0x00, 0x1A, 0x2B, 0x00, 0x00, 0x00}, true},
  };
  for (auto const& c : cases) EXPECT_EQ(is_usable_mac(str(c.bytes, 6)), c.usable);
}

// The configuration is not read here, so the lookup depends only on the ARP path set above it.
TEST_F(network_config, arp_lookup) {
  set_network_file_paths(data_file("proc_net_dev"), data_file("resolv.conf"),
                         data_file("proc_net_arp"));
  EXPECT_EQ(lookup_mac_address(v4("192.168.1.20")), str("0004F2AABBCC"));
  EXPECT_EQ(lookup_mac_address(v4("192.168.1.21")), str("00005E005301"));
  EXPECT_EQ(lookup_mac_address(v4("192.168.1.22")), str());  // incomplete entry
  EXPECT_EQ(lookup_mac_address(v4("192.168.1.99")), str());
  EXPECT_EQ(lookup_mac_address(v4("192.168.1.2")), str());  // a prefix of a listed address
}

TEST_F(network_config, explicit_routes_are_used_before_the_system) {
  routing_list =
      "10.0.0.0/255.0.0.0/10.1.1.1 192.168.0.0/255.255.0.0/0.0.0.0 172.16.0.0/255.240.0.0 "
      "127.0.0.0/255.0.0.0/10.9.9.9 [2001:db8::]/[ffff:ffff::]/[2001:db8::1]";
  read_fixtures("resolv.conf");
  EXPECT_EQ(get_local_address(v4("10.2.3.4")), v4("10.1.1.1"));
  EXPECT_EQ(cached_local_address(v4("10.200.0.1"), v4("1.2.3.4")), v4("10.1.1.1"));
  // The route overrides what the system would answer for a loopback destination.
  EXPECT_EQ(get_local_address(v4("127.0.0.1")), v4("10.9.9.9"));
  EXPECT_EQ(get_local_address(v6("2001:db8::77")), v6("2001:db8::1"));
  // The dropped entries route nothing.
  EXPECT_EQ(cached_local_address(v4("192.168.5.5"), v4("1.2.3.4")), v4("1.2.3.4"));
  EXPECT_EQ(cached_local_address(v4("172.16.1.1"), v4("1.2.3.4")), v4("1.2.3.4"));
}

TEST_F(network_config, system_answers_for_loopback_and_are_cached) {
  read_fixtures("resolv.conf");
  EXPECT_EQ(local_address_cache_size(), 0);
  EXPECT_EQ(get_local_address(v4("127.0.0.1")), v4("127.0.0.1"));
  EXPECT_EQ(local_address_cache_size(), 1);
  EXPECT_EQ(cached_local_address(v4("127.0.0.1"), v4("1.2.3.4")), v4("127.0.0.1"));
  str six = get_local_address(v6("::1"));
  // A host without IPv6 may give an empty answer, which is accepted.
  if (!six.is_empty()) {
    EXPECT_EQ(six, v6("::1"));
  }
  clear_local_address_cache();
  EXPECT_EQ(local_address_cache_size(), 0);
}

TEST_F(network_config, cached_lookup_never_asks_the_system) {
  read_fixtures("resolv.conf");
  str fallback = v4("192.0.2.1");
  // get_local_address was not called for this destination, so the fallback must come back although
  // the system could answer, and the cache stays empty.
  EXPECT_EQ(cached_local_address(v4("127.0.0.1"), fallback), fallback);
  EXPECT_EQ(cached_local_address(str(), fallback), fallback);
  EXPECT_EQ(cached_local_address(ipv6_any_address(), fallback), fallback);
  EXPECT_EQ(local_address_cache_size(), 0);
}

TEST_F(network_config, bad_destinations_give_empty_answers) {
  read_fixtures("resolv.conf");
  EXPECT_EQ(get_local_address(str()), str());
  // Three bytes are neither an IPv4 nor an IPv6 address. Such a failure must not take up a cache
  // entry.
  EXPECT_EQ(get_local_address(str("\x01\x02\x03", 3)), str());
  EXPECT_EQ(local_address_cache_size(), 0);
}

}  // namespace
