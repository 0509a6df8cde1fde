// A trunk's run: the REGISTER it sends, the handling of the registrar's answers (refresh,
// retry, 423, keep-alive method, option tag, next nonce), address discovery and the keep-alives
// on the wire. Timers are not waited for: the test fires their callbacks itself (the clock is
// the test's) and reads what each one armed.
#include <poll.h>

#include <gtest/gtest.h>

#include "callport/server_half_fixture.h"
#include "net/udp.h"
#include "sip/registrar/digest_auth.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/stun.h"

namespace {

using namespace server_half_test;

class trunk_registration : public server_half_fixture {
public:
  void SetUp() override {
    server_half_fixture::SetUp();
    trunk_register();
  }
  void TearDown() override {
    sip_udp_ports.erase("udp:test");
    server_half_fixture::TearDown();
  }

  trunk& setup(std::string const& fields) {
    sent.clear();
    last = sip_message();
    soap_setup_trunk(str(("<Name>7</Name><TrunkName>Carrier</TrunkName><Account>4711</Account>"
                          "<Registrar>sip.example:5070</Registrar><Password>pw</Password>" +
                          fields)
                             .c_str()));
    return srvtrunks.at("7");
  }

  // The last REGISTER sent.
  sip_message const& last_register() {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->method == "REGISTER") {
        last = *it;
        return last;
      }
    if (last.method.is_empty()) ADD_FAILURE() << "no REGISTER sent";
    return last;
  }
  sip_message last;

  // The registrar's answer to the last REGISTER, through the call-port dispatch.
  void answer(int status, char const* reason, std::string const& extra,
              char const* transport = "udp", uint32_t cseq = 0) {
    sip_message const& r = last_register();
    if (cseq == 0) cseq = r.cseq;
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason +
                       "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-x\r\nFrom: " +
                       text_of(r.from.to_angle_text()) + "\r\nTo: " +
                       text_of(r.to.to_angle_text()) + ";tag=r1\r\nCall-ID: " +
                       text_of(r.call_id) + "\r\nCSeq: " + std::to_string(cseq) +
                       " REGISTER\r\n" + extra + "Content-Length: 0\r\n\r\n";
    sip_message m{str(text.c_str())};
    m.source = peer_address;
    m.transport = transport_type::from_text(transport);
    m.socket_key = "udp:test";
    sent.clear();
    travel_backward(m);
  }

  std::string contact_with_line(trunk const& t, char const* params) {
    return "Contact: <sip:4711@127.0.0.1:5060;line=" + text_of(t.line) + ">" + params + "\r\n";
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (std::string const& e : take_events())
      if (e.find("TrunkStatus") != std::string::npos) out.push_back(e);
    return out;
  }

  // A SIP UDP socket of the exchange and a provider socket that the keep-alives go to.
  void open_sockets() {
    ASSERT_TRUE(sip_udp_ports["udp:test"].open(0, loopback(1), true));
    ASSERT_TRUE(provider.open(0, loopback(1), true));
    peer_address = ip_port(loopback(1), provider.local_port());
  }

