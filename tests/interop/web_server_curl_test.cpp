// The web server against curl, openssl and gnutls-cli: status lines and header order, entity
// tags and 304, keep-alive and closing, HTTPS, provisioning downloads with stand-ins of the
// provisioning subsystem, and hostile clients (slow, oversized, path tricks).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>

#include "core/file.h"
#include "tests/interop/web_server_runner.h"

namespace {

using web_server_runner::text;

// Drives one in-process server with command-line clients and a raw socket, and compares the text
// they get back. The server is started once for the suite and stopped after it, so the tests share
// its sessions, files, time limits and provisioning functions. These are all set before the
// listeners start. The last test also reads the count of connection threads directly, which works
// only because the server runs in the same process.
web_server_runner::server& web() {
  static web_server_runner::server s;
  return s;
}

// Stand-ins of the provisioning subsystem: one entry that serves a fixed file.
str fixed_entry(str const& name, str const&) { return name == "phone.cfg" ? str("e1") : str(); }
// Ignores who asks and for what, so the provisioning test can compare the whole download, line end
// included.
str fixed_file(std::vector<int> const&, str const&, parameter_map const&) {
  return "<config>fixed</config>\n";
}

class web_server_curl : public ::testing::Test {
public:
  // The folders, limits and function pointers must be in place before start(), which begins
  // serving at once. start() also makes this folder the working directory, so later tests can
  // write and name files without a path.
  static void SetUpTestSuite() {
    std::string dir = test_support::scratch_dir("web");
    std::filesystem::create_directories(dir + "/html");
    std::filesystem::create_directories(dir + "/recordings");
    test_support::write_file(dir + "/html/logo.gif", "GIF89a-logo");
    test_support::write_file(dir + "/pbx.xml.secret", "secret");
    test_support::write_file(dir + "/recordings/x", "secret");
    // The idle limit is twice the head limit, so a client that trickles bytes meets the head limit
    // first.
    web_idle_limit_ms = 3000;
    web_head_time_limit_ms = 1500;
    web_pause_unit_ms = 100;
    pnp_file_finder = fixed_entry;
    generated_file_writer = fixed_file;
    web().start(dir);
  }
  static void TearDownTestSuite() { web().stop(); }

protected:
  // A skip raised here keeps the test body from running, so the tests need no check for curl of
  // their own.
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl missing";
  }
  // The exit status is dropped: a transfer that fails or passes 20 s shows only as text that does
  // not match what the caller expects.
  static std::string curl(std::string const& arguments) {
    std::string out;
    test_support::run_command("curl -s -m 20 " + arguments + " 2>&1", &out);
    return out;
  }
  // Stores the session again under the same id on each call, replacing the earlier record.
  // session() takes pbx_mutex, so the caller must not hold it. The result has no trailing space;
  // callers add one before the next argument.
  static std::string admin_cookie() {
    return "-H 'Cookie: session=" + web().session(0, "admin67890abcdefghij") + "'";
  }
  // The header names of an answer, in order.
  static std::string header_names(std::string const& answer) {
    // Needs an answer with a complete head. It starts after the status line and stops at the blank
    // line: "HTTP/1.1 200 Ok", "Date: x", "Server: y" gives "Date,Server,". A repeated header is
    // listed each time it occurs.
    std::string names;
    size_t at = answer.find("\r\n") + 2, end = answer.find("\r\n\r\n");
    while (at < end) {
      size_t line_end = answer.find("\r\n", at);
      names += answer.substr(at, answer.find(':', at) - at) + ",";
      at = line_end + 2;
    }
    return names;
  }
};

