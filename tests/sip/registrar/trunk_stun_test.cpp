// A trunk's STUN exchange with a stand-in server socket: the request on the wire, the mapped
// address in the REGISTER's Contact, bad answers, the resends and the give-up, and the lookup
// through cached DNS answers. The test fires the resend timer itself.
#include <poll.h>

#include <gtest/gtest.h>

#include "callport/server_half_fixture.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/udp.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/stun.h"

namespace {

using namespace server_half_test;

// Here server plays the STUN server and "udp:stun" is the exchange's own socket. A test reads the
// request from server, builds the answer and hands it directly to trunk_stun_datagram; the outcome
// shows in stun_timer and in the REGISTER collected in sent.
class trunk_stun : public server_half_fixture {
public:
  void SetUp() override {
    server_half_fixture::SetUp();
    dns_services.clear();
    // Port 0 lets the system pick a free port, which is why server_text asks the socket for it.
    // Both sockets must be open before start, which sends the first request at once.
    ASSERT_TRUE(sip_udp_ports["udp:stun"].open(0, loopback(1), true));
    ASSERT_TRUE(server.open(0, loopback(1), true));
  }
  void TearDown() override {
    sip_udp_ports.erase("udp:stun");
    dns_services.clear();
    server_half_fixture::TearDown();
  }

  trunk& start(std::string const& stun) {
    // registered and contact search the whole of sent, so messages from an earlier start must be
    // gone.
    sent.clear();
    soap_setup_trunk(str(("<Name>5</Name><Account>4711</Account><Registrar>sip.example</Registrar>"
                          "<Stun>" +
                          stun + "</Stun>")
                             .c_str()));
    return srvtrunks.at("5");
  }
  std::string server_text() { return "127.0.0.1:" + std::to_string(server.local_port()); }

  str server_datagram() {
    pollfd p{server.fd(), POLLIN, 0};
    // On a timeout the result is an empty string, so a missing request fails the caller's check
    // instead of blocking the run.
    if (poll(&p, 1, 5000) != 1) return str();
    str data;
    ip_port from;
    server.receive(data, from);
    return data;
  }

  // A Binding Response (or another type) to `request` with the given attribute bytes.
  static str answer_to(str const& request, int type, str const& attributes) {
    // The first header word holds the type in its upper half and the attribute length, without the
    // 20-byte header, in its lower half. One mapped IPv4 address takes 12 bytes, so a binding
    // response starts with 0x0101000c. The 16 bytes copied next tie the answer to its request.
    str out = stun_u32_bytes((type << 16) | attributes.length());
    out += request.substr(4, 16);
    out += attributes;
    return out;
  }
  static str mapped(str const& value) {
    str a;
    stun_append_attribute(a, value, stun_mapped_address_type);
    return a;
  }

  bool registered() {
    for (sip_message const& m : sent)
      if (m.method == "REGISTER") return true;
    return false;
  }
  std::string contact() {
    for (sip_message const& m : sent)
      if (m.method == "REGISTER") return text_of(m.contact.at(0).uri().to_text());
    return "";
  }

  udp server;
};

TEST_F(trunk_stun, binding_request_without_cookie_and_the_mapped_address_in_the_contact) {
  trunk& t = start(server_text());
  str request = server_datagram();
  // 20 bytes of header, 4 of attribute header and 4 of value.
  ASSERT_EQ(request.length(), 28);  // header and CHANGE-REQUEST only
  EXPECT_EQ(stun_message_type(request), stun_binding_request);
  EXPECT_FALSE(stun_has_cookie(request));
  stun_message parsed(request);
  EXPECT_EQ(parsed.attribute_values[stun_change_request_type], str(char(0), 4));
  EXPECT_FALSE(registered());
  str value = stun_address_value(str(char(192), char(0), char(2), char(33)), 40000);
  trunk_stun_datagram(answer_to(request, stun_binding_response, mapped(value)), ip_port());
  EXPECT_FALSE(t.stun_timer.is_armed());
  EXPECT_NE(contact().find("sip:4711@192.0.2.33:40000;"), std::string::npos) << contact();
  // Emptied so that a second REGISTER caused by the repeated answer would be seen.
  sent.clear();
  trunk_stun_datagram(answer_to(request, stun_binding_response, mapped(value)), ip_port());
  EXPECT_TRUE(sent.empty());  // a repeated answer starts nothing more
}

TEST_F(trunk_stun, bad_answers_are_ignored_or_leave_no_address) {
  struct row {
    char const* what;
    int type;
    int attribute_length_claim;  // -1: as it is
    str value;
    // True when the answer counts as the server's reply: the timer stops and the trunk registers
    // without a public address. False when it is ignored and the timer stays armed for the next
    // resend.
    bool ends_exchange;
  };
  str const v4 = stun_address_value(str(char(192), char(0), char(2), char(1)), 5060);
  str v6 = v4;
  // Byte 1 of the value is the address family, and 2 means IPv6. The length stays that of an IPv4
  // address, so only the family is wrong.
  v6.set_char(1, 2);
  row const rows[] = {
      {"error response type", 0x0111, -1, v4, false},
      {"attribute longer than the datagram", stun_binding_response, 200, v4, false},
      {"mapped address of the wrong size", stun_binding_response, -1, v4.left(6), true},
      {"mapped address of another family", stun_binding_response, -1, v6, true},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.what);
    srvtrunks.clear();
    trunk& t = start(server_text());
    // Reading the request also empties the socket, which all rows share; otherwise the next row
    // would answer an old transaction.
    str request = server_datagram();
    ASSERT_EQ(request.length(), 28);
    str attributes = mapped(r.value);
    if (r.attribute_length_claim >= 0) {
      // Overwrites the attribute's own length, high byte first: 200 becomes 0x00 0xc8 while only 8
      // value bytes follow. The length in the message header still fits the datagram.
      attributes.set_char(2, char(r.attribute_length_claim >> 8));
      attributes.set_char(3, char(r.attribute_length_claim & 0xff));
    }
    trunk_stun_datagram(answer_to(request, r.type, attributes), ip_port());
    EXPECT_EQ(t.stun_timer.is_armed(), !r.ends_exchange);
    EXPECT_EQ(registered(), r.ends_exchange);
    EXPECT_TRUE(t.public_address.is_empty());
    if (r.ends_exchange) {
      EXPECT_NE(contact().find("{x-pre-adr}"), std::string::npos);
    }
  }
}

