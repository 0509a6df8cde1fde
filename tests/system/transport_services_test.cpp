// The start-up wiring of the SIP transport: what main registers, and requests written through
// the registered address lookup from sockets on two loopback addresses.
#include "system/transport_services.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "core/str_format.h"
#include "net/udp.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"
#include "core/setting_values.h"
#include "support/test_support.h"
#include "callport/call_port_table.h"
#include "media/media_port.h"
#include "sip/registrar/registrations.h"
#include "sip/transport/server_lock.h"
#include "system/listening_ports.h"
#include "system/snmp_values.h"
#include "system/statistics_dump.h"

namespace {

std::string text(str const& s) { return std::string(s.data(), size_t(s.length())); }

str loopback(int last) { return str(char(127), char(0), char(0), char(last)); }

TEST(transport_services, start_up_registers_the_transport_services) {
  sip_hooks.local_sip_address = nullptr;
  snmp_counter_sources[10] = snmp_counter_sources[11] = nullptr;
  register_transport_services();
  EXPECT_EQ(sip_hooks.local_sip_address, &get_local_sip_address);

  // SNMP objects 10 and 11 read the transport's counters.
  sip_receive = 3;
  sip_transmit = 7;
  int32_t value = -1;
  ASSERT_TRUE(exchange_snmp_value(10, 0, &value));
  EXPECT_EQ(value, 3);
  ASSERT_TRUE(exchange_snmp_value(11, 0, &value));
  EXPECT_EQ(value, 7);

  // The dump shows the transport's containers.
  std::string const dump = text(statistics_dump());
  for (char const* line :
       {"sip_connections: 0\r\n", "sip_connection_objects: 0\r\n",
        "pending_packets: ", "received_packets: ", "dirty_hosts: ", "dialog_cseqs: "})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

// The registrations, call ports, trunks, publications, music receivers and web sessions are
// counted too: a leaked binding or call port shows as a number that only grows.
TEST(transport_services, the_dump_counts_registrations_and_call_ports) {
  register_transport_services();
  std::string const before = text(statistics_dump());
  for (char const* line :
       {"\r\ncall_port_index: 0\r\n", "call_port_index2: 0\r\n", "reg_ins: 0\r\n",
        "ipadr2regs: 0\r\n", "srvtrunks: 0\r\n", "publishers: 0\r\n", "moh_rtps: 0\r\n",
        "sessions: 0\r\n"})
    EXPECT_NE(("\r\n" + before).find(line), std::string::npos) << line << "\n" << before;
  {
    mutex_guard hold(srv_run_mutex);
    ipadr2regs.insert({str("udp:192.0.2.1:5060"), str("reg-1")});
    ipadr2regs.insert({str("udp:192.0.2.1:5060"), str("reg-2")});
    call_port_index2.insert({str("call-1"), 3});
  }
  std::string const after = text(statistics_dump());
  EXPECT_NE(after.find("\r\nipadr2regs: 2\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\r\ncall_port_index2: 1\r\n"), std::string::npos) << after;
  mutex_guard hold(srv_run_mutex);
  ipadr2regs.clear();
  call_port_index2.clear();
}

// Via and Contact of a request name the address and port of the socket it leaves by, also for
// a socket bound to one address of several: the answer must come back to that socket.
TEST(transport_services, requests_name_the_socket_they_leave_by) {
  register_transport_services();
  int const first = test_support::free_port_in(23000, 23999);
  int const second = test_support::free_port_in(23000, 23999);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  store_setting(setting::ip_sip_udp_port, str_format("127.0.0.1:%d 127.0.0.2:%d", first, second));
  store_setting(setting::ip_sip_tcp_port, "");
  store_setting(setting::ip_sip_tls_port, "");
  store_setting(setting::sip_mcast_net, "false");
  close_sip_ports();
  open_sip_ports();
  ASSERT_EQ(sip_udp_ports.size(), 2u);
  udp peer;
  ASSERT_TRUE(peer.open(0, loopback(1), true));

  struct expectation {
    int last_octet;
    int port;
  } const sockets[] = {{1, first}, {2, second}};
  for (expectation const& e : sockets) {
    str key;
    for (auto& [k, socket] : sip_udp_ports)
      if (socket.local_port() == e.port) key = k;
    ASSERT_FALSE(key.is_empty());
    name_addr from(str("<sip:100@localhost>;tag=t1"));
    name_addr to(str_format("<sip:200@127.0.0.1:%d>", peer.local_port()));
    str const call_id = str_format("wiring-%d", e.port);
    sip_message m(m_options, from, to, call_id, m_options);
    m.request_uri.assign(str_format("sip:200@127.0.0.1:%d", peer.local_port()));
    m.socket_key = key;
    m.preset_route = str_format("udp 127.0.0.1 %d %s", peer.local_port(), key);
    m.contact.push_back(name_addr(contact_uri_for_socket(key)));
    send_packet(m);

    pollfd p{peer.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    str datagram;
    ip_port source;
    peer.receive(datagram, source);
    EXPECT_EQ(source, ip_port(loopback(e.last_octet), e.port));
    sip_message received(datagram);
    ASSERT_EQ(received.via.size(), 1u) << text(datagram);
    std::string const sent_by =
        text(str_format("SIP/2.0/UDP 127.0.0.%d:%d;", e.last_octet, e.port));
    EXPECT_EQ(text(received.via[0]).rfind(sent_by, 0), 0u) << text(datagram);
    ASSERT_EQ(received.contact.size(), 1u) << text(datagram);
    EXPECT_EQ(text(received.contact[0].uri().host()), "127.0.0." + std::to_string(e.last_octet));
    EXPECT_EQ(text(received.contact[0].uri().port()), std::to_string(e.port));
  }
  reset_transport_tables();
  close_sip_ports();
}

// What goes out names the configured RTP bind address (an SDP's "{x-pre-adrs}") and the web
// server as the peer reaches it ("{x-pre-http}", with the web port): both hooks are filled at
// start-up. Without them the SIP socket's own address stood in for both.
TEST(transport_services, messages_carry_the_rtp_binding_and_the_web_address) {
  register_transport_services();
  media_register();
  EXPECT_NE(sip_hooks.rtp_binding, nullptr);
  EXPECT_NE(sip_hooks.web_server_address, nullptr);
  int const sip_port = test_support::free_port_in(23000, 23999);
  int const web_port = test_support::free_port_in(23000, 23999);
  store_setting(setting::ip_sip_udp_port, str_format("127.0.0.2:%d", sip_port));
  store_setting(setting::ip_sip_tcp_port, "");
  store_setting(setting::ip_sip_tls_port, "");
  store_setting(setting::sip_mcast_net, "false");
  store_setting(setting::ip_http_port, str_format("127.0.0.2:%d", web_port));
  store_setting(setting::ip_https_port, "");
  store_setting(setting::port_bind4, "127.0.0.3");
  reset_rtp_port_cache();
  ASSERT_TRUE(open_web_ports());
  close_sip_ports();
  open_sip_ports();
  ASSERT_EQ(sip_udp_ports.size(), 1u);
  str const key = sip_udp_ports.begin()->first;
  udp peer;
  ASSERT_TRUE(peer.open(0, loopback(1), true));
  name_addr from(str("<sip:100@localhost>;tag=t1"));
  name_addr to(str_format("<sip:200@127.0.0.1:%d>", peer.local_port()));
  sip_message m(m_options, from, to, str("addresses-1"), m_options);
  m.request_uri.assign(str_format("sip:200@127.0.0.1:%d", peer.local_port()));
  m.socket_key = key;
  m.preset_route = str_format("udp 127.0.0.1 %d %s", peer.local_port(), key);
  m.add_header(str("X-Media"), str("{x-pre-adrs}"));
  m.add_header(str("Call-Info"), str("<http://{x-pre-http}/images/100.bmp>;purpose=icon"));
  send_packet(m);
  pollfd p{peer.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  str datagram;
  ip_port source;
  peer.receive(datagram, source);
  sip_message received(datagram);
  EXPECT_EQ(text(received.get_header(str("X-Media"))), "127.0.0.3") << text(datagram);
  std::string const web = text(web_server_address(loopback(1), false));
  EXPECT_NE(web.find(":" + std::to_string(web_port)), std::string::npos) << web;
  EXPECT_EQ(text(received.get_header(str("Call-Info"))),
            "<http://" + web + "/images/100.bmp>;purpose=icon")
      << text(datagram);
  store_setting(setting::port_bind4, "");
  store_setting(setting::ip_http_port, "");
  reset_rtp_port_cache();
  reset_transport_tables();
  close_sip_ports();
}

}  // namespace
