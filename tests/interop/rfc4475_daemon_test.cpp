// The RFC 4475 torture messages (tests/sip/syntax/data/rfc4475, byte for byte from the RFC's
// archive) sent to the running exchange, each from a socket of its own, over UDP and over TCP:
// the final answer each one gets, or that it gets none. Over UDP most answers go where the
// messages' Via headers say (port 5060 of the source address, RFC 3261 18.2.2), so tshark
// watches what the exchange sends; over TCP they come back on each message's connection. The answers follow RFC 3261 8.2 and
// RFC 4475's text for each message; where the RFC lets a UAS be liberal, the exchange is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tshark_capture.h"

namespace {

using test_support::velmora_binary;

// The status of the first final answer, and over TCP whether the exchange closed the stream.
struct expectation {
  char const* name;
  int udp;  // 0: no answer
  int tcp;
};

// The RFC's verdicts turned into answers (RFC 4475 sections in the comments). 404: the
// exchange serves no such user or account.
expectation const answers[] = {
    // 3.1.1 Valid messages.
    {"wsinv", 404, 404},      // 3.1.1.1, blanks around "/" in the Via included
    {"intmeth", 501, 501},      // 3.1.1.2, a method the exchange does not serve
    {"esc01", 404, 404},      // 3.1.1.3
    {"escnull", 500, 500},    // 3.1.1.4: two contacts, one binding per REGISTER here
    {"esc02", 501, 501},        // 3.1.1.5, RE%47IST%45R is not REGISTER
    {"lwsdisp", 200, 200},      // 3.1.1.6
    {"longreq", 404, 404},    // 3.1.1.7
    {"dblreq", 404, 404},     // 3.1.1.8: the REGISTER, over TCP before the stray bytes close it
    {"semiuri", 200, 200},      // 3.1.1.9
    {"transports", 200, 200},   // 3.1.1.10
    {"mpart01", 200, 200},      // 3.1.1.11
    {"unreason", 0, 0},         // 3.1.1.12, a response to nothing
    {"noreason", 0, 0},         // 3.1.1.13
    // 3.1.2 Invalid messages: 400, or for a response nothing.
    {"badinv01", 400, 400},
    {"clerr", 400, 0},  // over TCP the body is still to come
    {"ncl", 400, 400},
    {"scalar02", 400, 400},
    {"scalarlg", 0, 0},
    {"quotbal", 400, 400},
    {"ltgtruri", 400, 400},
    {"lwsruri", 400, 400},
    {"lwsstart", 404, 404},  // extra blanks in the Request-Line: liberal
    {"trws", 200, 200},      // trailing blanks: liberal
    {"escruri", 404, 404},   // escaped headers in the Request-URI: liberal
    {"baddate", 404, 404},   // a Date the exchange does not read
    {"regbadct", 404, 404},  // the Route in the contact URI is the account's business
    {"badaspec", 200, 200},  // blanks inside <>: liberal
    {"baddn", 200, 0},       // an unquoted display name with a comma: liberal; without its
                             // empty line the head never ends on a stream
    {"badvers", 505, 505},
    {"mismatch01", 400, 400},
    {"mismatch02", 400, 400},
    {"bigcode", 0, 0},
    // 3.2 Transaction layer.
    {"badbranch", 200, 200},
    // 3.3 Application layer.
    {"insuf", 400, 400},
    {"unkscm", 416, 416},
    {"novelsc", 416, 416},
    {"unksm2", 400, 400},  // a To that is no SIP URI
    {"bext01", 420, 420},  // with Unsupported naming both tags
    {"invut", 404, 404},  // the callee is unknown before the body matters
    {"regaut01", 404, 404},  // a query without Contact; no such account here
    {"multi01", 400, 400},
    {"mcl01", 400, 400},
    {"bcast", 0, 0},
    {"zeromf", 200, 200},
    {"cparam01", 404, 404},
    {"cparam02", 404, 404},
    {"regescrt", 404, 404},
    {"sdp01", 404, 404},  // likewise
    // 3.4 Backward compatibility: an RFC 2543 INVITE without Contact.
    {"inv2543", 400, 400},
};

std::string message_bytes(char const* name) {
  return test_support::read_file(
      test_support::source_path(std::string("sip/syntax/data/rfc4475/") + name + ".dat"));
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string const& s) {
  size_t const from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// The Call-ID of the first message head in `bytes` (long or compact name in any case; the
// last of several); empty without one.
std::string call_id_of(std::string const& bytes) {
  std::string const head = bytes.substr(0, bytes.find("\r\n\r\n"));
  std::string id;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string const line = head.substr(at, end - at);
    at = end + 2;
    size_t const colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string const name = lower(trimmed(line.substr(0, colon)));
    if (name == "call-id" || name == "i") id = trimmed(line.substr(colon + 1));
  }
  return id;
}

// The status of the first final response in a stream of responses that answers the message
// with Call-ID `call_id`; 0 when none.
int final_status_for(std::string const& stream, std::string const& call_id) {
  size_t at = 0;
  while ((at = stream.find("SIP/2.0 ", at)) != std::string::npos) {
    int const status = std::atoi(stream.c_str() + at + 8);
    size_t const next = stream.find("SIP/2.0 ", at + 8);
    std::string const response = stream.substr(at, next == std::string::npos ? next : next - at);
    at += 8;
    if (status >= 200 && call_id_of(response) == call_id) return status;
  }
  return 0;
}

class rfc4475_daemon : public ::testing::Test {
protected:
  std::string dir;
  int udp = 0, tcp = 0;
  pid_t pid = -1;