TEST_F(web_server_curl, answers_keep_their_status_lines_and_header_order) {
  std::string cert = curl("-i " + web().url("/cert.txt"));
  // The 17 characters include the line end, so a longer reason phrase would fail too.
  EXPECT_EQ(cert.substr(0, 17), "HTTP/1.1 200 Ok\r\n");
  EXPECT_EQ(header_names(cert),
            "Date,Content-Length,Server,Connection,Keep-Alive,Cache-Control,Content-Type,");
  std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  EXPECT_TRUE(std::regex_search(cert, date)) << cert;

  std::string page = curl("-i " + admin_cookie() + " " + web().url("/reg_index.htm"));
  EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 Ok\r\n");
  EXPECT_EQ(header_names(page),
            "Date,Content-Type,Cache-Control,Cache-Control,Server,Content-Length,");
  EXPECT_NE(page.find("Cache-Control: no-cache\r\nCache-Control: no-store\r\n"), std::string::npos);

  // Sent without the cookie, unlike the page above, so it is answered with a redirect that sets
  // one.
  std::string redirect = curl("-i " + web().url("/"));
  EXPECT_EQ(redirect.substr(0, 32), "HTTP/1.1 302 Moved Temporarily\r\n");
  EXPECT_EQ(header_names(redirect),
            "Location,Content-Type,Cache-Control,Cache-Control,Set-Cookie,Content-Length,");

  std::string missing = curl("-i " + admin_cookie() + " " + web().url("/nothing.gif"));
  EXPECT_EQ(missing.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(header_names(missing), "Content-Type,Cache-Control,Cache-Control,Content-Length,");

  // Neither this request nor the HEAD one below carries a session, yet both get 501 and not the
  // redirect: the method alone decides here.
  std::string other = curl("-i -X DELETE " + web().url("/x.htm"));
  EXPECT_EQ(other.substr(0, 30), "HTTP/1.1 501 Not Implemented\r\n");
  std::string head = curl("-I " + web().url("/x.htm"));
  EXPECT_EQ(head.substr(0, 30), "HTTP/1.1 501 Not Implemented\r\n");
}

TEST_F(web_server_curl, certificate_parses_with_openssl) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  std::string out;
  // A pipeline's status is that of its last command, so 0 means that openssl could read what curl
  // passed on.
  EXPECT_EQ(test_support::run_command(
                "curl -s " + web().url("/cert.txt") + " | openssl x509 -noout -subject", &out),
            0);
  EXPECT_NE(out.find("localhost"), std::string::npos) << out;
}

TEST_F(web_server_curl, static_files_answer_304_to_their_tag) {
  std::string first = curl("-i " + admin_cookie() + " " + web().url("/logo.gif"));
  std::smatch m;
  // Has to be an ASSERT: the requests below are built from the captured tag.
  ASSERT_TRUE(std::regex_search(first, m, std::regex("\r\nETag: \"([0-9a-f]{20})\"\r\n"))) << first;
  std::string tag = m[1];
  EXPECT_NE(first.find("GIF89a-logo"), std::string::npos);
  // The tag is sent quoted, as the server gave it, and bare; both must match. The doubled escapes
  // leave a backslash before each quote for the shell, which sits inside a double-quoted argument.
  for (std::string sent : {"\\\"" + tag + "\\\"", tag}) {
    std::string again = curl("-i " + admin_cookie() + " -H \"If-None-Match: " + sent + "\" " +
                             web().url("/logo.gif"));
    EXPECT_EQ(again.substr(0, 27), "HTTP/1.1 304 Not Modified\r\n") << sent;
    // With -i the output is head plus body, so ending in the blank line means that nothing
    // followed the head.
    EXPECT_EQ(again.substr(again.size() - 4), "\r\n\r\n");  // no body
    EXPECT_NE(again.find("ETag: \"" + tag + "\""), std::string::npos);
  }
}

