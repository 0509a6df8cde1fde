// An outsider who makes up a trunk's "line" value from its row number (the MD5 of the name) and
// sends an INVITE from an address that is not the trunk's gets no trunk trust from the daemon:
// a From naming a local extension on a trunk that may redirect is challenged like any other
// request of that extension, and the daemon logs no line match.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/md5.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

// Trunk row 1 may redirect and sends to a provider at 127.0.0.9 (so requests from 127.0.0.1
// are not the trunk's by address); the domain's dial plan takes every number to it.
std::string trunk_rows(int provider) {
  std::string rows = softphone_test::provider_trunk_rows(provider);
  rows.replace(rows.find("127.0.0.1:"), 10, "127.0.0.9:");
  rows.insert(rows.find("</SetEntry>"), "<Column name=\"redirect\">true</Column>");
  return rows;
}

// Sends the INVITE from 127.0.0.1 and returns the status code of the first final answer (or of
// the last provisional one when none came within the bound); 0 when nothing came.
int final_code(int pbx_port, std::string const& invite) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  std::string text = invite;
  for (size_t at = text.find("@LPORT@"); at != std::string::npos; at = text.find("@LPORT@"))
    text.replace(at, 7, std::to_string(ntohs(local.sin_port)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(pbx_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int code = 0;
  for (int answers = 0; answers < 10; answers++) {
    char buffer[4000];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 12) break;
    std::string answer(buffer, static_cast<size_t>(n));
    if (answer.rfind("SIP/2.0 ", 0) != 0) continue;
    code = std::atoi(answer.c_str() + 8);
    if (code >= 200) break;
  }
  ::close(fd);
  return code;
}

std::string invite(int pbx_port, std::string const& line, std::string const& from,
                   std::string const& call_id) {
  std::string const host = "127.0.0.1:" + std::to_string(pbx_port);
  return "INVITE sip:0301234567@" + host + (line.empty() ? "" : ";line=" + line) +
         " SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:@LPORT@;branch=z9hG4bK-" + call_id +
         ";rport\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:" + from + ">;tag=f" + call_id +
         "\r\n"
         "To: <sip:0301234567@" + host +
         ">\r\n"
         "Call-ID: " + call_id +
         "@outside\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:x@127.0.0.1:@LPORT@>\r\n"
         "Content-Length: 0\r\n\r\n";
}

TEST(trunk_line_forgery, line_made_up_from_the_row_number_gets_no_trunk_trust) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  int const provider = test_support::free_port_in(31500, 31999);
  exchange pbx;
  ASSERT_TRUE(pbx.start("trunk_line_forgery", "", trunk_rows(provider)))
      << pbx.log().substr(0, 3000);
  str const digest = md5_hex(str("1"));
  std::string const forged(digest.data(), 8);
  // An extension calling out through a trunk that may redirect: asked for the extension's
  // password, the same as without any line.
  int const plain = final_code(pbx.sip, invite(pbx.sip, "", "100@localhost", "plain1"));
  EXPECT_TRUE(plain == 401 || plain == 407) << plain << "\n" << pbx.log().substr(0, 6000);
  EXPECT_EQ(final_code(pbx.sip, invite(pbx.sip, forged, "100@localhost", "forged1")), plain)
      << pbx.log().substr(0, 6000);
  std::string const log = pbx.log();
  EXPECT_EQ(log.find("Identify trunk (line match)"), std::string::npos);
  EXPECT_EQ(log.find("call comes from trusted trunk"), std::string::npos);
}

}  // namespace
