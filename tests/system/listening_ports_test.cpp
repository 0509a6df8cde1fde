// Listening ports of the control half and the server certificate.
#include "system/listening_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/ip_text.h"
#include "core/str_format.h"
#include "crypto/certificate.h"
#include "crypto/tls.h"
#include "net/network_config.h"
#include "store/service_hooks.h"
#include "core/setting_values.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "system/server_certificate.h"
#include "system/startup.h"
#include "tests/net/log_capture.h"

namespace {

std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }
str as_str(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }
std::string data_file(char const* name) {
  return test_support::read_file(test_support::source_path(std::string("system/data/") + name));
}
str loopback4() { return str(char(127), char(0), char(0), char(1)); }
bool have_ipv6() {
  udp probe;
  return probe.open(0, ipv6_any_address(), false);
}

TEST(expand_bind_addresses, entries_become_address_and_port) {
  struct bind_case {
    char const* text;
    bool ipv4, ipv6;
    std::vector<std::string> entries;
  } const cases[] = {
      {"69 6969", true, true, {"0.0.0.0/69", "[::]/69", "0.0.0.0/6969", "[::]/6969"}},
      {"[::1]:8080 80", true, true, {"::1/8080", "0.0.0.0/80", "[::]/80"}},
      {"  80   443 ", true, false, {"0.0.0.0/80", "0.0.0.0/443"}},
      {"80", false, true, {"[::]/80"}},
      {"80", false, false, {}},
      {"127.0.0.1:5060", false, false, {"127.0.0.1/5060"}},
      {"", true, true, {}},
  };
  for (bind_case const& c : cases) {
    system_ipv4 = c.ipv4;
    system_ipv6 = c.ipv6;
    std::vector<str> out;
    expand_bind_addresses(c.text, out);
    std::vector<std::string> got;
    for (str const& e : out) got.push_back(text(e));
    EXPECT_EQ(got, c.entries) << c.text;
  }
  system_ipv4 = system_ipv6 = true;
}

TEST(web_link_host, default_ports_are_left_out) {
  str v6 = parse_ip_address("2001:db8::5");
  struct link_case {
    str local;
    int port;
    bool secure;
    char const* host;
  } const cases[] = {
      {str(), 80, false, "localhost"},         {str(), 8080, false, "localhost:8080"},
      {str(), 443, false, "localhost:443"},    {loopback4(), 443, true, "127.0.0.1"},
      {loopback4(), 80, true, "127.0.0.1:80"}, {v6, 8443, true, "[2001:db8::5]:8443"},
      {v6, 80, false, "[2001:db8::5]"},
  };
  for (link_case const& c : cases)
    EXPECT_EQ(text(web_link_host(c.local, c.port, c.secure)), c.host) << c.host;
}

// Every test that opens ports starts from closed lists. The web list is emptied by hand: an
// empty web port text after a non-empty one would reset the ports to 80 and 443.
class listening_ports : public ::testing::Test {
protected:
  void SetUp() override {
    system_ipv4 = system_ipv6 = true;
    startup_options.check_ports = false;
    for (setting n : {setting::ip_snmp_port, setting::ip_tftp_port}) store_setting(n, str());
    (void)open_snmp_ports();
    (void)open_tftp_ports();
    web_listen_ports.clear();
  }
  void TearDown() override { SetUp(); }
  net_test::log_capture log;
};

TEST_F(listening_ports, bare_ports_open_one_socket_per_family) {
  int a = test_support::free_port(), b = test_support::free_port();
  store_setting(setting::ip_tftp_port, str_format("%d %d", a, b));
  EXPECT_TRUE(open_tftp_ports());
  size_t expected = have_ipv6() ? 4 : 2;
  ASSERT_EQ(tftp_read_ports.size(), expected);
  EXPECT_EQ(tftp_read_ports[0].local_port(), a);
  EXPECT_EQ(tftp_read_ports[0].bind_address().length(), 4);
  EXPECT_EQ(tftp_read_ports.back().local_port(), b);
  // No change: the sockets stay as they are.
  int fd = tftp_read_ports[0].fd();
  EXPECT_FALSE(open_tftp_ports());
  EXPECT_EQ(tftp_read_ports[0].fd(), fd);
  // An empty setting turns the service off.
  store_setting(setting::ip_tftp_port, str());
  EXPECT_TRUE(open_tftp_ports());
  EXPECT_TRUE(tftp_read_ports.empty());
}

