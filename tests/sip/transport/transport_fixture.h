// A small SIP transport test bed: one SIP UDP socket on loopback, a peer socket standing for the
// other side, and a test dispatcher standing in for the call ports.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ip_text.h"
#include "core/str_format.h"
#include "net/udp.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/repetition.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"
#include "core/setting_values.h"
#include "support/test_support.h"

namespace transport_test {

// What the test dispatcher received.
inline std::vector<sip_message> forwarded;
inline std::vector<sip_message> backward;

inline void forward_to_test(sip_message& m, str const&) { forwarded.push_back(m); }
inline void backward_to_test(sip_message& m) { backward.push_back(m); }

inline str loopback4() { return str(char(127), char(0), char(0), char(1)); }

class transport_fixture : public ::testing::Test {
protected:
  udp peer;
  int our_port = 0;

  void SetUp() override {
    forwarded.clear();
    backward.clear();
    reset_transport_tables();
    dialog_cseqs.clear();
    travel_forward_hook = forward_to_test;
    travel_backward_hook = backward_to_test;
    register_sip_address_lookup();
    our_port = test_support::free_port();
    store_setting(setting::ip_sip_udp_port, str_format("127.0.0.1:%d", our_port));
    store_setting(setting::ip_sip_tcp_port, "");
    store_setting(setting::ip_sip_tls_port, "");
    store_setting(setting::sip_mcast_net, "false");
    close_sip_ports();
    open_sip_ports();
    ASSERT_EQ(sip_udp_ports.size(), 1u);
    ASSERT_TRUE(peer.open(0, loopback4(), true));
  }

  void TearDown() override {
    reset_transport_tables();
    close_sip_ports();
    travel_forward_hook = nullptr;
    travel_backward_hook = nullptr;
  }

  ip_port peer_address() { return ip_port(loopback4(), peer.local_port()); }
  ip_port our_address() const { return ip_port(loopback4(), our_port); }
  str our_key() const { return sip_udp_ports.begin()->first; }

  // The next datagram the peer receives within `ms`; empty when none came.
  str peer_receive(int ms = 2000) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return str();
    str data;
    ip_port source;
    peer.receive(data, source);
    return data;
  }
  // Every datagram already waiting for the peer.
  std::vector<str> peer_drain() {
    std::vector<str> out;
    for (str d = peer_receive(50); !d.is_empty(); d = peer_receive(50)) out.push_back(d);
    return out;
  }
  // The same for our own socket: the datagrams the peer sent to us.
  str our_receive(ip_port& source, int ms = 2000) {
    udp& socket = sip_udp_ports.begin()->second;
    pollfd p{socket.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return str();
    str data;
    socket.receive(data, source);
    return data;
  }

  // A request from the peer to us.
  str peer_request(char const* method, char const* call_id, int cseq, char const* extra = "") {
    return str_format(
        "%S sip:100@127.0.0.1:%d SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%S-%d\r\n"
        "From: <sip:200@127.0.0.1>;tag=f1\r\n"
        "To: <sip:100@127.0.0.1>\r\n"
        "Call-ID: %S\r\n"
        "CSeq: %d %S\r\n"
        "%S"
        "Content-Length: 0\r\n\r\n",
        method, our_port, peer.local_port(), call_id, cseq, call_id, cseq, method, extra);
  }

  // A request of ours towards the peer.
  sip_message our_request(str const& method, str const& call_id) {
    name_addr from(str("<sip:100@127.0.0.1>;tag=ours"));
    name_addr to(str_format("<sip:200@127.0.0.1:%d>", peer.local_port()));
    sip_message m(method, from, to, call_id, method);
    m.request_uri.assign(str_format("sip:200@127.0.0.1:%d", peer.local_port()));
    return m;
  }
};

inline std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

}  // namespace transport_test
