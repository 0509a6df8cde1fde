// Hostile TCP and TLS connections against the running exchange: 16 addresses each hold their
// share of the connection table (8; the table set to 128, so together they fill it), idle,
// trickling a message head, or never starting a TLS handshake, and open a new connection for
// each one closed. Meanwhile a phone on another address registers and calls over TCP and then
// over TLS, and a phone registered over TCP before the flood keeps its connection. Before, four
// such addresses at their share of 256 held every other TCP and TLS client out for minutes.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

TEST(sip_stream_flood, phones_register_and_call_over_tcp_and_tls_while_16_hosts_hold_their_share) {
  std::string const why = softphone_test::missing_for_run({"sipp", "python3"});
  if (!why.empty()) GTEST_SKIP() << why;
  exchange pbx;
  ASSERT_TRUE(pbx.start("sip_stream_flood", "<tcpcon_sip>128</tcpcon_sip>",
                        softphone_test::no_mailbox_101 + softphone_test::extension_rows(3, "102")));
  int const callee = test_support::free_port_in(31500, 31999);
  auto sipp = [&](char const* scenario, std::string const& extra, char const* name) {
    return "timeout 120 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
           test_support::source_path(std::string("interop/data/") + scenario) +
           " -t u1 -i 127.0.0.1 -p " + std::to_string(callee) + " -nostdin -timeout 90 " + extra +
           " -trace_err -error_file " + pbx.dir + "/" + name + ".err < /dev/null > /dev/null 2>&1";
  };
  ASSERT_EQ(test_support::run_command(
                sipp("softphone_register.xml", "-s 101 -au 101 -ap secret101 -m 1", "register")),
            0);
  int uas_status = -1;
  std::thread uas([&] {
    uas_status = test_support::run_command(sipp("crash/uas_until_bye.xml", "-m 2", "uas"));
  });
  std::string out;
  int const status = test_support::run_command(
      "timeout 90 python3 " + test_support::source_path("interop/data/sip_stream_flood.py") +
          " 127.0.0.1 " + std::to_string(pbx.sip) + " " + std::to_string(pbx.tls) + " 20 2>&1",
      &out);
  uas.join();
  std::printf("%s", out.c_str());
  EXPECT_EQ(status, 0) << out << pbx.log_tail(6000);
  EXPECT_EQ(uas_status, 0) << test_support::read_file(pbx.dir + "/uas.err");
  std::istringstream lines(out);
  int phones = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, transport, verdict;
    double seconds = 0;
    fields >> word;
    if (word != "phone") continue;
    fields >> transport >> seconds >> verdict;
    EXPECT_EQ(verdict, "ok") << line;
    // A phone that waited for a hostile connection to give way on its own would take the 10 s
    // deadline at least; measured here: a few tens of milliseconds (docs/reliability.md).
    EXPECT_LT(seconds, 5.0) << line;
    phones++;
  }
  EXPECT_EQ(phones, 2) << out;
  EXPECT_NE(out.find("keeper kept"), std::string::npos) << out;
  std::string const log = pbx.log();
  // The table was full, and made room.
  EXPECT_NE(log.find("SIP: Connection table full, closing"), std::string::npos);
}

}  // namespace
