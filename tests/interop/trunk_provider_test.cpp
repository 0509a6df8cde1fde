// Trunks against a provider's real programs on loopback: Kamailio as the registrar (one fixed
// password, qop "auth" challenges whose nonces outlive the refresh, 403 for one account, 423
// below 20 s), dnsmasq serving the provider's NAPTR, SRV and A records, stund as the STUN
// server. The exchange's SIP threads run as in the daemon; the trunks are set up as the bus
// command would. A refresh is started by firing the trunk's refresh callback, so the test
// does not wait half an expiry; only the STUN give-up and one keep-alive chain run on the
// wall clock (a few seconds each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "crypto/md5.h"
#include "callport/call_port_dispatch.h"
#include "core/lock.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
#include "net/udp.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_steps.h"
#include "support/test_support.h"
#include "tests/interop/dns_route_peer_process.h"
#include "tests/interop/sip_transport_runner.h"

namespace {

int sip_port = 0;
int kamailio_port = 0;
interop_test::peer_process* kamailio = nullptr;
interop_test::peer_process* dnsmasq = nullptr;
bool kamailio_up = false;
bool dnsmasq_up = false;
std::string kamailio_log;

str loopback() { return str(char(127), char(0), char(0), char(1)); }
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Every event posted to the control half so far, oldest first (the queue is drained here;
// nothing else reads it in this program).
std::vector<std::string> events;
void collect_events() {
  ctrl_queue_mutex.lock();
  for (bus_entry const& e : ctrl_queue) events.push_back(text_of(e.envelope));
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
}

// The TrunkStatus reports of one trunk.
std::vector<std::string> statuses(std::string const& name) {
  collect_events();
  std::vector<std::string> out;
  for (std::string const& e : events)
    if (e.find("TrunkStatus") != std::string::npos &&
        e.find("<Trunk>" + name + "</Trunk>") != std::string::npos)
      out.push_back(e);
  return out;
}

// Waits (at most `seconds`) until the trunk has reported `count` statuses; returns them.
std::vector<std::string> wait_statuses(std::string const& name, size_t count, int seconds = 10) {
  for (int i = 0; i < seconds * 20; i++) {
    std::vector<std::string> s = statuses(name);
    if (s.size() >= count) return s;
    usleep(50000);
  }
  return statuses(name);
}

int count_in(std::string const& text, std::string const& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

void setup_trunk(std::string const& fields) {
  mutex_guard lock(srv_run_mutex);
  soap_setup_trunk(str(fields.c_str()));
}

std::string kamailio_registrar() { return "127.0.0.1:" + std::to_string(kamailio_port); }

class trunk_provider : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kamailio_up) GTEST_SKIP() << "kamailio missing or cannot start on loopback";
  }
};

TEST_F(trunk_provider, registers_once_challenged_then_pre_authorised) {
  setup_trunk("<Name>1</Name><TrunkName>Carrier</TrunkName><Account>4711</Account>"
              "<Registrar>" + kamailio_registrar() + "</Registrar><Password>trunkpw</Password>"
              "<Expires>120</Expires>");
  std::vector<std::string> s = wait_statuses("1", 1);
  ASSERT_EQ(s.size(), 1u) << test_support::read_file(kamailio_log);
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos) << s[0];
  EXPECT_NE(s[0].find("<Minor>Refresh interval 60 seconds</Minor>"), std::string::npos) << s[0];
  str line;
  {
    mutex_guard lock(srv_run_mutex);
    trunk& t = srvtrunks.at("1");
    line = t.line;
    EXPECT_NEAR(t.refresh_timer.seconds_left(), 60, 3);
    EXPECT_EQ(t.auth.qop, "auth");
    EXPECT_EQ(t.auth.header, "Authorization");
  }
  std::string log = test_support::read_file(kamailio_log);
  EXPECT_EQ(count_in(log, "TRUNKTEST challenge 4711"), 1) << log;
  // The exact Contact: our socket's address and port filled in, the transport and the line.
  EXPECT_NE(log.find("TRUNKTEST saved 4711 cseq="), std::string::npos) << log;
  std::string contact = "contact=<sip:4711@127.0.0.1:" + std::to_string(sip_port) +
                        ";transport=udp;line=" + text_of(line) + ">";
  EXPECT_NE(log.find(contact), std::string::npos) << contact << "\n" << log;

  // The refresh (fired now instead of after 60 s): credentials from the start, no challenge.
  {
    mutex_guard lock(srv_run_mutex);
    trunk_refresh_procedure("1");
  }
  s = wait_statuses("1", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].find("<Message>200 OK</Message>"), std::string::npos) << s[1];
  log = test_support::read_file(kamailio_log);
  EXPECT_EQ(count_in(log, "TRUNKTEST challenge 4711"), 1) << log;
  EXPECT_EQ(count_in(log, "TRUNKTEST saved 4711"), 2) << log;
}

