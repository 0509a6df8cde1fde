// Routing of the transport's pending packets through the DNS steps, with the resolver's cache
// filled by the test.
#include "sip/transport/dns_route.h"

#include "core/str_format.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/retransmission.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// Filled through travel_backward_hook, which the fixture points at record_failure. An entry here
// is a failure answered locally, without anything from the network.
std::vector<sip_message> failures;
void record_failure(sip_message& m) { failures.push_back(m); }

class dns_route_packet : public transport_fixture {
protected:
  void SetUp() override {
    transport_fixture::SetUp();
    dns_services.clear();
    system_ipv4 = true;
    system_ipv6 = false;
    failures.clear();
    travel_backward_hook = record_failure;
  }
  void TearDown() override {
    route_pending_packet_hook = nullptr;
    dns_services.clear();
    system_ipv4 = false;
    transport_fixture::TearDown();
  }
  void cache(char const* name, int type, str const& value) {
    dns_services.add_entry(str(name), value, 300, type);
  }
  sip_message request_to(char const* uri) {
    sip_message m = our_request(m_options, "routing-1");
    m.request_uri.assign(str(uri));
    return m;
  }
};

// An empty cached value counts as an answer without records, so each of these steps moves on at
// once instead of waiting for a query. Only the UDP SRV name has a target, and since that is an
// address, no further lookup is needed.
TEST_F(dns_route_packet, name_is_resolved_through_naptr_fallback_and_srv) {
  cache("example.test", dns_type_naptr, str());
  cache("_sips._tcp.example.test", dns_type_srv, str());
  cache("_sip._tcp.example.test", dns_type_srv, str());
  cache("_sip._udp.example.test", dns_type_srv,
        str_format("10 0 127.0.0.1 %d\r\n", peer.local_port()));
  send_packet(request_to("sip:bob@example.test"));
  str const text = peer_receive();
  ASSERT_FALSE(text.is_empty());
  EXPECT_TRUE(text.starts_with("OPTIONS sip:bob@example.test SIP/2.0"));
  pending_packet& packet = pending_packets.begin()->second;
  EXPECT_EQ(packet.destination, peer_address());
  EXPECT_TRUE(failures.empty());
}

TEST_F(dns_route_packet, refused_destination_fails_over_to_the_next_srv_target) {
  // Nothing listens on this port, so the datagram sent to it is refused and the next read on our
  // socket reports that. The dead target has priority 10 and the peer 20, so the dead one is tried
  // first.
  int const dead_port = test_support::free_port();
  cache("_sip._udp.example.test", dns_type_srv,
        str_format("10 0 127.0.0.1 %d\r\n20 0 127.0.0.1 %d\r\n", dead_port, peer.local_port()));
  cache("example.test", dns_type_naptr, str("10 0 s SIP+D2U - _sip._udp.example.test\r\n"));
  send_packet(request_to("sip:bob@example.test"));
  pending_packet& packet = pending_packets.begin()->second;
  EXPECT_EQ(packet.destination.port, dead_port);
  EXPECT_TRUE(peer_drain().empty());
  // As the SIP socket thread does: the failed read names the refusing destination.
  ip_port refused;
  EXPECT_TRUE(our_receive(refused, 2000).is_empty());
  EXPECT_EQ(refused, ip_port(loopback4(), dead_port));
  // The refusal is matched to the packet by its destination, and the packet goes on with the
  // alternative still in its step list.
  on_connection_refused(str("udp"), refused);
  EXPECT_EQ(packet.destination, peer_address());
  EXPECT_FALSE(peer_receive().is_empty());
}

TEST_F(dns_route_packet, waiting_packet_resumes_when_the_answer_arrives) {
  // The explicit port skips NAPTR and SRV, so the packet waits for exactly one query, the address
  // of the name.
  send_packet(
      request_to(text_of(str_format("sip:bob@slow.example.test:%d", peer.local_port())).c_str()));
  ASSERT_EQ(pending_packets.size(), 1u);
  int const number = pending_packets.begin()->first;
  int const id = dns_services.pending_id(str("slow.example.test"), dns_type_a);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(peer_drain().empty());
  // The answer must be in the cache before the request is completed, because the resumed packet
  // runs its address step again and reads it from there.
  cache("slow.example.test", dns_type_a, str("127.0.0.1"));
  dns_services.complete_request(id);
  EXPECT_FALSE(peer_receive().is_empty());
  EXPECT_EQ(pending_packets.find(number)->second.destination, peer_address());
}

// The empty address answer leaves no alternative, as IPv6 is off in this fixture. The packet is
// answered with 500 and marked finished, so it is not sent again.
TEST_F(dns_route_packet, unresolvable_name_answers_locally_with_the_dns_failure) {
  cache("nowhere.test", dns_type_a, str());
  send_packet(request_to("sip:bob@nowhere.test:5060"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].status, 500);
  EXPECT_TRUE(pending_packets.begin()->second.finished);
}

TEST_F(dns_route_packet, empty_host_fails_at_once_instead_of_waiting_for_the_timeout) {
  send_packet(request_to("sip:bob@"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(pending_packets.begin()->second.finished);
}

TEST_F(dns_route_packet, packet_that_is_gone_is_only_logged) {
  // A resolver answer can arrive after its packet has been removed, so an unknown number must be
  // harmless.
  route_pending_packet(-99999);
  EXPECT_TRUE(failures.empty());
}

}  // namespace
