// Black-box tests of the velmora binary: command line, foreground and daemon start, stop by
// SIGTERM, the web listening socket and its connection threads (with curl as the client).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::spawn_velmora;
using test_support::velmora_binary;

bool connectable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits (at most 20 s) until the port accepts connections.
bool wait_for_port(int port) {
  for (int i = 0; i < 200; i++) {
    if (connectable(port)) return true;
    ::usleep(100000);
  }
  return false;
}

// Waits (at most 20 s) for a child; its exit code, or -1.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 200; i++) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A data folder whose settings keep the test daemon off the well-known ports: HTTPS on a free
// port, SIP on free loopback ports, SNMP and TFTP off. `extra` holds more setting elements (a
// later one wins).
std::string prepare_dir(std::string const& name, int https_port, std::string const& extra = "") {
  std::string dir = test_support::scratch_dir(name);
  test_support::write_file(dir + "/pbx.xml",
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
                           "<ip_https_port>" +
                               std::to_string(https_port) +
                               "</ip_https_port>"
                               "<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port>"
                               "<ip_sip_udp_port>127.0.0.1:" +
                               std::to_string(test_support::free_port()) +
                               "</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:" +
                               std::to_string(test_support::free_port()) +
                               "</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:" +
                               std::to_string(test_support::free_port()) + "</ip_sip_tls_port>" +
                               extra + "</pbx-config>\n");
  // A key made once for the test run: making one per start would only slow the tests.
  static std::string const pem =
      test_support::read_file(test_support::source_path("interop/data/daemon_server.pem"));
  test_support::write_file(dir + "/server_certificate.pem", pem);
  return dir;
}

class daemon_binary : public ::testing::Test {
protected:
  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
  }
};

TEST_F(daemon_binary, version_prints_and_exits_zero) {
  std::string out;
  EXPECT_EQ(test_support::run_command(velmora_binary() + " --version 2>&1", &out), 0);
  EXPECT_EQ(out, "Version: 4.0.0.3204\n");
}

TEST_F(daemon_binary, bad_command_lines_print_usage_and_fail) {
  struct bad_case {
    char const* arguments;
    char const* named;
  };
  bad_case const cases[] = {
      {"--bogus", "--bogus"},       {"--http-port", "--http-port"}, {"--no-daemon --dir", "--dir"},
      {"--version2", "--version2"}, {"-- --version", "--"},
  };
  for (bad_case const& c : cases) {
    std::string out;
    int rc = test_support::run_command(velmora_binary() + " " + c.arguments + " 2>&1", &out);
    EXPECT_EQ(rc, 1) << c.arguments;
    EXPECT_NE(out.find(std::string("Error parsing ") + c.named + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("usage: hadrune\r\n"), std::string::npos) << c.arguments;
  }
}

TEST_F(daemon_binary, foreground_start_serves_and_stops_on_sigterm) {
  std::string dir = prepare_dir("foreground", test_support::free_port());
  // Files in a folder of the web directory are served to anybody, without a login.
  ::mkdir((dir + "/html").c_str(), 0755);
  ::mkdir((dir + "/html/files").c_str(), 0755);
  test_support::write_file(dir + "/html/files/hello.txt", "hello\n");
  int port = test_support::free_port();
  pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                            dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(port));
  std::string body;
  if (test_support::have_program("curl")) {
    EXPECT_EQ(test_support::run_command(
                  "curl -s http://127.0.0.1:" + std::to_string(port) + "/files/hello.txt", &body),
              0);
    EXPECT_EQ(body, "hello\n");
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_EQ(err.rfind("Starting up\n", 0), 0u) << err;
  EXPECT_NE(err.find("Restoring default configuration"), std::string::npos);
  EXPECT_NE(err.find("Shutting down"), std::string::npos);
  EXPECT_NE(test_support::read_file(dir + "/domains/1.xml").find("<name>localhost</name>"),
            std::string::npos);
  // The command-line port is for this run only.
  std::string settings = test_support::read_file(dir + "/pbx.xml");
  EXPECT_NE(settings.find("<ip_http_port>80</ip_http_port>"), std::string::npos);
}

TEST_F(daemon_binary, second_start_keeps_the_existing_domain) {
  std::string dir = prepare_dir("restart", test_support::free_port());
  for (int run = 0; run < 2; run++) {
    int port = test_support::free_port();
    pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                              dir + "/stderr.txt");
    ASSERT_TRUE(wait_for_port(port));
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(pid), 0);
  }
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_EQ(err.find("Restoring default configuration"),
            err.rfind("Restoring default configuration"));
  EXPECT_TRUE(test_support::read_file(dir + "/domains/2.xml").empty());
}