TEST_F(web_server_curl, keep_alive_and_closing) {
  // Each -o covers one URL, so it is repeated as often as the URL. The -w text is printed once per
  // transfer with the connections that transfer opened: "1 0 0 " is one opened and then reused
  // twice.
  std::string u = web().url("/cert.txt");
  // One connection for three requests; a new one for each with HTTP/1.0 or Connection: close.
  EXPECT_EQ(
      curl("-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + u + " " + u + " " + u),
      "1 0 0 ");
  EXPECT_EQ(curl("--http1.0 -o /dev/null -o /dev/null -w '%{num_connects} ' " + u + " " + u),
            "1 1 ");
  EXPECT_EQ(
      curl("-H 'Connection: close' -o /dev/null -o /dev/null -w '%{num_connects} ' " + u + " " + u),
      "1 1 ");
}

TEST_F(web_server_curl, https_with_gnutls_cli) {
  if (!test_support::have_program("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  char const* const spoken[] = {
      "NONE:+VERS-TLS1.3:+GROUP-X25519:+AES-128-GCM:+AEAD:+SIGN-ALL",
      "NONE:+VERS-TLS1.3:+GROUP-SECP256R1:+CHACHA20-POLY1305:+AEAD:+SIGN-ALL",
      "NONE:+VERS-TLS1.2:+ECDHE-RSA:+CURVE-X25519:+AES-256-GCM:+AEAD:+COMP-NULL:+SIGN-ALL",
      "NONE:+VERS-TLS1.2:+ECDHE-RSA:+CURVE-SECP256R1:+CHACHA20-POLY1305:+AEAD:+COMP-NULL:"
      "+SIGN-ALL"};
  // Each priority string starts from NONE and so offers just the combination it lists. The sleep
  // keeps the client's input open for 2 s; otherwise it could meet the end of input before both
  // answers have arrived.
  for (char const* priority : spoken) {
    // Two requests on one connection: the first keeps it open, the second closes it.
    std::string command =
        "(printf 'GET /cert.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /robots.txt HTTP/1.1\\r\\n"
        "Host: x\\r\\nConnection: close\\r\\n\\r\\n'; sleep 2) | timeout 20 gnutls-cli "
        "--insecure --priority '" +
        std::string(priority) + "' -p " + std::to_string(web().https_port) + " 127.0.0.1 2>&1";
    std::string out;
    test_support::run_command(command, &out);
    size_t first = out.find("HTTP/1.1 200 Ok");
    // Has to stop the test here: with npos, first + 1 would wrap to 0 and the next search would
    // start from the beginning.
    ASSERT_NE(first, std::string::npos) << priority << "\n" << out;
    EXPECT_NE(out.find("HTTP/1.1 200 Ok", first + 1), std::string::npos) << priority << "\n" << out;
    EXPECT_NE(out.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(out.find("Disallow: /"), std::string::npos);
  }
  // What the old engine spoke is refused: TLS 1.0, RSA key exchange, 3DES, RC4; TLS 1.2
  // without forward secrecy or with CBC.
  char const* const refused[] = {
      "NONE:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL",
      "NONE:+VERS-TLS1.0:+RSA:+ARCFOUR-128:+SHA1:+COMP-NULL:+SIGN-ALL",
      "NONE:+VERS-TLS1.0:+RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL",
      "NONE:+VERS-TLS1.2:+RSA:+AES-128-GCM:+AEAD:+COMP-NULL:+SIGN-ALL",
      "NONE:+VERS-TLS1.2:+ECDHE-RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL"};
  // Both signs are checked: the client must fail, and it must not have reported a finished
  // handshake. The empty input gives it nothing to send.
  for (char const* priority : refused) {
    std::string out;
    EXPECT_NE(test_support::run_command("printf '' | timeout 20 gnutls-cli --insecure --priority '" +
                                            std::string(priority) + "' -p " +
                                            std::to_string(web().https_port) + " 127.0.0.1 2>&1",
                                        &out),
              0)
        << priority << "\n" << out;
    EXPECT_EQ(out.find("Handshake was completed"), std::string::npos) << priority;
  }
}

TEST_F(web_server_curl, provisioning_downloads) {
  std::string u = web().url("/provisioning/phone.cfg");
  // The runner gave alice the web password "alice-pw" and her domain the provisioning password
  // "prov-pw". The full name goes with the first, the bare name with the second.
  EXPECT_EQ(curl("-u alice@localhost:alice-pw " + u), "<config>fixed</config>\n");
  EXPECT_EQ(curl("-u alice:prov-pw " + u), "<config>fixed</config>\n");
  // Wrong credentials get 400 without a retry; only a request with none gets the 401 challenge.
  std::string wrong = curl("-i -u alice@localhost:nope " + u);
  EXPECT_EQ(wrong.substr(0, 34), "HTTP/1.1 400 Check Authorization\r\n");
  std::string none = curl("-i " + u);
  EXPECT_EQ(none.substr(0, 27), "HTTP/1.1 401 Unauthorized\r\n");
  EXPECT_NE(none.find("Www-Authenticate: Basic REALM=\""), std::string::npos);
  // curl answers the challenge itself when asked to.
  EXPECT_EQ(curl("--basic -u bob@localhost:bob-pw " + u), "<config>fixed</config>\n");
}

// A raw connection that sends `bytes` one at a time, `gap_ms` apart, and tells whether the
// server closed the connection before the last byte went out.
bool closed_while_sending(std::string const& bytes, int gap_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(web().http_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  bool closed = false;
  for (char c : bytes) {
    // MSG_NOSIGNAL turns a send on a closed connection into an error return; without it SIGPIPE
    // would end the test program.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The poll is both the gap between bytes and the watch for a close. A closed connection
    // becomes readable, and recv then gives 0 or an error. Data from the server is read and
    // dropped, and sending goes on.
    if (::poll(&p, 1, gap_ms) > 0) {
      char buffer[256];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
        closed = true;
        break;
      }
    }
  }
  ::close(fd);
  return closed;
}

// The slow head has 38 bytes, so its last byte would leave after 37 gaps, about 11.1 s, far beyond
// the 1.5 s head limit. Each gap is well below the 3 s idle limit, so that one cannot be what
// closes the connection.
TEST_F(web_server_curl, hostile_clients_free_their_threads) {
  // A byte every 300 ms: the head is never complete within its limit.
  EXPECT_TRUE(closed_while_sending("GET /cert.txt HTTP/1.1\r\nHost: slow\r\n\r\n", 300));
  // A body over the limit without an administrator's session.
  std::string big(2 * 1024 * 1024, 'a');
  // Goes through a file because 2 MB is more than a single argument may hold on Linux.
  test_support::write_file("big.txt", big);
  std::string out;
  // Calls run_command directly because the exit status is needed here, which curl() drops.
  int status = test_support::run_command(
      "curl -s -m 20 -o /dev/null -w '%{http_code}' --data-binary @big.txt " + web().url("/x.htm"),
      &out);
  // Either outcome will do: the server may cut the upload short, which makes curl fail, or answer
  // with something other than 200.
  EXPECT_TRUE(status != 0 || out != "200") << out;
  // A 100 KB header line.
  std::string line(100 * 1024, 'h');
  test_support::write_file("headers.txt", "X-Big: " + line + "\r\n");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H @headers.txt " + web().url("/cert.txt")),
            "431");
  // Paths that try to leave the web folders.
  for (char const* path : {"/tftp/../pbx.xml.secret", "/images/..%2fpbx.xml.secret",
                           "/images/../pbx.xml.secret", "/tftp/..\\pbx.xml.secret",
                           "/tftp/%2e%2e/pbx.xml.secret", "/.secret", "/tftp/a:b", "/images/x"}) {
    // Without --path-as-is curl would resolve the dot segments itself and the server would never
    // see them. The single quotes keep the backslash from the shell.
    std::string answer = curl("--path-as-is -i " + admin_cookie() + " '" + web().url(path) + "'");
    EXPECT_EQ(answer.find("secret\n"), std::string::npos) << path;
    EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << path;
  }
  // Every connection thread ends: none is held by the clients above.
  for (int i = 0; i < 600 && web_thread_count.load() > 0; i++) usleep(10000);
  // The wait above ends after 600 rounds of 10 ms, 6 s or twice the idle limit, so a thread that
  // is still held fails the test here and does not hang it.
  EXPECT_EQ(web_thread_count.load(), 0);
}

}  // namespace