  // One datagram at the provider, waiting at most 5 s.
  str provider_datagram() {
    pollfd p{provider.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return str();
    str data;
    ip_port from;
    provider.receive(data, from);
    return data;
  }

  udp provider;
  ip_port peer_address = ip_port(loopback(9), 5070);
};

TEST_F(trunk_registration, first_register_carries_the_exact_contact) {
  trunk& t = setup("<UUID>urn:uuid:00000000-0000-4000-8000-000000000001</UUID>");
  sip_message const& r = last_register();
  EXPECT_EQ(r.request_uri.to_text(), "sip:sip.example:5070");
  EXPECT_EQ(r.to.uri().to_text(), "sip:4711@sip.example:5070");
  EXPECT_EQ(r.from.tag(), t.from_tag);
  EXPECT_EQ(r.call_id, t.call_id);
  EXPECT_EQ(r.expires, "3600");
  EXPECT_EQ(r.auth_user, "4711");
  EXPECT_EQ(r.auth_password, "pw");
  ASSERT_EQ(r.contact.size(), 1u);
  std::string contact = text_of(r.contact[0].to_text());
  EXPECT_EQ(contact, "<sip:4711@{x-pre-adr}:{x-pre-port};transport={x-pre-trans};line=" +
                         text_of(t.line) +
                         ">;+sip.instance=\"<urn:uuid:00000000-0000-4000-8000-000000000001>\"");
  EXPECT_FALSE(r.get_header("User-Agent").is_empty());
  EXPECT_TRUE(r.get_header("Proxy-Require").is_empty());
}

TEST_F(trunk_registration, refresh_at_half_the_granted_time_with_its_status) {
  trunk& t = setup("");
  answer(200, "OK", contact_with_line(t, ";expires=3600"));
  auto s = statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos);
  EXPECT_NE(s[0].find("<Minor>Refresh interval 1800 seconds</Minor>"), std::string::npos);
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 1800, 5);
  EXPECT_EQ(t.outbound_socket, "udp:test");
  // The refresh: discovery (nothing to discover) and the next REGISTER, same Call-ID and tag.
  uint32_t cseq = last_register().cseq;
  str tag = last_register().from.tag();
  trunk_refresh_procedure("7");
  EXPECT_EQ(last_register().call_id, t.call_id);
  EXPECT_EQ(last_register().from.tag(), tag);
  EXPECT_GT(last_register().cseq, cseq);
}

TEST_F(trunk_registration, granted_time_from_the_expires_header_and_from_our_binding) {
  trunk& t = setup("");
  answer(200, "OK", "Contact: <sip:4711@127.0.0.1>\r\nExpires: 600\r\n");
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 300, 5);
  answer(200, "OK",
         "Contact: <sip:4711@10.0.0.1>;expires=30\r\n" + contact_with_line(t, ";expires=120"));
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 60, 5);
  answer(200, "OK", "Contact: <sip:a@10.0.0.1>;expires=3600, <sip:b@10.0.0.2>;expires=1800\r\n");
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 900, 5);
}

// A keep-alive interval without keep-alive traffic refreshes the registration itself; it used
// to replace the granted time, so a registrar granting less than the interval saw the binding
// run out before the refresh.
TEST_F(trunk_registration, keep_alive_refresh_never_comes_after_half_the_granted_time) {
  trunk& t = setup("<Keepalive>600</Keepalive>");
  answer(200, "OK", contact_with_line(t, ";expires=60"));
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 30, 2);
  EXPECT_NE(statuses()[0].find("Refresh interval 30 seconds"), std::string::npos);
  answer(200, "OK", contact_with_line(t, ";expires=3600"));
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 600, 5);
  EXPECT_NE(statuses()[0].find("Refresh interval 600 seconds"), std::string::npos);
}

// RFC 3261 10.2.8: a 423 is answered at once with the registrar's Min-Expires; it used to be
// a failure retried in 60 seconds with the same too-short expiry, for ever.
TEST_F(trunk_registration, interval_too_brief_is_retried_at_once_with_min_expires) {
  trunk& t = setup("<Expires>60</Expires>");
  answer(423, "Interval Too Brief", "Min-Expires: 900\r\n");
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(last_register().expires, "900");
  EXPECT_FALSE(t.refresh_timer.is_armed());
  // A registrar that also sends a 500 for the first REGISTER (a failed save after its 423):
  // that late answer changes nothing.
  answer(500, "Server Error", "", "udp", last_register().cseq - 1);
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(t.refresh_timer.is_armed());
  answer(423, "Interval Too Brief", "Min-Expires: 900\r\n");  // nothing longer: a failure
  EXPECT_NE(statuses()[0].find("Registration failed, retry after 60 seconds"), std::string::npos);
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 60, 2);
  trunk_refresh_procedure("7");
  EXPECT_EQ(last_register().expires, "900");  // the refresh keeps what the registrar wants
  // A registrar that raises its minimum on every answer: two at once, then the 60 s retry.
  answer(423, "Interval Too Brief", "Min-Expires: 1000\r\n");
  answer(423, "Interval Too Brief", "Min-Expires: 1100\r\n");
  EXPECT_EQ(last_register().expires, "1100");
  answer(423, "Interval Too Brief", "Min-Expires: 1200\r\n");
  EXPECT_EQ(last_register().expires, "1100");
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 60, 2);
}

