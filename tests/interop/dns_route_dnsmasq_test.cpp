// DNS routing against dnsmasq on loopback: NAPTR, SRV, A, AAAA and CNAME records of a few test
// zones and an ENUM zone, resolved by the exchange's own resolver, and the direct route steps
// each target URI leads to, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/timer.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
#include "sip/transport/dns_route.h"
#include "tests/interop/dns_route_peer_process.h"
#include "tests/sip/transport/dns_route_fixture.h"
#include "tests/support/test_support.h"

namespace {

using strings = std::vector<std::string>;
using route_test::directs;
using route_test::resumed;

class dnsmasq_routing : public ::testing::Test, protected route_test::route_packet {
protected:
  dnsmasq_routing() : route_packet(-1, "sip:+1234@example.test") {}
  static void SetUpTestSuite() {
    if (!test_support::have_program("dnsmasq")) return;
    port = test_support::free_port();
    std::vector<std::string> args = {
        "dnsmasq", "--port=" + std::to_string(port), "--no-resolv", "--no-hosts",
        "--conf-file=/dev/null", "--keep-in-foreground", "--listen-address=127.0.0.1",
        "--bind-interfaces", "--log-queries", "--log-facility=-", "--local=/test/",
        "--local=/e164.arpa/",
        // example.test: NAPTR for UDP (order 10), TCP (20) and TLS (30).
        "--naptr-record=example.test,10,0,s,SIP+D2U,,_sip._udp.example.test",
        "--naptr-record=example.test,20,0,s,SIP+D2T,,_sip._tcp.example.test",
        "--naptr-record=example.test,30,0,s,SIPS+D2T,,_sips._tcp.example.test",
        "--srv-host=_sip._udp.example.test,pbx1.example.test,5070,10,0",
        "--srv-host=_sip._udp.example.test,pbx2.example.test,5080,20,0",
        "--srv-host=_sips._tcp.example.test,tls.example.test,5061,10,0",
        "--host-record=pbx1.example.test,127.0.0.11",
        "--cname=pbx2.example.test,real2.example.test",
        "--host-record=real2.example.test,127.0.0.12,::1",
        "--host-record=tls.example.test,127.0.0.13",
        // plain.test: no NAPTR, one SRV name, and an address of its own.
        "--srv-host=_sip._tcp.plain.test,pbx1.example.test,5075,10,0",
        "--host-record=plain.test,127.0.0.20",
        // ENUM: +1234 leads to sip:info@example.test.
        "--naptr-record=4.3.2.1.e164.arpa,100,10,u,E2U+sip,!^.*$!sip:info@example.test!"};
    server = new interop_test::peer_process();
    if (!server->start(args, test_support::scratch_dir("dnsmasq") + "/dnsmasq.log")) return;
    if (!test_support::wait_for_port(port, false) || !server->running()) return;
    started = true;
    dns_server_port = port;
    reset_network_configuration();
    mutex_ip.lock();
    add_dns_server(str(char(127), char(0), char(0), char(1)));
    mutex_ip.unlock();
    system_ipv4 = true;
    system_ipv6 = true;
    if (!dns_open_sockets()) started = false;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    system_ipv4 = false;
    system_ipv6 = false;
  }
  void SetUp() override {
    if (!started) GTEST_SKIP() << "dnsmasq missing or cannot start on 127.0.0.1";
    dns_services.clear();
  }

  // Routes the steps to the end, waiting for dnsmasq's answers the way the SIP thread does
  // (bounded: every wait at most 5 s).
  route_result route(char const* first_step) {
    steps.push_back(str(first_step));
    for (int round = 0; round < 60; round++) {
      resumed.clear();
      route_result const r = run_route_steps(context, &route_test::record_direct);
      if (r != route_result::handed_on) return r;
      for (int wait = 0; wait < 50 && resumed.empty(); wait++) {
        dns_poll_sockets(100);
        // The resolver's resends, as the SIP timer thread runs them: a query sent before
        // dnsmasq was listening is asked again.
        while (sip_thread_queue.run_first()) {}
      }
      if (resumed.empty()) {
        ADD_FAILURE() << "no DNS answer; dnsmasq log:\n" << server->output();
        return r;
      }
    }
    return route_result::handed_on;
  }

  static inline int port = 0;
  static inline bool started = false;
  static inline interop_test::peer_process* server = nullptr;
};

TEST_F(dnsmasq_routing, sip_name_without_port_goes_naptr_srv_then_addresses) {
  EXPECT_EQ(route("url sip:bob@example.test"), route_result::exhausted);
  // NAPTR order 10 (UDP SRV: priority 10, then 20 behind a CNAME with both families), order 20
  // (TCP SRV name without records), order 30 (TLS).
  EXPECT_EQ(directs, strings({"udp 127.0.0.11 5070", "udp 127.0.0.12 5080", "udp [::1] 5080",
                              "tls 127.0.0.13 5061"}));
}

TEST_F(dnsmasq_routing, sips_takes_only_tls_records) {
  EXPECT_EQ(route("url sips:bob@example.test"), route_result::exhausted);
  EXPECT_EQ(directs, strings({"tls 127.0.0.13 5061"}));
}

TEST_F(dnsmasq_routing, explicit_port_skips_srv) {
  EXPECT_EQ(route("url sip:pbx1.example.test:5099"), route_result::exhausted);
  EXPECT_EQ(directs, strings({"udp 127.0.0.11 5099"}));
}

TEST_F(dnsmasq_routing, transport_parameter_is_honoured) {
  EXPECT_EQ(route("url sip:pbx1.example.test;transport=tcp"), route_result::exhausted);
  EXPECT_EQ(directs, strings({"tcp 127.0.0.11 5060"}));
}

TEST_F(dnsmasq_routing, maddr_steps_resolve_the_maddr_host) {
  // send_packet turns a URI with maddr into address steps for the maddr host.
  steps.push_back(str("aaaa udp pbx2.example.test 5090"));
  EXPECT_EQ(route("a udp pbx2.example.test 5090"), route_result::exhausted);
  EXPECT_EQ(directs, strings({"udp [::1] 5090", "udp 127.0.0.12 5090"}));
}

TEST_F(dnsmasq_routing, without_naptr_the_srv_names_then_the_addresses) {
  EXPECT_EQ(route("url sip:plain.test"), route_result::exhausted);
  EXPECT_EQ(directs, strings({"tcp 127.0.0.11 5075", "udp 127.0.0.20 5060"}));
}

TEST_F(dnsmasq_routing, enum_rewrites_the_request_uri) {
  EXPECT_EQ(route("enum 4.3.2.1.e164.arpa"), route_result::exhausted);
  EXPECT_TRUE(request_uri.to_text() == "sip:info@example.test");
  EXPECT_EQ(directs, strings({"udp 127.0.0.11 5070", "udp 127.0.0.12 5080", "udp [::1] 5080",
                              "tls 127.0.0.13 5061"}));
}

TEST_F(dnsmasq_routing, unknown_name_ends_with_address_resolution_failed) {
  EXPECT_EQ(route("url sip:nothing.test:5060"), route_result::exhausted);
  EXPECT_TRUE(directs.empty());
  EXPECT_EQ(failure_code, 500);
  EXPECT_TRUE(failure_reason == "Address Resolution Failed");
}

}  // namespace