TEST_F(trunk_stun, answers_of_other_transactions_reach_no_trunk) {
  trunk& t = start(server_text());
  str request = server_datagram();
  str other = request;
  // Byte 10 lies inside the transaction id, bytes 4 to 19, so one flipped bit makes this the
  // answer to a request the trunk never sent.
  other.set_char(10, char(other[10] ^ 1));
  trunk_stun_datagram(answer_to(other, stun_binding_response, str()), ip_port());
  // The length is passed because the text contains zero bytes, at which a C string would end.
  trunk_stun_datagram(str("\x01\x01\x00\x00", 4), ip_port());  // too short for an id
  EXPECT_TRUE(t.stun_timer.is_armed());
  EXPECT_FALSE(registered());
}

TEST_F(trunk_stun, six_sends_one_second_apart_then_registers_without_address) {
  trunk& t = start(server_text());
  str first = server_datagram();
  for (int i = 1; i <= 5; i++) {
    EXPECT_NEAR(t.stun_timer.seconds_left(), 1, 1);
    resend_stun("5");
    // Each resend repeats the same bytes, transaction id included, so an answer to any of the six
    // sends still fits.
    EXPECT_EQ(server_datagram(), first) << "resend " << i;
  }
  EXPECT_FALSE(registered());
  resend_stun("5");  // the sixth second: given up
  EXPECT_TRUE(registered());
  EXPECT_NE(contact().find("{x-pre-adr}:{x-pre-port}"), std::string::npos);
  resend_stun("gone");
}

TEST_F(trunk_stun, server_found_through_srv_and_a_records) {
  int const port = server.local_port();
  // The SRV record names the target and port as the third and fourth words.
  dns_services.add_entry("_stun._udp.stun.example",
                         str(("10 0 host.example " + std::to_string(port) + "\r\n").c_str()), 300,
                         dns_type_srv);
  dns_services.add_entry("host.example", "127.0.0.1", 300, dns_type_a);
  // No port is given here, so the request can reach the server only with the port from the SRV
  // record.
  start("stun.example");
  EXPECT_EQ(server_datagram().length(), 28);
}

TEST_F(trunk_stun, unresolvable_server_registers_at_once) {
  // Both names have a cached entry that holds no address. That differs from an uncached name,
  // which makes the trunk wait: here the lookup is already over and the REGISTER goes out.
  dns_services.add_entry("_stun._udp.nowhere.example", str(), 300, dns_type_srv);
  dns_services.add_entry("nowhere.example", str(), 300, dns_type_a);
  trunk& t = start("nowhere.example");
  EXPECT_FALSE(t.stun_timer.is_armed());
  EXPECT_TRUE(registered());
}

TEST_F(trunk_stun, uncached_name_waits_for_dns) {
  trunk& t = start("later.example:3479");
  EXPECT_FALSE(t.stun_timer.is_armed());
  EXPECT_FALSE(registered());
  EXPECT_NE(dns_services.pending_id("later.example", dns_type_a), 0);
  dns_services.add_entry("later.example", "127.0.0.1", 300, dns_type_a);
  // Called by the test in place of the finished DNS query. The lookup now succeeds from the cache,
  // and the port 3479 from the setting is kept with the resolved address.
  send_stun_callback("5");
  EXPECT_TRUE(t.stun_timer.is_armed());
  EXPECT_EQ(t.stun_address.port, 3479);
}

}  // namespace
