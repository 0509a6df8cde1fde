// An extension calls an outside number over a trunk: baresip (extension 100) dials 0301234,
// which names no account; the domain's dial plan sends every number to the trunk "provider",
// whose outbound proxy is a sipp UAS on loopback standing in for the provider. sipp answers,
// the softphone's call is established, and its hang-up reaches the provider as BYE.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

TEST(softphone_trunk_call, extension_calls_an_outside_number) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int const provider = test_support::free_port_in(31500, 31999);
  std::string const rows = softphone_test::provider_trunk_rows(provider);
  exchange pbx;
  ASSERT_TRUE(pbx.start("softphone_trunk_call", "", rows)) << pbx.log().substr(0, 3000);
  softphone alice;
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);

  std::string const messages = pbx.dir + "/provider.msg";
  std::string const command = softphone_test::provider_uas_command(pbx, provider, "provider");
  int status = -1;
  std::thread uas([&] { status = test_support::run_command(command); });
  EXPECT_TRUE(test_support::wait_for_port(provider, false)) << "no sipp on port " << provider;
  alice.command("dial", "0301234");
  bool established = alice.wait_for("CALL_ESTABLISHED", 15000);
  if (established) {
    ::usleep(300000);
    alice.command("hangup");
  }
  uas.join();
  std::string const trace = test_support::read_file(messages);
  EXPECT_TRUE(established) << alice.output().substr(0, 6000) << pbx.log().substr(0, 8000);
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/provider.err") << trace.substr(0, 8000);
  // The provider saw the number in the trunk's style at its own address, from extension 100.
  EXPECT_NE(trace.find("INVITE sip:0301234@127.0.0.1:" + std::to_string(provider)),
            std::string::npos)
      << trace.substr(0, 8000);
  EXPECT_NE(trace.find("BYE sip:"), std::string::npos) << trace.substr(0, 8000);
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", 10000));
}

std::string sipp_provider(exchange const& pbx, int port, std::string const& name,
                          std::string const& scenario) {
  return "timeout 40 sipp " + scenario + " -i 127.0.0.1 -p " + std::to_string(port) +
         " -m 1 -nostdin -timeout 12 -trace_msg -message_file " + pbx.dir + "/" + name +
         ".msg < /dev/null > /dev/null 2>&1";
}

// Two providers behind one dial plan, the first trunk failing over on 5xx only: a 503 from the
// first goes on to the second, which answers; a 486 ends the call without trying the second.
TEST(softphone_trunk_call, a_503_fails_over_to_the_next_rule_and_a_486_does_not) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  for (int code : {503, 486}) {
    std::string const refusing = "-sf " + test_support::source_path("interop/data/trunk_" +
                                                                     std::to_string(code) + "_uas.xml");
    SCOPED_TRACE(code);
    int const first = test_support::free_port_in(31500, 31999);
    int const second = test_support::free_port_in(31500, 31999);
    exchange pbx;
    ASSERT_TRUE(pbx.start("softphone_trunk_failover_" + std::to_string(code), "",
                          softphone_test::trunk_chain_rows(
                              {"127.0.0.1:" + std::to_string(first),
                               "127.0.0.1:" + std::to_string(second)},
                              "only_5xx")))
        << pbx.log().substr(0, 3000);
    softphone alice;
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    std::thread a([&] {
      test_support::run_command(sipp_provider(pbx, first, "first", refusing));
    });
    std::thread b([&] { test_support::run_command(sipp_provider(pbx, second, "second", "-sn uas")); });
    bool ready = test_support::wait_for_port(first, false, 10000) &&
                 test_support::wait_for_port(second, false, 10000);
    EXPECT_TRUE(ready);
    if (ready) alice.command("dial", "0301234");
    if (code == 503) {
      EXPECT_TRUE(alice.wait_for("CALL_ESTABLISHED", 15000)) << pbx.log().substr(0, 8000);
      alice.command("hangup");
    } else {
      EXPECT_TRUE(alice.wait_for("CALL_CLOSED", 15000)) << pbx.log().substr(0, 8000);
    }
    a.join();
    b.join();
    std::string const first_trace = test_support::read_file(pbx.dir + "/first.msg");
    std::string const second_trace = test_support::read_file(pbx.dir + "/second.msg");
    EXPECT_NE(first_trace.find("INVITE sip:0301234@"), std::string::npos) << first_trace;
    EXPECT_EQ(second_trace.find("INVITE sip:0301234@") != std::string::npos, code == 503)
        << second_trace;
  }
}

}  // namespace
