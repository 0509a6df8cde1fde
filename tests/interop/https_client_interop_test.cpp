// HTTPS requests of the HTTP client against real TLS servers on loopback: gnutls-serv in its
// HTTP mode, openssl s_server -WWW and python3's http.server wrapped in ssl, with certificates
// made by `openssl req -x509` at test time. A server is trusted only when its certificate is
// among the trusted roots and names the host of the URL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/http_client_tls.h"
#include "net/http_client.h"
#include "tests/interop/dns_route_peer_process.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/support/test_support.h"

namespace {

using crypto_test::to_std_string;
using crypto_test::to_str;

// Built from pointer and length, so the bytes need no terminating zero.
std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

// What the servers speak: GnuTLS's usual TLS 1.3 and 1.2.
char const* const gnutls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// A server program started by the test, ended (by its pid) when the object goes.
class server_process {
public:
  // Picked when the object is made, before any program runs, so a test can also write the number
  // into a shell command itself, as the s_server test does.
  int port = test_support::free_port();

  // Starts `args` ("PORT" stands for `port`) and waits until it accepts connections.
  bool start(std::vector<std::string> args, std::string const& log_path) {
    // Only an argument that is exactly "PORT" is replaced, not one that contains it. `args` is a
    // copy, so the caller's list stays as it was.
    for (std::string& a : args)
      if (a == "PORT") a = std::to_string(port);
    if (!program_.start(args, log_path)) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Up to 100 tries with 0.1 s between them give a slow server about 10 s; a program that exits
    // early ends the wait at once. The successful try is a real connection that closes without
    // sending a byte, so a server used here must survive that and go on accepting.
    for (int attempt = 0; attempt < 100 && program_.running(); attempt++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      // Closed before the result is looked at, so a failed try leaves no descriptor open either.
      close(fd);
      if (listening) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  std::string url_host_port(std::string const& host) const {
    return host + ":" + std::to_string(port);
  }

private:
  interop_test::peer_process program_;
};

// Captures the log lines of one request.
class log_lines {
public:
  // Make the object just before the request: it opens all categories at level 9, so that the lines
  // a test looks for are not filtered out. It keeps no lines itself; has() reads the global
  // entries.
  log_lines() {
    set_log_up(true);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(-1);
    log_message(log_general, 0, str("test: log reset"));
    log_close();
  }
  bool has(std::string const& prefix) const {
    bool found = false;
    log_mutex.lock();
    for (log_entry const& e : log_entries)
      if (text(e.text).compare(0, prefix.size(), prefix) == 0) found = true;
    log_mutex.unlock();
    return found;
  }
};

http_client_request https_get(std::string const& host_port, std::string const& path) {
  http_client_request r;
  r.host_port = str(host_port.c_str());
  r.path = str(path.c_str());
  r.method = str("GET");
  r.extra_headers = str("Accept: */*\r\n");
  r.kind = 1;
  return r;
}

// Certificates made once per run: "good" names 127.0.0.1 (and localhost), "named" only
// www.velmora.test, "stranger" is good's twin that is never trusted.
std::string cert_dir;

// The certificates are shared by the suite, while trusted roots, timeout and the served file are
// set anew for each test. Roots and timeout are global to the client, hence the clean-up in
// TearDown.
class https_interop : public ::testing::Test {
protected:
  // An empty `cert_dir` is the sign for SetUp to skip the test, so it stays empty when openssl is
  // missing.
  static void SetUpTestSuite() {
    if (!test_support::have_program("openssl")) return;
    cert_dir = test_support::scratch_dir("https_certs");
    struct {
      char const* name;
      char const* names;
    } const certificates[] = {
        {"good", "IP:127.0.0.1,DNS:localhost"},
        {"named", "DNS:www.velmora.test"},
        {"stranger", "IP:127.0.0.1,DNS:localhost"},
    };
    for (auto const& c : certificates) {
      std::string command = std::string("cd ") + cert_dir +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2" +
                            " -keyout " + c.name + ".key -out " + c.name +
                            ".pem -subj /CN=" + c.name + " -addext subjectAltName=" + c.names +
                            " >/dev/null 2>&1";
      if (test_support::run_command(command) != 0) cert_dir.clear();
    }
  }
  void SetUp() override {
    if (cert_dir.empty()) GTEST_SKIP() << "openssl is missing or could not make the certificates";
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE and end the whole
    // test program; the handshake test below provokes such closes.
    signal(SIGPIPE, SIG_IGN);
    http_client_tls_register();
    // Saved before it is changed, so TearDown can put it back; the 10 s keep a server that stops
    // answering from holding up the run.
    saved_timeout_ = http_client_timeout_seconds;
    http_client_timeout_seconds = 10;
    trust("good");
    test_support::write_file(cert_dir + "/phone.cfg", body_);
  }
  void TearDown() override {
    http_client_timeout_seconds = saved_timeout_;
    clear_trusted_roots();
  }
  // Replaces the roots rather than adding to them; a null name leaves none. The certificates are
  // self-signed, so the server's own certificate serves as its root. A test may call this again
  // while a server runs, to change what the next request trusts.
  static void trust(char const* name) {
    clear_trusted_roots();
    if (name)
      add_trusted_root(pem_blocks(to_str(test_support::read_file(cert_dir + "/" + name + ".pem")),
                                  "CERTIFICATE", nullptr));
  }
  std::string cert(char const* name) const { return cert_dir + "/" + name + ".pem"; }
  std::string key(char const* name) const { return cert_dir + "/" + name + ".key"; }
  // `name` picks both certificate and key, which must belong together. "timeout 60" ends the
  // server even if the test program dies before it can.
  bool start_gnutls(server_process& server, char const* name) const {
    return server.start(
        {"timeout", "60", "gnutls-serv", "--http", "--httpdata=" + cert_dir + "/phone.cfg",
         std::string("--priority=") + gnutls_priority, "--x509certfile", cert(name),
         "--x509keyfile", key(name), "-p", "PORT"},
        cert_dir + "/gnutls_serv.log");
  }

  std::string const body_ = "# provisioning file\nsip_server=127.0.0.1\nline=42\n";

private:
  // GoogleTest runs TearDown even when SetUp skips, and then this initial value is what goes into
  // the client's timeout.
  int saved_timeout_ = 60;
};

TEST_F(https_interop, gnutls_serv_answers_a_request) {
  if (!test_support::have_program("gnutls-serv")) GTEST_SKIP() << "gnutls-serv missing";
  server_process server;
  ASSERT_TRUE(start_gnutls(server, "good"));
  http_client_result result =
      http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/phone.cfg"));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(text(result.body), body_);
  EXPECT_EQ(text(result.content_type), "application/octet-stream");
}

TEST_F(https_interop, servers_it_cannot_trust_are_refused) {
  if (!test_support::have_program("gnutls-serv")) GTEST_SKIP() << "gnutls-serv missing";
  struct {
    char const* what;
    char const* certificate;
    char const* trusted;
    char const* reason;
  } const cases[] = {
      {"unknown root", "stranger", "good", "unknown root"},
      {"no roots at all", "good", nullptr, "unknown root"},
      {"wrong name", "named", "named", "name does not match"},
  };
  for (auto const& c : cases) {
    server_process server;
    ASSERT_TRUE(start_gnutls(server, c.certificate)) << c.what;
    // Overrides the "good" root from SetUp, and has to come before the request.
    trust(c.trusted);
    log_lines log;
    http_client_result result =
        http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/phone.cfg"));
    // Status 0 means that no HTTP answer was taken. The log is checked as well, since the status
    // alone would not tell a refused certificate from a failed connection.
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_TRUE(result.body.is_empty()) << c.what;
    EXPECT_TRUE(
        log.has(std::string("TLS: Refusing the certificate of server \"127.0.0.1\": ") + c.reason))
        << c.what;
    EXPECT_TRUE(log.has("HTTP client: TLS with 127.0.0.1:")) << c.what;
  }
}

// A peer that takes the connection and hangs up (or answers in plain text) in the middle of
// the handshake.
TEST_F(https_interop, servers_that_break_off_the_handshake_fail_cleanly) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  struct {
    char const* what;
    char const* answer;
    char const* line;
  } const cases[] = {
      {"hang-up", "", "HTTP client: 127.0.0.1:"},
      {"plain HTTP answer", "HTTP/1.0 400 Bad Request\\r\\n\\r\\n",
       "HTTP client: TLS with 127.0.0.1:"},
  };
  for (auto const& c : cases) {
    // The probe connection of server_process::start sends nothing, so recv returns empty and the
    // script goes on to the next accept; the client's request then gets the answer. For "hang-up"
    // the answer is empty and the connection just closes. The doubled backslashes leave \r\n for
    // Python to turn into line ends.
    std::string script =
        std::string("import socket,sys\n") +
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(4)\n"
        "while True:\n"
        "  c,_=s.accept(); c.settimeout(10)\n"
        "  if c.recv(5): c.sendall(b'" +
        c.answer +
        "')\n"
        "  c.close()\n";
    test_support::write_file(cert_dir + "/breaker.py", script);
    server_process server;
    ASSERT_TRUE(
        server.start({"python3", cert_dir + "/breaker.py", "PORT"}, cert_dir + "/breaker.log"))
        << c.what;
    // The two expected prefixes differ in "TLS with", so a dropped connection and an answer that
    // is not TLS are told apart.
    log_lines log;
    http_client_result result =
        http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/"));
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_TRUE(log.has(c.line)) << c.what;
  }
}

TEST_F(https_interop, openssl_s_server_serves_a_file) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  // The shell is needed to change the directory. The port is written into the command because
  // start() replaces only whole arguments, and exec puts openssl in the shell's place, so the pid
  // to be ended is the server's.
  server_process server;
  // -WWW serves the files of its working directory.
  ASSERT_TRUE(server.start(
      {"sh", "-c",
       "cd " + cert_dir + " && exec openssl s_server -accept " + std::to_string(server.port) +
           " -cert good.pem -key good.key -tls1_2 -WWW -quiet"},
      cert_dir + "/s_server.log"));
  http_client_result result =
      http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/phone.cfg"));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(text(result.body), body_);
  // The same server, accepted a moment ago, must now be refused: the roots count for each request,
  // not just for the first one to a host.
  trust("named");
  EXPECT_EQ(http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/phone.cfg")).status,
            0);
}

TEST_F(https_interop, python_https_server_serves_a_file) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  server_process server;
  ASSERT_TRUE(
      server.start({"python3", test_support::source_path("interop/data/https_files_server.py"),
                    "PORT", cert("good"), key("good"), cert_dir},
                   cert_dir + "/python_server.log"));
  http_client_result result =
      http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/phone.cfg"));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(text(result.body), body_);
  // This file is not there. The 404 has to come through as an HTTP status over a working TLS
  // connection, unlike the 0 of a failed one.
  EXPECT_EQ(
      http_client_perform(https_get(server.url_host_port("127.0.0.1"), "/nothing.cfg")).status,
      404);
}

}  // namespace