TEST_F(trunk_provider, forbidden_is_reported_and_retried_after_60_seconds) {
  setup_trunk("<Name>2</Name><Account>blocked</Account><Registrar>" + kamailio_registrar() +
              "</Registrar><Password>x</Password>");
  std::vector<std::string> s = wait_statuses("2", 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>403 Forbidden</Message>"), std::string::npos) << s[0];
  EXPECT_NE(s[0].find("Registration failed, retry after 60 seconds"), std::string::npos);
  mutex_guard lock(srv_run_mutex);
  EXPECT_NEAR(srvtrunks.at("2").refresh_timer.seconds_left(), 60, 3);
}

TEST_F(trunk_provider, wrong_password_fails_after_one_answer) {
  setup_trunk("<Name>3</Name><Account>4712</Account><Registrar>" + kamailio_registrar() +
              "</Registrar><Password>wrong</Password>");
  std::vector<std::string> s = wait_statuses("3", 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>401 Unauthorized</Message>"), std::string::npos) << s[0];
  EXPECT_EQ(count_in(test_support::read_file(kamailio_log), "TRUNKTEST challenge 4712"), 2);
}

TEST_F(trunk_provider, interval_too_brief_is_asked_again_with_min_expires) {
  setup_trunk("<Name>4</Name><Account>4713</Account><Registrar>" + kamailio_registrar() +
              "</Registrar><Password>trunkpw</Password><Expires>10</Expires>");
  std::vector<std::string> s = wait_statuses("4", 1);
  ASSERT_EQ(s.size(), 1u) << s[0] << "\n" << s[1];
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos) << s[0];
  EXPECT_NE(s[0].find("Refresh interval 10 seconds"), std::string::npos) << s[0];
}

TEST_F(trunk_provider, public_address_from_stund_goes_into_the_contact) {
  if (!test_support::have_program("stund")) GTEST_SKIP() << "stund missing";
  int const port = test_support::free_port();
  interop_test::peer_process stund;
  ASSERT_TRUE(stund.start({"stund", "-v", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p",
                           std::to_string(port), "-o", std::to_string(port + 1)},
                          test_support::scratch_dir("trunk-stund") + "/stund.log"));
  usleep(300000);
  if (!stund.running()) GTEST_SKIP() << "stund cannot run here: " << stund.output();
  setup_trunk("<Name>5</Name><Account>4714</Account><Registrar>" + kamailio_registrar() +
              "</Registrar><Password>trunkpw</Password><Stun>127.0.0.1:" +
              std::to_string(port) + "</Stun>");
  std::vector<std::string> s = wait_statuses("5", 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos) << s[0];
  mutex_guard lock(srv_run_mutex);
  trunk& t = srvtrunks.at("5");
  EXPECT_EQ(t.public_address, ip_port(loopback(), sip_port));
  std::string contact = text_of(t.register_message.contact.at(0).uri().to_text());
  EXPECT_EQ(contact.find("sip:4714@127.0.0.1:" + std::to_string(sip_port) + ";"), 0u) << contact;
}

TEST_F(trunk_provider, silent_stun_server_is_given_up_and_the_trunk_registers) {
  int const port = test_support::free_port();  // nothing answers there
  setup_trunk("<Name>6</Name><Account>4715</Account><Registrar>" + kamailio_registrar() +
              "</Registrar><Password>trunkpw</Password><Stun>127.0.0.1:" +
              std::to_string(port) + "</Stun>");
  std::vector<std::string> s = wait_statuses("6", 1, 20);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos) << s[0];
  mutex_guard lock(srv_run_mutex);
  trunk& t = srvtrunks.at("6");
  EXPECT_TRUE(t.public_address.is_empty());
  EXPECT_EQ(t.stun_retries, 5);
  std::string contact = text_of(t.register_message.contact.at(0).uri().to_text());
  EXPECT_NE(contact.find("{x-pre-adr}"), std::string::npos) << contact;
}

