// First answer wins: two sipp devices registered as contacts of extension 101 both ring when
// extension 100 (sipp) calls; one answers, and the other is cancelled with the RFC 3326 Reason
// of a call completed elsewhere. The caller hears the exchange's ringback meanwhile.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

std::string sipp_command(exchange const& pbx, char const* scenario, int port,
                         std::string const& extra, std::string const& name) {
  return "timeout 40 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
         test_support::source_path(std::string("interop/data/") + scenario) +
         " -t u1 -i 127.0.0.1 -p " + std::to_string(port) + " -m 1 -nostdin -timeout 30 "
         "-timeout_error " + extra + " -trace_msg -message_file " + pbx.dir + "/" + name +
         ".msg -trace_err -error_file " + pbx.dir + "/" + name + ".err < /dev/null > /dev/null 2>&1";
}

TEST(fork_first_answer, loser_is_cancelled_completed_elsewhere) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("fork_first_answer")) << pbx.log().substr(0, 3000);
  int const answering = test_support::free_port_in(31500, 31999);
  int const losing = test_support::free_port_in(31500, 31999);
  for (int port : {answering, losing})
    ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", port,
                                                     "-s 101 -au 101 -ap secret101",
                                                     "register" + std::to_string(port))),
              0)
        << test_support::read_file(pbx.dir + "/register" + std::to_string(port) + ".msg");
  int a = -1, b = -1, caller = -1;
  std::thread device_a([&] {
    a = test_support::run_command(sipp_command(pbx, "fork_uas_answer.xml", answering, "", "answer"));
  });
  std::thread device_b([&] {
    b = test_support::run_command(sipp_command(pbx, "fork_uas_cancelled.xml", losing, "", "lose"));
  });
  // Both devices listen before the call.
  EXPECT_TRUE(test_support::wait_for_port(answering, false));
  EXPECT_TRUE(test_support::wait_for_port(losing, false));
  caller = softphone_test::run_sipp(pbx, "caller", [&] {
    return sipp_command(pbx, "softphone_call_uac.xml", test_support::free_port_in(31500, 31999),
                        "-s 101 -au 100 -ap secret100", "caller");
  });
  device_a.join();
  device_b.join();
  auto text = [&](char const* name) {
    return test_support::read_file(pbx.dir + "/" + name + ".err") + "\n" +
           test_support::read_file(pbx.dir + "/" + name + ".msg").substr(0, 6000);
  };
  EXPECT_EQ(caller, 0) << text("caller") << pbx.log().substr(0, 6000);
  EXPECT_EQ(a, 0) << text("answer");
  EXPECT_EQ(b, 0) << text("lose");
  // Ringback versus early media: the caller hears the exchange's ringback (183 with SDP), not
  // the devices' 180s.
  std::string const trace = test_support::read_file(pbx.dir + "/caller.msg");
  size_t ringing = trace.find("SIP/2.0 183");
  EXPECT_NE(ringing, std::string::npos) << trace.substr(0, 6000);
  if (ringing != std::string::npos) {
    EXPECT_NE(trace.find("m=audio", ringing), std::string::npos);
  }
}

}  // namespace