TEST_F(listening_ports, invalid_ports_take_the_default) {
  struct invalid_case {
    char const* setting;
    char const* line;
  } const cases[] = {
      {"127.0.0.1:0", "SNMP: Port number 0 is invalid, taking 161 instead"},
      {"127.0.0.1:65536", "SNMP: Port number 65536 is invalid, taking 161 instead"},
      {"127.0.0.1:snmp", "SNMP: Port number 0 is invalid, taking 161 instead"},
  };
  for (invalid_case const& c : cases) {
    log.reset();
    store_setting(setting::ip_snmp_port, c.setting);
    EXPECT_TRUE(open_snmp_ports());
    EXPECT_TRUE(log.has(c.line)) << c.setting;
    for (udp& s : snmp_read_ports) EXPECT_EQ(s.local_port(), 161);
    store_setting(setting::ip_snmp_port, str());
    EXPECT_TRUE(open_snmp_ports());
  }
}

TEST_F(listening_ports, web_sockets_keep_their_scheme_and_order) {
  int http = test_support::free_port(), https4 = test_support::free_port();
  int https6 = test_support::free_port();
  bool v6 = have_ipv6();
  store_setting(setting::ip_http_port, str_format("127.0.0.1:%d", http));
  store_setting(setting::ip_https_port, v6 ? str_format("[::1]:%d 127.0.0.1:%d", https6, https4)
                                           : str_format("127.0.0.1:%d", https4));
  EXPECT_TRUE(open_web_ports());
  ASSERT_EQ(web_listen_ports.size(), v6 ? 3u : 2u);
  EXPECT_FALSE(web_listen_ports[0].tls);
  EXPECT_EQ(web_listen_ports[0].port(), http);
  EXPECT_TRUE(web_listen_ports.back().tls);
  EXPECT_EQ(web_listen_ports.back().port(), https4);
  EXPECT_FALSE(open_web_ports());
  EXPECT_EQ(text(web_listen_port_text(true, loopback4())), std::to_string(https4));
  EXPECT_EQ(text(web_listen_port_text(false, str('\0', 16))), "");
  if (v6) {
    EXPECT_EQ(text(web_listen_port_text(true, str('\0', 16))), std::to_string(https6));
  }
  EXPECT_EQ(text(web_server_address(loopback4(), false)), "127.0.0.1:" + std::to_string(http));
  EXPECT_EQ(text(web_server_address(loopback4(), true)), "127.0.0.1:" + std::to_string(https4));
}

TEST_F(listening_ports, a_busy_web_port_is_dropped_without_check_ports) {
  tcp_tls_socket busy;
  ASSERT_TRUE(busy.open(0, loopback4()));
  int free = test_support::free_port();
  store_setting(setting::ip_http_port, str_format("127.0.0.1:%d 127.0.0.1:%d", busy.port(), free));
  store_setting(setting::ip_https_port, str());
  log.reset();
  EXPECT_TRUE(open_web_ports());
  EXPECT_TRUE(
      log.has("FATAL: Could not open TCP port " + std::to_string(busy.port()) + " for HTTP/HTTPS"));
  ASSERT_EQ(web_listen_ports.size(), 1u);
  EXPECT_EQ(web_listen_ports[0].port(), free);
}

// ---- Server certificate ----------------------------------------------------------------------

str first_certificate_der(std::string const& pem) {
  return pem_blocks(as_str(pem), "CERTIFICATE", nullptr);
}

class server_certificate : public ::testing::Test {
protected:
  void SetUp() override {
    default_server_pem = as_str(data_file("openssl_cert.pem") + data_file("openssl_key_pkcs1.pem"));
  }
  net_test::log_capture log;
};