// The outbound proxy is a name: NAPTR, SRV and A records from dnsmasq give the addresses that
// identify the provider's requests, and the REGISTER takes the same route to Kamailio.
TEST_F(trunk_provider, outbound_proxy_resolved_through_naptr_srv_and_a) {
  if (!dnsmasq_up) GTEST_SKIP() << "dnsmasq missing or cannot start";
  setup_trunk("<Name>7</Name><Account>4716</Account><Registrar>provider.test</Registrar>"
              "<Password>trunkpw</Password><OutboundProxy>sip:provider.test</OutboundProxy>");
  std::vector<std::string> s = wait_statuses("7", 1);
  if (s.size() != 1u) {
    mutex_guard lock(srv_run_mutex);
    trunk& t = srvtrunks.at("7");
    std::string a;
    for (str const& x : t.trusted_addresses) a += " " + text_of(x);
    ADD_FAILURE() << "collected:" << a << " pending: " << text_of(pending_packets_text());
  }
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos) << s[0];
  std::string const kp = std::to_string(kamailio_port);
  mutex_guard lock(srv_run_mutex);
  trunk& t = srvtrunks.at("7");
  EXPECT_EQ(t.addresses,
            (std::set<str>{str(("tcp:127.0.0.1:" + kp).c_str()),
                           str(("udp:127.0.0.1:" + kp).c_str())}));
  // A request from the provider's address and port is the trunk's.
  std::string text = "INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + kp +
                     ";branch=z9hG4bK-1\r\nFrom: <sip:9@provider.test>;tag=1\r\n"
                     "To: <sip:100@127.0.0.1>\r\nCall-ID: id1\r\nCSeq: 1 INVITE\r\n"
                     "Content-Length: 0\r\n\r\n";
  sip_message m{str(text.c_str())};
  m.source = ip_port(loopback(), kamailio_port);
  m.transport = transport_type::udp;
  EXPECT_EQ(find_trunk(m), "7");
}

// The INVITE a provider sends to the Contact it holds, as it arrives from `source`.
str invite_trunk(std::string const& request_uri, str const& source) {
  std::string text = "INVITE " + request_uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.5:5099"
                     ";branch=z9hG4bK-2\r\nFrom: <sip:9@elsewhere.test>;tag=2\r\n"
                     "To: <sip:4717@127.0.0.1>\r\nCall-ID: id2\r\nCSeq: 1 INVITE\r\n"
                     "Content-Length: 0\r\n\r\n";
  sip_message m{str(text.c_str())};
  m.source = ip_port(source, 5099);
  m.transport = transport_type::udp;
  mutex_guard lock(srv_run_mutex);
  return find_trunk(m);
}

// A trunk without a UUID (as an imported one is): the line value Kamailio keeps in its
// binding brings the provider's INVITE to the trunk from any address, the same value comes
// back after a restart of the exchange, and one made up from the row number finds nothing.
TEST_F(trunk_provider, contact_line_round_trip_survives_a_restart) {
  std::string const key_file = test_support::scratch_dir("trunk-line-key") + "/trunk_line.key";
  str const saved_key = trunk_line_key;
  ASSERT_TRUE(prepare_trunk_line_key(str(key_file.c_str())));
  std::string const fields = "<Name>8</Name><Account>4717</Account><Registrar>" +
                             kamailio_registrar() + "</Registrar><Password>trunkpw</Password>";
  setup_trunk(fields);
  std::vector<std::string> s = wait_statuses("8", 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("<Message>200 OK</Message>"), std::string::npos) << s[0];
  std::string log = test_support::read_file(kamailio_log);
  size_t const saved = log.find("TRUNKTEST saved 4717 ");
  ASSERT_NE(saved, std::string::npos) << log;
  size_t const at = log.find(";line=", saved);
  ASSERT_NE(at, std::string::npos) << log;
  std::string const line = log.substr(at + 6, log.find_first_of(";>", at + 6) - at - 6);
  {
    mutex_guard lock(srv_run_mutex);
    EXPECT_EQ(line, text_of(srvtrunks.at("8").line));
  }
  EXPECT_EQ(line.size(), 16u);

  // The restart: the trunk is gone with the process, the key is read back from its file.
  {
    mutex_guard lock(srv_run_mutex);
    soap_delete_trunk("<Name>8</Name>");
  }
  trunk_line_key = str();
  ASSERT_TRUE(prepare_trunk_line_key(str(key_file.c_str())));
  setup_trunk(fields);
  s = wait_statuses("8", 2);
  ASSERT_EQ(s.size(), 2u);
  log = test_support::read_file(kamailio_log);
  EXPECT_EQ(count_in(log, ";line=" + line), 2) << log;

  str const outside = str(char(127), char(0), char(0), char(5));
  std::string const uri = "sip:4717@127.0.0.1:" + std::to_string(sip_port) + ";line=";
  EXPECT_EQ(invite_trunk(uri + line, outside), "8");
  EXPECT_EQ(invite_trunk(uri + text_of(md5_hex(str("8")).left(8)), outside), "");
  trunk_line_key = saved_key;
}

