/*
 * Exercises the opening of SIP listening sockets from the UDP, TCP and TLS address settings, and
 * the lookups that answer which local socket or address serves a peer. A test stores the three
 * settings, calls open_sip_ports and then reads the global maps sip_udp_ports and sip_tcp_ports,
 * the second of which holds the TLS listeners too. The sockets are real ones on loopback.
 * Settings, maps and the address family switches are shared by the whole process, so the fixture
 * puts a known state in place around its tests.
 */
#include "sip/transport/listening_ports.h"

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/network_config.h"
#include "core/setting_values.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// The port settings themselves stay stored after a test; that does no harm as long as each test
// calls set_ports, which overwrites all three, before it opens anything.
class listening_ports_test : public ::testing::Test {
protected:
  void SetUp() override {
    system_ipv4 = true;
    system_ipv6 = true;
    check_ports = 1;
    store_setting(setting::sip_mcast_net, "false");
    // Sockets left open by an earlier test would be counted in the map sizes asserted below.
    close_sip_ports();
  }
  void TearDown() override {
    close_sip_ports();
    check_ports = 1;
  }
  // Only stores the texts; the sockets change at the next open_sip_ports.
  void set_ports(str const& udp_text, str const& tcp_text, str const& tls_text) {
    store_setting(setting::ip_sip_udp_port, udp_text);
    store_setting(setting::ip_sip_tcp_port, tcp_text);
    store_setting(setting::ip_sip_tls_port, tls_text);
  }
};

// A bare port gives one entry for each family the system has, IPv4 first, while an entry with an
// address stays single: "[::1]:5071 5072" becomes three entries.
TEST(expand_sip_bind_addresses, expands_bare_ports_to_every_family) {
  system_ipv4 = true;
  system_ipv6 = true;
  struct {
    char const* setting;
    char const* expected;  // address text/port, blank-separated
  } const cases[] = {
      {"5060", "0.0.0.0/5060 ::/5060"},
      {"127.0.0.1:5070", "127.0.0.1/5070"},
      {"[::1]:5071 5072", "::1/5071 0.0.0.0/5072 ::/5072"},
      {"  ", ""},
  };
  // Joining the entries into one text makes the comparison cover their order as well as their
  // content.
  for (auto const& c : cases) {
    str got;
    for (sip_bind_entry const& e : expand_sip_bind_addresses(c.setting)) {
      if (!got.is_empty()) got += " ";
      got += str_format("%s/%d", ip_address_text(e.address, false), e.port);
    }
    EXPECT_EQ(text_of(got), c.expected) << c.setting;
  }
  // This test runs without the fixture, so it has to set the switch back itself.
  system_ipv6 = false;
  EXPECT_EQ(expand_sip_bind_addresses("5060").size(), 1u);
  system_ipv6 = true;
}

TEST_F(listening_ports_test, reopening_with_unchanged_settings_changes_nothing) {
  int u = test_support::free_port(), t = test_support::free_port(), s = test_support::free_port();
  set_ports(str_format("127.0.0.1:%d", u), str_format("127.0.0.1:%d", t),
            str_format("127.0.0.1:%d", s));
  open_sip_ports();
  ASSERT_EQ(sip_udp_ports.size(), 1u);
  // One plain TCP and one TLS listener share this map; the tls flag tells them apart, and the
  // plain one comes first.
  ASSERT_EQ(sip_tcp_ports.size(), 2u);
  // The keys are copied because they show whether a socket was replaced: an equal key after the
  // next open means that it was left alone.
  str udp_key = sip_udp_ports.begin()->first;
  str tcp_key = sip_tcp_ports.begin()->first;
  EXPECT_FALSE(sip_tcp_ports.begin()->second.tls);
  EXPECT_TRUE(std::next(sip_tcp_ports.begin())->second.tls);
  open_sip_ports();
  EXPECT_EQ(sip_udp_ports.begin()->first, udp_key);
  EXPECT_EQ(sip_tcp_ports.begin()->first, tcp_key);

  // A change of the TLS setting alone reopens every socket under new keys.
  set_ports(str_format("127.0.0.1:%d", u), str_format("127.0.0.1:%d", t),
            str_format("127.0.0.1:%d", test_support::free_port()));
  open_sip_ports();
  ASSERT_EQ(sip_udp_ports.size(), 1u);
  EXPECT_NE(sip_udp_ports.begin()->first, udp_key);
  // The same port under a different key shows that the UDP socket was closed and bound again
  // although its own setting had not changed.
  EXPECT_EQ(sip_udp_ports.begin()->second.local_port(), u);
  EXPECT_NE(sip_tcp_ports.begin()->first, tcp_key);
}

