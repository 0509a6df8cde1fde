// Camp-on on the running exchange: sipp, registered as extension 100, calls 101, whose baresip
// is busy in a call with 102 (101 takes one call at a time); it hears the callback offer and
// keys 1. When 102 hangs up, the exchange calls 100 back; a second sipp on 100's registered
// port answers, hears that 101 is free and keys 1, and 101 rings for it.
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;
using softphone_test::softphone;

int const wait_ms = 20000;

std::string const rows =
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mb_enable\">false</Column><Column name=\"lines\">1</Column></SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
    "name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
    "</SetEntry>\n";

class camp_on : public ::testing::Test {
protected:
  exchange pbx;
  softphone bob, carl;  // 101, 102

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sipp"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  std::string diagnostics() {
    return "--- caller:\n" + test_support::read_file(pbx.dir + "/caller.err").substr(0, 3000) +
           "\n--- callback:\n" + test_support::read_file(pbx.dir + "/callback.err").substr(0, 3000) +
           "\n--- 101:\n" + bob.output().substr(0, 3000) + "\n--- 102:\n" +
           carl.output().substr(0, 3000) + "\n--- exchange (its end):\n" + pbx.log_tail(30000);
  }
};

TEST_F(camp_on, waiting_extension_is_called_back_when_the_busy_one_hangs_up) {
  pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
  ASSERT_TRUE(pbx.start("camp_on", "", rows)) << diagnostics();
  ASSERT_TRUE(bob.start(pbx, "101") && carl.start(pbx, "102")) << diagnostics();
  int const device = test_support::free_port_in(34500, 34999);
  ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", device,
                                                   "-m 1 -s 100 -au 100 -ap secret100", "register")),
            0)
      << diagnostics();

  carl.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(carl.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();

  // 100 calls the busy 101 and accepts the offer with key 1; the exchange ends that call.
  std::string const one = pbx.dir + "/one.pcap";
  test_support::write_file(one, rfc4733_keys_capture("1", 10));
  int const caller_port = test_support::free_port_in(35000, 35499);
  int const media = test_support::free_port_in(35500, 35999) & ~1;
  ASSERT_EQ(test_support::run_command(sipp_command(
                pbx, "attendant_keys_uac.xml", caller_port,
                "-m 1 -s 101 -key user 100 -au 100 -ap secret100 -mp " + std::to_string(media) +
                    " -key keys " + one,
                "caller")),
            0)
      << diagnostics();
  EXPECT_NE(pbx.log().find("aa_busy_callback"), std::string::npos) << diagnostics();

  // The callback reaches 100's registered port.
  int status = -1;
  std::thread callback([&] {
    status = test_support::run_command(sipp_command(
        pbx, "camp_callback_uas.xml", device,
        "-m 1 -mp " + std::to_string(media + 2) + " -key keys " + one, "callback", 60));
  });
  ASSERT_TRUE(test_support::wait_for_port(device, false)) << diagnostics();
  carl.command("hangup");
  bool rang = bob.wait_for("CALL_INCOMING", wait_ms, 2);
  if (rang) {
    bob.command("accept");
    EXPECT_TRUE(bob.wait_for("CALL_ESTABLISHED", wait_ms, 2)) << diagnostics();
    bob.command("hangup");
  }
  callback.join();
  EXPECT_TRUE(rang) << diagnostics();
  // The callback was from 101 to 100; after key 1 the call that rings 101 is 100's.
  EXPECT_NE(bob.output().find("Incoming call from:  sip:100@localhost"), std::string::npos)
      << diagnostics();
  EXPECT_EQ(status, 0) << diagnostics();
  EXPECT_NE(pbx.log().find("aa_now_available"), std::string::npos) << diagnostics();
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
}

}  // namespace