// The key of the trunks' line values is made at the first start, kept (mode 0600) over a
// restart, and is another one in another installation.
TEST_F(daemon_binary, trunk_line_key_is_made_once_per_installation) {
  auto start_and_stop = [](std::string const& dir) {
    int port = test_support::free_port();
    pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                              dir + "/stderr.txt");
    if (!wait_for_port(port)) return false;
    ::kill(pid, SIGTERM);
    return wait_exit(pid) == 0;
  };
  std::string const first = prepare_dir("line_key_first", test_support::free_port());
  std::string const other = prepare_dir("line_key_other", test_support::free_port());
  ASSERT_TRUE(start_and_stop(first));
  std::string const key = test_support::read_file(first + "/trunk_line.key");
  EXPECT_EQ(key.size(), 65u) << key;
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 64u) << key;
  struct stat st {};
  ASSERT_EQ(::stat((first + "/trunk_line.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(start_and_stop(first));
  EXPECT_EQ(test_support::read_file(first + "/trunk_line.key"), key);
  ASSERT_TRUE(start_and_stop(other));
  EXPECT_NE(test_support::read_file(other + "/trunk_line.key"), key);
}

TEST_F(daemon_binary, daemon_mode_writes_the_pid_file) {
  std::string dir = prepare_dir("daemon", test_support::free_port());
  int port = test_support::free_port();
  EXPECT_EQ(
      test_support::run_command(velmora_binary() + " --dir " + dir + " --pidfile velmora.pid" +
                                " --http-port " + std::to_string(port)),
      0);
  ASSERT_TRUE(wait_for_port(port));
  int pid = std::atoi(test_support::read_file(dir + "/velmora.pid").c_str());
  ASSERT_GT(pid, 1);
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) ::usleep(100000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(daemon_binary, unusable_web_port_is_fatal) {
  std::string dir = prepare_dir("busy", test_support::free_port());
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  pid_t pid = spawn_velmora(
      {"--no-daemon", "--ipv6", "false", "--dir", dir, "--http-port", std::to_string(port)},
      dir + "/stderr.txt");
  EXPECT_EQ(wait_exit(pid), 1);
  ::close(busy);
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_NE(err.find("FATAL: Could not open TCP port " + std::to_string(port) + " for HTTP/HTTPS"),
            std::string::npos)
      << err;
}

TEST_F(daemon_binary, concurrent_and_slow_clients_are_served) {
  if (!test_support::have_program("curl")) GTEST_SKIP() << "curl missing";
  std::string dir = prepare_dir("clients", test_support::free_port());
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  // A phone's file too big to be read whole is streamed from the "tftp" folder.
  ::mkdir((dir + "/tftp").c_str(), 0755);
  test_support::write_file(dir + "/tftp/big.bin", big);
  int port = test_support::free_port();
  pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                            dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(port));
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Ten clients at once: the accept rate limit delays them but every one is answered.
  std::string out;
  test_support::run_command(
      "for i in 1 2 3 4 5 6 7 8 9 10; do curl -s -m 20 -o /dev/null -w "
      "'%{http_code}\\n' " +
          url + "/tftp/big.bin & done; wait",
      &out);
  EXPECT_EQ(out, "200\n200\n200\n200\n200\n200\n200\n200\n200\n200\n");
  // A slow reader gets the whole file streamed in chunks.
  EXPECT_EQ(test_support::run_command("curl -s -m 30 --limit-rate 200k -o " + dir + "/copy.bin " +
                                      url + "/tftp/big.bin"),
            0);
  std::string copy = test_support::read_file(dir + "/copy.bin");
  EXPECT_EQ(copy.size(), big.size());
  EXPECT_TRUE(copy == big);
  EXPECT_EQ(test_support::run_command(
                "curl -s -o /dev/null -w '%{http_code}' " + url + "/tftp/missing.txt", &out),
            0);
  EXPECT_EQ(out, "404");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Starts the daemon in `dir` with more arguments, waits for its web port and stops it.
int run_once(std::string const& dir, std::vector<std::string> more) {
  int port = test_support::free_port();
  std::vector<std::string> args = {"--no-daemon", "--dir", dir, "--http-port",
                                   std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  pid_t pid = spawn_velmora(args, dir + "/stderr.txt");
  if (!wait_for_port(port)) {
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    return -1;
  }
  ::kill(pid, SIGTERM);
  return wait_exit(pid);
}

TEST_F(daemon_binary, first_start_restores_the_named_default_configuration) {
  // A Config document as the default.
  std::string first = prepare_dir("default_xml", test_support::free_port());
  test_support::write_file(first + "/mine.xml",
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Config>"
                           "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">"
                           "pbx.example.com</Column></SetEntry></Config>");
  ASSERT_EQ(run_once(first, {"--default", "mine.xml"}), 0);
  EXPECT_NE(test_support::read_file(first + "/domains/1.xml").find("pbx.example.com"),
            std::string::npos);
  // A tar archive made by GNU tar from that configuration, named by an absolute path.
  if (!test_support::have_program("tar")) GTEST_SKIP() << "tar missing";
  // The archive carries settings of its own (a restore replaces the settings file): they keep
  // the test daemon off the well-known ports.
  std::string second = prepare_dir("default_tar", test_support::free_port());
  test_support::write_file(first + "/pbx.xml", test_support::read_file(second + "/pbx.xml"));
  ASSERT_EQ(
      test_support::run_command("tar cf " + first + "/backup.tar -C " + first + " domains pbx.xml"),
      0);
  ASSERT_EQ(run_once(second, {"--default", first + "/backup.tar"}), 0);
  std::string err = test_support::read_file(second + "/stderr.txt");
  EXPECT_NE(err.find("Restoring default configuration"), std::string::npos) << err;
  EXPECT_NE(err.find("Restart"), std::string::npos) << err;
  EXPECT_NE(test_support::read_file(second + "/domains/1.xml").find("pbx.example.com"),
            std::string::npos);
}

TEST_F(daemon_binary, a_missing_default_archive_still_gives_a_domain) {
  std::string dir = prepare_dir("default_missing", test_support::free_port());
  ASSERT_EQ(run_once(dir, {"--default", "missing.tar"}), 0);
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_NE(err.find("Cannot restore default configuration"), std::string::npos) << err;
  EXPECT_NE(err.find("No domain found, creating default domain"), std::string::npos) << err;
  EXPECT_NE(test_support::read_file(dir + "/domains/1.xml").find("<name>localhost</name>"),
            std::string::npos);
}

TEST_F(daemon_binary, https_serves_files_over_tls_1_3_and_1_2) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  int https = test_support::free_port();
  std::string dir = prepare_dir("https", https);
  ::mkdir((dir + "/html").c_str(), 0755);
  ::mkdir((dir + "/html/files").c_str(), 0755);
  test_support::write_file(dir + "/html/files/hello.txt", "hello over tls\n");
  int port = test_support::free_port();
  pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                            dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(https));
  char const* const suites[] = {"+VERS-TLS1.3:+AES-256-GCM:+AEAD",
                                "+VERS-TLS1.2:+ECDHE-RSA:+CHACHA20-POLY1305:+AEAD"};
  for (char const* suite : suites) {
    std::string out;
    // Standard input stays open a moment: at its end gnutls-cli sends close_notify, and a
    // server that receives one closes at once without answering (RFC 2246 7.2.1).
    std::string command =
        "(printf 'GET /files/hello.txt HTTP/1.0\\r\\n\\r\\n'; sleep 1) | timeout 20 gnutls-cli "
        "--insecure --priority 'NONE:" +
        std::string(suite) + ":+GROUP-ALL:+COMP-NULL:+SIGN-ALL' -p " + std::to_string(https) +
        " 127.0.0.1 2>&1";
    EXPECT_EQ(test_support::run_command(command, &out), 0) << suite << "\n" << out;
    EXPECT_NE(out.find("HTTP/1.0 200 Ok"), std::string::npos) << suite << "\n" << out;
    EXPECT_NE(out.find("hello over tls"), std::string::npos) << suite << "\n" << out;
  }
  // The certificate presented is the installation's own.
  std::string out;
  test_support::run_command(
      "printf '' | timeout 20 gnutls-cli --insecure --print-cert --priority "
      "'NORMAL:-VERS-ALL:+VERS-TLS1.3' -p " +
          std::to_string(https) + " 127.0.0.1 2>&1",
      &out);
  std::string pem = test_support::read_file(dir + "/server_certificate.pem");
  std::string first_line = pem.substr(28, 64);
  EXPECT_NE(out.find(first_line), std::string::npos) << out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(daemon_binary, first_start_makes_a_private_key_of_its_own) {
  int https = test_support::free_port();
  std::string dir = prepare_dir("own_key", https);
  ::unlink((dir + "/server_certificate.pem").c_str());
  int port = test_support::free_port();
  pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                            dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(https));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string made = test_support::read_file(dir + "/server_certificate.pem");
  EXPECT_NE(made.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/server_certificate.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second start keeps it.
  pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                      dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(https));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(test_support::read_file(dir + "/server_certificate.pem"), made);
  if (test_support::have_program("openssl")) {
    std::string out;
    EXPECT_EQ(test_support::run_command(
                  "openssl rsa -check -noout -in " + dir + "/server_certificate.pem 2>&1", &out),
              0)
        << out;
    EXPECT_EQ(test_support::run_command(
                  "openssl x509 -noout -subject -in " + dir + "/server_certificate.pem 2>&1", &out),
              0)
        << out;
  }
}

// One UDP exchange with the daemon: the answer, or empty after two seconds.
std::string udp_exchange(int port, std::string const& request) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buffer[1500];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST_F(daemon_binary, snmp_sntp_and_tftp_sockets_are_served) {
  int snmp = -1, sntp = -1, tftp = -1;
  std::string dir;
  pid_t pid = -1;
  bool serving = false;
  // Seven ports free when chosen: a program beside this test (an outgoing connection takes its
  // port from the same range) may take one before the daemon binds it, and the daemon then
  // ends. Start again on new ports, as the other interop tests' exchanges do.
  for (int attempt = 0; attempt < 3 && !serving; attempt++) {
    snmp = test_support::free_port(), sntp = test_support::free_port();
    tftp = test_support::free_port();
    int const https = test_support::free_port();
    dir = prepare_dir(
        "udp", https,
        "<ip_snmp_port>127.0.0.1:" + std::to_string(snmp) + "</ip_snmp_port><ip_tftp_port>" +
            std::to_string(tftp) + "</ip_tftp_port><ip_ntp_port>" + std::to_string(sntp) +
            "</ip_ntp_port><ip_snmp_community>velmora-test</ip_snmp_community>"
            "<snmp_trusted_ip>localhost</snmp_trusted_ip>");
    int const port = test_support::free_port();
    pid = spawn_velmora(
        {"--no-daemon", "--log", "9", "--dir", dir, "--http-port", std::to_string(port)},
        dir + "/stderr.txt");
    bool ended = false;
    for (int i = 0; i < 200 && !serving && !ended; i++) {
      serving = connectable(port);
      ended = !serving && ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!serving && !ended) ::usleep(100000);
    }
    if (!serving) {
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      if (test_support::read_file(dir + "/stderr.txt").find("Could not bind") == std::string::npos)
        break;
    }
  }
  ASSERT_TRUE(serving) << test_support::read_file(dir + "/stderr.txt").substr(0, 3000);
  // RFC 4330: a client request (version 4, mode 3) gets a server reply (mode 4).
  std::string request(48, '\0');
  request[0] = 0x23;
  std::string reply = udp_exchange(sntp, request);
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0] & 7, 4);
  // A read request for a file nobody has gets ERROR 1 from the listening port.
  EXPECT_EQ(udp_exchange(tftp, std::string("\0\1a.cfg\0octet\0", 15)),
            std::string("\0\5\0\1File Not Found\0", 19));
  if (test_support::have_program("snmpget")) {
    std::string out;
    EXPECT_EQ(test_support::run_command(
                  "snmpget -v1 -c velmora-test -t 2 -r 2 -On 127.0.0.1:" + std::to_string(snmp) +
                      " .1.3.6.1.4.1.58213.1.16.0 2>&1",
                  &out),
              0)
        << out;
    EXPECT_NE(out.find(".1.3.6.1.4.1.58213.1.16.0 = INTEGER: "), std::string::npos) << out;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_NE(err.find("TFTP: File a.cfg not found"), std::string::npos) << err;
}

// SIGTERM stops the SIP threads before the tables are written: a SIP TCP connection that is
// still open is closed and the daemon ends normally.
TEST_F(daemon_binary, sigterm_with_an_open_sip_connection_ends_normally) {
  int sip_tcp = test_support::free_port();
  std::string dir =
      prepare_dir("sip-stop", test_support::free_port(),
                  "<ip_sip_tcp_port>127.0.0.1:" + std::to_string(sip_tcp) + "</ip_sip_tcp_port>");
  int port = test_support::free_port();
  pid_t pid = spawn_velmora(
      {"--no-daemon", "--log", "9", "--dir", dir, "--http-port", std::to_string(port)},
      dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(port));
  ASSERT_TRUE(wait_for_port(sip_tcp));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sip_tcp));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  std::string const accepted =
      "SIP port accept from 127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  std::string err;
  // Bounded wait until the daemon has taken this connection into its table.
  for (int i = 0; i < 200; i++) {
    err = test_support::read_file(dir + "/stderr.txt");
    if (err.find(accepted) != std::string::npos) break;
    ::usleep(100000);
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_NE(err.find("closed, the SIP threads stop"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down"), std::string::npos) << err;
}

}  // namespace
