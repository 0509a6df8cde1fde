// The local address the exchange writes into its messages must be the one the kernel would
// send from: compare with `ip route get` for loopback destinations.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "net/network_config.h"
#include "tests/support/test_support.h"

namespace {

// The "src" address of `ip route get`, or "" when there is none.
std::string kernel_source(std::string const& destination) {
  std::string output;
  if (test_support::run_command("ip route get " + destination + " 2>/dev/null", &output) != 0)
    return "";
  std::istringstream words(output);
  std::string word;
  while (words >> word)
    if (word == "src" && (words >> word)) return word;
  return "";
}

std::string text_of(str const& address) {
  char buffer[INET6_ADDRSTRLEN] = "";
  inet_ntop(address.length() == 16 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer);
  return buffer;
}

str parse(std::string const& text) {
  unsigned char b[16];
  bool six = text.find(':') != std::string::npos;
  EXPECT_EQ(inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), b), 1);
  return str(b, six ? 16 : 4);
}

TEST(local_address, agrees_with_ip_route_get) {
  if (!test_support::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  reset_network_configuration();
  for (char const* destination : {"127.0.0.1", "127.3.4.5", "::1"}) {
    std::string expected = kernel_source(destination);
    if (expected.empty()) continue;  // no such route here (an IPv4-only host)
    EXPECT_EQ(text_of(get_local_address(parse(destination))), expected) << destination;
  }
  reset_network_configuration();
}

}  // namespace