TEST_F(server_certificate, loads_pem_made_by_openssl_req) {
  std::string cert = data_file("openssl_cert.pem");
  for (char const* key : {"openssl_key_pkcs1.pem", "openssl_key_pkcs8.pem"}) {
    load_server_certificate(str("garbage"), true);  // the default pair first
    auto before = tls_server_identity();
    load_server_certificate(as_str(cert + data_file(key)), true);
    auto now = tls_server_identity();
    ASSERT_NE(now, nullptr) << key;
    EXPECT_NE(now, before) << key;
    EXPECT_EQ(now->chain_length, 1);
    EXPECT_EQ(now->chain[0], first_certificate_der(cert)) << key;
  }
}

TEST_F(server_certificate, marker_lines_take_any_dashes_and_case) {
  std::string cert = data_file("openssl_cert.pem"), key = data_file("openssl_key_pkcs1.pem");
  auto replace = [](std::string s, std::string const& from, std::string const& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  cert = replace(cert, "-----BEGIN CERTIFICATE-----", "begin certificate");
  cert = replace(cert, "-----END CERTIFICATE-----", "---End Certificate-------");
  key = replace(key, "-----BEGIN RSA PRIVATE KEY-----", "--Begin RSA Private Key");
  load_server_certificate(str("garbage"), true);
  auto before = tls_server_identity();
  load_server_certificate(as_str("\r\n" + key + "\r\n" + cert), false);
  EXPECT_NE(tls_server_identity(), before);
  EXPECT_EQ(tls_server_identity()->chain[0], first_certificate_der(data_file("openssl_cert.pem")));
}

TEST_F(server_certificate, a_key_of_another_certificate_is_refused) {
  std::string cert = data_file("openssl_cert.pem");
  load_server_certificate(as_str(cert + data_file("openssl_key_pkcs8.pem")), true);
  auto good = tls_server_identity();
  ASSERT_NE(good, nullptr);
  struct bad_case {
    std::string key;
    char const* why;
  } const cases[] = {
      {data_file("other_key_pkcs1.pem"), "another key"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\n",
       "truncated"},
      {"-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n", "not base64"},
  };
  for (bad_case const& c : cases) {
    log.reset();
    load_server_certificate(as_str(cert + c.key), true);
    EXPECT_EQ(tls_server_identity(), good) << c.why;
    EXPECT_TRUE(log.has("Error reading certificate file: the key is not valid")) << c.why;
  }
}

TEST_F(server_certificate, missing_parts_load_the_default_pair) {
  std::string cert = data_file("openssl_cert.pem");
  struct missing_case {
    std::string pem;
    char const* why;
  } const cases[] = {
      {cert, "no key"},
      {data_file("openssl_key_pkcs1.pem"), "no certificate"},
      {"", "empty"},
  };
  for (missing_case const& c : cases) {
    load_server_certificate(as_str(cert + data_file("other_key_pkcs1.pem")), false);
    log.reset();
    load_server_certificate(as_str(c.pem), true);
    EXPECT_TRUE(log.has("Error reading certificate file: Loading defaults")) << c.why;
    ASSERT_NE(tls_server_identity(), nullptr);
    EXPECT_EQ(tls_server_identity()->chain[0], first_certificate_der(cert)) << c.why;
  }
  // Without the default: the pair in use stays.
  auto before = tls_server_identity();
  log.reset();
  load_server_certificate(as_str(cert), false);
  EXPECT_TRUE(log.has("Error reading certificate file: Final."));
  EXPECT_EQ(tls_server_identity(), before);
}

// A pasted ECDSA pair (as openssl makes it, SEC 1 and PKCS #8 keys) is served; its key is not
// one the TLS 1.0 engine can use.
TEST_F(server_certificate, ecdsa_pairs_are_loaded) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  std::string const dir = test_support::scratch_dir("ecdsa_pair");
  ASSERT_EQ(test_support::run_command(
                "cd " + dir + " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key && "
                "openssl req -x509 -new -key ec.key -sha256 -days 2 -subj /CN=ec.example -out "
                "ec.pem && openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec8.key"),
            0);
  std::string const cert = test_support::read_file(dir + "/ec.pem");
  for (char const* key : {"/ec.key", "/ec8.key"}) {
    load_server_certificate(as_str(data_file("openssl_cert.pem") + data_file("openssl_key_pkcs8.pem")),
                            false);
    ASSERT_TRUE(tls_server_identity()->has_rsa_key);
    load_server_certificate(as_str(cert + test_support::read_file(dir + key)), false);
    ASSERT_NE(tls_server_identity(), nullptr) << key;
    EXPECT_EQ(tls_server_identity()->chain[0], first_certificate_der(cert)) << key;
    EXPECT_FALSE(tls_server_identity()->has_rsa_key) << key;
  }
  // An ECDSA key with another certificate is refused like an RSA one.
  auto before = tls_server_identity();
  load_server_certificate(as_str(data_file("openssl_cert.pem") +
                                 test_support::read_file(dir + "/ec.key")),
                          false);
  EXPECT_EQ(tls_server_identity(), before);
}

