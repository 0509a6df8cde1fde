// The INVITE budget (max_udp_invite, 10 a second by default) against sipp: four hostile
// sources, each sending 5 INVITEs a second from nobody to a number that does not exist, and one
// real phone (extension 100, registered) calling extension 101 (a registered sipp that answers)
// once a second. Before the budget was shared, the hostile INVITEs spent it and the real phone's
// calls were cut to 12 of 55; now every one of its calls connects, and the hostile sources are
// held to their share.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

std::string sipp(exchange const& pbx, char const* scenario, char const* address, int port,
                 std::string const& extra, std::string const& name) {
  return "timeout 120 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
         test_support::source_path(std::string("interop/data/") + scenario) + " -t u1 -i " +
         address + " -p " + std::to_string(port) + " -nostdin -timeout 90 " + extra +
         " -trace_err -error_file " + pbx.dir + "/" + name + ".err < /dev/null > /dev/null 2>&1";
}

TEST(invite_budget_sipp, a_real_phone_connects_every_call_while_four_sources_flood) {
  std::string const why = softphone_test::missing_for_run({"sipp"});
  if (!why.empty()) GTEST_SKIP() << why;
  exchange pbx;
  ASSERT_TRUE(pbx.start("invite_budget", "", softphone_test::no_mailbox_101));
  int const callee = test_support::free_port_in(31500, 31999);
  int const phone = test_support::free_port_in(31500, 31999);
  ASSERT_EQ(test_support::run_command(sipp(pbx, "softphone_register.xml", "127.0.0.1", callee,
                                           "-s 101 -au 101 -ap secret101 -m 1", "register101")),
            0);
  ASSERT_EQ(test_support::run_command(sipp(pbx, "softphone_register.xml", "127.0.0.1", phone,
                                           "-s 100 -au 100 -ap secret100 -m 1", "register100")),
            0);
  int const calls = 20;
  int uas_status = -1;
  std::thread uas([&] {
    uas_status = test_support::run_command(sipp(pbx, "crash/uas_until_bye.xml", "127.0.0.1",
                                                callee, "-m " + std::to_string(calls), "uas"));
  });
  std::vector<std::thread> hostile;
  for (char const* address : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
    int const port = test_support::free_port_in(31500, 31999);
    std::string const name = std::string("hostile") + address;
    hostile.emplace_back([&pbx, address, port, name] {
      (void)test_support::run_command(sipp(pbx, "hostile/invite_nobody.xml", address, port,
                                           "-s 999 -r 5 -m 120 -l 50", name));
    });
  }
  ::sleep(2);  // the flood is under way before the phone calls
  int const phone_status = test_support::run_command(
      sipp(pbx, "softphone_call_uac.xml", "127.0.0.1", phone,
           "-s 101 -au 100 -ap secret100 -m " + std::to_string(calls) + " -r 1 -l 3", "phone"));
  EXPECT_EQ(phone_status, 0) << test_support::read_file(pbx.dir + "/phone.err")
                             << pbx.log_tail(8000);
  for (std::thread& t : hostile) t.join();
  uas.join();
  EXPECT_EQ(uas_status, 0) << test_support::read_file(pbx.dir + "/uas.err");
  std::string const log = pbx.log();
  // The hostile senders were held back: to their share, or by the calls that proved nothing.
  EXPECT_NE(log.find("DoS protection: "), std::string::npos);
  EXPECT_NE(log.find("proved no caller"), std::string::npos) << pbx.log_tail(4000);
}

}  // namespace
