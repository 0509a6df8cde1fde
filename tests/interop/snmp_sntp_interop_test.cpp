// snmpget (net-snmp) and ntpdig (NTPsec) against the agent and the time server on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "net/network_config.h"
#include "net/udp.h"
#include "core/setting_values.h"
#include "system/snmp_agent.h"
#include "system/sntp_server.h"
#include "tests/support/test_support.h"

namespace {

// Serves one socket on a thread for at most `seconds`, the way the main loop does.
class socket_server {
public:
  // The thread starts in the constructor body, when the other members, stop_ included, are already
  // initialised for run(). The socket is borrowed and must stay open until the destructor has
  // returned.
  socket_server(udp* socket, bool snmp) : socket_(socket), snmp_(snmp) {
    thread_ = std::thread([this] { run(); });
  }
  // Raises the flag, then joins. run() looks at stop_ between polls, so an idle thread ends within
  // about 100 ms. Both tests keep the server in an inner block so that this happens before they
  // undo their set-up.
  ~socket_server() {
    stop_ = true;
    thread_.join();
  }

private:
  // Allows 300 rounds of up to 100 ms, so an idle server gives up after about 30 s. A packet ends
  // its round early but still uses it up.
  void run() {
    for (int i = 0; i < 300 && !stop_; i++) {
      pollfd p{socket_->fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      str data;
      ip_port source;
      socket_->receive(data, source);
      if (data.is_empty()) continue;
      if (snmp_) {
        handle_snmp_packet(*socket_, data, source);
      } else {
        handle_sntp_request(data, source);
      }
    }
  }
  udp* socket_;
  bool snmp_;
  // Atomic because the destroying thread writes it while run() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Supplies the agent's values for object n and last OID number t. Objects 14 and 15 have a value
// only at t 2 (1 and 200); another t returns false, which the test expects to see as noSuchName.
// The rest ignore t and yield 1000 + n, so object 7 reads 1007.
bool values(int n, int t, int32_t* value) {
  if (n == 14 || n == 15) {
    if (t != 2) return false;
    *value = n == 14 ? 1 : 200;
    return true;
  }
  *value = 1000 + n;
  return true;
}

TEST(snmp_interop, snmpget_reads_every_object) {
  if (!test_support::have_program("snmpget")) GTEST_SKIP() << "snmpget missing";
  store_setting(setting::ip_snmp_community, str("velmora-test"));
  store_setting(setting::snmp_trusted_ip, str("localhost"));
  snmp_value_source = values;
  udp socket;
  // Port 0 lets the system choose a free port, read back below for the snmpget command lines.
  ASSERT_TRUE(socket.open(0, str(char(127), char(0), char(0), char(1)), true));
  int port = socket.local_port();
  std::string output;
  {
    socket_server server(&socket, true);
    std::string oids;
    // All 16 objects go into one request, and SNMPv1 fails a request as a whole, so exit status 0
    // also covers objects 12 and 16, whose values are not compared below.
    for (int n = 1; n <= 16; n++) {
      if (n == 14 || n == 15) {
        oids += " .1.3.6.1.4.1.58213.1." + std::to_string(n) + ".2";
      } else {
        oids += " .1.3.6.1.4.1.58213.1." + std::to_string(n) + ".0";
      }
    }
    std::string base =
        "snmpget -v1 -c velmora-test -t 2 -r 0 -On 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(test_support::run_command(base + oids + " 2>&1", &output), 0) << output;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13})
      EXPECT_NE(output.find(".1.3.6.1.4.1.58213.1." + std::to_string(n) +
                            ".0 = INTEGER: " + std::to_string(1000 + n)),
                std::string::npos)
          << n << "\n"
          << output;
    EXPECT_NE(output.find(".1.3.6.1.4.1.58213.1.14.2 = INTEGER: 1"), std::string::npos) << output;
    EXPECT_NE(output.find(".1.3.6.1.4.1.58213.1.15.2 = INTEGER: 200"), std::string::npos) << output;
    EXPECT_NE(output.find(".1.3.6.1.4.1.58213.1.12.0 = INTEGER: "), std::string::npos) << output;

    // An unknown object: noSuchName naming the failed object.
    test_support::run_command(base + " .1.3.6.1.4.1.58213.1.1.0 .1.3.6.1.4.1.58213.1.14.9 2>&1",
                              &output);
    EXPECT_NE(output.find("noSuchName"), std::string::npos) << output;
    EXPECT_NE(output.find("58213.1.14.9"), std::string::npos) << output;

    // A wrong community and SNMPv2c get no answer: snmpget times out.
    EXPECT_NE(test_support::run_command("snmpget -v1 -c wrong -t 1 -r 0 127.0.0.1:" +
                                            std::to_string(port) + " .1.3.6.1.4.1.58213.1.1.0 2>&1",
                                        &output),
              0);
    EXPECT_NE(output.find("Timeout"), std::string::npos) << output;
    EXPECT_NE(test_support::run_command("snmpget -v2c -c velmora-test -t 1 -r 0 127.0.0.1:" +
                                            std::to_string(port) + " .1.3.6.1.4.1.58213.1.1.0 2>&1",
                                        &output),
              0);
    EXPECT_NE(output.find("Timeout"), std::string::npos) << output;
  }
  snmp_value_source = nullptr;
}

TEST(sntp_interop, ntpdig_accepts_the_answer) {
  if (!test_support::have_program("ntpdig")) GTEST_SKIP() << "ntpdig missing";
  // ntpdig only asks port 123.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for port 123";
  store_setting(setting::ip_ntp_port, str("123"));
  system_ipv4 = true;
  start_sntp_server();
  if (!sntp_socket4.is_open()) GTEST_SKIP() << "port 123 busy";
  std::string output;
  {
    socket_server server(&sntp_socket4, false);
    int rc = test_support::run_command("ntpdig -4 -j -t 3 127.0.0.1 2>&1", &output);
    EXPECT_EQ(rc, 0) << output;
  }
  // The server's block has ended, so its thread no longer polls this descriptor when it is closed.
  sntp_socket4.close();
  sntp_socket6.close();
  // {"time":"...","offset":0.000123,"precision":...,"host":"127.0.0.1",...,"stratum":2,...}
  EXPECT_NE(output.find("\"offset\":"), std::string::npos) << output;
  EXPECT_NE(output.find("\"stratum\":2"), std::string::npos) << output;
  size_t at = output.find("\"offset\":");
  if (at != std::string::npos) {
    // Skips the nine characters of the key; stod stops at the comma, so "0.000123," gives
    // 0.000123. Client and server read the same clock, hence the small bound.
    EXPECT_LT(std::abs(std::stod(output.substr(at + 9))), 1.0) << output;
  }
}

}  // namespace