TEST_F(server_certificate, setting_80_reloads_through_the_store_hook) {
  server_certificate_loader = load_server_certificate;
  std::string cert = data_file("openssl_cert.pem");
  (void)set_setting(setting::http_cert_file, as_str(cert + data_file("openssl_key_pkcs8.pem")),
                    false);
  EXPECT_EQ(tls_server_identity()->chain[0], first_certificate_der(cert));
  (void)set_setting(setting::http_cert_file, str(), false);
  server_certificate_loader = nullptr;
}

TEST(made_certificate, key_and_certificate_read_back) {
  // 2048 bits: TLS refuses smaller RSA keys (OpenSSL's security level 2, as browsers do).
  str pem = make_server_pem(2048, "pbx.example.com");
  ASSERT_FALSE(pem.is_empty());
  str der = pem_blocks(pem, "CERTIFICATE", nullptr);
  str modulus, exponent;
  ASSERT_TRUE(certificate_public_key(der, &modulus, &exponent));
  EXPECT_EQ(text(exponent), std::string("\x01\x00\x01", 3));
  EXPECT_EQ(modulus.length(), 256);
  rsa_key key;
  rsa_key_init(&key);
  ASSERT_TRUE(rsa_private_key_from_der(pem_blocks(pem, "PRIVATE KEY", nullptr), &key));
  EXPECT_EQ(text(big_to_byte_str(&key.n)), text(modulus));
  str name, common_name;
  certificate_ca_name(der, &name, &common_name);
  EXPECT_EQ(text(common_name), "pbx.example.com");
  // The signature is the key's own over the signed part.
  load_server_certificate(pem, false);
  EXPECT_EQ(tls_server_identity()->chain[0], der);
}

TEST(made_certificate, der_integers_are_minimal_and_unsigned) {
  struct integer_case {
    std::string bytes, der;
  } const cases[] = {
      {"", std::string("\x02\x01\x00", 3)},
      {std::string("\x00\x00\x05", 3), std::string("\x02\x01\x05", 3)},
      {"\x80", std::string("\x02\x02\x00\x80", 4)},
      {"\x7f\xff", "\x02\x02\x7f\xff"},
  };
  for (integer_case const& c : cases) EXPECT_EQ(text(der_unsigned_integer(as_str(c.bytes))), c.der);
}

TEST(default_certificate, made_once_and_kept_private) {
  std::string dir = test_support::scratch_dir("default_certificate");
  char old[1024];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  test_support::write_file(default_certificate_file, "-----BEGIN CERTIFICATE-----\nAAAA\n");
  prepare_default_certificate();
  std::string made = test_support::read_file(default_certificate_file);
  EXPECT_NE(made.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(made, text(default_server_pem));
  struct stat st {};
  ASSERT_EQ(::stat(default_certificate_file, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  prepare_default_certificate();
  EXPECT_EQ(test_support::read_file(default_certificate_file), made);
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
