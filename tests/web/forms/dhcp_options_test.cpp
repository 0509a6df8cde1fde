// The DHCP options for phones: the host taken from what the browser sent, and the dnsmasq lines
// of the settings, with the values a DHCP server could not take left out.
#include "web/forms/dhcp_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/settings.h"
#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

TEST(dhcp_options, host_of_the_host_header) {
  struct {
    char const* header;
    char const* host;
  } const cases[] = {
      {"pbx.example.com", "pbx.example.com"}, {"pbx.example.com:8080", "pbx.example.com"},
      {"192.0.2.7:80", "192.0.2.7"},           {"[2001:db8::1]:8080", "[2001:db8::1]"},
      {"[::1]", "[::1]"},                      {"", ""},
      {"evil\"host", ""},                      {"a\\b", ""},
      {"[::1\"]", ""},                         {"[]", ""},
      {"host name", ""},                       {":80", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(text(dhcp_host_of(str(c.header))), c.host) << c.header;
}

TEST(dhcp_options, loopback_hosts) {
  for (char const* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "[::1]"})
    EXPECT_TRUE(dhcp_host_is_loopback(str(host))) << host;
  for (char const* host : {"pbx.example.com", "192.0.2.7", "[2001:db8::1]", "", "localhost.example"})
    EXPECT_FALSE(dhcp_host_is_loopback(str(host))) << host;
}

class dhcp_settings : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir("dhcp_options").c_str()), 0);
    load_settings();
  }
};

TEST_F(dhcp_settings, dnsmasq_lines_give_only_what_a_server_can_take) {
  ASSERT_TRUE(set_setting(setting::ntp_host, "192.0.2.9", false));
  ASSERT_TRUE(set_setting(setting::timezone, "Europe/Berlin", false));
  ASSERT_TRUE(set_setting(setting::ip_http_port, "0.0.0.0:8080", false));
  EXPECT_EQ(text(dnsmasq_lines(dhcp_options_for(str("pbx.example.com")))),
            "dhcp-option=66,\"pbx.example.com\"\n"
            "dhcp-option=160,\"http://pbx.example.com:8080/\"\n"
            "dhcp-option=42,192.0.2.9\n"
            "dhcp-option=101,\"Europe/Berlin\"\n");
  // A time server by name and a rule with a quote cannot be given; nor anything without a host.
  ASSERT_TRUE(set_setting(setting::ntp_host, "pool.ntp.org", false));
  ASSERT_TRUE(set_setting(setting::timezone, "CET\"-1", false));
  ASSERT_TRUE(set_setting(setting::ip_http_port, "80", false));
  EXPECT_EQ(text(dnsmasq_lines(dhcp_options_for(str()))),
            "# option 66 not given\n# option 160 not given\n# option 42 not given\n"
            "# option 100 not given\n");
  EXPECT_EQ(text(dnsmasq_lines(dhcp_options_for(str("[::1]")))).substr(0, 55),
            "dhcp-option=66,\"[::1]\"\ndhcp-option=160,\"http://[::1]/\"\n");
}

}  // namespace
