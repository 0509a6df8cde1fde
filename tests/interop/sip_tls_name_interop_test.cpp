// The name an outgoing SIP connection over TLS checks in the server's certificate (RFC 5922 4):
// the host of the URI the request was routed by, not the address it resolved to. The far end
// is gnutls-serv, echoing what it receives, with a certificate for sip.example.test,
// *.pbx.example.test and 127.0.0.1 below a test root that this process trusts; the names
// resolve to 127.0.0.1 through the DNS cache.
//
// The transport runs in this process with its real threads; a small dispatcher counts the
// echoed requests that come back over the connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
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

// Echoed requests by Call-ID; guarded by srv_run_mutex.
std::map<std::string, int> echoes;

void count_echo(sip_message& m, str const&) { echoes[text_of(m.call_id)]++; }

::testing::Environment* const transport_stop =
    ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);

void start_transport() {
  static bool started = false;
  if (started) return;
  started = true;
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", test_support::free_port()),
                                            str_format("127.0.0.1:%d", test_support::free_port()),
                                            str_format("127.0.0.1:%d", test_support::free_port()));
  system_ipv4 = true;
  register_sip_address_lookup();
  sip_connection_register();
  travel_forward_hook = count_echo;
  sip_transport_runner::start_and_wait();
}

bool logged(std::string const& prefix) {
  bool found = false;
  log_mutex.lock();
  for (log_entry const& e : log_entries)
    if (text_of(e.text).compare(0, prefix.size(), prefix) == 0) found = true;
  log_mutex.unlock();
  return found;
}

int echoes_of(std::string const& call_id) {
  mutex_guard lock(srv_run_mutex);
  return echoes[call_id];
}

// Which URI of the request names the server.
enum class routed_by { request_uri, route, outbound_proxy };

struct name_case {
  char const* what;
  routed_by by;
  char const* host;  // of the URI the request is routed by
  bool accepted;
  char const* refused_name;  // the name in the refusal line
};

TEST(sip_tls_name, server_proves_the_name_the_request_was_routed_by) {
  if (!test_support::have_program("gnutls-serv") || !test_support::have_program("openssl"))
    GTEST_SKIP() << "gnutls-serv or openssl missing";
  std::string const dir = test_support::scratch_dir("sip_tls_name");
  ASSERT_EQ(test_support::run_command("sh " +
                                      test_support::source_path("crypto/data/make_test_chain.sh") +
                                      " " + dir + " >/dev/null 2>&1"),
            0);
  start_transport();
  set_log_up(true);
  set_log_level(9);
  for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
  set_log_entries_limit(-1);
  sip_tls_verify_peer = true;
  clear_trusted_roots();
  add_trusted_root(
      pem_blocks(to_str(test_support::read_file(dir + "/ca.pem")), "CERTIFICATE", nullptr));
  for (char const* name : {"sip.example.test", "a.pbx.example.test", "wrong.example.test"}) {
    mutex_guard lock(srv_run_mutex);
    dns_services.add_entry(str(name), str("127.0.0.1"), 3600, dns_type_a);
    dns_services.add_entry(str(name), str(), 3600, dns_type_aaaa);
  }
  name_case const cases[] = {
      {"SAN dNSName", routed_by::request_uri, "sip.example.test", true, nullptr},
      {"SAN wildcard", routed_by::request_uri, "a.pbx.example.test", true, nullptr},
      {"address target", routed_by::request_uri, "127.0.0.1", true, nullptr},
      {"mismatch", routed_by::request_uri, "wrong.example.test", false, "wrong.example.test"},
      {"loose Route", routed_by::route, "sip.example.test", true, nullptr},
      {"outbound proxy", routed_by::outbound_proxy, "a.pbx.example.test", true, nullptr},
  };
  int number = 0;
  for (name_case const& c : cases) {
    // One server per case: a connection that works stays open and would serve the next case.
    int const port = test_support::free_port();
    interop_test::peer_process server;
    ASSERT_TRUE(
        server.start({"gnutls-serv", "--echo",
                      "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2",
                      "--x509certfile", dir + "/server_chain.pem", "--x509keyfile",
                      dir + "/leaf.key", "-p", std::to_string(port)},
                     dir + "/serv" + std::to_string(number) + ".log"));
    ASSERT_TRUE(test_support::wait_for_port(port, true));
    std::string const call_id = "tls-name-" + std::to_string(number++) + "@velmora";
    std::string const uri = str_format("sip:echo@%S:%d;transport=tls", c.host, port).c_str();
    {
      mutex_guard lock(srv_run_mutex);
      sip_message m(m_options, name_addr(str("<sip:100@127.0.0.1>;tag=ours")),
                    name_addr(str("<sip:echo@127.0.0.1>")), str(call_id.c_str()), m_options);
      // The URIs that do not route the request name a host the certificate does not hold.
      m.request_uri.assign(c.by == routed_by::request_uri ? str(uri.c_str())
                                                          : str("sip:echo@elsewhere.example.test"));
      if (c.by == routed_by::route) m.route.push_back(name_addr(str(("<" + uri + ";lr>").c_str())));
      if (c.by == routed_by::outbound_proxy) m.outbound_proxy = str(uri.c_str());
      send_packet(m);
    }
    std::string const refusal = c.refused_name
                                    ? std::string("TLS: Refusing the certificate of server \"") +
                                          c.refused_name + "\": name does not match"
                                    : "";
    for (int i = 0; i < 100 && echoes_of(call_id) == 0 && !(c.refused_name && logged(refusal)); i++)
      usleep(50 * 1000);
    EXPECT_EQ(echoes_of(call_id), c.accepted ? 1 : 0) << c.what << "\n" << server.output();
    if (c.refused_name) {
      EXPECT_TRUE(logged(refusal)) << c.what;
    }
    server.stop();
  }
  clear_trusted_roots();
}

TEST(sip_tls_name, responses_and_address_uris_check_the_address) {
  ip_port const destination(str("\x7f\x00\x00\x01", 4), 5061);
  sip_message request(m_options, name_addr(str("<sip:a@example.test>;tag=1")),
                      name_addr(str("<sip:b@example.test>")), str("names@velmora"), m_options);
  request.request_uri.assign(str("sips:b@[2001:db8::1]"));
  EXPECT_EQ(text_of(sip_tls_server_name(request, destination)), "127.0.0.1");
  request.request_uri.assign(str("sips:b@Proxy.Example.TEST"));
  EXPECT_EQ(text_of(sip_tls_server_name(request, destination)), "proxy.example.test");
  request.strict_routing = true;  // the Route set is not what routes a strictly routed request
  request.route.push_back(name_addr(str("<sip:edge.example.test>")));
  EXPECT_EQ(text_of(sip_tls_server_name(request, destination)), "proxy.example.test");
  sip_message response(200, str("OK"), request);
  EXPECT_EQ(text_of(sip_tls_server_name(response, destination)), "127.0.0.1");
}

}  // namespace