TEST_F(trunk_registration, failures_report_and_retry_after_60_seconds) {
  struct row {
    int status;
    char const* reason;
    std::string extra;
    char const* minor;
  };
  row const rows[] = {
      {403, "Forbidden", "", "Registration failed, retry after 60 seconds"},
      {404, "Not Found", "", "Registration failed, retry after 60 seconds"},
      {200, "OK", "", "No refresh interval"},                               // no Contact
      {200, "OK", "Contact: <sip:x@h>;expires=0\r\n", "No refresh interval"},  // expires 0
      {200, "OK", "Contact: <sip:x@h>\r\nExpires: 0\r\n", "No refresh interval"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.status);
    trunk& t = setup("");
    t.keepalive_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(20),
                               callback(send_keep_alive, t.name));
    answer(r.status, r.reason, r.extra);
    auto s = statuses();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].find(r.minor), std::string::npos);
    EXPECT_NE(s[0].find("<Message>" + std::to_string(r.status) + " " + r.reason),
              std::string::npos);
    EXPECT_NEAR(t.refresh_timer.seconds_left(), 60, 2);
    EXPECT_EQ(t.keepalive_timer.is_armed(), r.status == 200);
    t.keepalive_timer.cancel();
  }
}

TEST_F(trunk_registration, challenge_state_and_next_nonce_carry_over) {
  trunk& t = setup("");
  t.auth.qop = "auth";
  t.auth.realm = "sip.example";
  t.auth.nonce = "n1";
  t.auth.username = "4711";
  t.auth.password = "pw";
  t.auth.header = "Authorization";
  answer(200, "OK",
         contact_with_line(t, ";expires=600") + "Authentication-Info: nextnonce=\"n2\"\r\n");
  trunk_refresh_procedure("7");
  str value = last_register().get_header("Authorization");
  EXPECT_NE(value.find("nonce=\"n2\""), -1);
  EXPECT_NE(value.find("nc=00000001"), -1);
}

// A challenge without nonce is not answered: the 401 reaches the trunk as a failure and the
// trunk retries at its pace, keeping no half state.
TEST_F(trunk_registration, challenge_without_nonce_is_a_failure) {
  trunk& t = setup("");
  sip_message copy = last_register();
  EXPECT_FALSE(answer_challenge_for(copy, {str("Digest realm=\"sip.example\", qop=\"auth\"")}, {},
                                    "4711", "pw", nullptr));
  EXPECT_TRUE(t.auth.header.is_empty());
  EXPECT_TRUE(copy.get_header("Authorization").is_empty());
  answer(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"sip.example\"\r\n");
  EXPECT_NE(statuses()[0].find("Registration failed"), std::string::npos);
  EXPECT_NEAR(t.refresh_timer.seconds_left(), 60, 2);
}

TEST_F(trunk_registration, option_tag_switches_to_crlf_every_10_seconds_and_is_required) {
  trunk& t = setup("");
  answer(200, "OK", contact_with_line(t, ";expires=600") + "Supported: path, sip-fw-traversal\r\n");
  EXPECT_TRUE(t.traversal_option);
  EXPECT_EQ(t.keepalive_mode, 3);
  EXPECT_EQ(t.keepalive_interval, 10);
  EXPECT_NEAR(t.keepalive_timer.seconds_left(), 10, 1);
  trunk_refresh_procedure("7");
  EXPECT_EQ(last_register().get_headers("Proxy-Require", str()).size(), 1u);
  EXPECT_EQ(last_register().get_header("Proxy-Require"), "sip-fw-traversal");
}

TEST_F(trunk_registration, address_discovery_replaces_the_addresses_then_registers) {
  trunk& t = setup("<OutboundProxy>sip:proxy.example</OutboundProxy>");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DISCOVER");
  EXPECT_EQ(sent[0].discover_trunk, "7");
  EXPECT_EQ(sent[0].outbound_proxy, "sip:proxy.example");
  EXPECT_EQ(sent[0].call_id, t.call_id);
  t.addresses = {"udp:192.0.2.99:5060"};
  add_to_trusted("7", transport_type::udp, ip_port(loopback(5), 5060));
  add_to_trusted("7", transport_type::tcp, ip_port(loopback(5), 5060));
  add_to_trusted("gone", transport_type::udp, ip_port(loopback(6), 5060));
  EXPECT_EQ(t.addresses.size(), 1u);  // the old set holds until the discovery ends
  finish_trusted_address("7");
  EXPECT_EQ(t.addresses, (std::set<str>{"tcp:127.0.0.5:5060", "udp:127.0.0.5:5060"}));
  EXPECT_EQ(last_register().outbound_proxy, "sip:proxy.example");
  finish_trusted_address("gone");  // a deleted trunk: nothing
}

