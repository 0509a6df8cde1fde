// No call port leaks: a thousand calls of mixed outcomes (answered and hung up, refused as
// unknown, refused busy; 300, 400 and 300) through the running exchange, after which 256
// simultaneous answered calls (two call ports each: all 512) still get through. The exchange runs
// on one processor, where the SIP thread serves the control half's drains itself.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::sipp_command;

std::string sipp(exchange const& pbx, char const* scenario, int port, std::string const& extra,
                 std::string const& name) {
  return sipp_command(pbx, scenario, port, "-max_socket 1024 " + extra, name, 90);
}

TEST(call_ports_free, after_a_thousand_mixed_calls) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  exchange pbx;
  pbx.environment.push_back(test_support::one_processor);
  // Neither the call-rate limit nor the blacklisting of addresses that keep being challenged
  // (every call here starts with a 401) is what this test is about.
  ASSERT_TRUE(pbx.start("call_ports_free", "<max_udp_invite>10000</max_udp_invite>"
                                       "<blacklist_attempts>1000000000</blacklist_attempts>"))
      << pbx.log().substr(0, 3000);
  int const device = test_support::free_port_in(31500, 31999);
  ASSERT_EQ(test_support::run_command(sipp(pbx, "softphone_register.xml", device,
                                           "-m 1 -s 101 -au 101 -ap secret101", "register")),
            0);
  int const caller = test_support::free_port_in(31500, 31999);
  std::string const credentials = " -au 100 -ap secret100";
  // Runs a callee scenario on the device for `calls` calls while the caller places them.
  // True when both sides completed; `expect`: a failure fails the test.
  auto round = [&](char const* callee, char const* number, char const* uac, int calls,
                   char const* rate, char const* name, bool expect = true) {
    int device_status = 0;
    std::thread answering;
    if (callee != nullptr)
      answering = std::thread([&] {
        device_status = test_support::run_command(
            sipp(pbx, callee, device, "-m " + std::to_string(calls), std::string(name) + "_uas"));
      });
    if (callee != nullptr) {
      EXPECT_TRUE(test_support::wait_for_port(device, false)) << name;
    }
    int caller_status = test_support::run_command(
        sipp(pbx, uac, caller,
             std::string("-s ") + number + credentials + " -m " + std::to_string(calls) + " " +
                 rate,
             name));
    if (answering.joinable()) answering.join();
    if (!expect) return caller_status == 0 && device_status == 0;
    EXPECT_EQ(caller_status, 0) << name << "\n"
                                << test_support::read_file(pbx.dir + "/" + name + ".err")
                                       .substr(0, 4000);
    EXPECT_EQ(device_status, 0) << name << "\n"
                                << test_support::read_file(pbx.dir + "/" + name + "_uas.err")
                                       .substr(0, 4000);
    return caller_status == 0 && device_status == 0;
  };
  round("fork_uas_answer.xml", "101", "mixed_call_uac.xml", 300, "-r 30 -l 100", "answered");
  round(nullptr, "999", "mixed_call_uac.xml", 400, "-r 80 -l 100", "unknown");
  round("busy_uas.xml", "101", "mixed_call_uac.xml", 300, "-r 30 -l 100", "busy");
  // Every port is free again: 256 calls held at once take all 512.
  if (!round("fork_uas_answer.xml", "101", "held_call_uac.xml", 256, "-r 50 -l 256", "held",
             false)) {
    // On a loaded machine the exchange's one processor can fall behind on UDP, and it then
    // answers new requests 503 (as it should), which says nothing about its ports: those calls
    // never took one. Once more, and this time it counts.
    EXPECT_NE(pbx.log().find("shedding new requests"), std::string::npos)
        << "the held calls failed while the exchange was not shedding";
    round("fork_uas_answer.xml", "101", "held_call_uac.xml", 256, "-r 50 -l 256", "held_again");
  }
  EXPECT_NE(pbx.log().find("one processor: the SIP thread runs the control half's drains"),
            std::string::npos);
}

}  // namespace