  void SetUp() override {
    if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("tshark")) GTEST_SKIP() << "tshark is not installed";
    auto port = [] { return std::to_string(test_support::free_port_in(33000, 33799)); };
    std::string const sip = port(), stream = port(), tls = port(), https = port(), http = port();
    udp = std::stoi(sip);
    tcp = std::stoi(stream);
    dir = test_support::scratch_dir("rfc4475_daemon");
    // Every message comes from 127.0.0.1: no blacklisting of a source that sends 49 of them.
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
        "<ip_https_port>" +
            https +
            "</ip_https_port><ip_tftp_port></ip_tftp_port><ip_snmp_port></ip_snmp_port>"
            "<ip_sip_udp_port>127.0.0.1:" +
            sip + "</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:" + stream +
            "</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:" + tls +
            "</ip_sip_tls_port><blacklist_attempts>100000</blacklist_attempts>"
            "</pbx-config>\n");
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    pid = test_support::spawn_velmora({"--no-daemon", "--log", "9", "--dir", dir, "--http-port",
                                       http},
                                      dir + "/stderr.txt");
    ASSERT_TRUE(test_support::wait_for_port(tcp, true)) << daemon_log();
  }

  void TearDown() override { test_support::stop_velmora(pid); }

  std::string daemon_log() { return test_support::read_file(dir + "/stderr.txt"); }

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Over UDP: every message from a socket of its own, all at once, with tshark printing the
  // Call-ID and status of every response the exchange sends; read until each message that is
  // to be answered has its final answer (at most 15 s), and 1 s more for the rest.
  std::map<std::string, int> exchange_all_udp() {
    std::string const out = dir + "/udp_answers.txt";
    tshark_capture capture;
    std::string const port = std::to_string(udp);
    EXPECT_TRUE(capture.start("-l -n -f 'udp src port " + port + "' -d udp.port==" + port +
                                  ",sip -T fields -E separator=/t -e sip.Call-ID -e "
                                  "sip.Status-Code",
                              dir + "/tshark.txt", out));
    std::vector<int> fds;
    for (expectation const& e : answers) {
      int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in const to = loopback(udp);
      std::string const bytes = message_bytes(e.name);
      EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr const*>(&to),
                         sizeof to),
                ssize_t(bytes.size()))
          << e.name;
      fds.push_back(fd);
    }
    std::map<std::string, int> result;
    auto read_answers = [&] {
      result.clear();
      std::string const lines = test_support::read_file(out);
      size_t at = 0;
      while (at < lines.size()) {
        size_t const end = lines.find('\n', at);
        std::string const line = lines.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        size_t const tab = line.rfind('\t');
        if (tab == std::string::npos) continue;
        int const status = std::atoi(line.c_str() + tab + 1);
        if (status < 200) continue;
        for (expectation const& e : answers)
          if (call_id_of(message_bytes(e.name)) == line.substr(0, tab) && !result.count(e.name))
            result[e.name] = status;
      }
      for (expectation const& e : answers)
        if (e.udp != 0 && !result.count(e.name)) return false;
      return true;
    };
    bool settled = false;
    for (int i = 0; i < 150 && !settled; i++) {
      settled = read_answers();
      if (!settled) ::usleep(100000);
    }
    ::usleep(1000000);
    capture.stop();
    (void)read_answers();
    for (int fd : fds) ::close(fd);
    return result;
  }

  // One socket per message, all sent at once; then the answers are read until every message
  // that is to be answered has its final answer (at most 15 s), and 1 s more for the rest.
  std::map<std::string, int> exchange_all_tcp(std::map<std::string, bool>* closed) {
    std::vector<int> fds;
    std::vector<std::string> got(std::size(answers));
    uint32_t source = 0x7f00000a;  // 127.0.0.10 on: no source waits for another's pause
    for (expectation const& e : answers) {
      int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from = loopback(0);
      from.sin_addr.s_addr = htonl(source++);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&from), sizeof from), 0) << e.name;
      sockaddr_in const to = loopback(tcp);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to), 0) << e.name;
      std::string const bytes = message_bytes(e.name);
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())) << e.name;
      fds.push_back(fd);
    }
    std::vector<bool> ended(fds.size(), false);
    auto const start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    };
    int64_t settled_at = -1;
    while (elapsed_ms() < 15000 && (settled_at < 0 || elapsed_ms() < settled_at + 1000)) {
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 100);
      for (size_t i = 0; i < fds.size(); i++) {
        if (ended[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        ssize_t const n = ::recv(fds[i], buffer, sizeof buffer, 0);
        if (n > 0)
          got[i].append(buffer, size_t(n));
        else
          ended[i] = true;
      }
      bool all = true;
      for (size_t i = 0; i < fds.size(); i++) {
        int const wanted = answers[i].tcp;
        if (wanted != 0 && final_status_for(got[i], call_id_of(message_bytes(answers[i].name))) == 0)
          all = false;
        // The streams that are to close do so once their answers are out (within seconds).
        for (char const* closing : {"ncl", "mcl01", "dblreq"})
          if (answers[i].name == std::string(closing) && !ended[i]) all = false;
      }
      if (all && settled_at < 0) settled_at = elapsed_ms();
    }
    std::map<std::string, int> result;
    for (size_t i = 0; i < fds.size(); i++) {
      result[answers[i].name] = final_status_for(got[i], call_id_of(message_bytes(answers[i].name)));
      if (closed) (*closed)[answers[i].name] = ended[i];
      if (answers[i].name == std::string("bext01") &&
          got[i].find("Unsupported: nothingSupportsThis, nothingSupportsThisEither\r\n") ==
              std::string::npos)
        ADD_FAILURE() << "bext01 without its Unsupported header: " << got[i];
      ::close(fds[i]);
    }
    return result;
  }
};

TEST_F(rfc4475_daemon, every_message_gets_its_answer_over_udp) {
  EXPECT_EQ(std::size(answers), 49u);
  std::map<std::string, int> over_udp = exchange_all_udp();
  for (expectation const& e : answers) EXPECT_EQ(over_udp[e.name], e.udp) << e.name;
  EXPECT_EQ(::kill(pid, 0), 0);  // alive and well after all of them
}

TEST_F(rfc4475_daemon, every_message_gets_its_answer_over_tcp) {
  std::map<std::string, bool> closed;
  std::map<std::string, int> const over_tcp = exchange_all_tcp(&closed);
  for (expectation const& e : answers) EXPECT_EQ(over_tcp.at(e.name), e.tcp) << e.name;
  // A stream whose Content-Length cannot be framed is closed after its 400, and one with
  // stray bytes after its messages (dblreq) after their answers; a sound one stays open.
  EXPECT_TRUE(closed.at("ncl"));
  EXPECT_TRUE(closed.at("mcl01"));
  EXPECT_TRUE(closed.at("dblreq"));
  EXPECT_FALSE(closed.at("lwsdisp"));
  EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