TEST_F(trunk_registration, trunk_without_account_only_discovers) {
  sent.clear();
  soap_setup_trunk("<Name>8</Name><OutboundProxy>sip:gw.example</OutboundProxy>");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DISCOVER");
  sent.clear();
  finish_trusted_address("8");
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(srvtrunks.at("8").refresh_timer.is_armed());
}

// Each keep-alive mode as the provider receives it; the test fires the keep-alive timer.
TEST_F(trunk_registration, keep_alive_modes_on_the_wire) {
  open_sockets();
  struct row {
    char const* proxy;
    char const* transport;
    int mode, interval;
  };
  row const rows[] = {
      {"", "udp", 0, 0},                               // nothing chosen over UDP
      {"sip:127.0.0.1;keepalive=crlf", "udp", 3, 20},  // default interval over UDP
      {"sip:127.0.0.1;keepalive=STUN;interval=15", "udp", 2, 15},
      {"sip:127.0.0.1;keepalive=crlf", "tcp", 3, 60},
      {"", "tcp", 3, 30},  // streams get CRLF every 30 s
  };
  for (row const& r : rows) {
    SCOPED_TRACE(std::string(r.proxy) + " " + r.transport);
    srvtrunks.clear();
    trunk& t = setup(std::string("<OutboundProxy>") + r.proxy + "</OutboundProxy>");
    finish_trusted_address("7");
    answer(200, "OK", contact_with_line(t, ";expires=3600"), r.transport);
    EXPECT_EQ(t.keepalive_mode, r.mode);
    EXPECT_EQ(t.keepalive_interval, r.interval);
    EXPECT_EQ(t.keepalive_timer.is_armed(), r.mode != 0);
    if (r.mode == 0 || std::string(r.transport) != "udp") continue;
    EXPECT_NEAR(t.keepalive_timer.seconds_left(), r.interval, 1);
    send_keep_alive("7");
    str got = provider_datagram();
    if (r.mode == 3) {
      EXPECT_EQ(got, "\r\n");
    } else {
      ASSERT_EQ(got.length(), 28);
      EXPECT_EQ(stun_message_type(got), stun_binding_request);
      EXPECT_TRUE(stun_is_well_formed(got));
    }
    EXPECT_NEAR(t.keepalive_timer.seconds_left(), r.interval, 1);
  }
  // A failure clears the connection: the next keep-alive is skipped, the chain goes on.
  trunk& t = srvtrunks.at("7");
  t.keepalive_mode = 3;
  answer(403, "Forbidden", "");
  EXPECT_TRUE(t.outbound_socket.is_empty());
  t.keepalive_interval = 20;
  send_keep_alive("7");
  EXPECT_NEAR(t.keepalive_timer.seconds_left(), 20, 1);
  // Mode set back to 0 by SetupTrunk: four zero bytes once, and no new timer.
  t.outbound_socket = "udp:test";
  t.outbound_address = peer_address;
  t.keepalive_mode = 0;
  t.keepalive_timer.cancel();
  send_keep_alive("7");
  EXPECT_EQ(provider_datagram(), str(char(0), 4));
  EXPECT_FALSE(t.keepalive_timer.is_armed());
  send_keep_alive("gone");
}

TEST_F(trunk_registration, deleted_trunk_cancels_its_timers_and_ignores_late_answers) {
  trunk& t = setup("");
  answer(200, "OK", contact_with_line(t, ";expires=600"));
  soap_delete_trunk("<Name>7</Name>");
  EXPECT_TRUE(srvtrunks.empty());
  trunk_refresh_procedure("7");
  EXPECT_TRUE(sent.empty());
}

}  // namespace