TEST_F(listening_ports_test, busy_udp_port_without_port_checks_runs_on_the_rest) {
  udp busy;
  // Port 0 lets the system pick a port, which local_port then reports; the address is given as its
  // four raw bytes.
  ASSERT_TRUE(busy.open(0, str(char(127), char(0), char(0), char(1)), true));
  int free = test_support::free_port();
  // At 0 a port that cannot be bound is passed over and the other one still opens; at 1, as in the
  // next test, it ends the process.
  check_ports = 0;
  set_ports(str_format("127.0.0.1:%d 127.0.0.1:%d", busy.local_port(), free), "", "");
  open_sip_ports();
  ASSERT_EQ(sip_udp_ports.size(), 1u);
  EXPECT_EQ(sip_udp_ports.begin()->second.local_port(), free);
}

TEST_F(listening_ports_test, busy_udp_port_with_port_checks_is_fatal) {
  // In this style the child process runs the test again from its start and binds a busy socket of
  // its own, so its port can differ from the parent's. The expected message therefore accepts any
  // port number.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  udp busy;
  ASSERT_TRUE(busy.open(0, str(char(127), char(0), char(0), char(1)), true));
  set_ports(str_format("127.0.0.1:%d", busy.local_port()), "", "");
  // Logging is switched on inside the statement, so only in the child, because the expected text
  // is matched against the child's stderr.
  EXPECT_EXIT(
      {
        set_log_up(true);
        set_log_to_stderr(true);
        open_sip_ports();
      },
      ::testing::ExitedWithCode(1),
      "FATAL: Could not open UDP port 127\\.0\\.0\\.1:[0-9]+ for SIP");
}

TEST_F(listening_ports_test, lookups_choose_by_family_and_last_listener) {
  int t1 = test_support::free_port(), t2 = test_support::free_port();
  set_ports(str_format("127.0.0.1:%d", test_support::free_port()),
            str_format("127.0.0.1:%d 127.0.0.1:%d", t1, t2), "");
  open_sip_ports();
  str v4 = str(char(127), char(0), char(0), char(1));
  // Sixteen zero bytes with the last set to 1 are ::1, a family that has no listener in this test.
  str v6(char(0), 16);
  v6.set_char(15, 1);
  EXPECT_EQ(first_sip_udp_socket(v4), sip_udp_ports.begin()->first);
  EXPECT_TRUE(first_sip_udp_socket(v6).is_empty());
  // The key names no connection, so the answer comes from the listeners: of t1 and t2 the last
  // one, t2, is expected.
  ip_port local = get_local_sip_address("no-such-connection", transport_type::tcp, v4);
  EXPECT_EQ(local.port, t2);
  EXPECT_EQ(text_of(ip_address_text(local.address, false)), "127.0.0.1");
  ip_port udp_local = get_local_sip_address(sip_udp_ports.begin()->first, transport_type::udp, v4);
  EXPECT_EQ(udp_local.port, sip_udp_ports.begin()->second.local_port());
}

// The lookups keep their last answer per thread; a socket opened again on another port, and a
// socket named by key, must each be answered for afresh.
TEST_F(listening_ports_test, udp_lookups_follow_reopened_sockets) {
  str v4 = str(char(127), char(0), char(0), char(1));
  int first = test_support::free_port();
  set_ports(str_format("127.0.0.1:%d", first), "", "");
  open_sip_ports();
  str first_key = sip_udp_ports.begin()->first;
  // Naming the socket and leaving the key empty take turns, so each question is asked again after
  // the other has been answered.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(get_local_sip_address(first_key, transport_type::udp, v4).port, first);
    EXPECT_EQ(get_local_sip_address(str(), transport_type::udp, v4).port, first);
  }
  // With the same port twice, a stale answer could not be told from a fresh one.
  int second = test_support::free_port();
  while (second == first) second = test_support::free_port();
  set_ports(str_format("127.0.0.1:%d", second), "", "");
  open_sip_ports();
  str second_key = sip_udp_ports.begin()->first;
  EXPECT_EQ(get_local_sip_address(str(), transport_type::udp, v4).port, second);
  ip_port by_key = get_local_sip_address(second_key, transport_type::udp, v4);
  EXPECT_EQ(by_key.port, second);
  EXPECT_EQ(text_of(ip_address_text(by_key.address, false)), "127.0.0.1");
  // A key that names no socket any more gets the family's first socket's port.
  if (first_key != second_key) {
    EXPECT_EQ(get_local_sip_address(first_key, transport_type::udp, v4).port, second);
  }
  // With nothing remembered, the answer has to be worked out from the open sockets again and must
  // come out the same.
  clear_local_address_cache();
  EXPECT_EQ(get_local_sip_address(second_key, transport_type::udp, v4).port, second);
}

}  // namespace
