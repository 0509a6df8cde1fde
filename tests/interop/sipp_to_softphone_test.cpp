// sipp calls a softphone through the running exchange: extension 100 (sipp) calls extension 101
// (baresip). Without credentials the INVITE is challenged; with them it is answered 100, the
// softphone rings, the caller hears ringing, and the softphone's answer reaches sipp as 200.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

TEST(sipp_to_softphone, challenged_then_rung_and_answered) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("sipp_to_softphone")) << pbx.log().substr(0, 3000);
  softphone bob;
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);

  std::string const messages = pbx.dir + "/sipp.msg";
  std::string const command =
      "timeout 40 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
      test_support::source_path("interop/data/softphone_call_uac.xml") +
      " -t u1 -i 127.0.0.1 -p " + std::to_string(test_support::free_port_in(31500, 31999)) +
      " -m 1 -s 101 -au 100 -ap secret100 -nostdin -timeout 30 -timeout_error -trace_msg "
      "-message_file " + messages + " -trace_err -error_file " + pbx.dir + "/sipp.err" +
      " < /dev/null > /dev/null 2>&1";
  int status = -1;
  std::thread caller([&] { status = test_support::run_command(command); });
  bool rang = bob.wait_for("CALL_INCOMING", 15000);
  if (rang) bob.command("accept");
  caller.join();
  std::string const trace = test_support::read_file(messages);
  EXPECT_TRUE(rang) << bob.output().substr(0, 6000) << pbx.log().substr(0, 6000);
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/sipp.err") << trace.substr(0, 8000);
  // The order sipp saw: challenge, then 100, ringing and 200 on the second INVITE.
  size_t challenge = trace.find("SIP/2.0 401");
  size_t trying = trace.find("SIP/2.0 100", challenge == std::string::npos ? 0 : challenge);
  size_t ringing = trace.find("SIP/2.0 18", trying == std::string::npos ? 0 : trying);
  size_t answer = trace.find("SIP/2.0 200", ringing == std::string::npos ? 0 : ringing);
  EXPECT_NE(challenge, std::string::npos) << trace.substr(0, 8000);
  EXPECT_NE(trying, std::string::npos);
  EXPECT_NE(ringing, std::string::npos);
  EXPECT_NE(answer, std::string::npos);
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", 10000)) << bob.output().substr(0, 6000);
}

}  // namespace
