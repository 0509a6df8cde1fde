// SIP over TCP against sipp (-t t1: one TCP connection) on loopback: INVITE, ACK and BYE
// dialogs and OPTIONS reach the dispatch and their answers go back over the same connection;
// a peer that sends garbage is closed without disturbing the others.
//
// The transport runs in this process with its real threads; a small test dispatcher stands in
// for the call ports and answers every request itself.
#include <poll.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/lock.h"
#include "crypto/tls.h"
#include "net/network_config.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/dns_route.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/sip_threads.h"
#include "sip/transport/transport_hooks.h"
#include "core/setting_values.h"
#include "tests/crypto/crypto_test_util.h"
#include "support/test_support.h"
#include "tests/interop/sip_transport_runner.h"
#include "tests/interop/dns_route_peer_process.h"

namespace {

using crypto_test::to_std_string;
using crypto_test::to_str;

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Requests the dispatch saw, by method; guarded by srv_run_mutex.
std::map<std::string, int> requests_seen;

void answer_request(sip_message& m, str const&) {
  requests_seen[text_of(m.method)]++;
  if (m.method == m_ack) return;
  sip_message answer(200, str("OK"), m);
  if (m.method == m_invite) {
    answer.to.set_tag("velmora");
    answer.contact.push_back(name_addr(str("<sip:100@127.0.0.1;transport=tcp>")));
  }
  send_packet(answer);
}

int tcp_port = 0;
int tls_port = 0;

void start_transport() {
  static bool started = false;
  if (started) return;
  started = true;
  int const udp_port = test_support::free_port();
  tcp_port = test_support::free_port();
  tls_port = test_support::free_port();
  (void)tls_set_server_identity(
      to_str(test_support::read_file(test_support::source_path("crypto/data/tls_server_cert.pem"))),
      to_str(test_support::read_file(test_support::source_path("crypto/data/tls_server_key.pem"))));
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", udp_port),
                                            str_format("127.0.0.1:%d", tcp_port),
                                            str_format("127.0.0.1:%d", tls_port));
  system_ipv4 = true;
  register_sip_address_lookup();
  sip_connection_register();
  travel_forward_hook = answer_request;
  sip_transport_runner::start_and_wait();
}

::testing::Environment* const transport_stop =
    ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);

int run_sipp(std::string const& arguments) {
  std::string const command =
      "timeout 30 sipp " + arguments +
      " -t t1 -i 127.0.0.1 -nostdin -m 3 -l 1 -r 10 127.0.0.1:" + std::to_string(tcp_port) +
      " < /dev/null > /dev/null 2>&1";
  return test_support::run_command(command);
}

class sip_connection_sipp : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    start_transport();
  }
  int seen(char const* method) {
    mutex_guard lock(srv_run_mutex);
    return requests_seen[method];
  }
};

TEST_F(sip_connection_sipp, invite_ack_and_bye_dialogs_over_tcp) {
  EXPECT_EQ(run_sipp("-sn uac"), 0);
  EXPECT_EQ(seen("INVITE"), 3);
  EXPECT_EQ(seen("ACK"), 3);
  EXPECT_EQ(seen("BYE"), 3);
}

TEST_F(sip_connection_sipp, options_over_tcp) {
  EXPECT_EQ(
      run_sipp("-sf " + test_support::source_path("interop/data/sip_connection/options_uac.xml")),
      0);
  EXPECT_EQ(seen("OPTIONS"), 3);
}

TEST_F(sip_connection_sipp, garbage_peer_is_closed_and_others_go_on) {
  tcp_socket garbage;
  garbage.connect(ip_port(str(char(127), char(0), char(0), char(1)), tcp_port), false);
  ASSERT_GE(garbage.fd(), 0);
  // A head whose Content-Length lies, then bytes that never frame.
  ASSERT_TRUE(garbage.send(str("OPTIONS sip:a@b SIP/2.0\r\nContent-Length: -1\r\n\r\n")));
  bool closed = false;
  for (int i = 0; i < 50 && !closed; i++) {
    pollfd p{garbage.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      str data;
      closed = !garbage.receive_into(data);
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(
      run_sipp("-sf " + test_support::source_path("interop/data/sip_connection/options_uac.xml")),
      0);
}

// GnuTLS's usual TLS 1.3 and 1.2, as phones and trunks built on it speak them.
std::string const tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

TEST_F(sip_connection_sipp, gnutls_cli_carries_sip_requests_over_tls) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  std::string const dir = test_support::scratch_dir("gnutls_cli");
  std::string request;
  for (int i = 1; i <= 2; i++) {
    request +=
        "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK-tls" +
        std::to_string(i) + "\r\nFrom: <sip:cli@127.0.0.1>;tag=c" + std::to_string(i) +
        "\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: tls-" + std::to_string(i) +
        "@cli\r\nCSeq: " + std::to_string(i) +
        " OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  }
  test_support::write_file(dir + "/request.txt", request);
  int const before = seen("OPTIONS");
  std::string output;
  std::string const command =
      "(cat " + dir + "/request.txt; sleep 2) | timeout 15 gnutls-cli --insecure --priority='" +
      tls_priority + "' -p " + std::to_string(tls_port) + " 127.0.0.1 2>&1";
  test_support::run_command(command, &output);
  EXPECT_EQ(seen("OPTIONS"), before + 2) << output;
  size_t answers = 0;
  for (size_t at = output.find("SIP/2.0 200 OK"); at != std::string::npos;
       at = output.find("SIP/2.0 200 OK", at + 1))
    answers++;
  EXPECT_EQ(answers, 2u) << output;
}

TEST_F(sip_connection_sipp, our_tls_connection_reaches_gnutls_serv) {
  if (!test_support::have_program("gnutls-serv")) GTEST_SKIP() << "gnutls-serv missing";
  int const port = test_support::free_port();
  std::string const dir = test_support::scratch_dir("gnutls_serv");
  interop_test::peer_process server;
  ASSERT_TRUE(server.start(
      {"gnutls-serv", "--echo", "--priority=" + tls_priority, "--x509certfile",
       test_support::source_path("crypto/data/tls_server_cert.pem"), "--x509keyfile",
       test_support::source_path("crypto/data/tls_server_key.pem"), "-p", std::to_string(port)},
      dir + "/serv.log"));
  ASSERT_TRUE(test_support::wait_for_port(port, true));
  // The test certificate names velmora.test, not the address: this peer is not checked.
  sip_tls_verify_peer = false;
  int const before = seen("OPTIONS");
  {
    mutex_guard lock(srv_run_mutex);
    sip_message m(m_options, name_addr(str("<sip:100@127.0.0.1>;tag=ours")),
                  name_addr(str("<sip:echo@127.0.0.1>")), str("tls-out@velmora"), m_options);
    m.request_uri.assign(str_format("sip:echo@127.0.0.1:%d;transport=tls", port));
    send_packet(m);
  }
  // gnutls-serv echoes the request, which comes back to the dispatch over the same connection.
  for (int i = 0; i < 100 && seen("OPTIONS") == before; i++) usleep(50 * 1000);
  EXPECT_EQ(seen("OPTIONS"), before + 1) << server.output();
  server.stop();
}

}  // namespace