// One keep-alive chain on the wall clock: CRLF every second to where the 2xx came from. The
// provider here is a plain socket that answers the REGISTER itself and counts what follows.
TEST(trunk_keep_alive, crlf_every_interval_seconds_on_the_wire) {
  udp provider;
  ASSERT_TRUE(provider.open(0, loopback(), true));
  std::string const pp = std::to_string(provider.local_port());
  setup_trunk("<Name>8</Name><Account>4717</Account><Registrar>127.0.0.1:" + pp +
              "</Registrar><OutboundProxy>sip:127.0.0.1:" + pp +
              ";keepalive=crlf;interval=1</OutboundProxy>");
  auto receive = [&](int ms) {
    pollfd p{provider.fd(), POLLIN, 0};
    str data;
    ip_port from;
    if (poll(&p, 1, ms) == 1) provider.receive(data, from);
    return std::make_pair(data, from);
  };
  auto [request, from] = receive(5000);
  ASSERT_TRUE(request.starts_with("REGISTER ")) << text_of(request);
  sip_message r(request);
  std::string answer = "SIP/2.0 200 OK\r\nVia: " + text_of(r.via.at(0)) +
                       "\r\nFrom: " + text_of(r.from.to_text()) + "\r\nTo: " +
                       text_of(r.to.to_text()) + ";tag=p\r\nCall-ID: " + text_of(r.call_id) +
                       "\r\nCSeq: " + std::to_string(r.cseq) + " REGISTER\r\nContact: " +
                       text_of(r.contact.at(0).to_text()) + ";expires=600\r\n"
                       "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(provider.send_to(from, answer.data(), int(answer.size())));
  int crlf = 0;
  for (int i = 0; i < 10 && crlf < 2; i++) {
    auto [data, source] = receive(3000);
    if (data == "\r\n") {
      crlf++;
      EXPECT_EQ(source, ip_port(loopback(), sip_port));  // from the SIP socket itself
    }
  }
  EXPECT_EQ(crlf, 2);
  mutex_guard lock(srv_run_mutex);
  soap_delete_trunk("<Name>8</Name>");
}

void start_peers() {
  if (test_support::have_program("kamailio")) {
    kamailio_port = test_support::free_port();
    std::string dir = test_support::scratch_dir("trunk-kamailio");
    kamailio_log = dir + "/kamailio.log";
    kamailio = new interop_test::peer_process();
    if (kamailio->start({"kamailio", "-DD", "-E", "-m", "32", "-M", "8", "-Y", dir, "-f",
                         test_support::source_path("interop/data/trunk/kamailio.cfg"), "-A",
                         "LISTEN_ADDR=udp:127.0.0.1:" + std::to_string(kamailio_port)},
                        kamailio_log)) {
      for (int i = 0; i < 50 && !kamailio_up; i++) {
        usleep(100000);
        kamailio_up = kamailio->running() &&
                      test_support::read_file(kamailio_log).find("Listening on") !=
                          std::string::npos;
      }
      if (kamailio_up) usleep(300000);
    }
  }
  if (test_support::have_program("dnsmasq")) {
    int const port = test_support::free_port();
    std::string const kp = std::to_string(kamailio_port);
    dnsmasq = new interop_test::peer_process();
    if (dnsmasq->start(
            {"dnsmasq", "--port=" + std::to_string(port), "--no-resolv", "--no-hosts",
             "--conf-file=/dev/null", "--keep-in-foreground", "--listen-address=127.0.0.1",
             "--bind-interfaces", "--log-queries", "--log-facility=-", "--local=/test/",
             "--naptr-record=provider.test,10,0,s,SIP+D2U,,_sip._udp.provider.test",
             "--naptr-record=provider.test,20,0,s,SIP+D2T,,_sip._tcp.provider.test",
             "--srv-host=_sip._udp.provider.test,kam.provider.test," + kp + ",10,0",
             "--srv-host=_sip._tcp.provider.test,kam.provider.test," + kp + ",10,0",
             "--host-record=kam.provider.test,127.0.0.1"},
            test_support::scratch_dir("trunk-dnsmasq") + "/dnsmasq.log")) {
      usleep(300000);
      dnsmasq_up = dnsmasq->running();
    }
    if (dnsmasq_up) {
      dns_server_port = port;
      reset_network_configuration();
      mutex_ip.lock();
      add_dns_server(loopback());
      mutex_ip.unlock();
      system_ipv4 = true;
    }
  }
}

class stop_peers : public ::testing::Environment {
public:
  void TearDown() override {
    delete kamailio;
    delete dnsmasq;
    kamailio = nullptr;
    dnsmasq = nullptr;
  }
};

bool udp_port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sip_port = 27000 + (::getpid() * 7) % 900;
  for (int tries = 0; tries < 100 && !udp_port_free(sip_port); tries++)
    sip_port = sip_port >= 27990 ? 27000 : sip_port + 1;
  start_peers();
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", sip_port), "", "");
  callport_register();
  register_sip_address_lookup();
  sip_transport_runner::start_and_wait();
  ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);
  ::testing::AddGlobalTestEnvironment(new stop_peers);
  return RUN_ALL_TESTS();
}
